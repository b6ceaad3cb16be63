// brevoxa_sm(7) lists the result codes of the tool's table, each with its
// meaning and what to do, so that the manual and sdsc's messages cannot
// disagree. SDSC_UPDATE_MAN_PAGE=1 writes the table into the page instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/sdsc/result_code.h"

namespace sdsc::tool {
namespace {

constexpr char kBegin[] = ".\\\" begin result codes\n";
constexpr char kEnd[] = ".\\\" end result codes\n";

// Text for a roff text line: a minus is \-, a backslash \e, an apostrophe
// \(aq (so that none of them turns into typography or a request).
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '-') {
      out += "\\-";
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '\'') {
      out += "\\(aq";
    } else {
      out += c;
    }
  }
  return out;
}

std::string CodeText(uint32_t code) {
  char text[16];
  if (code < 0x100000) {
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(code));
  } else {
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  }
  return text;
}

// One tagged paragraph a code: its name and value, what it means, what to do.
std::string TableAsRoff() {
  std::string out;
  for (const ResultCodeEntry& entry : ResultCodeTable()) {
    std::string meaning = entry.meaning;
    meaning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meaning[0])));
    out += ".TP\n.BR " + std::string(entry.name) + " \" (" + CodeText(entry.code) + ")\"\n";
    out += Roff(meaning) + ".\n";
    out += ".br\n\\fIWhat to do:\\fR " + Roff(entry.remedy) + ".\n";
  }
  return out;
}

TEST(ResultCodePageTest, OverviewPageListsTheTable) {
  const std::string path = SDSC_OVERVIEW_PAGE;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string page = buffer.str();
  const size_t begin = page.find(kBegin);
  const size_t end = page.find(kEnd);
  ASSERT_NE(begin, std::string::npos) << path << " has no line " << kBegin;
  ASSERT_NE(end, std::string::npos) << path << " has no line " << kEnd;
  ASSERT_LT(begin, end);
  const size_t first = begin + sizeof kBegin - 1;
  const std::string listed = page.substr(first, end - first);
  const std::string table = TableAsRoff();
  const char* update = std::getenv("SDSC_UPDATE_MAN_PAGE");
  if (update != nullptr && std::string(update) == "1" && listed != table) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << page.substr(0, first) << table << page.substr(end);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    return;
  }
  EXPECT_EQ(listed, table) << path << " does not list tools/sdsc/result_code.cpp's table; "
                           << "SDSC_UPDATE_MAN_PAGE=1 ctest -R result_code_page writes it there";
}

}  // namespace
}  // namespace sdsc::tool
