// The shared-memory formats that the Tarvo controller reads and writes by DMA: the
// initialization block and the transmit and receive descriptors, in both layouts. All multi-byte
// fields are little-endian.
//
// The layout follows the software style in CSR58 bits 7-0, taken when INIT is written:
//   style 0      16-bit layout: 24-byte block, 8-byte descriptors, every address 24 bits
//   style 2, 3   32-bit layout: 28-byte block, 16-byte descriptors, 32-bit addresses
// (the driver writes style 3; style 2 is taken as the same layout here). Styles 1 and 4-255
// are not modelled.
//
// Initialization block, 16-bit layout (24 bytes):
//   0 MODE (16)   2 PADR (48)   8 LADRF (64)
//   16 RDRA bits 15-0   18 RDRA bits 23-16   19 RLEN in bits 7-5
//   20 TDRA bits 15-0   22 TDRA bits 23-16   23 TLEN in bits 7-5
// Initialization block, 32-bit layout (28 bytes):
//   0 MODE (16)   2 RLEN in bits 7-4   3 TLEN in bits 7-4   4 PADR (48)   10 reserved (16)
//   12 LADRF (64)   20 RDRA (32)   24 TDRA (32)
// RLEN and TLEN are the base-2 logarithms of the ring lengths; 32-bit codes above 9 mean
// 512 descriptors, as on the real parts.
//
// Transmit descriptor, 16-bit layout (8 bytes):
//   0 slot address bits 15-0   2 slot address bits 23-16   3 status byte
//   4 ones (bits 15-12) and BCNT (bits 11-0, two's complement)   6 error word
// Transmit descriptor, 32-bit layout (16 bytes):
//   0 retry count (TRC, bits 3-0)   2 error word   4 ones and BCNT   6 zero   7 status byte
//   8 slot address (32)   12 not used
// Status byte: OWN 7, ERR 6, ADD_FCS 5, MORE 4, ONE 3, DEF 2, STP 1, ENP 0.
// Error word: BUFF 15, UFLO 14, EXDEF 13, LCOL 12, LCAR 11, RTRY 10, TDR 9-0.
//
// Receive descriptor, 16-bit layout (8 bytes):
//   0 slot address bits 15-0   2 slot address bits 23-16   3 status byte
//   4 ones and BCNT (the slot's size)   6 MCNT (bits 11-0, the frame length with its FCS)
// Receive descriptor, 32-bit layout (16 bytes):
//   0 MCNT   2 runt and collision counts on real parts (not written here)   4 ones and BCNT
//   6 status extension: PAM 6 (station address matched), LAFM 5 (logical address filter
//     matched), BAM 4 (broadcast matched)   7 status byte   8 slot address (32)   12 not used
// Status byte: OWN 7, ERR 6, FRAM 5, OFLO 4, CRC 3, BUFF 2, STP 1, ENP 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "controller/address_prom.h"

namespace vr::hw {

// CSR58 bits 7-0: the software style.
inline constexpr std::uint16_t kSoftwareStyleMask = 0x00FF;
inline constexpr std::uint8_t kSoftwareStyle16Bit = 0;
inline constexpr std::uint8_t kSoftwareStyle32Bit = 2;
inline constexpr std::uint8_t kSoftwareStyle32BitPci = 3;

// MODE bits the model acts on.
inline constexpr std::uint16_t kModeDisableReceiver = 0x0001;     // DRX: RXON stays 0
inline constexpr std::uint16_t kModeDisableTransmitter = 0x0002;  // DTX: TXON stays 0
inline constexpr std::uint16_t kModeDisableTransmitFcs = 0x0008;  // DXMTFCS: FCS only on ADD_FCS
inline constexpr std::uint16_t kModePromiscuous = 0x8000;         // PROM: every frame received

// Transmit descriptor status byte.
inline constexpr std::uint8_t kTxOwn = 0x80;
inline constexpr std::uint8_t kTxErr = 0x40;
inline constexpr std::uint8_t kTxAddFcs = 0x20;
inline constexpr std::uint8_t kTxMore = 0x10;
inline constexpr std::uint8_t kTxOne = 0x08;
inline constexpr std::uint8_t kTxDef = 0x04;
inline constexpr std::uint8_t kTxStp = 0x02;
inline constexpr std::uint8_t kTxEnp = 0x01;
// The bits the controller keeps when it hands a descriptor back: the rest it writes.
inline constexpr std::uint8_t kTxStatusKept = kTxAddFcs | kTxStp | kTxEnp;

// Transmit descriptor error word.
inline constexpr std::uint16_t kTxBuff = 0x8000;
inline constexpr std::uint16_t kTxUflo = 0x4000;
inline constexpr std::uint16_t kTxExdef = 0x2000;
inline constexpr std::uint16_t kTxLcol = 0x1000;
inline constexpr std::uint16_t kTxLcar = 0x0800;
inline constexpr std::uint16_t kTxRtry = 0x0400;

// Ones and BCNT word.
inline constexpr std::uint16_t kBcntOnes = 0xF000;
inline constexpr std::uint16_t kBcntMask = 0x0FFF;
// The largest byte count the driver may give: a 1536-byte slot plus the 4 bytes a tag adds.
inline constexpr unsigned kMaxTransmitByteCount = 1536 + 4;
// The shortest frame (before the FCS) the driver is to hand over: it pads to this.
inline constexpr unsigned kMinTransmitByteCount = 60;

inline constexpr std::uint32_t kAddressMask24 = 0x00FFFFFF;

// The ring length a length code gives: a 32-bit code above 9 still means 512 descriptors.
inline constexpr unsigned kLargestRingCode = 9;
inline unsigned RingLengthOf(unsigned code) {
  return 1u << (code < kLargestRingCode ? code : kLargestRingCode);
}

// What an initialization block held, as the controller took it.
struct LoadedInitBlock {
  bool wide = false;  // 32-bit layout
  std::uint16_t mode = 0;
  MacAddress padr{};
  std::array<std::uint8_t, 8> ladrf{};  // in block order: byte 0 holds hash bits 7-0
  std::uint32_t rdra = 0;               // 24 bits in the 16-bit layout
  unsigned rlen = 0;                    // the RLEN code (log2 of the receive ring length)
  std::uint32_t tdra = 0;
  unsigned tlen = 0;                // the TLEN code
  std::uint64_t block_address = 0;  // where the block was read

  // Inline: the walk of each ring takes one per frame.
  unsigned RxRingLength() const { return RingLengthOf(rlen); }
  unsigned TxRingLength() const { return RingLengthOf(tlen); }
  bool operator==(const LoadedInitBlock&) const = default;
};

struct InitBlockLayout {
  unsigned size;
  unsigned mode, padr, ladrf;
  unsigned rdra, tdra;     // ring address fields
  unsigned address_bytes;  // 3 or 4
  unsigned rlen, tlen;     // the bytes holding the length codes
  unsigned length_shift;   // where the code sits in its byte
  unsigned length_bits;
};
inline constexpr InitBlockLayout kInitBlock16{24, 0, 2, 8, 16, 20, 3, 19, 23, 5, 3};
inline constexpr InitBlockLayout kInitBlock32{28, 0, 4, 12, 20, 24, 4, 2, 3, 4, 4};
static_assert(kInitBlock16.tlen + 1 == kInitBlock16.size);
static_assert(kInitBlock16.rdra + kInitBlock16.address_bytes == kInitBlock16.rlen);
static_assert(kInitBlock16.tdra + kInitBlock16.address_bytes == kInitBlock16.tlen);
static_assert(kInitBlock16.padr + 6 == kInitBlock16.ladrf);
static_assert(kInitBlock32.tdra + kInitBlock32.address_bytes == kInitBlock32.size);
static_assert(kInitBlock32.ladrf + 8 == kInitBlock32.rdra);
static_assert(kInitBlock32.padr + 6 + 2 == kInitBlock32.ladrf);  // 2 reserved bytes

struct TxDescriptorLayout {
  unsigned size;
  unsigned address;        // slot address
  unsigned address_bytes;  // 3 or 4
  unsigned status;         // the byte holding OWN
  unsigned count;          // ones and BCNT
  unsigned error;          // error word
  bool has_retry_count;    // the word at offset 0 holds TRC (32-bit layout)
};
inline constexpr TxDescriptorLayout kTxDescriptor16{8, 0, 3, 3, 4, 6, false};
inline constexpr TxDescriptorLayout kTxDescriptor32{16, 8, 4, 7, 4, 2, true};
static_assert(kTxDescriptor16.address + kTxDescriptor16.address_bytes == kTxDescriptor16.status);
static_assert(kTxDescriptor16.error + 2 == kTxDescriptor16.size);
static_assert(kTxDescriptor32.count + 3 == kTxDescriptor32.status);
static_assert(kTxDescriptor32.address + kTxDescriptor32.address_bytes + 4 == kTxDescriptor32.size);

// Receive descriptor status byte.
inline constexpr std::uint8_t kRxOwn = 0x80;
inline constexpr std::uint8_t kRxErr = 0x40;
inline constexpr std::uint8_t kRxFram = 0x20;
inline constexpr std::uint8_t kRxOflo = 0x10;
inline constexpr std::uint8_t kRxCrc = 0x08;
inline constexpr std::uint8_t kRxBuff = 0x04;
inline constexpr std::uint8_t kRxStp = 0x02;
inline constexpr std::uint8_t kRxEnp = 0x01;

// Receive descriptor status extension (32-bit layout): which filter took the frame.
inline constexpr std::uint8_t kRxPam = 0x40;
inline constexpr std::uint8_t kRxLafm = 0x20;
inline constexpr std::uint8_t kRxBam = 0x10;

// MCNT: bits 11-0 hold the length; bits 15-12 are zero.
inline constexpr std::uint16_t kMcntMask = 0x0FFF;

struct RxDescriptorLayout {
  unsigned size;
  unsigned address;        // slot address
  unsigned address_bytes;  // 3 or 4
  unsigned status;         // the byte holding OWN
  unsigned count;          // ones and BCNT
  unsigned message_count;  // MCNT
  bool has_extension;      // a status extension byte (PAM, LAFM, BAM) at `extension`
  unsigned extension;
};
inline constexpr RxDescriptorLayout kRxDescriptor16{8, 0, 3, 3, 4, 6, false, 0};
inline constexpr RxDescriptorLayout kRxDescriptor32{16, 8, 4, 7, 4, 0, true, 6};
static_assert(kRxDescriptor32.extension + 1 == kRxDescriptor32.status);
static_assert(kRxDescriptor16.address + kRxDescriptor16.address_bytes == kRxDescriptor16.status);
static_assert(kRxDescriptor16.message_count + 2 == kRxDescriptor16.size);
static_assert(kRxDescriptor32.count + 3 == kRxDescriptor32.status);
static_assert(kRxDescriptor32.address + kRxDescriptor32.address_bytes + 4 == kRxDescriptor32.size);

inline const InitBlockLayout& InitBlockLayoutFor(bool wide) {
  return wide ? kInitBlock32 : kInitBlock16;
}
inline const TxDescriptorLayout& TxDescriptorLayoutFor(bool wide) {
  return wide ? kTxDescriptor32 : kTxDescriptor16;
}
inline const RxDescriptorLayout& RxDescriptorLayoutFor(bool wide) {
  return wide ? kRxDescriptor32 : kRxDescriptor16;
}

// Throws std::out_of_range for a field of `width` bytes at `offset` that is wider than 4
// bytes or does not lie inside an image of `size` bytes.
[[noreturn]] void ThrowFieldOutsideImage(unsigned offset, unsigned width, std::size_t size);

// Little-endian field access inside a block or descriptor image (a field outside it throws,
// see above). Inline: the controller reads and writes several fields for every frame.
inline std::uint32_t LoadLittleEndian(std::span<const std::uint8_t> bytes, unsigned offset,
                                      unsigned width) {
  if (width > 4 || offset + width > bytes.size()) {
    ThrowFieldOutsideImage(offset, width, bytes.size());
  }
  // By width rather than a loop: the shifts of each case make one load.
  const std::uint8_t* at = bytes.data() + offset;
  switch (width) {
    case 1:
      return at[0];
    case 2:
      return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8;
    case 3:
      return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16;
    case 4:
      return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
             std::uint32_t{at[3]} << 24;
    default:
      return 0;
  }
}
inline void StoreLittleEndian(std::span<std::uint8_t> bytes, unsigned offset, unsigned width,
                              std::uint32_t value) {
  if (width > 4 || offset + width > bytes.size()) {
    ThrowFieldOutsideImage(offset, width, bytes.size());
  }
  for (unsigned i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Decodes a block image of the layout's size (the caller read it from `address`).
LoadedInitBlock ParseInitBlock(std::span<const std::uint8_t> block, bool wide,
                               std::uint64_t address);

// The byte count a ones/BCNT word gives: the two's complement of bits 11-0, so 0xFFC4
// gives 60; bits 11-0 all zero give 0.
inline unsigned ByteCountOf(std::uint16_t ones_and_count) {
  return (0x1000u - (ones_and_count & kBcntMask)) & kBcntMask;
}

}  // namespace vr::hw
