// A stand-in for the companion virtual device 0x9625, which lies outside this system: it
// is loaded only when the machine description says so, and it records every call made to
// it, with the registers the caller passed.
#pragma once

#include <cstdint>
#include <vector>

#include "vmm.h"
#include "win9x/virtual_device.h"

namespace vr::win9x {

class Win9xCompanionDevice : public HostVirtualDevice {
 public:
  static constexpr std::uint16_t kDeviceId = 0x9625;

  Win9xCompanionDevice();

  const VxD_Desc_Block& Block() const override { return block_; }
  // Service 0, its only one: recorded; returns EAX 0 with carry clear and every other
  // register as the caller left it.
  void Call(std::uint16_t service, VXD_REGISTERS& registers) override;

  struct CallRecord {
    std::uint16_t service;
    VXD_REGISTERS entry;  // the registers as the caller passed them
  };
  const std::vector<CallRecord>& Calls() const { return calls_; }

 private:
  VxD_Desc_Block block_;
  std::vector<CallRecord> calls_;
};

}  // namespace vr::win9x
