// The bench of the PHY and link suites: one PCI controller on a board with its PHYs, brought
// up through the driver's initialize handler, and what a person watching it would read off:
// the register and PHY accesses the driver made (during the PHY setup inside
// initialization, or at one tick of the link timer), the PHYs' registers, and the media
// indications NDIS received with their time.
//
// Accesses are read at two levels at once: a BCR33 write followed at once by a BCR34
// access is one access to a PHY register (address and register number from the BCR33
// value); every other access stays a CSR or BCR access. Expected scripts name each access
// with the documented literal values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/initialized_adapter.h"
#include "driver/register_script.h"
#include "phy/mii_bus.h"

namespace vr::test {

// ---- accesses and scripts -------------------------------------------------------------

struct LinkTarget {
  enum class Bank { Csr, Bcr, Phy };
  Bank bank;
  unsigned number;       // CSR or BCR number, or the PHY register number
  unsigned address = 0;  // PHY address (1 or 2 for the driver)
  bool operator==(const LinkTarget&) const = default;
};

struct LinkAccess {
  LinkTarget target;
  bool write;
  std::uint16_t value;
  unsigned width;  // 1: the byte at the data port; 2: the word
};

// The accesses of `ops`, with BCR33-then-BCR34 pairs merged into PHY accesses. Accesses
// outside the register window (the controller's DMA) are left out; a stray access inside it
// is kept, as a BCR access to register 0xFFFF, so that no script can match it.
std::vector<LinkAccess> LinkAccesses(const std::vector<RegisterOp>& ops);
std::string ToString(const LinkAccess& access);

struct LinkStep {
  enum class Kind { Read, Write, Modify };
  Kind kind;
  LinkTarget target;
  unsigned width = 2;       // Read
  std::uint16_t value = 0;  // Write
  std::uint16_t clear = 0;  // Modify: a read, then a write of (read & ~clear) | set
  std::uint16_t set = 0;
};

inline LinkTarget CsrN(unsigned n) {
  return {LinkTarget::Bank::Csr, n};
}
inline LinkTarget BcrN(unsigned n) {
  return {LinkTarget::Bank::Bcr, n};
}
inline LinkTarget PhyReg(unsigned address, unsigned reg) {
  return {LinkTarget::Bank::Phy, reg, address};
}

inline LinkStep Reads(LinkTarget target) {
  return {LinkStep::Kind::Read, target, 2};
}
inline LinkStep ReadsLowByte(LinkTarget target) {
  return {LinkStep::Kind::Read, target, 1};
}
inline LinkStep Writes(LinkTarget target, std::uint16_t value) {
  return {LinkStep::Kind::Write, target, 2, value};
}
inline LinkStep Modifies(LinkTarget target, std::uint16_t clear, std::uint16_t set) {
  return {LinkStep::Kind::Modify, target, 2, 0, clear, set};
}

// Every access in order, exactly the script and nothing else.
testing::AssertionResult FollowsLinkScript(const std::vector<LinkAccess>& accesses,
                                           const std::vector<LinkStep>& script);

// The writes `accesses` make to PHY register `reg` at `address`, in order.
std::vector<std::uint16_t> PhyWrites(const std::vector<LinkAccess>& accesses, unsigned address,
                                     unsigned reg);

// ---- the bench -----------------------------------------------------------------------

// A board of the variant with an MII PHY (revision 0x20) carrying `phys`.
hw::TarvoPciBoard Variant6Board(std::vector<hw::PhySpec> phys);
// A PHY at `address` whose partner has `abilities` (nullopt: nothing at the far end).
hw::PhySpec PhyAt(std::uint8_t address,
                  std::optional<std::uint16_t> abilities = hw::mii::k10And100Tx);

struct MediaIndication {
  NDIS_STATUS status;
  hw::Microseconds time;
  bool operator==(const MediaIndication&) const = default;
};
void PrintTo(const MediaIndication& indication, std::ostream* os);

constexpr hw::Microseconds kTickPeriod = 5'000'000;

class LinkBench {
 public:
  // Boots a machine with `board` in PCI slot 1, lets `before` change the machine (pull the
  // cable, change a PHY), and initializes the adapter with `parameters`, recording the bus.
  LinkBench(const hw::TarvoPciBoard& board, const ndis::ParameterSet& parameters = PciAt(1),
            const std::function<void(LinkBench&)>& before = {});
  ~LinkBench();
  LinkBench(const LinkBench&) = delete;
  LinkBench& operator=(const LinkBench&) = delete;

  Machine& Host() { return *machine_; }
  TARVO_ADAPTER& Record() { return RecordOf(*block_); }
  hw::TarvoCore& Core() { return machine_->PciController(0).Core(); }
  hw::MiiBus& Mii() { return machine_->PciController(0).Mii(); }
  hw::MiiPhy& Phy(std::uint8_t address);
  hw::Cable& Cable() { return machine_->PciCable(0); }

  NDIS_STATUS InitializeStatus() const { return status_; }
  // Every register access of initialization, and those of the PHY setup in it: after the
  // write to CSR0 that started the controller, up to the read of CSR125 that follows the
  // setup (empty when there is no such read: the variants without a PHY).
  const std::vector<LinkAccess>& InitializationAccesses() const { return initialization_; }
  std::vector<LinkAccess> SetupAccesses() const;

  // Tick n (from 1) of the link timer, and running the machine to just after it.
  hw::Microseconds TickTime(unsigned n) const { return timer_start_ + n * kTickPeriod; }
  void RunThroughTick(unsigned n);
  // The accesses made on the way from now to just after tick n.
  std::vector<LinkAccess> AccessesThroughTick(unsigned n);

  // What the receive path does for every frame it takes.
  void FrameReceived() { Record().RxActivity = 1; }

  std::vector<MediaIndication> MediaIndications() const;

  // The accesses `action` makes.
  std::vector<LinkAccess> Accesses(const std::function<void()>& action);

 private:
  std::unique_ptr<Machine> machine_;
  ndis::MiniportBlock* block_ = nullptr;
  NDIS_STATUS status_ = NDIS_STATUS_FAILURE;
  std::vector<LinkAccess> initialization_;
  hw::Microseconds timer_start_ = 0;
};

}  // namespace vr::test
