// A table of text for the terminal: columns aligned to their widest cell, numbers to the
// right, two spaces between columns, no trailing blanks.
#pragma once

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

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace vr::tool
