// A table of text cells printed with aligned columns: the first column
// left-aligned (the figure's name), the others right-aligned (numbers).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace sdsc::bench {

class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void AddRow(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print(std::FILE* out) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace sdsc::bench
