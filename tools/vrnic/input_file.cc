/*
 * Loads a whole input file into memory under a size limit and words each failure through Located,
 * so that readers report errors in one form.
 */
#include "vrnic/input_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace vr::tool {

std::string Located(const std::string& file, std::size_t line, std::size_t column,
                    const std::string& what) {
  std::string text = file;
  if (line != 0) {
    text += ':' + std::to_string(line);
    if (column != 0) text += ':' + std::to_string(column);
  }
  text += ": ";
  for (char c : what) text += (c == '\n' || c == '\r') ? ' ' : c;
  return text;
}

std::string ReadInputFile(const std::filesystem::path& file, std::size_t limit) {
  const std::string name = file.string();
  std::error_code error;
  if (std::filesystem::is_directory(file, error)) {
    throw InputFileError(Located(name, 0, 0, "is a directory, not a file"));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw InputFileError(Located(name, 0, 0, std::string("cannot open: ") + std::strerror(errno)));
  std::string bytes;
  char chunk[4096];
  // Read in chunks with a bound, so that a device such as /dev/zero ends in an error, not a hang.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    // A final short read fails yet leaves gcount above zero: 5000 bytes arrive as 4096 and then
    // 904, and the next read, with none, ends the loop.
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) {
      throw InputFileError(Located(
          name, 0, 0, "larger than " + std::to_string(limit) + " bytes; not an input file"));
    }
  }
  if (in.bad()) throw InputFileError(Located(name, 0, 0, "read error"));
  return bytes;
}

}  // namespace vr::tool
