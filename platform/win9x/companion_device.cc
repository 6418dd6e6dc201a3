#include "win9x/companion_device.h"

namespace vr::win9x {

Win9xCompanionDevice::Win9xCompanionDevice() : block_(HostDeviceBlock(kDeviceId, "VRCOMPAN", 1)) {}

void Win9xCompanionDevice::Call(std::uint16_t service, VXD_REGISTERS& registers) {
  // The VMM passes only the services the block declares: service 0.
  calls_.push_back(CallRecord{service, registers});
  registers.Eax = 0;
  registers.Flags &= ~ULONG{VXD_FLAG_CARRY};
}

}  // namespace vr::win9x
