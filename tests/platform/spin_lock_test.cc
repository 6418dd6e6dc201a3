// Spin locks as the verifier checks them: the level they raise to and restore, and the
// misuses that deadlock or corrupt on a real machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// The checks written the simplest way, every lock looked up in a map: the kernel, which
// finds its recent locks without one, must report the same violations, hold the same locks
// and leave the same level after every call of a long mixed sequence over more locks than
// it keeps as recent, forgotten and initialized again among them.
class ReferenceLocks {
 public:
  explicit ReferenceLocks(kernel::Irql irql) : irql_(irql) {}
  void Initialize(const void* lock, const std::string& routine) {
    auto it = locks_.find(lock);
    if (it != locks_.end() && it->second.held) {
      violations_.push_back(routine + ": the lock is initialized again while held");
    }
    locks_[lock] = State{};
  }
  void Forget(const void* lock, const std::string& routine) {
    auto it = locks_.find(lock);
    if (it == locks_.end()) {
      violations_.push_back(routine + ": the lock was never initialized");
      return;
    }
    if (it->second.held) violations_.push_back(routine + ": the lock is still held");
    locks_.erase(it);
  }
  void Acquire(const void* lock, bool at_dispatch, const std::string& routine) {
    auto it = locks_.find(lock);
    if (it == locks_.end()) {
      violations_.push_back(routine + ": the lock was never initialized");
      return;
    }
    if (it->second.held) {
      violations_.push_back(routine + ": the lock is acquired again while held");
      return;
    }
    if (at_dispatch ? irql_ != kernel::Irql::Dispatch : irql_ > kernel::Irql::Dispatch) {
      violations_.push_back(routine + " called at " + kernel::ToString(irql_));
    }
    it->second = State{true, irql_};
    if (!at_dispatch) irql_ = kernel::Irql::Dispatch;
  }
  void Release(const void* lock, bool at_dispatch, const std::string& routine) {
    auto it = locks_.find(lock);
    if (it == locks_.end() || !it->second.held) {
      violations_.push_back(routine + ": the lock is not held");
      return;
    }
    it->second.held = false;
    if (!at_dispatch) irql_ = it->second.saved;
  }
  bool Held(const void* lock) const {
    auto it = locks_.find(lock);
    return it != locks_.end() && it->second.held;
  }
  kernel::Irql irql_;
  std::vector<std::string> violations_;

 private:
  struct State {
    bool held = false;
    kernel::Irql saved = kernel::Irql::Passive;
  };
  std::map<const void*, State> locks_;
};

TEST(SpinLock, RecentLocksAgreeWithAPlainLookup) {
  Machine machine(MachineSpec{});
  kernel::Kernel& k = machine.Kernel();
  std::vector<NDIS_SPIN_LOCK> locks(9);
  std::mt19937 random(20270102);
  std::uniform_int_distribution<int> pick_lock(0, static_cast<int>(locks.size()) - 1);
  std::uniform_int_distribution<int> pick_call(0, 99);
  std::optional<kernel::Kernel::IrqlScope> level;
  kernel::Irql level_saved = k.CurrentIrql();
  ReferenceLocks reference(k.CurrentIrql());
  for (int step = 0; step < 20000; ++step) {
    const void* lock = &locks[static_cast<std::size_t>(pick_lock(random))];
    const int call = pick_call(random);
    if (call < 3) {
      k.InitializeSpinLock(lock, "NdisAllocateSpinLock");
      reference.Initialize(lock, "NdisAllocateSpinLock");
    } else if (call < 5) {
      k.ForgetSpinLock(lock, "NdisFreeSpinLock");
      reference.Forget(lock, "NdisFreeSpinLock");
    } else if (call < 30) {
      k.AcquireSpinLock(lock, false, "NdisAcquireSpinLock");
      reference.Acquire(lock, false, "NdisAcquireSpinLock");
    } else if (call < 55) {
      k.ReleaseSpinLock(lock, false, "NdisReleaseSpinLock");
      reference.Release(lock, false, "NdisReleaseSpinLock");
    } else if (call < 75) {
      k.AcquireSpinLock(lock, true, "NdisDprAcquireSpinLock");
      reference.Acquire(lock, true, "NdisDprAcquireSpinLock");
    } else if (call < 97) {
      k.ReleaseSpinLock(lock, true, "NdisDprReleaseSpinLock");
      reference.Release(lock, true, "NdisDprReleaseSpinLock");
    } else {
      // A host call into the driver at another level: the level is set, and given back at
      // the end of the next one.
      const kernel::Irql levels[] = {kernel::Irql::Passive, kernel::Irql::Dispatch,
                                     kernel::Irql::Device};
      if (level) {
        level.reset();
        reference.irql_ = level_saved;
      }
      level_saved = reference.irql_;
      level.emplace(k, levels[call - 97]);
      reference.irql_ = levels[call - 97];
    }
    ASSERT_EQ(k.CurrentIrql(), reference.irql_) << "step " << step;
    ASSERT_EQ(k.SpinLockHeld(lock), reference.Held(lock)) << "step " << step;
  }
  EXPECT_EQ(machine.Checks().Violations(), reference.violations_);
  EXPECT_GT(reference.violations_.size(), 100u);
}

}  // namespace
}  // namespace vr
