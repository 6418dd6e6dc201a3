#include "wire/fcs.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#define VR_FCS_CARRYLESS 1
#endif

namespace vr::hw {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320;
constexpr std::uint64_t kPolynomial = 0x104C11DB7;  // x^32 + ... + 1, bit d the term x^d
constexpr std::uint32_t kInitialRegister = 0xFFFFFFFF;

// Tables for eight bytes at a time ("slicing by 8"). kTables[0] holds, per byte value, the
// register change of shifting that byte through bit by bit; kTables[k] the change of that
// byte followed by k zero bytes. A frame is checked twice per crossing (sent, received), so
// the eight lookups per word instead of a dependent lookup per byte matter.
constexpr std::size_t kSlices = 8;
using Tables = std::array<std::array<std::uint32_t, 256>, kSlices>;

constexpr Tables BuildTables() {
  Tables tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t value = byte;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1u) != 0 ? (value >> 1) ^ kReflectedPolynomial : value >> 1;
    }
    tables[0][byte] = value;
  }
  for (std::size_t k = 1; k < kSlices; ++k) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
      const std::uint32_t before = tables[k - 1][byte];
      tables[k][byte] = (before >> 8) ^ tables[0][before & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables kTables = BuildTables();

std::uint32_t LoadLittleEndian32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// The register after `left` bytes from `next`, eight at a time and then byte by byte.
std::uint32_t TableRegister(std::uint32_t reg, const std::uint8_t* next, std::size_t left) {
  // The register is reflected, so its low byte meets the first byte of each word.
  for (; left >= kSlices; left -= kSlices, next += kSlices) {
    const std::uint32_t first = reg ^ LoadLittleEndian32(next);
    const std::uint32_t second = LoadLittleEndian32(next + 4);
    reg = kTables[7][first & 0xFFu] ^ kTables[6][(first >> 8) & 0xFFu] ^
          kTables[5][(first >> 16) & 0xFFu] ^ kTables[4][first >> 24] ^ kTables[3][second & 0xFFu] ^
          kTables[2][(second >> 8) & 0xFFu] ^ kTables[1][(second >> 16) & 0xFFu] ^
          kTables[0][second >> 24];
  }
  for (; left > 0; --left, ++next) {
    reg = (reg >> 8) ^ kTables[0][(reg ^ *next) & 0xFFu];
  }
  return reg;
}

#ifdef VR_FCS_CARRYLESS

// The CRC by carry-less multiplication, 16 bytes at a time.
//
// The register's arithmetic is that of polynomials over GF(2) modulo P (kPolynomial): the
// register after a message M (the initial ones added to its first 32 bits) is M(x) * x^32
// mod P. Everything is bit-reflected, as the table's register is: in a 128-bit lane loaded
// from memory, bit k (bit k % 8 of byte k / 8) is the message's k-th bit, the coefficient of
// x^(127 - k); in a 64-bit half, bit i is that of x^(63 - i). A carry-less multiplication
// of two such halves F and G gives the 128-bit lane of x * F * G (the product's terms land
// one place below where the reflection puts degree 126), so each constant below is the
// power of x it stands for divided by x, reduced modulo P.
//
// The data is folded into one 128-bit accumulator V: with V = L * x^64 + H (L its first
// half), the next 16 bytes N make V * x^128 + N = L * x^192 + H * x^128 + N, which modulo P
// is L * (x^192 mod P) + H * (x^128 mod P) + N: two multiplications of 64 by 32 bits, a
// result of under 96 bits. At the end, V * x^32 is brought below 64 bits the same way and
// its last reduction below 32 bits is done by the table.

// x^power mod P, bit d the term x^d.
constexpr std::uint64_t PowerOfXModP(unsigned power) {
  std::uint64_t value = 1;
  for (unsigned i = 0; i < power; ++i) {
    value <<= 1;
    if ((value >> 32) != 0) value ^= kPolynomial;
  }
  return value;
}

// A polynomial below degree 32 as the reflected 64-bit half of a multiplication: the term
// x^d at bit 63 - d.
constexpr std::uint64_t ReflectedHalf(std::uint64_t polynomial) {
  std::uint64_t half = 0;
  for (unsigned d = 0; d < 32; ++d) {
    if (((polynomial >> d) & 1u) != 0) half |= std::uint64_t{1} << (63 - d);
  }
  return half;
}

// Multiplying by the constant for x^(power + 1): x * F * (x^power mod P).
constexpr std::uint64_t FoldConstant(unsigned power_after) {
  return ReflectedHalf(PowerOfXModP(power_after - 1));
}

constexpr std::uint64_t kFold128First = FoldConstant(192);   // L * x^192
constexpr std::uint64_t kFold128Second = FoldConstant(128);  // H * x^128
constexpr std::uint64_t kFinalFirst = FoldConstant(96);      // L * x^96, in V * x^32
constexpr std::uint64_t kFinalTop = FoldConstant(64);        // the top 32 bits' x^64

// For the last partial block: loading 16 bytes of kShiftIndices at 16 + r shifts a lane
// down by r bytes (towards byte 0), at r shifts it up by 16 - r bytes; the byte shuffle
// puts 0 where an index has its top bit set. kKeepTop at r keeps the top r bytes.
alignas(16) constexpr std::uint8_t kShiftIndices[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) constexpr std::uint8_t kKeepTop[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr std::size_t kBlock = 16;

__attribute__((target("pclmul,ssse3"))) __m128i Fold128(__m128i v, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(v, constants, 0x00),
                       _mm_clmulepi64_si128(v, constants, 0x11));
}

const __m128i* Lane(const std::uint8_t* bytes) {
  return reinterpret_cast<const __m128i*>(bytes);
}

// The register after `size` (at least 16) bytes from `data`, starting from `reg`.
__attribute__((target("pclmul,ssse3"))) std::uint32_t CarrylessRegister(std::uint32_t reg,
                                                                        const std::uint8_t* data,
                                                                        std::size_t size) {
  const __m128i fold =
      _mm_set_epi64x(static_cast<long long>(kFold128Second), static_cast<long long>(kFold128First));
  // The register goes onto the message's first 32 bits.
  __m128i v = _mm_xor_si128(_mm_loadu_si128(Lane(data)), _mm_cvtsi32_si128(static_cast<int>(reg)));
  std::size_t done = kBlock;
  for (; size - done >= kBlock; done += kBlock) {
    v = _mm_xor_si128(Fold128(v, fold), _mm_loadu_si128(Lane(data + done)));
  }
  if (const std::size_t r = size - done; r != 0) {
    // V's 16 bytes and the last r make 16 + r bytes: the first r of them, as a lane with r
    // bytes at its top (zeros before them change nothing), folded over the other 16: the
    // rest of V moved down by r bytes, with the last r bytes of the data above it.
    const __m128i head = _mm_shuffle_epi8(v, _mm_loadu_si128(Lane(kShiftIndices + r)));
    const __m128i rest = _mm_shuffle_epi8(v, _mm_loadu_si128(Lane(kShiftIndices + kBlock + r)));
    const __m128i tail = _mm_and_si128(_mm_loadu_si128(Lane(data + size - kBlock)),
                                       _mm_loadu_si128(Lane(kKeepTop + r)));
    v = _mm_xor_si128(Fold128(head, fold), _mm_or_si128(rest, tail));
  }
  // V * x^32 = L * x^96 + H * x^32 (H moved up by 32 bits): under 96 bits.
  const __m128i w = _mm_xor_si128(
      _mm_clmulepi64_si128(v, _mm_cvtsi64_si128(static_cast<long long>(kFinalFirst)), 0x00),
      _mm_slli_si128(_mm_srli_si128(v, 8), 4));
  // Its top 32 bits (in the low half) times x^64, added to its low 64 bits: under 64 bits.
  const __m128i a = _mm_xor_si128(
      _mm_clmulepi64_si128(w, _mm_cvtsi64_si128(static_cast<long long>(kFinalTop)), 0x00), w);
  const auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a)));
  // Its top 32 bits (the low 32 here) times x^32 by the table, plus its low 32 bits.
  const auto top = static_cast<std::uint32_t>(low);
  return kTables[3][top & 0xFFu] ^ kTables[2][(top >> 8) & 0xFFu] ^
         kTables[1][(top >> 16) & 0xFFu] ^ kTables[0][top >> 24] ^
         static_cast<std::uint32_t>(low >> 32);
}

#endif  // VR_FCS_CARRYLESS

}  // namespace

bool CarrylessCrcSupported() {
#ifdef VR_FCS_CARRYLESS
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

std::uint32_t EthernetCrc32ByTable(std::span<const std::uint8_t> bytes) {
  return ~TableRegister(kInitialRegister, bytes.data(), bytes.size());
}

std::uint32_t EthernetCrc32ByCarrylessMultiplication(std::span<const std::uint8_t> bytes) {
#ifdef VR_FCS_CARRYLESS
  if (bytes.size() >= kBlock)
    return ~CarrylessRegister(kInitialRegister, bytes.data(), bytes.size());
#endif
  return EthernetCrc32ByTable(bytes);
}

std::uint32_t EthernetCrc32(std::span<const std::uint8_t> bytes) {
#ifdef VR_FCS_CARRYLESS
  if (bytes.size() >= kBlock && CarrylessCrcSupported()) {
    return ~CarrylessRegister(kInitialRegister, bytes.data(), bytes.size());
  }
#endif
  return EthernetCrc32ByTable(bytes);
}

// The four FCS bytes are stored and loaded as one word each way, not byte by byte: every frame
// sent has them appended, and every frame received has them checked.
void AppendFcs(std::vector<std::uint8_t>& frame) {
  frame.resize(frame.size() + kFcsBytes);
  StoreFcs(frame);
}

void StoreFcs(std::span<std::uint8_t> frame_with_room) {
  const std::size_t data_bytes = frame_with_room.size() - kFcsBytes;
  const std::uint32_t fcs = EthernetCrc32(frame_with_room.first(data_bytes));
  std::uint8_t* at = frame_with_room.data() + data_bytes;
  at[0] = static_cast<std::uint8_t>(fcs);
  at[1] = static_cast<std::uint8_t>(fcs >> 8);
  at[2] = static_cast<std::uint8_t>(fcs >> 16);
  at[3] = static_cast<std::uint8_t>(fcs >> 24);
}

bool FcsValid(std::span<const std::uint8_t> frame_with_fcs) {
  if (frame_with_fcs.size() < kFcsBytes) return false;
  const std::size_t data_bytes = frame_with_fcs.size() - kFcsBytes;
  const std::uint32_t stored = LoadLittleEndian32(frame_with_fcs.data() + data_bytes);
  return stored == EthernetCrc32(frame_with_fcs.first(data_bytes));
}

}  // namespace vr::hw
