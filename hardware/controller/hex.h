// Hexadecimal numbers as the models' complaints and diagnostics write them: "0x00AB".
#pragma once

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

namespace vr::hw {

inline std::string HexString(std::uint64_t value, int digits) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << std::setw(digits) << std::setfill('0') << value;
  return out.str();
}

}  // namespace vr::hw
