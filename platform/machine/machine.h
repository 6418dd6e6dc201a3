// One simulated machine: its clock, RAM and bus, the devices on it, the kernel and NDIS of
// its operating system, the verifier and fault switches, and the driver image it loaded.
//
// At construction the machine's firmware has run: every PCI function has its I/O and
// memory base and its interrupt line assigned, with I/O and memory decoding enabled (bus
// mastering stays off until a driver enables it).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/physical_memory.h"
#include "bus/sim_bus.h"
#include "chipset/pm_function.h"
#include "clock/virtual_clock.h"
#include "controller/legacy_board.h"
#include "controller/tarvo_pci.h"
#include "kernel/driver_image.h"
#include "wire/cable.h"
#include "wire/segment.h"
#include "kernel/kernel.h"
#include "machine/verifier.h"
#include "ndis/ndis_library.h"
#include "win9x/companion_device.h"
#include "win9x/win9x_shell.h"
#include "win9x/win9x_vmm.h"

namespace vr {

struct PciSlot {
  std::uint8_t device = 1;  // PCI device number on bus 0; the NT slot number
  hw::TarvoPciBoard board{};
  std::size_t wire = 0;  // the machine's wire the board's cable goes to
};

// One Ethernet segment of the machine.
struct WireSpec {
  unsigned mbps = 10;  // 10 or 100
};

// Where the south bridge's power-management function sits on bus 0.
struct ChipsetSlot {
  std::uint8_t device = 7;    // 0 to 31
  std::uint8_t function = 3;  // 0 to 7
};

struct MachineSpec {
  bool windows9x = false;
  std::size_t ram_bytes = std::size_t{32} << 20;
  std::optional<std::filesystem::path> ram_file;  // RAM in a shared-memory file
  std::uint32_t map_register_limit = 128;         // the most map registers an adapter gets
  unsigned wire_mbps = 10;                        // the segment every controller is plugged into
  // The machine's wires, numbered from 0 in this order. Empty: one wire of `wire_mbps`.
  std::vector<WireSpec> wires;
  std::vector<PciSlot> pci;
  std::vector<hw::LegacyBoard> legacy;
  // The wire of each legacy board, in the order of `legacy`; a board not listed is on wire 0.
  std::vector<std::size_t> legacy_wires;
  std::optional<ChipsetSlot> chipset;  // the power-management function, when the machine has it
  bool companion_9625 = false;         // the companion virtual device is loaded (Windows 9x only)
};

// One call the driver made into the platform (an NDIS, kernel or HAL service), as the
// machine recorded it: the service's name, and how many bus accesses the bus trace held
// when it was made, so that calls and register accesses can be read in one order.
struct HostCall {
  std::string service;
  std::size_t bus_position;
};

// A wake of the machine: a PCI controller asserted PME# (its wake-up packet arrived with PME
// enabled). `adapter` is its index in the description's PCI list, `device` its slot.
struct WakeEvent {
  hw::Microseconds time;
  std::size_t adapter;
  std::uint8_t device;
  bool operator==(const WakeEvent&) const = default;
};

// What the firmware gave a PCI slot.
struct PciAssignment {
  std::uint8_t device;
  std::uint16_t io_base;
  std::uint32_t memory_base;
  std::uint8_t interrupt_line;
};

class Machine {
 public:
  explicit Machine(const MachineSpec& spec);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const MachineSpec& Spec() const { return spec_; }
  hw::VirtualClock& Clock() { return clock_; }
  hw::SimBus& Bus() { return bus_; }
  // The first Ethernet segment: the one every controller is plugged into unless the
  // description puts it on another.
  hw::Segment& Wire() { return *wires_.front(); }
  // The wires in the description's order; Wire(index) throws std::out_of_range past the last.
  hw::Segment& Wire(std::size_t index) { return *wires_.at(index); }
  std::size_t WireCount() const { return wires_.size(); }
  hw::PhysicalMemory& Ram() { return ram_; }
  Verifier& Checks() { return verifier_; }
  FaultInjector& Faults() { return faults_; }
  kernel::Kernel& Kernel() { return kernel_; }
  ndis::NdisLibrary& Ndis() { return ndis_; }
  // The Windows 9x virtual machine manager; only a Windows 9x host has one. Vmm() throws
  // std::logic_error on a Windows NT host.
  bool HasVmm() const { return vmm_ != nullptr; }
  win9x::Win9xVmm& Vmm();
  // The Windows 9x shell's system broadcasts; Shell() throws on a Windows NT host.
  win9x::Win9xShell& Shell();
  // The stand-in for the companion virtual device 0x9625, or nullptr when the machine
  // description does not load it.
  win9x::Win9xCompanionDevice* Companion() { return companion_.get(); }

  // Devices, in the order the machine description lists them.
  hw::TarvoPciController& PciController(std::size_t index) { return *pci_devices_.at(index); }
  const PciAssignment& PciResources(std::size_t index) const { return assignments_.at(index); }
  hw::TarvoLegacyController& LegacyController(std::size_t index) {
    return *legacy_devices_.at(index);
  }
  // Every wake, in order.
  const std::vector<WakeEvent>& WakeEvents() const { return wake_events_; }

  // The south bridge's power-management function; the firmware attached its block at
  // ChipsetPmBase. Chipset() throws std::logic_error on a machine without it.
  bool HasChipset() const { return chipset_ != nullptr; }
  hw::PmFunction& Chipset();
  static constexpr std::uint16_t kChipsetPmBase = 0x4000;
  // The cable from each controller to its port on the wire, plugged at construction: pulling
  // it takes the port's link and the board's medium (its PHYs, or the controller's own port)
  // down together.
  hw::Cable& PciCable(std::size_t index) { return *pci_cables_.at(index); }
  hw::Cable& LegacyCable(std::size_t index) { return *legacy_cables_.at(index); }

  // Loads a fresh copy of the driver image and calls its DriverEntry, as the system does at
  // boot. Returns the NTSTATUS DriverEntry returned. Throws when the image cannot be loaded.
  NTSTATUS LoadDriver(const std::filesystem::path& image);
  bool DriverLoaded() const { return driver_ != nullptr; }
  kernel::DriverImage& Driver();

  // An adapter instance of the driver, as the system's configuration lists it.
  ndis::MiniportBlock& AddAdapterInstance(std::string name, ndis::ParameterSet parameters);

  // The system shuts down: every shutdown handler an adapter registered runs, as the
  // system runs them, at device level; nothing is halted and nothing is freed.
  void ShutDown();

  // Calls from the driver into the platform: while recording, each is appended in order.
  // Recording starts afresh at every StartRecordingCalls.
  void StartRecordingCalls() {
    recording_calls_ = true;
    calls_.clear();
    UpdateWatchingCalls();
  }
  std::vector<HostCall> StopRecordingCalls() {
    recording_calls_ = false;
    UpdateWatchingCalls();
    return std::move(calls_);
  }
  // Made by the import entry of every call, register accesses included: while neither
  // recording nor a hook is on, one test.
  void RecordCall(const char* service) {
    if (WatchingCalls()) [[unlikely]]
      WatchCall(service);
  }
  // Whether RecordCall has work: an entry may take the watched way apart on this alone.
  bool WatchingCalls() const { return watching_calls_; }
  // Runs `hook` at every call from the driver into the platform, before the service: lets
  // another party (a virtual device, a second processor) act at that very moment. The hook
  // sees the calls its own actions cause too. An empty hook removes it.
  void OnHostCall(std::function<void(const char* service)> hook) {
    call_hook_ = std::move(hook);
    UpdateWatchingCalls();
  }

  // The end of a run: everything the driver still holds is reported to the verifier.
  void FinalChecks(const std::string& when = "end of run");

 private:
  void AssignPciResources();
  void AttachChipset(const ChipsetSlot& slot);
  hw::Segment& WireFor(std::size_t index, const std::string& what);
  hw::Segment::PortId PlugIntoWire(hw::Segment& wire, hw::TarvoCore& core, std::string name);

  // A controller's interrupt request drives its line through one of these: the context of
  // the core's listener (a deque: each stays where it is).
  struct InterruptRoute {
    hw::SimBus* bus;
    const void* source;
    std::uint8_t line;
  };
  void RouteInterruptRequest(hw::TarvoCore& core, const void* source, std::uint8_t line);

  MachineSpec spec_;
  hw::VirtualClock clock_;
  hw::PhysicalMemory ram_;
  hw::SimBus bus_;
  std::deque<InterruptRoute> interrupt_routes_;
  std::vector<std::unique_ptr<hw::Segment>> wires_;
  Verifier verifier_;
  FaultInjector faults_;
  kernel::Kernel kernel_;
  ndis::NdisLibrary ndis_;
  std::unique_ptr<win9x::Win9xVmm> vmm_;
  std::unique_ptr<win9x::Win9xShell> shell_;
  std::unique_ptr<win9x::Win9xCompanionDevice> companion_;
  std::function<void(const char*)> call_hook_;
  std::vector<std::unique_ptr<hw::TarvoPciController>> pci_devices_;
  std::vector<PciAssignment> assignments_;
  std::vector<std::unique_ptr<hw::TarvoLegacyController>> legacy_devices_;
  std::vector<std::unique_ptr<hw::Cable>> pci_cables_;
  std::vector<std::unique_ptr<hw::Cable>> legacy_cables_;
  std::unique_ptr<hw::PmFunction> chipset_;
  std::vector<WakeEvent> wake_events_;

  // A call recorded (while recording) and shown to the hook (when one is set), in that order.
  void WatchCall(const char* service);
  void UpdateWatchingCalls() {
    watching_calls_ = recording_calls_ || call_hook_ != nullptr;
    kernel_.SetCallsWatched(watching_calls_);
  }
  bool recording_calls_ = false;
  bool watching_calls_ = false;  // recording, or a hook set: RecordCall has work
  std::vector<HostCall> calls_;

  struct DriverArguments;
  std::unique_ptr<DriverArguments> driver_arguments_;
  std::unique_ptr<kernel::DriverImage> driver_;
};

// Builds the import table that binds a driver image to `machine`.
VR_IMPORT_TABLE BindImports(Machine& machine);

}  // namespace vr
