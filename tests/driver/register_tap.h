// A tap on a PCI controller's register window: it sits on the bus in front of the window
// (an attached memory range is decoded before the PCI functions are), passes every access
// on to the controller unchanged, and lets a test act at the moment of an access: make a
// frame arrive, raise an event, look at what the host has seen so far.
//
// It also keeps the register selection's bookkeeping. Accesses made at device level are the
// interrupt service routine's (or the disable or enable handler's); all others belong to the
// code the ISR may interrupt. The tap remembers the number that code last wrote to RAP and
// checks, at each of its data-port accesses, that RAP still holds it: a difference means the
// ISR split a selection and the access reached another register.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus/sim_bus.h"
#include "controller/tarvo_core.h"
#include "kernel/kernel.h"
#include "machine/machine.h"

namespace vr::test {

class RegisterTap final : public hw::MemoryDevice {
 public:
  static constexpr std::uint32_t kRdp = 0x10;
  static constexpr std::uint32_t kRap = 0x12;
  static constexpr std::uint32_t kBdp = 0x16;

  struct Access {
    bool write;
    std::uint32_t offset;
    std::uint32_t value;
    bool device_level;  // made by the ISR, the disable or the enable handler
  };
  // Called after each access has reached the controller.
  using Action = std::function<void(const Access&)>;

  // Taps the window of PCI controller `index` of `machine`.
  RegisterTap(Machine& machine, std::size_t index)
      : machine_(machine), core_(machine.PciController(index).Core()) {
    machine.Bus().AttachMemory(machine.PciResources(index).memory_base,
                               hw::TarvoCore::kWindowLength, *this);
  }
  // Taps the window of `core` at memory address `base`, where nothing else decodes it (a
  // legacy board whose description leaves its memory window to the tap).
  RegisterTap(Machine& machine, hw::TarvoCore& core, std::uint64_t base)
      : machine_(machine), core_(core) {
    machine.Bus().AttachMemory(base, hw::TarvoCore::kWindowLength, *this);
  }

  void OnAccess(Action action) { action_ = std::move(action); }

  // Every value written to CSR0, in order.
  const std::vector<std::uint16_t>& Csr0Writes() const { return csr0_writes_; }
  // Data-port accesses of interruptible code that found RAP changed since it wrote it.
  const std::vector<std::string>& SplitSelections() const { return split_; }
  // Times the ISR (or the disable handler) ran between a RAP write of interruptible code
  // and that code's data-port access, and how many of those selections were not CSR0.
  unsigned InterruptedSelections() const { return interrupted_; }
  unsigned InterruptedNonZeroSelections() const { return interrupted_nonzero_; }

  std::uint32_t MemoryRead(std::uint32_t offset, unsigned width) override {
    Before(false, offset);
    const std::uint32_t value = core_.WindowRead(offset, width);
    After({false, offset, value, DeviceLevel()});
    return value;
  }
  void MemoryWrite(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    Before(true, offset);
    if (offset == kRdp && core_.Rap() == 0)
      csr0_writes_.push_back(static_cast<std::uint16_t>(value));
    core_.WindowWrite(offset, width, value);
    if (!DeviceLevel() && offset == kRap) {
      selected_ = static_cast<std::uint16_t>(value);
      selection_open_ = true;
    }
    After({true, offset, value, DeviceLevel()});
  }

 private:
  bool DeviceLevel() const { return machine_.Kernel().CurrentIrql() >= kernel::Irql::Device; }

  void Before(bool write, std::uint32_t offset) {
    (void)write;
    if (DeviceLevel()) {
      // The first device-level access after interruptible code selected a register and
      // before it used the selection: the ISR came in between.
      if (selection_open_ && !in_device_run_) {
        ++interrupted_;
        if (selected_ != 0) ++interrupted_nonzero_;
      }
      in_device_run_ = true;
      return;
    }
    in_device_run_ = false;
    if (offset == kRdp || offset == kBdp) {
      if (selection_open_ && core_.Rap() != selected_) {
        split_.push_back("data access at window offset " + std::to_string(offset) +
                         " selected register " + std::to_string(selected_) + ", reached " +
                         std::to_string(core_.Rap()));
      }
      selection_open_ = false;
    }
  }
  void After(const Access& access) {
    if (action_) action_(access);
  }

  Machine& machine_;
  hw::TarvoCore& core_;
  Action action_;
  std::uint16_t selected_ = 0;
  bool selection_open_ = false;  // a RAP write not yet followed by its data access
  bool in_device_run_ = false;
  unsigned interrupted_ = 0;
  unsigned interrupted_nonzero_ = 0;
  std::vector<std::string> split_;
  std::vector<std::uint16_t> csr0_writes_;
};

}  // namespace vr::test
