// A table of text for the terminal: columns aligned to their widest cell, numbers to the
// right, two spaces between columns, no trailing blanks.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace vr::tool {

class Table {
 public:
  enum class Align { kLeft, kRight };
  struct Column {
    std::string header;
    Align align = Align::kLeft;
  };

  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}

  // A row with one cell per column (missing cells are blank, extra ones an error).
  void Add(std::vector<std::string> cells);
  bool Empty() const { return rows_.empty(); }

  // The header and the rows, each line begun with `indent`.
  void Print(std::ostream& out, const std::string& indent = "  ") const;
  // The rows as JSON objects keyed by the column headers; a cell that is a whole decimal
  // number becomes a number, an empty cell null, any other cell stays text.
  nlohmann::json ToJson() const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace vr::tool
