// Spin locks as the verifier checks them: the level they raise to and restore, and the
// misuses that deadlock or corrupt on a real machine.
#include <gtest/gtest.h>

#include "machine/machine.h"

namespace vr {
namespace {

TEST(SpinLock, RaisesToDispatchLevelAndRestoresTheLevelItFound) {
  Machine machine(MachineSpec{});
  kernel::Kernel& k = machine.Kernel();
  NDIS_SPIN_LOCK lock{};
  k.InitializeSpinLock(&lock, "NdisAllocateSpinLock");
  k.AcquireSpinLock(&lock, false, "NdisAcquireSpinLock");
  EXPECT_EQ(k.CurrentIrql(), kernel::Irql::Dispatch);
  EXPECT_TRUE(k.SpinLockHeld(&lock));
  k.ReleaseSpinLock(&lock, false, "NdisReleaseSpinLock");
  EXPECT_EQ(k.CurrentIrql(), kernel::Irql::Passive);
  {
    kernel::Kernel::IrqlScope dispatch(k, kernel::Irql::Dispatch);
    k.AcquireSpinLock(&lock, true, "NdisDprAcquireSpinLock");
    k.ReleaseSpinLock(&lock, true, "NdisDprReleaseSpinLock");
    EXPECT_EQ(k.CurrentIrql(), kernel::Irql::Dispatch);
  }
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

TEST(SpinLock, MisusesAreViolations) {
  Machine machine(MachineSpec{});
  kernel::Kernel& k = machine.Kernel();
  NDIS_SPIN_LOCK lock{}, never{};
  k.InitializeSpinLock(&lock, "NdisAllocateSpinLock");
  k.AcquireSpinLock(&never, false, "NdisAcquireSpinLock");   // never initialized
  k.AcquireSpinLock(&lock, true, "NdisDprAcquireSpinLock");  // at PASSIVE_LEVEL
  k.AcquireSpinLock(&lock, false, "NdisAcquireSpinLock");    // held already
  k.ReleaseSpinLock(&lock, true, "NdisDprReleaseSpinLock");
  k.ReleaseSpinLock(&lock, false, "NdisReleaseSpinLock");  // not held any more
  const auto& v = machine.Checks().Violations();
  ASSERT_EQ(v.size(), 4u) << machine.Checks().Report();
  EXPECT_NE(v[0].find("never initialized"), std::string::npos);
  EXPECT_NE(v[1].find("called at PASSIVE_LEVEL"), std::string::npos);
  EXPECT_NE(v[2].find("acquired again while held"), std::string::npos);
  EXPECT_NE(v[3].find("not held"), std::string::npos);
}

}  // namespace
}  // namespace vr
