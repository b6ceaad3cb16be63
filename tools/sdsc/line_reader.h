// Lines typed at `sdsc shell`: with GNU readline (editing and history) when
// the tool was built with it and the input is a terminal, otherwise plain
// lines from standard input.
#pragma once

#include <string>

namespace sdsc::tool {

class LineReader {
 public:
  // The prompt is shown only when the input is a terminal.
  explicit LineReader(std::string prompt);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end; false at the end of the input.
  bool Read(std::string* line);

  bool Interactive() const { return interactive_; }

 private:
  std::string prompt_;
  bool interactive_ = false;
};

}  // namespace sdsc::tool
