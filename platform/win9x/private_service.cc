/*
 * Plays the part of a device calling the driver's private service and gathers what came back. It
 * lays out the request in linear memory, calls through the VMM with the block's address in ECX,
 * copies the results out and then clears that memory.
 */
#include "win9x/private_service.h"

#include <algorithm>
#include <cstring>

namespace vr::win9x {

namespace {

constexpr std::size_t kBlockLength = 36;
constexpr std::size_t kOidAddressOffset = 16;
constexpr std::size_t kBufferOffset = 24;
constexpr std::size_t kBufferLengthOffset = 28;
constexpr std::size_t kCountAddressOffset = 32;

// Stores the low byte first: 0x12345678 becomes 78 56 34 12. Get32 reads the same order.
void Put32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; i++)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Get32(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; i++) value |= std::uint32_t{bytes[i]} << (8 * i);
  return value;
}

}  // namespace

PrivateServiceAnswer CallPrivateService(Win9xVmm& vmm, const PrivateServiceCall& call) {
  LinearMemory& memory = vmm.Linear();
  const std::uint32_t block = memory.Allocate(kBlockLength);
  const std::uint32_t oid = memory.Allocate(4);
  const std::uint32_t count = memory.Allocate(4);
  // A buffer of at least one byte, so that an empty one still has an address.
  const std::uint32_t buffer = memory.Allocate(std::max<std::size_t>(call.buffer.size(), 1));

  Put32(memory.Bytes(oid, 4), 0, call.oid);
  Put32(memory.Bytes(count, 4), 0, call.count_before);
  std::ranges::copy(call.buffer, memory.Bytes(buffer, call.buffer.size()).begin());
  std::span<std::uint8_t> fields = memory.Bytes(block, kBlockLength);
  Put32(fields, kOidAddressOffset, oid);
  Put32(fields, kBufferOffset, buffer);
  // The stated length may differ from the buffer's real size, which alone decides how much is
  // allocated and copied back.
  Put32(fields, kBufferLengthOffset,
        call.buffer_length.value_or(static_cast<std::uint32_t>(call.buffer.size())));
  Put32(fields, kCountAddressOffset, count);

  PrivateServiceAnswer answer;
  answer.entry.Eax = call.eax;
  answer.entry.Ecx = block;
  // Four distinct values, so a register that the service changes or swaps shows when entry and
  // exit are compared.
  answer.entry.Ebx = 0xB0B0B0B0;
  answer.entry.Esi = 0x51515151;
  answer.entry.Edi = 0xD1D1D1D1;
  answer.entry.Ebp = 0xBEBEBEBE;
  answer.entry.Flags = VXD_FLAG_CARRY;  // the service must clear it
  // The service works on the exit copy, which leaves entry as the record of what was passed.
  answer.exit = answer.entry;
  vmm.CallService(kDriverDeviceId, kPrivateService, answer.exit);

  answer.eax = answer.exit.Eax;
  answer.carry = (answer.exit.Flags & VXD_FLAG_CARRY) != 0;
  // The results must be copied out before Clear, since Bytes throws for addresses past the used
  // mark.
  answer.count = Get32(memory.Bytes(count, 4));
  std::span<const std::uint8_t> after = memory.Bytes(buffer, call.buffer.size());
  answer.buffer.assign(after.begin(), after.end());
  // This drops everything in the linear memory, so a caller must not rely on addresses it
  // allocated there earlier.
  memory.Clear();
  return answer;
}

}  // namespace vr::win9x
