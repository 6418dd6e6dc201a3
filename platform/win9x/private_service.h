// Calls of VRNICm4's private service (service 1 of its device 0x9624) as another virtual
// device makes them: the request block, the OID, the caller's buffer and the count all in
// linear memory, the block's address in ECX.
//
// The request block is 36 bytes; the service reads the 32-bit fields at offset 16 (address
// of the OID), 24 (address of the buffer), 28 (the buffer's length) and 32 (address of the
// count of bytes written).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vmm.h"
#include "win9x/linear_memory.h"
#include "win9x/win9x_vmm.h"

namespace vr::win9x {

constexpr std::uint16_t kDriverDeviceId = 0x9624;
constexpr std::uint16_t kPrivateService = 1;

struct PrivateServiceCall {
  ULONG oid = 0;
  std::vector<std::uint8_t> buffer;            // the caller's buffer as passed
  std::optional<std::uint32_t> buffer_length;  // the length the block gives; buffer.size() if unset
  std::uint32_t count_before = 0xFFFFFFFF;     // the count's value before the call
  ULONG_PTR eax = 0;                           // passed on by the service, unread
};

struct PrivateServiceAnswer {
  ULONG_PTR eax = 0;  // the NDIS status
  bool carry = false;
  std::uint32_t count = 0;           // the count of bytes written, as the call left it
  std::vector<std::uint8_t> buffer;  // the caller's buffer as the call left it
  VXD_REGISTERS entry{};             // the registers passed in
  VXD_REGISTERS exit{};              // and as the service returned them
};

// Makes the call through the VMM; the linear memory it used is given back afterwards.
PrivateServiceAnswer CallPrivateService(Win9xVmm& vmm, const PrivateServiceCall& call);

}  // namespace vr::win9x
