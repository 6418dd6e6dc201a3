// A virtual device that the host itself provides (the shell, a companion device), reached
// through the VMM's service calls like a device a driver registered.
#pragma once

#include <cstdint>

#include "vmm.h"

namespace vr::win9x {

class HostVirtualDevice {
 public:
  virtual ~HostVirtualDevice() = default;
  // The device's block, as Get_DDB returns it: its identifier, name and service count.
  virtual const VxD_Desc_Block& Block() const = 0;
  // Runs service `service` with the caller's registers; the device sets the carry flag.
  virtual void Call(std::uint16_t service, VXD_REGISTERS& registers) = 0;
};

// A device block for a host device: the identifier, an 8-character blank-padded name and
// the number of services, with the markers and size a registered block carries.
VxD_Desc_Block HostDeviceBlock(std::uint16_t device_id, const char* name,
                               std::uint32_t service_count);

}  // namespace vr::win9x
