/*
 * Lays out text tables in two passes over the rows: the first measures the columns, the second
 * pads to them.
 */
#include "research/cmd/lab/table.h"

#include <algorithm>

#include "base/strings.h"

namespace dovrel::lab {

std::string alignRows(const std::vector<std::vector<std::string>>& rows, std::string_view indent) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Last cells are not measured, so a long one widens no column. Writing i + 1 keeps an empty
    // row from wrapping below zero.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], base::RuneCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    out += indent;
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Cannot go negative, as this cell was measured above: "ab" in a column of width 4 gets 4
      // spaces.
      if (i + 1 < row.size()) out.append(widths[i] + 2 - base::RuneCount(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace dovrel::lab
