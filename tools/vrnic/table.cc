/*
 * Collects rows of text cells and renders them as aligned text or as a JSON array. Add makes each
 * stored row exactly as long as the column list, and both output methods index cells by column on
 * the strength of that. Print measures the headers and all rows before writing its first line,
 * because a wide cell in the last row still shifts its whole column.
 */
#include "vrnic/table.h"

#include <algorithm>
#include <stdexcept>

namespace vr::tool {

namespace {

// Cells hold ASCII and the few UTF-8 symbols the tool prints: count code points, not bytes.
std::size_t Width(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so skipping them counts a two-byte character
  // once.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

void Table::Add(std::vector<std::string> cells) {
  if (cells.size() > columns_.size()) {
    throw std::logic_error("table: a row of " + std::to_string(cells.size()) + " cells for " +
                           std::to_string(columns_.size()) + " columns");
  }
  cells.resize(columns_.size());
  rows_.push_back(std::move(cells));
}

void Table::Print(std::ostream& out, const std::string& indent) const {
  std::vector<std::size_t> widths;
  for (const Column& column : columns_) widths.push_back(Width(column.header));
  for (const auto& row : rows_) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text = indent;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The subtraction is unsigned but cannot wrap, since widths[i] is already the maximum over
      // the header and every cell of this column.
      const std::string pad(widths[i] - Width(cells[i]), ' ');
      const bool last = i + 1 == cells.size();
      if (columns_[i].align == Align::kRight) {
        text += pad + cells[i];
      } else {
        text += cells[i];
        // Blank cells at the end of a row still leave separators behind; the loop below trims
        // those.
        if (!last) text += pad;
      }
      if (!last) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << '\n';
  };
  std::vector<std::string> headers;
  for (const Column& column : columns_) headers.push_back(column.header);
  line(headers);
  for (const auto& row : rows_) line(row);
}

nlohmann::json Table::ToJson() const {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : rows_) {
    nlohmann::json object = nlohmann::json::object();
    // Columns sharing a header share one key, so the rightmost one wins.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const std::string& cell = row[i];
      // Eighteen digits always fit in 64 bits, so stoull cannot throw; longer digit strings stay
      // text. Leading zeros are lost: "007" becomes 7.
      const bool number =
          !cell.empty() && cell.size() <= 18 &&
          std::all_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (cell.empty()) {
        object[columns_[i].header] = nullptr;
      } else if (number) {
        object[columns_[i].header] = std::stoull(cell);
      } else {
        object[columns_[i].header] = cell;
      }
    }
    rows.push_back(std::move(object));
  }
  return rows;
}

}  // namespace vr::tool
