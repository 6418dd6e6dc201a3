// The Ethernet frame check sequence: the IEEE 802.3 CRC-32.
//
// The CRC is computed bit-reflected (polynomial 0xEDB88320, the reflection of 0x04C11DB7),
// with the register starting at all ones and the result complemented. The FCS is that
// 32-bit value sent least significant byte first, after the last data byte, so a receiver
// that runs the same register over data and FCS together ends, before the final complement,
// at the constant residue kEthernetCrcResidue whatever the frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vr::hw {

inline constexpr std::size_t kFcsBytes = 4;
// The register after data and a correct FCS, before the final complement.
inline constexpr std::uint32_t kEthernetCrcResidue = 0xDEBB20E3;

// The complemented CRC-32 of `bytes`, as it goes into the FCS: by carry-less
// multiplication where the processor has it, else by table.
std::uint32_t EthernetCrc32(std::span<const std::uint8_t> bytes);

// The two ways EthernetCrc32 computes, apart so that both can be tested on any machine that
// has both. The carry-less way takes 16 bytes at a time (shorter spans go by table) and may
// be called only where CarrylessCrcSupported().
std::uint32_t EthernetCrc32ByTable(std::span<const std::uint8_t> bytes);
std::uint32_t EthernetCrc32ByCarrylessMultiplication(std::span<const std::uint8_t> bytes);
bool CarrylessCrcSupported();

// Appends the four FCS bytes of `frame` (least significant byte first).
void AppendFcs(std::vector<std::uint8_t>& frame);
// The same into room already there: the last four bytes of `frame_with_room` (at least four)
// take the FCS of the bytes before them.
void StoreFcs(std::span<std::uint8_t> frame_with_room);

// Whether the last four bytes of `frame_with_fcs` are the FCS of the bytes before them.
// A frame shorter than four bytes has no FCS and is not valid.
bool FcsValid(std::span<const std::uint8_t> frame_with_fcs);

}  // namespace vr::hw
