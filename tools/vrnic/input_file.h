// What the machine and registry file readers share: the error a bad input file raises, and
// reading a whole file with a size limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vr::tool {

// A mistake in an input file, said in one line: "FILE:LINE:COLUMN: what is wrong" (the line
// and the column where they are known).
class InputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "FILE:LINE:COLUMN: what", with LINE or COLUMN left out when 0; line breaks in `what` become
// blanks so that the message stays one line.
std::string Located(const std::string& file, std::size_t line, std::size_t column,
                    const std::string& what);

// The bytes of `file`; a missing, unreadable or oversized file (over `limit` bytes) is an
// InputFileError naming it.
std::string ReadInputFile(const std::filesystem::path& file, std::size_t limit);

}  // namespace vr::tool
