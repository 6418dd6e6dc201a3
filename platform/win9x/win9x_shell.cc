/*
 * Acts as the shell device: drivers hook and unhook broadcast handlers through service calls, and
 * Broadcast runs the handlers. Arguments and results travel in the caller's registers, with carry
 * set on failure. The hook list is kept in delivery order at insertion, so delivery simply walks
 * it.
 */
#include "win9x/win9x_shell.h"

#include <algorithm>
#include <cstdio>

namespace vr::win9x {

namespace {

// Pads with zeros to the given number of digits: 42 with 8 digits gives 0x0000002A.
std::string Hex(unsigned long value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*lX", digits, value);
  return text;
}

void SetCarry(VXD_REGISTERS& registers, bool carry) {
  if (carry) {
    registers.Flags |= VXD_FLAG_CARRY;
  } else {
    registers.Flags &= ~ULONG{VXD_FLAG_CARRY};
  }
}

}  // namespace

Win9xShell::Win9xShell(Verifier& verifier)
    : verifier_(verifier),
      block_(HostDeviceBlock(SHELL_DEVICE_ID, "SHELL", SHELL_SERVICE_UNHOOK_SYSTEM_BROADCAST + 1)) {
}

void Win9xShell::Call(std::uint16_t service, VXD_REGISTERS& registers) {
  switch (service) {
    case SHELL_SERVICE_HOOK_SYSTEM_BROADCAST:
      HookSystemBroadcast(registers);
      return;
    case SHELL_SERVICE_UNHOOK_SYSTEM_BROADCAST:
      UnhookSystemBroadcast(registers);
      return;
    default:
      verifier_.Violation("VxDCall " + Hex(VXD_SERVICE_ID(SHELL_DEVICE_ID, service), 8) +
                          ": the shell stand-in has no such service");
      SetCarry(registers, true);
  }
}

void Win9xShell::HookSystemBroadcast(VXD_REGISTERS& registers) {
  auto handler = reinterpret_cast<PSHELL_BROADCAST_HANDLER>(registers.Esi);
  if (handler == nullptr) {
    verifier_.Violation("VxDCall 0x00170011 (SHELL_Hook_System_Broadcast): no handler in ESI");
    registers.Eax = 0;
    SetCarry(registers, true);
    return;
  }
  // Handles count up from 1 and are not reused after an unhook, so the 0 returned on failure
  // differs from the handles given out first and onwards.
  Hook hook{next_handle_++, handler, reinterpret_cast<PVOID>(registers.Edx), registers.Ecx};
  // Finds the first hook with a greater order, which puts a newcomer behind its equals: a new 5
  // among 1, 5, 9 lands just before 9.
  auto after = std::upper_bound(
      hooks_.begin(), hooks_.end(), hook.call_order,
      [](ULONG_PTR order, const Hook& existing) { return order < existing.call_order; });
  hooks_.insert(after, hook);
  registers.Eax = hook.handle;
  SetCarry(registers, false);
}

void Win9xShell::UnhookSystemBroadcast(VXD_REGISTERS& registers) {
  auto found = std::find_if(hooks_.begin(), hooks_.end(),
                            [&](const Hook& hook) { return hook.handle == registers.Eax; });
  if (found == hooks_.end()) {
    verifier_.Violation("VxDCall 0x00170012 (SHELL_Unhook_System_Broadcast): no hook has handle " +
                        Hex(registers.Eax, 8));
    SetCarry(registers, true);
    return;
  }
  hooks_.erase(found);
  SetCarry(registers, false);
}

std::vector<BOOLEAN> Win9xShell::Broadcast(ULONG message, ULONG_PTR wparam, ULONG_PTR lparam) {
  // A handler may unhook itself or others while it runs: deliver to the hooks of the moment.
  const std::vector<Hook> hooks = hooks_;
  std::vector<BOOLEAN> answers;
  answers.reserve(hooks.size());
  for (const Hook& hook : hooks) {
    answers.push_back(hook.handler(message, wparam, lparam, hook.reference_data));
  }
  return answers;
}

// Reports without removing, so the hooks remain in the list afterwards.
void Win9xShell::FinalChecks(const std::string& when) {
  for (const Hook& hook : hooks_) {
    verifier_.Violation(when + ": the system-broadcast hook " + Hex(hook.handle, 8) +
                        " is still in place");
  }
}

}  // namespace vr::win9x
