// The Windows 9x shell's system-broadcast hook and unhook services, called with VxDCall
// register sets, and the delivery of power and end-of-session broadcasts to hooked handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/machine.h"
#include "vmm.h"

namespace vr {
namespace {

// A broadcast as a handler received it, tagged with the handler's name.
struct Received {
  std::string handler;
  ULONG message;
  ULONG_PTR wparam;
  ULONG_PTR lparam;
};

// A hook's reference data. The hook keeps the address of this object, so a listener must stay
// alive for as long as broadcasts can reach it.
struct Listener {
  std::string name;
  // Listeners of one test point to the same log, which is what makes the order between handlers
  // visible.
  std::vector<Received>* log;
  // What the handler returns, and so what Broadcast hands back for it.
  BOOLEAN answer;
};

// Finds its listener through the reference data alone, so one function can serve several hooks and
// still log under separate names.
BOOLEAN Listen(ULONG message, ULONG_PTR wparam, ULONG_PTR lparam, PVOID reference_data) {
  auto* listener = static_cast<Listener*>(reference_data);
  listener->log->push_back(Received{listener->name, message, wparam, lparam});
  return listener->answer;
}

MachineSpec Win9x() {
  MachineSpec spec;
  spec.windows9x = true;
  return spec;
}

// Holds a Windows 9x machine, the driver's import table bound to it, and the shared log. The tests
// hook through the import and broadcast through the machine's shell.
class Win9xShellTest : public ::testing::Test {
 protected:
  // SHELL_Hook_System_Broadcast through the driver's import: ESI handler, EDX reference
  // data, ECX call order. Returns the registers it came back with.
  VXD_REGISTERS Hook(Listener& listener, ULONG_PTR order,
                     PSHELL_BROADCAST_HANDLER handler = Listen) {
    VXD_REGISTERS r{};
    r.Esi = reinterpret_cast<ULONG_PTR>(handler);
    r.Edx = reinterpret_cast<ULONG_PTR>(&listener);
    r.Ecx = order;
    // The carry is set beforehand, so a clear carry on return proves that the service cleared it
    // and did not merely leave it alone.
    r.Flags = VXD_FLAG_CARRY;
    imports.VxDCall(imports.Context, SHELL_Hook_System_Broadcast, &r);
    return r;
  }
  // Takes the handle that Hook returned in EAX and passes it back in EAX. The carry starts set for
  // the same reason as in Hook.
  VXD_REGISTERS Unhook(ULONG_PTR handle) {
    VXD_REGISTERS r{};
    r.Eax = handle;
    r.Flags = VXD_FLAG_CARRY;
    imports.VxDCall(imports.Context, SHELL_Unhook_System_Broadcast, &r);
    return r;
  }

  // The machine must be declared before imports, because members are initialized in declaration
  // order and BindImports needs a constructed machine.
  Machine machine{Win9x()};
  VR_IMPORT_TABLE imports = BindImports(machine);
  std::vector<Received> log;
};

// The hook stays in place at the end. That is fine only because FinalChecks is not called here; it
// would report the hook as a violation.
TEST_F(Win9xShellTest, AHookedHandlerReceivesEveryBroadcastWithItsReferenceData) {
  Listener adapter{"adapter", &log, TRUE};
  VXD_REGISTERS hooked = Hook(adapter, 0);
  EXPECT_EQ(hooked.Flags & VXD_FLAG_CARRY, 0u);
  ASSERT_NE(hooked.Eax, 0u);

  struct Case {
    ULONG message;
    ULONG_PTR wparam;
  };
  const Case broadcasts[] = {
      {WM_POWERBROADCAST, PBT_APMSUSPEND},
      {WM_POWERBROADCAST, PBT_APMSTANDBY},
      {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND},
      {WM_POWERBROADCAST, PBT_APMRESUMESTANDBY},
      {WM_POWERBROADCAST, PBT_APMRESUMECRITICAL},
      {WM_POWERBROADCAST, PBT_APMQUERYSUSPENDFAILED},
      {WM_ENDSESSION, 1},
  };
  for (const Case& c : broadcasts) {
    std::vector<BOOLEAN> answers = machine.Shell().Broadcast(c.message, c.wparam, 0x5A5A);
    // One hooked handler gives exactly one answer for each broadcast.
    EXPECT_EQ(answers, std::vector<BOOLEAN>{TRUE});
  }
  ASSERT_EQ(log.size(), 7u);
  // The expected values are written as numbers, not with the names used to send them, so a wrong
  // constant in the header fails here too.
  EXPECT_EQ(log[0].message, 0x0218u);
  EXPECT_EQ(log[0].wparam, 4u);
  EXPECT_EQ(log[1].wparam, 5u);
  EXPECT_EQ(log[2].wparam, 7u);
  EXPECT_EQ(log[3].wparam, 8u);
  EXPECT_EQ(log[4].wparam, 6u);
  EXPECT_EQ(log[5].wparam, 2u);
  EXPECT_EQ(log[6].message, 0x0016u);
  EXPECT_EQ(log[6].wparam, 1u);
  for (const Received& r : log) {
    EXPECT_EQ(r.handler, "adapter");
    EXPECT_EQ(r.lparam, 0x5A5Au);
  }
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

TEST_F(Win9xShellTest, LowerCallOrdersRunFirstAndEqualOrdersInHookingOrder) {
  Listener late{"late", &log, FALSE}, first{"first", &log, TRUE}, second{"second", &log, TRUE};
  // The listener with the highest order is hooked first, so plain hooking order would give late,
  // first, second and fail the test.
  Hook(late, 5);
  Hook(first, 0);
  Hook(second, 0);
  std::vector<BOOLEAN> answers = machine.Shell().Broadcast(WM_ENDSESSION, 1, 0);
  // Answers come back in calling order, not hooking order: the FALSE of late, hooked first with
  // order 5, stands last.
  EXPECT_EQ(answers, (std::vector<BOOLEAN>{TRUE, TRUE, FALSE}));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].handler, "first");
  EXPECT_EQ(log[1].handler, "second");
  EXPECT_EQ(log[2].handler, "late");
}

TEST_F(Win9xShellTest, UnhookEndsDeliveryToThatHandlerOnly) {
  // Both hooks use the same handler function and call order, so only the handle tells the service
  // which one to remove.
  Listener a{"a", &log, TRUE}, b{"b", &log, TRUE};
  ULONG_PTR handle_a = Hook(a, 0).Eax;
  ULONG_PTR handle_b = Hook(b, 0).Eax;
  EXPECT_NE(handle_a, handle_b);
  VXD_REGISTERS unhooked = Unhook(handle_a);
  EXPECT_EQ(unhooked.Flags & VXD_FLAG_CARRY, 0u);
  machine.Shell().Broadcast(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].handler, "b");
  Unhook(handle_b);
  // With no hooks left a broadcast returns an empty list of answers, and the log keeps its single
  // entry from before.
  EXPECT_TRUE(machine.Shell().Broadcast(WM_ENDSESSION, 1, 0).empty());
  EXPECT_EQ(log.size(), 1u);
  // Both handles were given back, so the final checks have no leftover hook to report.
  machine.FinalChecks();
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

TEST_F(Win9xShellTest, MisusesAreViolationsWithCarry) {
  Listener a{"a", &log, TRUE};
  ULONG_PTR handle = Hook(a, 0).Eax;
  // The handle is pinned to 1 because the violation text below spells it out as 0x00000001.
  ASSERT_EQ(handle, 1u);
  VXD_REGISTERS no_handler = Hook(a, 0, nullptr);
  EXPECT_EQ(no_handler.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  EXPECT_EQ(no_handler.Eax, 0u);
  // The first removal is valid and adds no violation; it makes the handle stale for the second
  // one.
  EXPECT_EQ(Unhook(handle).Flags & VXD_FLAG_CARRY, 0u);
  VXD_REGISTERS twice = Unhook(handle);  // removed already
  EXPECT_EQ(twice.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  VXD_REGISTERS other{};
  // Service 3 of the shell's own device: the device is known but the service is not, which gives a
  // different message from that of a device that is not loaded.
  imports.VxDCall(imports.Context, VXD_SERVICE_ID(SHELL_DEVICE_ID, 0x0003), &other);
  EXPECT_EQ(other.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  const auto& v = machine.Checks().Violations();
  // The order of the violations follows the order of the calls: the missing handler, the stale
  // handle, then the unknown service.
  ASSERT_EQ(v.size(), 3u) << machine.Checks().Report();
  EXPECT_EQ(v[0], "VxDCall 0x00170011 (SHELL_Hook_System_Broadcast): no handler in ESI");
  EXPECT_EQ(v[1],
            "VxDCall 0x00170012 (SHELL_Unhook_System_Broadcast): no hook has handle 0x00000001");
  EXPECT_EQ(v[2], "VxDCall 0x00170003: the shell stand-in has no such service");
}

TEST_F(Win9xShellTest, AHookLeftInPlaceIsReportedAtTheFinalChecks) {
  Listener a{"a", &log, TRUE};
  ULONG_PTR handle = Hook(a, 0).Eax;
  ASSERT_EQ(handle, 1u);
  // The text passed in becomes the prefix of each violation these checks report, telling at which
  // point the hook was still there.
  machine.FinalChecks("after halt");
  const auto& v = machine.Checks().Violations();
  ASSERT_EQ(v.size(), 1u) << machine.Checks().Report();
  EXPECT_EQ(v[0], "after halt: the system-broadcast hook 0x00000001 is still in place");
}

TEST(Win9xShellOnNt, AWindowsNtHostHasNoShell) {
  // A default description is a Windows NT host, so asking for its shell throws instead of
  // returning an empty one.
  Machine machine{MachineSpec{}};
  EXPECT_THROW(machine.Shell(), std::logic_error);
}

}  // namespace
}  // namespace vr
