// The receive address filter: which destination addresses the controller takes, by the
// initialization block in force.
//
// A frame is taken when its destination is the station address (PADR), the broadcast
// address, or a multicast address (group bit, bit 0 of the first byte) whose hash bit is set
// in the logical address filter (LADRF); with MODE's PROM bit every frame is taken. The hash
// of an address is the top six bits (31-26) of the Ethernet CRC-32 register after the six
// address bytes, before its final complement (the register being the bit-reflected one the
// FCS uses); it names LADRF bit k, which is bit k mod 8 of byte k div 8. So 01-00-5E-00-00-01
// hashes to 54: byte 6, bit 6.
#pragma once

#include <cstdint>

#include "controller/address_prom.h"
#include "controller/tarvo_formats.h"

namespace vr::hw {

// Why a frame was taken (the first that applies), or that it was not.
enum class AddressMatch {
  kNone,         // not for this station
  kPhysical,     // the station address
  kBroadcast,    // FF-FF-FF-FF-FF-FF
  kLogical,      // a multicast address whose LADRF bit is set
  kPromiscuous,  // none of the above, taken for MODE's PROM
};

// The LADRF bit (0 to 63) that `destination` hashes to.
unsigned LogicalAddressFilterBit(const MacAddress& destination);

AddressMatch MatchDestination(const LoadedInitBlock& block, const MacAddress& destination);

}  // namespace vr::hw
