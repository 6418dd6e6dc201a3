// The interrupt service routine and the register selection of the code it interrupts. The
// ISR of a shared line (and the disable handler of a latched one) selects CSR0 for itself,
// and may come between another routine's RAP write and the data-port access that follows:
// it must put back the number it found in RAP, so that the interrupted access still reaches
// the register its routine chose.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/initialized_adapter.h"

namespace vr::test {
namespace {

constexpr std::uint16_t kRint = 0x0400;
constexpr std::uint64_t kIsaWindow = 0xD8000;

enum class Access { kReadCsr, kWriteCsr, kReadBcr, kWriteBcr };

struct SelectionCase {
  std::string name;
  bool isa;  // the latched line of an ISA board: the disable handler instead of the ISR
  Access access;
  std::uint16_t number;
  std::uint16_t value;  // written, for the writes
};
void PrintTo(const SelectionCase& c, std::ostream* os) {
  *os << c.name;
}

struct WindowAccess {
  bool write;
  std::uint32_t offset;
  std::uint32_t value;
  bool operator==(const WindowAccess&) const = default;
};
void PrintTo(const WindowAccess& a, std::ostream* os) {
  *os << (a.write ? "write 0x" : "read 0x") << std::hex << a.offset << " = 0x" << a.value;
}

class RegisterSelection : public testing::TestWithParam<SelectionCase> {
 protected:
  void SetUp() override {
    const SelectionCase& c = GetParam();
    MachineSpec spec;
    ndis::ParameterSet parameters;
    if (c.isa) {
      spec.legacy.push_back(hw::LegacyBoard{.kind = hw::LegacyBoardKind::Isa,
                                            .io_base = 0x300,
                                            .interrupt_line = 10,
                                            .memory_base = kIsaWindow});
      parameters = Parameters({{"BUS_TO_SCAN", Sz("ISA")},
                               {"IOAddress", Dword(0x300)},
                               {"Interrupt", Dword(10)},
                               {"MemoryMappedBaseAddress", Dword(kIsaWindow)}});
    } else {
      spec = PciMachine({0x10});
      parameters = PciAt(1);
    }
    machine_ = BootMachine(spec);
    core_ = c.isa ? &machine_->LegacyController(0).Core() : &machine_->PciController(0).Core();
    window_ = c.isa ? kIsaWindow : machine_->PciResources(0).memory_base;
    block_ = &machine_->AddAdapterInstance("VRNICm41", std::move(parameters));
    ASSERT_EQ(Initialize(*machine_, *block_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(block_->Interrupt()->shared, !c.isa);
    machine_->Ndis().SetInterruptDelivery({.at_every_access = true});
  }
  void TearDown() override {
    if (machine_ == nullptr) return;
    if (block_ != nullptr && block_->Initialized()) {
      EXPECT_EQ(core_->Complaints(), std::vector<std::string>{});
      TakeDown(*machine_, *block_);
    }
    ExpectCleanRun(*machine_);
  }

  // The register window's accesses in a bus trace, as offsets.
  std::vector<WindowAccess> WindowAccesses(const std::vector<hw::BusAccess>& trace) {
    std::vector<WindowAccess> accesses;
    for (const hw::BusAccess& access : trace) {
      const bool write = access.kind == hw::BusAccess::Kind::MemoryWrite;
      if (!write && access.kind != hw::BusAccess::Kind::MemoryRead) continue;
      if (access.address < window_ || access.address >= window_ + 0x20) continue;
      accesses.push_back(
          {write, static_cast<std::uint32_t>(access.address - window_), access.value});
    }
    return accesses;
  }

  std::unique_ptr<Machine> machine_;
  hw::TarvoCore* core_ = nullptr;
  std::uint64_t window_ = 0;
  ndis::MiniportBlock* block_ = nullptr;
};

TEST_P(RegisterSelection, InterruptBetweenTheSelectionAndTheDataAccessLeavesItsRegister) {
  const SelectionCase& c = GetParam();
  TARVO_ADAPTER* adapter = &RecordOf(*block_);
  const std::uint64_t delivered = machine_->Ndis().InterruptsDelivered();
  const std::uint16_t csr0_before = core_->Csr(0);

  std::uint16_t read = 0;
  std::uint16_t expected_read = 0;
  machine_->Bus().StartRecording();
  {
    // As if a handler ran: the interrupt that rises now is delivered at the next register
    // access, which is the RAP write of the routine below.
    ndis::NdisLibrary::DriverCall call(machine_->Ndis(), kernel::Irql::Dispatch);
    core_->RaiseCsr0Flags(kRint);
    switch (c.access) {
      case Access::kReadCsr:
        expected_read = core_->Csr(c.number);
        read = DRIVER_ROUTINE(*machine_, TarvoReadCsr)(adapter, c.number);
        break;
      case Access::kWriteCsr:
        DRIVER_ROUTINE(*machine_, TarvoWriteCsr)(adapter, c.number, c.value);
        break;
      case Access::kReadBcr:
        expected_read = core_->Bcr(c.number);
        read = DRIVER_ROUTINE(*machine_, TarvoReadBcr)(adapter, c.number);
        break;
      case Access::kWriteBcr:
        DRIVER_ROUTINE(*machine_, TarvoWriteBcr)(adapter, c.number, c.value);
        break;
    }
    EXPECT_EQ(machine_->Ndis().InterruptsDelivered(), delivered + 1)
        << "the interrupt came inside the routine";
  }
  const std::vector<WindowAccess> accesses = WindowAccesses(machine_->Bus().StopRecording());

  // The routine's RAP write, then the interrupt's accesses with the number found in RAP put
  // back last, then the routine's data access.
  const bool bcr = c.access == Access::kReadBcr || c.access == Access::kWriteBcr;
  const bool write = c.access == Access::kWriteCsr || c.access == Access::kWriteBcr;
  const std::uint32_t data_port = bcr ? 0x16 : 0x10;
  std::vector<WindowAccess> expected = {{true, 0x12, c.number}, {false, 0x12, c.number}};
  if (!c.isa) {
    // The ISR reads CSR0 (INTR and IENA set) before it claims.
    expected.push_back({true, 0x12, 0});
    expected.push_back({false, 0x10, static_cast<std::uint32_t>(csr0_before | 0x0480)});
  }
  expected.push_back({true, 0x12, 0});
  expected.push_back({true, 0x10, 0x0000});
  expected.push_back({true, 0x12, c.number});
  expected.push_back({write, data_port, write ? c.value : expected_read});
  ASSERT_GE(accesses.size(), expected.size());
  EXPECT_EQ(std::vector<WindowAccess>(accesses.begin(), accesses.begin() + expected.size()),
            expected);

  if (write) {
    EXPECT_EQ(bcr ? core_->Bcr(c.number) : core_->Csr(c.number), c.value);
  } else {
    EXPECT_EQ(read, expected_read);
  }
  // The deferred handler and the enable handler ran after the routine: the interrupt is
  // handled and enabled again.
  EXPECT_EQ(core_->Csr(0) & 0x04C0, 0x0040);
  EXPECT_EQ(RecordOf(*block_).AdapterFlags & TARVO_FLAG_INTERRUPT_CLAIMED, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegisterSelection,
    testing::Values(SelectionCase{"IsrInCsr4Read", false, Access::kReadCsr, 4, 0},
                    SelectionCase{"IsrInCsr82Write", false, Access::kWriteCsr, 82, 0x0055},
                    SelectionCase{"IsrInBcr18Read", false, Access::kReadBcr, 18, 0},
                    SelectionCase{"IsrInBcr7Write", false, Access::kWriteBcr, 7, 0x0081},
                    SelectionCase{"DisableHandlerInCsr4Read", true, Access::kReadCsr, 4, 0},
                    SelectionCase{"DisableHandlerInCsr82Write", true, Access::kWriteCsr, 82,
                                  0x0055},
                    SelectionCase{"DisableHandlerInBcr18Read", true, Access::kReadBcr, 18, 0},
                    SelectionCase{"DisableHandlerInBcr7Write", true, Access::kWriteBcr, 7, 0x0081}),
    CaseName<SelectionCase>);

}  // namespace
}  // namespace vr::test
