/*
 * Builds a simulated PC from a description and runs a network driver image inside it. The
 * constructor creates the wires, then plugs the PCI and legacy controllers into the bus and the
 * wires, and then plays firmware by writing bases and interrupt lines through PCI configuration
 * space. LoadDriver binds an image to the finished machine and calls its entry point, after which
 * the driver's calls can pass through WatchCall. The per-controller lists run parallel to the
 * lists in the description, so one index finds a board's spec, device, cable and assignment.
 * FinalChecks gathers what the devices complained about into the shared verifier.
 */
#include "machine/machine.h"

#include <array>
#include <cstdio>
#include <stdexcept>

// The driver object the system hands to a driver's entry point; a miniport only passes it on.
struct _DRIVER_OBJECT {
  const char* name;
};

namespace vr {

namespace {

// Firmware's PCI assignment: a 256-port I/O block and a 4 KiB memory block per device
// number, and the interrupt lines routed round-robin from the four PCI interrupt links.
constexpr std::uint16_t kPciIoBase = 0x1000;
// With device numbers up to 31 the last block starts at 0x1000 + 31 * 0x100 = 0x2F00 and ends at
// 0x2FFF, below kChipsetPmBase at 0x4000.
constexpr std::uint16_t kPciIoStride = 0x100;
constexpr std::uint32_t kPciMemoryBase = 0xFEB00000;
constexpr std::uint32_t kPciMemoryStride = 0x1000;
constexpr std::array<std::uint8_t, 4> kPciInterruptLinks = {9, 10, 11, 5};
constexpr std::uint16_t kPciBar1 = 0x14;

}  // namespace

// What DriverEntry receives. The machine keeps it as a member because the driver is handed
// pointers into it, and registry_path.Buffer points into registry_text of the same object.
struct Machine::DriverArguments {
  DRIVER_OBJECT driver_object{"\\Driver\\VRNICm4"};
  std::u16string registry_text =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VRNICm4";
  UNICODE_STRING registry_path{};
};

// The initializers run in the order the members are declared in the class, so the clock, RAM, bus,
// verifier and fault switches exist before the kernel and NDIS that take references to them. Wires
// come before controllers in the body because plugging in a controller looks up its wire and reads
// the wire's speed.
Machine::Machine(const MachineSpec& spec)
    : spec_(spec),
      ram_(spec.ram_bytes, spec.ram_file),
      bus_(ram_),
      kernel_(clock_, bus_, verifier_),
      ndis_(clock_, bus_, kernel_, verifier_, faults_, spec.windows9x),
      vmm_(spec.windows9x ? std::make_unique<win9x::Win9xVmm>(verifier_) : nullptr) {
  if (vmm_ != nullptr) {
    shell_ = std::make_unique<win9x::Win9xShell>(verifier_);
    vmm_->AddHostDevice(*shell_);
  }
  // wire_mbps counts only here; once the description lists wires, each one's own speed is used.
  if (spec.wires.empty()) {
    wires_.push_back(std::make_unique<hw::Segment>(clock_));
    wires_.back()->SetSpeedMbps(spec.wire_mbps);
  }
  for (const WireSpec& wire : spec.wires) {
    wires_.push_back(std::make_unique<hw::Segment>(clock_));
    wires_.back()->SetSpeedMbps(wire.mbps);
  }
  if (spec.companion_9625) {
    if (vmm_ == nullptr) {
      throw std::invalid_argument(
          "machine description: the companion virtual device 0x9625 needs a Windows 9x host");
    }
    companion_ = std::make_unique<win9x::Win9xCompanionDevice>();
    vmm_->AddHostDevice(*companion_);
  }
  for (const PciSlot& slot : spec.pci) {
    if (slot.device > 31)
      throw std::invalid_argument("PCI device number " + std::to_string(slot.device) + " above 31");
    // The vector may move its unique_ptrs as it grows, but the controllers themselves stay put.
    // That is why the callbacks below capture the raw controller pointer and not this reference.
    auto& device =
        pci_devices_.emplace_back(std::make_unique<hw::TarvoPciController>(clock_, slot.board));
    bus_.AttachPci(hw::PciAddress{0, slot.device, 0}, *device);
    device->Core().AttachBus(bus_);
    hw::TarvoPciController* controller = device.get();
    // The adapter index is taken now, while the new controller is the last in the list, and stays
    // correct as others are added.
    controller->OnPme([this, adapter = pci_devices_.size() - 1, number = slot.device] {
      wake_events_.push_back(WakeEvent{clock_.Now(), adapter, number});
    });
    std::string name = "slot " + std::to_string(slot.device);
    hw::Segment& wire = WireFor(slot.wire, "PCI " + name);
    pci_cables_.push_back(std::make_unique<hw::Cable>(
        wire, PlugIntoWire(wire, device->Core(), name),
        [controller](bool plugged) { controller->SetCablePlugged(plugged); }));
  }
  for (const hw::LegacyBoard& board : spec.legacy) {
    auto& device =
        legacy_devices_.emplace_back(std::make_unique<hw::TarvoLegacyController>(clock_, board));
    bus_.AttachPorts(board.io_base, hw::TarvoLegacyController::kPortCount, *device);
    // A memory base of 0 means the board is reached through its I/O ports alone.
    if (board.memory_base != 0) {
      bus_.AttachMemory(board.memory_base, hw::TarvoLegacyController::kPortCount, *device);
    }
    device->Core().AttachBus(bus_);
    char name[24];
    std::snprintf(name, sizeof name, "board 0x%X", board.io_base);
    hw::TarvoLegacyController* controller = device.get();
    // The board's own cable is not in the list yet, so the count equals this board's index in
    // spec.legacy.
    std::size_t index = legacy_cables_.size();
    hw::Segment& wire = WireFor(index < spec.legacy_wires.size() ? spec.legacy_wires[index] : 0,
                                std::string("legacy ") + name);
    legacy_cables_.push_back(std::make_unique<hw::Cable>(
        wire, PlugIntoWire(wire, device->Core(), name),
        [controller](bool plugged) { controller->Core().SetPortLinkUp(plugged); }));
    RouteInterruptRequest(controller->Core(), controller, board.interrupt_line);
  }
  // Runs after the loop over the slots, since configuration writes need the functions on the bus
  // and the routing needs the controllers.
  AssignPciResources();
  if (spec.chipset) AttachChipset(*spec.chipset);
  ndis_.SetMapRegisterLimit(spec.map_register_limit);
}

Machine::~Machine() = default;

hw::Segment& Machine::WireFor(std::size_t index, const std::string& what) {
  if (index >= wires_.size()) {
    throw std::invalid_argument(what + ": wire " + std::to_string(index) +
                                ", but the machine has " + std::to_string(wires_.size()) +
                                " wire(s)");
  }
  return *wires_[index];
}

// Joins a controller and a wire in both directions: frames from the wire go to core.Receive, and
// frames the core transmits go to wire.Send under its port number. Attach comes first because the
// transmit callback needs that port. The core gets the speed the wire has at this moment. Both
// callbacks hold references, so neither object may be moved.
hw::Segment::PortId Machine::PlugIntoWire(hw::Segment& wire, hw::TarvoCore& core,
                                          std::string name) {
  hw::Segment::PortId port = wire.Attach(
      std::move(name), [&core](std::span<const std::uint8_t> frame) { core.Receive(frame); });
  core.SetLinkSpeedMbps(wire.SpeedMbps());
  core.ConnectTransmitView(
      [&wire, port](std::span<const std::uint8_t> frame) { wire.Send(port, frame); });
  return port;
}

void Machine::AssignPciResources() {
  for (const PciSlot& slot : spec_.pci) {
    hw::PciAddress address{0, slot.device, 0};
    PciAssignment assigned{slot.device,
                           static_cast<std::uint16_t>(kPciIoBase + kPciIoStride * slot.device),
                           kPciMemoryBase + kPciMemoryStride * slot.device,
                           kPciInterruptLinks[slot.device % kPciInterruptLinks.size()]};
    bus_.PciConfigWrite(address, hw::PciFunction::kBar0, 4, assigned.io_base);
    bus_.PciConfigWrite(address, kPciBar1, 4, assigned.memory_base);
    bus_.PciConfigWrite(address, hw::PciFunction::kInterruptLine, 1, assigned.interrupt_line);
    // Decoding is switched on last, once both bases are in place.
    bus_.PciConfigWrite(address, hw::PciFunction::kCommand, 2,
                        hw::PciFunction::kCommandIoSpace | hw::PciFunction::kCommandMemorySpace);
    assignments_.push_back(assigned);
    // The controller's interrupt request drives the line the firmware routed its pin to.
    hw::TarvoPciController* controller = pci_devices_[assignments_.size() - 1].get();
    // The assignment just appended has the same index as its controller, because both lists follow
    // spec_.pci.
    RouteInterruptRequest(controller->Core(), controller, assigned.interrupt_line);
  }
}

void Machine::RouteInterruptRequest(hw::TarvoCore& core, const void* source, std::uint8_t line) {
  InterruptRoute& route = interrupt_routes_.emplace_back(InterruptRoute{&bus_, source, line});
  // The callback captures nothing and finds the bus, source and line through its context pointer,
  // so the route must stay at its address as long as the core can signal.
  core.OnInterruptRequestChange(
      [](void* context, bool asserted) {
        const InterruptRoute& to = *static_cast<const InterruptRoute*>(context);
        to.bus->DriveInterrupt(to.source, to.line, asserted);
      },
      &route);
}

// The firmware places the power-management block at a fixed base, clear of the PCI I/O
// blocks and the legacy boards' bases, and the block answers there on the bus.
void Machine::AttachChipset(const ChipsetSlot& slot) {
  if (slot.device > 31 || slot.function > 7) {
    throw std::invalid_argument("chipset at PCI device " + std::to_string(slot.device) +
                                " function " + std::to_string(slot.function) +
                                ": device must be 0 to 31, function 0 to 7");
  }
  chipset_ = std::make_unique<hw::PmFunction>();
  hw::PciAddress address{0, slot.device, slot.function};
  bus_.AttachPci(address, *chipset_);
  bus_.PciConfigWrite(address, hw::PmFunction::kPmBase, 4, kChipsetPmBase);
  // The base is read back from the function, so PMBASE has to be written before the ports are
  // attached.
  bus_.AttachPorts(chipset_->PmBaseAddress(), hw::PmBlock::kLength, chipset_->Block());
}

hw::PmFunction& Machine::Chipset() {
  if (chipset_ == nullptr) throw std::logic_error("this machine has no power-management function");
  return *chipset_;
}

// Works once per machine. If constructing the image throws, driver_ stays null and another attempt
// is possible; if DriverEntry returns a failure status, the image stays loaded and a second call
// throws.
NTSTATUS Machine::LoadDriver(const std::filesystem::path& image) {
  if (driver_ != nullptr) throw std::logic_error("a driver image is loaded already");
  driver_ = std::make_unique<kernel::DriverImage>(image, BindImports(*this));
  driver_arguments_ = std::make_unique<DriverArguments>();
  auto& arguments = *driver_arguments_;
  arguments.registry_path.Buffer = arguments.registry_text.data();
  // UNICODE_STRING lengths count bytes without the terminator: 59 UTF-16 units make 118.
  arguments.registry_path.Length = static_cast<USHORT>(arguments.registry_text.size() * 2);
  arguments.registry_path.MaximumLength = arguments.registry_path.Length;
  // NDIS is told the expected pointers before the entry point runs, because the driver can call
  // NDIS from inside DriverEntry.
  ndis_.ExpectDriverArguments(&arguments.driver_object, &arguments.registry_path);

  using DriverEntryRoutine = NTSTATUS(PDRIVER_OBJECT, PUNICODE_STRING);
  auto* entry = driver_->Routine<DriverEntryRoutine>("DriverEntry");
  kernel::Kernel::IrqlScope passive(kernel_, kernel::Irql::Passive);
  return entry(&arguments.driver_object, &arguments.registry_path);
}

// Recording precedes the hook, so calls the hook causes land after the one that triggered it. A
// position of 12 means the trace held 12 accesses, so the call comes before the access at index
// 12.
void Machine::WatchCall(const char* service) {
  if (recording_calls_) calls_.push_back(HostCall{service, bus_.Trace().size()});
  if (call_hook_) call_hook_(service);
}

kernel::DriverImage& Machine::Driver() {
  if (driver_ == nullptr) throw std::logic_error("no driver image is loaded");
  return *driver_;
}

ndis::MiniportBlock& Machine::AddAdapterInstance(std::string name, ndis::ParameterSet parameters) {
  return ndis_.AddAdapterInstance(std::move(name), std::move(parameters));
}

void Machine::ShutDown() {
  for (ndis::MiniportBlock* block : ndis_.AdapterInstances()) ndis_.ShutdownMiniport(*block);
}

win9x::Win9xVmm& Machine::Vmm() {
  if (vmm_ == nullptr) {
    throw std::logic_error("Machine::Vmm: a Windows NT host has no virtual machine manager");
  }
  return *vmm_;
}

win9x::Win9xShell& Machine::Shell() {
  if (shell_ == nullptr) {
    throw std::logic_error("Machine::Shell: a Windows NT host has no Windows 9x shell");
  }
  return *shell_;
}

// Messages start with `when`, so reports from different moments can be told apart. PCI complaints
// name the slot's device number, legacy ones the board's index in the description.
void Machine::FinalChecks(const std::string& when) {
  if (shell_ != nullptr) shell_->FinalChecks(when);
  ndis_.FinalChecks(when);
  for (std::size_t i = 0; i < pci_devices_.size(); ++i) {
    for (const auto& complaint : pci_devices_[i]->Core().Complaints()) {
      verifier_.Violation(when + ": PCI controller in slot " + std::to_string(spec_.pci[i].device) +
                          ": " + complaint);
    }
    // The PHYs keep complaints of their own, apart from the core's, and are reported under the
    // same slot.
    for (const auto& phy : pci_devices_[i]->Mii().Phys()) {
      for (const auto& complaint : phy->Complaints()) {
        verifier_.Violation(when + ": PCI controller in slot " +
                            std::to_string(spec_.pci[i].device) + ": " + complaint);
      }
    }
  }
  for (std::size_t i = 0; i < legacy_devices_.size(); ++i) {
    for (const auto& complaint : legacy_devices_[i]->Core().Complaints()) {
      verifier_.Violation(when + ": legacy board " + std::to_string(i) + ": " + complaint);
    }
  }
  if (chipset_ != nullptr) {
    for (const auto& complaint : chipset_->Block().Complaints()) {
      verifier_.Violation(when + ": " + complaint);
    }
  }
}

}  // namespace vr
