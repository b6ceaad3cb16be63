/*
 * Prints in two passes: the first finds each column's width over the header and rows, the second
 * pads the cells to it.
 */
#include "tools/bench/table.h"

#include <algorithm>

namespace sdsc::bench {

void Table::Print(std::FILE* out) const {
  std::vector<size_t> widths(header_.size(), 0);
  auto widen = [&](const std::vector<std::string>& row) {
    // Cells beyond the header's columns are left out, here and in print.
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  };
  widen(header_);
  for (const auto& row : rows_) widen(row);

  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : std::string();
      // Cannot wrap below zero: widen has seen every row, so no cell exceeds its column's width.
      const std::string pad(widths[i] - cell.size(), ' ');
      if (i != 0) line += "  ";
      line += i == 0 ? cell + pad : pad + cell;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(out, "%s\n", line.c_str());
  };
  print(header_);
  std::string rule;
  for (size_t i = 0; i < widths.size(); ++i) rule += (i != 0 ? "  " : "") + std::string(widths[i], '-');
  std::fprintf(out, "%s\n", rule.c_str());
  for (const auto& row : rows_) print(row);
}

}  // namespace sdsc::bench
