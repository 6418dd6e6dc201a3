// The Windows 9x shell virtual device (0x0017), as far as drivers use it: the system-
// broadcast hook and its removal, and the delivery of system broadcasts (WM_POWERBROADCAST,
// WM_ENDSESSION) to the hooked handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/verifier.h"
#include "vmm.h"
#include "win9x/virtual_device.h"

namespace vr::win9x {

class Win9xShell : public HostVirtualDevice {
 public:
  explicit Win9xShell(Verifier& verifier);

  const VxD_Desc_Block& Block() const override { return block_; }
  // Services 0x0011 (hook) and 0x0012 (unhook); any other is a violation with carry set.
  void Call(std::uint16_t service, VXD_REGISTERS& registers) override;

  // The system broadcasts `message`: every hooked handler runs, lower call orders first and
  // equal orders in the order they were hooked. Returns what each handler answered, in
  // that order.
  std::vector<BOOLEAN> Broadcast(ULONG message, ULONG_PTR wparam, ULONG_PTR lparam);

  struct Hook {
    ULONG_PTR handle;
    PSHELL_BROADCAST_HANDLER handler;
    PVOID reference_data;
    ULONG_PTR call_order;
  };
  const std::vector<Hook>& Hooks() const { return hooks_; }

  // Reports every hook still in place: its handler would be called after its driver is gone.
  void FinalChecks(const std::string& when);

 private:
  void HookSystemBroadcast(VXD_REGISTERS& registers);
  void UnhookSystemBroadcast(VXD_REGISTERS& registers);

  Verifier& verifier_;
  VxD_Desc_Block block_;
  std::vector<Hook> hooks_;  // kept sorted by call order, then by hooking
  ULONG_PTR next_handle_ = 1;
};

}  // namespace vr::win9x
