// A test with one running adapter: a controller brought up through the initialize handler,
// plugged into the machine's wire, halted again when the test ends with the verifier's
// verdict on what is left. Suites derive from it and add their own verbs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/initialized_adapter.h"

namespace vr::test {

class RunningAdapter : public testing::Test {
 protected:
  // Boots `spec` and takes its first PCI controller as the adapter's.
  void BootPci(const MachineSpec& spec) {
    machine_ = BootMachine(spec);
    core_ = &machine_->PciController(0).Core();
  }

  // A legacy board of `kind` at I/O base 0x300 with its register window at memory 0xD8000,
  // found by the probe of `bus` ("PNP", "VESA" or "ISA"); the adapter is started.
  void BringUpLegacyBoard(hw::LegacyBoardKind kind, const char* bus) {
    MachineSpec spec;
    spec.legacy.push_back(hw::LegacyBoard{.kind = kind,
                                          .io_base = kLegacyIoBase,
                                          .interrupt_line = 10,
                                          .memory_base = kLegacyWindow});
    machine_ = BootMachine(spec);
    core_ = &machine_->LegacyController(0).Core();
    Start(Parameters({{"BUS_TO_SCAN", Sz(bus)},
                      {"IOAddress", Dword(kLegacyIoBase)},
                      {"MemoryMappedBaseAddress", Dword(kLegacyWindow)}}));
  }

  // Initializes the adapter instance configured with `parameters` the way NDIS does; the
  // controller must run afterwards.
  void Start(ndis::ParameterSet parameters) {
    block_ = &machine_->AddAdapterInstance("VRNICm41", std::move(parameters));
    ASSERT_EQ(Initialize(*machine_, *block_), NDIS_STATUS_SUCCESS);
    initialized_ = true;
    ASSERT_EQ(Record().AdapterFlags & TARVO_FLAG_STOPPED, 0) << "the controller did not start";
  }

  void TearDown() override {
    if (machine_ == nullptr) return;
    if (initialized_) {
      EXPECT_EQ(Core().Complaints(), std::vector<std::string>{})
          << "the controller saw the driver break a rule";
      TakeDown(*machine_, *block_);
    }
    AfterHalt();
    ExpectCleanRun(*machine_);
  }
  // What a suite gives back itself once the adapter is halted.
  virtual void AfterHalt() {}

  TARVO_ADAPTER& Record() { return RecordOf(*block_); }
  hw::TarvoCore& Core() { return *core_; }
  Machine& Host() { return *machine_; }

  static constexpr std::uint16_t kLegacyIoBase = 0x300;
  static constexpr std::uint32_t kLegacyWindow = 0xD8000;

  std::unique_ptr<Machine> machine_;
  hw::TarvoCore* core_ = nullptr;
  ndis::MiniportBlock* block_ = nullptr;
  bool initialized_ = false;
};

}  // namespace vr::test
