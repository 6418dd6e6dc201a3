// NDIS's walk over the registered interrupts when a line rises: the interrupt service
// routines run in the order of the interrupt objects' addresses, each once, and a routine
// that deregisters an interrupt (its own or another's) leaves the walk going on after it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace vr {
namespace {

constexpr std::uint8_t kLine = 9;

// What the routines do, for the test that runs them: one adapter context per index.
struct Routines {
  std::vector<int> serviced;                // the adapters whose ISR ran, in order
  std::function<void(int adapter)> during;  // run inside the ISR of each adapter
};
Routines* routines = nullptr;
int contexts[3] = {0, 1, 2};

VOID Isr(PBOOLEAN recognized, PBOOLEAN queue_handler, NDIS_HANDLE context) {
  const int adapter = *static_cast<int*>(context);
  routines->serviced.push_back(adapter);
  if (routines->during) routines->during(adapter);
  *recognized = TRUE;  // with nothing left for the deferred handler
  *queue_handler = FALSE;
}
VOID Quietly(NDIS_HANDLE) {}
NDIS_STATUS Initialize(PNDIS_STATUS, PUINT, PNDIS_MEDIUM, UINT, NDIS_HANDLE, NDIS_HANDLE) {
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Query(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) {
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Reset(PBOOLEAN, NDIS_HANDLE) {
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Send(NDIS_HANDLE, PNDIS_PACKET, UINT) {
  return NDIS_STATUS_SUCCESS;
}

class InterruptWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    routines = &routines_;
    ndis::NdisLibrary& ndis = machine_.Ndis();
    NDIS_HANDLE wrapper = nullptr;
    ndis.InitializeWrapper(&wrapper, nullptr, nullptr, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS chars{};
    chars.MajorNdisVersion = 4;
    chars.HaltHandler = Quietly;
    chars.HandleInterruptHandler = Quietly;
    chars.InitializeHandler = Initialize;
    chars.ISRHandler = Isr;
    chars.QueryInformationHandler = Query;
    chars.SetInformationHandler = Query;
    chars.ResetHandler = Reset;
    chars.SendHandler = Send;
    ASSERT_EQ(ndis.RegisterMiniport(wrapper, &chars, sizeof chars), NDIS_STATUS_SUCCESS);
    // Registered out of address order: the walk goes by address all the same.
    for (int i : {2, 0, 1}) {
      ndis::MiniportBlock& block = ndis.AddAdapterInstance("VRNICm4" + std::to_string(i), {});
      blocks_[i] = &block;
      ndis.SetAttributesEx(block.Handle(), &contexts[i], 0, 0, NdisInterfacePci);
      ASSERT_EQ(ndis.RegisterInterrupt(&objects_[i], block.Handle(), kLine, kLine, TRUE, TRUE,
                                       NdisInterruptLevelSensitive),
                NDIS_STATUS_SUCCESS);
    }
  }
  void TearDown() override { routines = nullptr; }

  // The line rises (and drops again afterwards, so that the next rise is asked anew).
  std::vector<int> Pulse() {
    routines_.serviced.clear();
    machine_.Bus().DriveInterrupt(&source_, kLine, true);
    machine_.Bus().DriveInterrupt(&source_, kLine, false);
    return routines_.serviced;
  }

  Machine machine_{MachineSpec{}};
  Routines routines_;
  ndis::MiniportBlock* blocks_[3] = {};
  NDIS_MINIPORT_INTERRUPT objects_[3] = {};  // in ascending addresses
  int source_ = 0;
};

TEST_F(InterruptWalk, ServesEveryInterruptOnTheLineOnceInTheOrderOfTheirObjects) {
  EXPECT_EQ(Pulse(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Pulse(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(machine_.Ndis().InterruptsDelivered(), 6u);
}

TEST_F(InterruptWalk, GoesOnAfterARoutineDeregistersItsOwnInterrupt) {
  routines_.during = [this](int adapter) {
    if (adapter == 0) machine_.Ndis().DeregisterInterrupt(&objects_[0]);
  };
  EXPECT_EQ(Pulse(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Pulse(), (std::vector<int>{1, 2}));
}

TEST_F(InterruptWalk, SkipsAnInterruptDeregisteredBeforeItsTurn) {
  bool deregistered = false;
  routines_.during = [&](int adapter) {
    if (adapter != 0 || deregistered) return;
    machine_.Ndis().DeregisterInterrupt(&objects_[1]);
    deregistered = true;
  };
  EXPECT_EQ(Pulse(), (std::vector<int>{0, 2}));
  EXPECT_EQ(Pulse(), (std::vector<int>{0, 2}));
}

TEST_F(InterruptWalk, ServesAnInterruptRegisteredDuringTheWalkOnlyWhenItLiesAhead) {
  ndis::NdisLibrary& ndis = machine_.Ndis();
  ndis.DeregisterInterrupt(&objects_[1]);
  int registering = 0;  // the adapter whose routine registers adapter 1's interrupt again
  routines_.during = [&](int adapter) {
    if (adapter != registering) return;
    EXPECT_EQ(ndis.RegisterInterrupt(&objects_[1], blocks_[1]->Handle(), kLine, kLine, TRUE, TRUE,
                                     NdisInterruptLevelSensitive),
              NDIS_STATUS_SUCCESS);
  };
  EXPECT_EQ(Pulse(), (std::vector<int>{0, 1, 2}));  // above adapter 0's object: still ahead
  ndis.DeregisterInterrupt(&objects_[1]);
  registering = 2;
  EXPECT_EQ(Pulse(), (std::vector<int>{0, 2}));  // below adapter 2's object: passed already
  registering = -1;
  EXPECT_EQ(Pulse(), (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace vr
