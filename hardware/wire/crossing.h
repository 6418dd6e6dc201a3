// A record of one frame that crossed the segment, and its one-line description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clock/virtual_clock.h"

namespace vr::hw {

struct Crossing {
  Microseconds time = 0;            // when the last bit crossed: the receivers' arrival time
  std::string source;               // the name of the sending port
  std::vector<std::uint8_t> bytes;  // the frame as on the wire, FCS included
};

// One line a person reads, e.g.
//   "58 us A: 02:00:5e:10:00:01 > ff:ff:ff:ff:ff:ff type 0x0806, 64 bytes, FCS ok"
// with "802.1Q priority P VLAN V" before the inner type of a tagged frame, "length N" for
// an IEEE 802.3 length field (below 0x0600) in place of the type, and "FCS bad"
// when the last four bytes are not the frame's FCS. A frame too short for the addresses
// and type is described by its length alone.
std::string FormatCrossing(const Crossing& crossing);

}  // namespace vr::hw
