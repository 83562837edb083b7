// Tables for people: the cells of each column padded to the column's widest cell (in code
// points) plus two spaces; a row's last cell is left as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrel::lab {

// Returns rows laid out as aligned lines, each beginning with indent and ending with a newline.
std::string alignRows(const std::vector<std::vector<std::string>>& rows, std::string_view indent = "");

}  // namespace dovrel::lab
