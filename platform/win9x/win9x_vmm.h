// The Windows 9x virtual machine manager of a machine whose host is Windows 9x: the list of
// registered device blocks, and the service calls between virtual devices.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "machine/verifier.h"
#include "vmm.h"
#include "win9x/linear_memory.h"
#include "win9x/virtual_device.h"

namespace vr::win9x {

class Win9xVmm {
 public:
  explicit Win9xVmm(Verifier& verifier) : verifier_(verifier) {}
  Win9xVmm(const Win9xVmm&) = delete;
  Win9xVmm& operator=(const Win9xVmm&) = delete;

  // A device the host provides; it answers calls of its identifier from now on.
  void AddHostDevice(HostVirtualDevice& device);

  // _VMM_Add_DDB: links `block` into the list. Returns false (and reports nothing: the VMM
  // refuses such blocks on the real system too) when its markers, size or version are
  // wrong, or its identifier is taken.
  bool AddDdb(VxD_Desc_Block* block);

  // The registered block or host device block with `device_id`, or nullptr.
  const VxD_Desc_Block* FindDdb(std::uint16_t device_id) const;
  bool Loaded(std::uint16_t device_id) const { return FindDdb(device_id) != nullptr; }
  // The first registered block (the head of the DDB_Next chain), or nullptr.
  const VxD_Desc_Block* FirstDdb() const { return first_; }

  // A VMMCall or VxDCall: service `service` of device `device_id` with `registers`, as
  // another virtual device makes it. A call of a device that is not loaded, or of a service
  // beyond its table, is reported to the verifier and returns with carry set.
  void CallService(std::uint16_t device_id, std::uint16_t service, VXD_REGISTERS& registers);
  void Call(ULONG service_id, VXD_REGISTERS& registers) {
    CallService(static_cast<std::uint16_t>(service_id >> 16),
                static_cast<std::uint16_t>(service_id & 0xFFFF), registers);
  }
  // Sends a system control message (EAX) to the control procedure of a registered block.
  void SendControl(std::uint16_t device_id, ULONG message, VXD_REGISTERS& registers);

  // Linear memory below 4 GiB, for the request blocks virtual devices pass to services.
  LinearMemory& Linear() { return linear_; }

 private:
  void CallVmmService(std::uint16_t service, VXD_REGISTERS& registers);
  VxD_Desc_Block* FindRegistered(std::uint16_t device_id) const;
  void Refuse(const std::string& what, VXD_REGISTERS& registers);

  Verifier& verifier_;
  VxD_Desc_Block* first_ = nullptr;
  std::map<std::uint16_t, HostVirtualDevice*> host_devices_;
  LinearMemory linear_;
};

}  // namespace vr::win9x
