/*
 * Reads input a line at a time, through readline where it is built in and standard input is a
 * terminal, otherwise through getline. The constructor tests for the terminal once, and Read goes
 * by that answer.
 */
#include "line_reader.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#define SDSC_ISATTY _isatty
#define SDSC_FILENO _fileno
#else
#include <unistd.h>
#define SDSC_ISATTY isatty
#define SDSC_FILENO fileno
#endif

#ifdef SDSC_HAVE_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace sdsc::tool {

LineReader::LineReader(std::string prompt) : prompt_(std::move(prompt)) {
  interactive_ = SDSC_ISATTY(SDSC_FILENO(stdin)) != 0;
}

bool LineReader::Read(std::string* line) {
#ifdef SDSC_HAVE_READLINE
  if (interactive_) {
    char* text = readline(prompt_.c_str());
    if (text == nullptr) return false;
    *line = text;
    // readline allocates the line with malloc and leaves freeing it to the caller.
    std::free(text);
    if (!line->empty()) add_history(line->c_str());
    return true;
  }
#endif
  if (interactive_) {
    std::fputs(prompt_.c_str(), stdout);
    // The prompt has no line end, so it could stay in the buffer while the tool waits.
    std::fflush(stdout);
  }
  if (!std::getline(std::cin, *line)) return false;
  // Input with CR LF line ends leaves the CR behind.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace sdsc::tool
