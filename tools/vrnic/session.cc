/*
 * Keeps a booted machine and turns the tool's operations into calls on it, checking the caller's
 * arguments first and throwing SessionError for bad ones. An adapter is known by its index, which
 * selects both its AdapterState and its miniport block; controllers are known by their place in
 * the machine description. Initialization links the two by matching the driver's own adapter
 * record against the description, and the operations on an adapter's hardware depend on that link.
 * Finish halts what is still up, runs the final checks once and gathers what the verifier and the
 * controller models reported.
 */
#include "vrnic/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "ndis/ndis_library.h"
#include "tarvo.h"
#include "wire/fcs.h"

namespace vr::tool {

namespace {

// Virtual time moves on in steps of this much, so that a long advance can show progress.
constexpr hw::Microseconds kAdvanceStep = 100'000;

// What a protocol asks an adapter when it binds, with the length of each answer.
struct BindQuery {
  NDIS_OID oid;
  std::size_t length;
};
// The buffer is made exactly this long for each query: six bytes for the station address, four for
// the others, which are 32-bit values.
constexpr BindQuery kBindQueries[] = {
    {OID_GEN_MEDIA_IN_USE, 4},         {OID_GEN_MAXIMUM_LOOKAHEAD, 4},
    {OID_GEN_MAXIMUM_TOTAL_SIZE, 4},   {OID_GEN_MAC_OPTIONS, 4},
    {OID_GEN_MAXIMUM_SEND_PACKETS, 4}, {OID_802_3_CURRENT_ADDRESS, 6},
    {OID_802_3_MAXIMUM_LIST_SIZE, 4},  {OID_GEN_LINK_SPEED, 4},
    {OID_GEN_MEDIA_CONNECT_STATUS, 4},
};

}  // namespace

Session::Session(MachineDescription description, SessionOptions options)
    : description_(std::move(description)), options_(std::move(options)) {
  Boot();
}

// Halts in reverse order of creation. After Finish no block is initialized any more, so the loop
// does nothing. The host stations were built on the machine's segments and go while the machine
// still exists.
Session::~Session() {
  for (std::size_t i = adapters_.size(); i-- > 0;) {
    if (blocks_[i]->Initialized()) machine_->Ndis().HaltMiniport(*blocks_[i]);
  }
  host_stations_.clear();
}

void Session::Boot() {
  machine_ = std::make_unique<Machine>(description_.spec);
  // One empty slot per wire; Inject fills a slot when it first needs a station there.
  host_stations_.resize(machine_->WireCount());
  try {
    driver_entry_ = machine_->LoadDriver(options_.driver_image);
  } catch (const std::exception& error) {
    throw SessionError(fmt::format("cannot load the driver image {}: {}",
                                   options_.driver_image.string(), error.what()));
  }
  if (driver_entry_ != STATUS_SUCCESS) {
    throw SessionError(fmt::format("the driver's DriverEntry returned 0x{:08X}",
                                   static_cast<ULONG>(driver_entry_)));
  }
  // blocks_ and adapters_ grow together, so one index is valid for both; the rest of the class
  // relies on that.
  for (const AdapterInstance& instance : description_.adapters) {
    blocks_.push_back(&machine_->AddAdapterInstance(instance.name, instance.parameters));
    adapters_.push_back(
        AdapterState{.name = instance.name, .last_initialize = {}, .controller = {}});
  }
  if (!options_.bring_up) return;
  // A failed initialization does not throw: its status stays in last_initialize, and the session
  // goes on with that adapter down.
  for (std::size_t i = 0; i < adapters_.size(); ++i) Initialize(i);
}

// ---- adapters --------------------------------------------------------------------

std::size_t Session::FindAdapter(std::string_view name) const {
  // Names are tried before numbers, so an adapter whose name is "1" is found by "1" even when it
  // is not number 1.
  for (std::size_t i = 0; i < adapters_.size(); ++i) {
    if (ndis::EqualsIgnoringCase(adapters_[i].name, name)) return i;
  }
  std::size_t index = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
  // The whole text must be a number: "1x" stops the parse early and is refused, as are an empty
  // name and an index past the last adapter.
  if (error == std::errc{} && end == name.data() + name.size() && !name.empty() &&
      index < adapters_.size()) {
    return index;
  }
  std::vector<std::string> names;
  for (const AdapterState& a : adapters_) names.push_back(a.name);
  throw SessionError(
      fmt::format("unknown adapter \"{}\" (the machine has {})", name,
                  names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "))));
}

const AdapterState& Session::Adapter(std::size_t adapter) const {
  if (adapter >= adapters_.size()) {
    throw SessionError(
        fmt::format("no adapter number {} (the machine has {})", adapter, adapters_.size()));
  }
  return adapters_[adapter];
}

AdapterState& Session::State(std::size_t adapter) {
  return const_cast<AdapterState&>(std::as_const(*this).Adapter(adapter));
}

ndis::MiniportBlock& Session::Block(std::size_t adapter) {
  // Called only for its range check, which throws before blocks_ is indexed.
  Adapter(adapter);
  return *blocks_[adapter];
}

// The gate for operations that need a running adapter. `what` names the operation and opens the
// error message.
ndis::MiniportBlock& Session::UpBlock(std::size_t adapter, std::string_view what) {
  ndis::MiniportBlock& block = Block(adapter);
  if (!block.Initialized()) {
    throw SessionError(fmt::format("{}: adapter {} is not up", what, block.Name()));
  }
  return block;
}

// The block's context is the driver's own adapter record, so it is read only after UpBlock has
// confirmed that the adapter is initialized.
const TARVO_ADAPTER& Session::Record(std::size_t adapter) {
  return *static_cast<const TARVO_ADAPTER*>(UpBlock(adapter, "adapter record").Context());
}

// Finds the description entry for the hardware the driver says it found. A slot number holds the
// device in its low five bits and the function above them, so 0x2B means device 11. Any bus other
// than PCI is matched by I/O base. No match gives an empty result, and the controller then counts
// as unknown.
std::optional<ControllerRef> Session::LocateController(const TARVO_ADAPTER& record) const {
  if (record.BusFound == TARVO_BUS_PCI) {
    for (std::size_t i = 0; i < description_.spec.pci.size(); ++i) {
      if (description_.spec.pci[i].device == (record.SlotNumber & 0x1F)) {
        return ControllerRef{ControllerRef::Kind::Pci, i};
      }
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < description_.spec.legacy.size(); ++i) {
    if (description_.spec.legacy[i].io_base == record.IoBaseAddress) {
      return ControllerRef{ControllerRef::Kind::Legacy, i};
    }
  }
  return std::nullopt;
}

// ---- lifecycle -------------------------------------------------------------------

NDIS_STATUS Session::Initialize(
    std::size_t adapter,
    const std::vector<std::pair<std::string, std::optional<ndis::RegistryValue>>>& changes) {
  ndis::MiniportBlock& block = Block(adapter);
  if (block.Initialized()) {
    throw SessionError(
        fmt::format("initialize: adapter {} is up already; halt it first", block.Name()));
  }
  // The changes go in before the handler runs, so that the driver reads them. They are not rolled
  // back: if initialization fails, they still apply to the next attempt.
  for (const auto& [name, value] : changes) {
    if (value) {
      block.Parameters().Set(name, *value);
    } else {
      block.Parameters().Remove(name);
    }
  }
  NDIS_STATUS status = machine_->Ndis().InitializeMiniport(block, {NdisMedium802_3});
  AdapterState& state = State(adapter);
  state.last_initialize = status;
  // The block's own state decides whether the adapter is up, not the returned status.
  state.up = block.Initialized();
  if (state.up) {
    // Updated only on success, so after a failed attempt the controller from an earlier successful
    // one is still remembered.
    state.controller = LocateController(*static_cast<const TARVO_ADAPTER*>(block.Context()));
    if (options_.bind_queries) BindQueries(adapter);
  }
  return status;
}

// Makes the queries and marks them as the host's. The answers are not looked at here; they remain
// in the library's request list.
void Session::BindQueries(std::size_t adapter) {
  for (const BindQuery& query : kBindQueries) {
    std::vector<std::uint8_t> buffer(query.length);
    machine_->Ndis().QueryInformation(*blocks_[adapter], query.oid, buffer);
    // The resize also fills in false for requests callers made since the last bind. With 3 flags
    // held and 6 requests now listed, entries 3 and 4 become false and entry 5, the query just
    // made, true.
    host_requests_.resize(machine_->Ndis().Requests().size(), false);
    host_requests_.back() = true;
  }
}

void Session::Halt(std::size_t adapter) {
  machine_->Ndis().HaltMiniport(UpBlock(adapter, "halt"));
  // Only `up` changes; the controller stays known, so its hardware can still be examined after the
  // halt.
  State(adapter).up = false;
}

NDIS_STATUS Session::Reset(std::size_t adapter) {
  return machine_->Ndis().ResetMiniport(UpBlock(adapter, "reset"));
}

void Session::Shutdown(std::size_t adapter) {
  ndis::MiniportBlock& block = UpBlock(adapter, "shutdown");
  if (!block.ShutdownHandlerRegistered()) {
    throw SessionError(
        fmt::format("shutdown: adapter {} registered no shutdown handler", block.Name()));
  }
  // The adapter still counts as up afterwards, since a shutdown handler does not take the place of
  // a halt.
  machine_->Ndis().ShutdownMiniport(block);
}

void Session::ShutDownSystem() {
  machine_->ShutDown();
}

// ---- requests --------------------------------------------------------------------

ndis::InformationRequest Session::Query(std::size_t adapter, NDIS_OID oid,
                                        std::span<const std::uint8_t> buffer) {
  return machine_->Ndis().QueryInformation(UpBlock(adapter, "query"), oid, buffer);
}

ndis::InformationRequest Session::Set(std::size_t adapter, NDIS_OID oid,
                                      std::span<const std::uint8_t> buffer) {
  return machine_->Ndis().SetInformation(UpBlock(adapter, "set"), oid, buffer);
}

// Sent as a query, because the driver's answer comes back in the same buffer that carried the
// record in.
ndis::InformationRequest Session::PrivateRequest(std::size_t adapter,
                                                 std::span<const std::uint8_t> record) {
  return machine_->Ndis().QueryInformation(UpBlock(adapter, "private request"),
                                           OID_TARVO_PRIVATE_REQUEST, record);
}

const std::vector<ndis::InformationRequest>& Session::Requests() const {
  return machine_->Ndis().Requests();
}

bool Session::MadeByHost(std::size_t request_index) const {
  // The flags are extended only at bind time, so requests made after the last bind have no entry
  // and count as the caller's.
  return request_index < host_requests_.size() && host_requests_[request_index];
}

// ---- traffic ---------------------------------------------------------------------

std::vector<std::uint64_t> Session::Send(std::size_t adapter,
                                         const std::vector<std::vector<std::uint8_t>>& frames,
                                         ndis::BufferShape shape) {
  // All frames are checked before any is sent, so one short frame means that none goes out. The 14
  // bytes are two 6-byte addresses and the 2-byte type.
  for (const auto& frame : frames) {
    if (frame.size() < 14) {
      throw SessionError(
          fmt::format("send: a frame of {} bytes has no room for the addresses and type (14 bytes)",
                      frame.size()));
    }
  }
  return UpBlock(adapter, "send").Protocol().Send(frames, shape);
}

const std::vector<ndis::SendResult>& Session::SendResults(std::size_t adapter) {
  return UpBlock(adapter, "send results").Protocol().Results();
}

hw::Segment& Session::WireAt(std::size_t wire) const {
  if (wire >= machine_->WireCount()) {
    throw SessionError(
        fmt::format("no wire number {} (the machine has {})", wire, machine_->WireCount()));
  }
  return machine_->Wire(wire);
}

std::optional<hw::Microseconds> Session::Inject(std::span<const std::uint8_t> frame,
                                                bool append_fcs, std::size_t wire) {
  // Both checks come before the station is made, so a refused call attaches nothing to the wire.
  hw::Segment& segment = WireAt(wire);
  if (frame.empty()) throw SessionError("inject: an empty frame");
  auto& station = host_stations_.at(wire);
  if (station == nullptr) station = std::make_unique<hw::Endpoint>(segment, kHostStationName);
  return station->Inject(frame,
                         append_fcs ? hw::Endpoint::Fcs::kAppend : hw::Endpoint::Fcs::kAsGiven);
}

std::vector<hw::Endpoint::Arrival> Session::HostArrivals(std::size_t wire) const {
  // Called for its range check, so that a wrong wire number throws instead of looking like a wire
  // without arrivals.
  WireAt(wire);
  const auto& station = host_stations_.at(wire);
  if (station == nullptr) return {};
  return station->Received();
}

void Session::LandFrames(std::size_t adapter,
                         const std::vector<std::vector<std::uint8_t>>& frames) {
  // The controller stays known after a halt, so this line alone would accept an adapter that is
  // down; the UpBlock call after it refuses one.
  hw::TarvoCore& core = Core(ControllerOfAdapter(adapter));
  UpBlock(adapter, "land");
  // Inside a driver call the host holds every interrupt back; it is delivered when the
  // call ends, with all the frames in the ring.
  ndis::NdisLibrary::DriverCall held(machine_->Ndis(), kernel::Irql::Dispatch);
  for (const auto& frame : frames) {
    // AppendFcs extends its argument, so it works on a copy and the caller's frame stays as it
    // was. A 60-byte frame reaches the controller as 64 bytes.
    std::vector<std::uint8_t> with_fcs = frame;
    hw::AppendFcs(with_fcs);
    core.Receive(with_fcs);
  }
}

const std::vector<ndis::ReceiveIndication>& Session::Receives() const {
  return machine_->Ndis().Receives();
}

const std::vector<hw::Crossing>& Session::Crossings(std::size_t wire) const {
  return WireAt(wire).Crossings();
}

// ---- time ------------------------------------------------------------------------

hw::Microseconds Session::Now() const {
  return machine_->Clock().Now();
}

// The last step is cut to what remains: a span of 250,000 reports 100,000, 200,000 and 250,000. A
// span of 0 moves nothing and reports nothing.
void Session::Advance(hw::Microseconds span,
                      const std::function<void(hw::Microseconds done)>& progress) {
  hw::Microseconds done = 0;
  while (done < span) {
    hw::Microseconds step = std::min(kAdvanceStep, span - done);
    machine_->Clock().AdvanceBy(step);
    done += step;
    if (progress) progress(done);
  }
}

// ---- the cable and the hardware -------------------------------------------------

ControllerRef Session::CheckController(ControllerRef controller) const {
  const std::size_t count = controller.kind == ControllerRef::Kind::Pci
                                ? description_.spec.pci.size()
                                : description_.spec.legacy.size();
  if (controller.index >= count) {
    throw SessionError(fmt::format("no {} controller number {} (the machine has {})",
                                   controller.kind == ControllerRef::Kind::Pci ? "PCI" : "legacy",
                                   controller.index, count));
  }
  return controller;
}

std::string Session::ControllerName(ControllerRef controller) const {
  CheckController(controller);
  if (controller.kind == ControllerRef::Kind::Pci) {
    return fmt::format("PCI slot {}", description_.spec.pci[controller.index].device);
  }
  return fmt::format("legacy board at I/O 0x{:X}",
                     description_.spec.legacy[controller.index].io_base);
}

hw::Cable& Session::CableOf(ControllerRef controller) {
  CheckController(controller);
  return controller.kind == ControllerRef::Kind::Pci ? machine_->PciCable(controller.index)
                                                     : machine_->LegacyCable(controller.index);
}

// Gives the controller of the last successful initialization, whether or not the adapter is up
// now.
ControllerRef Session::ControllerOfAdapter(std::size_t adapter) const {
  const AdapterState& state = Adapter(adapter);
  if (!state.controller) {
    throw SessionError(fmt::format(
        "adapter {} has not been up, so its controller is not known; name the controller",
        state.name));
  }
  return *state.controller;
}

hw::TarvoCore& Session::Core(ControllerRef controller) {
  CheckController(controller);
  return controller.kind == ControllerRef::Kind::Pci
             ? machine_->PciController(controller.index).Core()
             : machine_->LegacyController(controller.index).Core();
}

hw::TarvoPciController& Session::PciFunctionOf(ControllerRef controller) {
  CheckController(controller);
  // A legacy index must not reach PciController: it counts in another list and could pick an
  // unrelated PCI device.
  if (controller.kind != ControllerRef::Kind::Pci) {
    throw SessionError(
        fmt::format("the {} has no PCI configuration space", ControllerName(controller)));
  }
  return machine_->PciController(controller.index);
}

hw::PmFunction& Session::Chipset() {
  if (!machine_->HasChipset()) {
    throw SessionError("the machine has no chipset power-management function");
  }
  return machine_->Chipset();
}

// ---- faults ----------------------------------------------------------------------

void Session::InjectFault(ControllerRef controller, const HardwareFault& fault) {
  // Looking up the core also checks the controller, so a wrong one throws before any fault is set.
  hw::TarvoCore& core = Core(controller);
  switch (fault.kind) {
    case HardwareFault::Kind::kTransmitOutcome:
      core.QueueTransmitOutcome(fault.transmit);
      return;
    case HardwareFault::Kind::kReceiveOutcome:
      core.QueueReceiveOutcome(fault.receive);
      return;
    case HardwareFault::Kind::kCsr0Flags:
    case HardwareFault::Kind::kStop:
      // Shared by both kinds, and tested before the core is touched. 0x0100 (bit 8) passes, while
      // 0x8000 (bit 15) is refused; zero passes as well, so a controller can stop without raising
      // an event.
      if ((fault.flags & ~hw::TarvoCore::kCsr0Flags) != 0) {
        throw SessionError(fmt::format(
            "fault: CSR0 flags 0x{:04X} outside the event bits 8-14 (mask 0x7F00)", fault.flags));
      }
      if (fault.kind == HardwareFault::Kind::kStop) {
        core.StopOnItsOwn(fault.flags);
      } else {
        core.RaiseCsr0Flags(fault.flags);
      }
      return;
    case HardwareFault::Kind::kInitHangs:
      core.SetInitNeverCompletes(true);
      return;
    case HardwareFault::Kind::kPhyNoPartner:
    case HardwareFault::Kind::kPhyPartner: {
      auto& phys = PciFunctionOf(controller).Mii().Phys();
      if (phys.empty()) {
        throw SessionError(fmt::format("fault: the {} has no PHY", ControllerName(controller)));
      }
      // Left empty for kPhyNoPartner, and an empty partner is what takes the link away.
      std::optional<hw::LinkPartner> partner;
      if (fault.kind == HardwareFault::Kind::kPhyPartner) {
        // Zero is refused as well as stray bits; a far end with nothing there is asked for with
        // kPhyNoPartner. 0x01E0 (bits 5 to 8) passes, 0x0001 does not.
        if ((fault.abilities & ~0x1FE0) != 0 || fault.abilities == 0) {
          throw SessionError(fmt::format(
              "fault: partner abilities 0x{:04X} outside register 5 bits 12-5 (mask 0x1FE0)",
              fault.abilities));
        }
        partner = hw::LinkPartner{.abilities = fault.abilities};
      }
      // Every PHY gets the same partner, so the result does not depend on which one the driver has
      // chosen.
      for (const auto& phy : phys) phy->SetPartner(partner);
      return;
    }
  }
}

void Session::FailCall(std::string_view service, unsigned nth) {
  // With counting from 1, nth = 1 means the very next call of the service.
  if (nth == 0) throw SessionError("fail-call: calls are counted from 1");
  machine_->Faults().FailCall(service, nth);
}

void Session::SetInterruptDelivery(const ndis::InterruptDelivery& delivery) {
  if (delivery.chance < 0.0 || delivery.chance > 1.0) {
    throw SessionError(
        fmt::format("interrupts: a chance of {} is not between 0 and 1", delivery.chance));
  }
  // The copy is kept so that InterruptDeliveryInForce can report the setting. A refused value
  // throws earlier and leaves both the copy and the library as they were.
  delivery_ = delivery;
  machine_->Ndis().SetInterruptDelivery(delivery);
}

// ---- Windows 9x ------------------------------------------------------------------

VxdCallResult Session::CallVxd(std::uint16_t device_id, std::uint16_t service,
                               VXD_REGISTERS registers) {
  if (!machine_->HasVmm()) {
    throw SessionError("a Windows NT host has no virtual machine manager to call");
  }
  // `registers` is this function's own copy; the service works on it, and the caller sees the
  // outcome only through the result.
  machine_->Vmm().CallService(device_id, service, registers);
  return VxdCallResult{registers};
}

win9x::PrivateServiceAnswer Session::CallPrivateService(const win9x::PrivateServiceCall& call) {
  if (!machine_->HasVmm()) {
    throw SessionError("a Windows NT host has no virtual machine manager to call");
  }
  return win9x::CallPrivateService(machine_->Vmm(), call);
}

// Follows the VMM's chain from its first block, then looks up two fixed device IDs that may not be
// on the chain. The search through `blocks` keeps a block found both ways from being listed twice.
// A machine without a VMM gives an empty list.
std::vector<const VxD_Desc_Block*> Session::DeviceBlocks() const {
  std::vector<const VxD_Desc_Block*> blocks;
  if (!machine_->HasVmm()) return blocks;
  win9x::Win9xVmm& vmm = machine_->Vmm();
  for (const VxD_Desc_Block* b = vmm.FirstDdb(); b != nullptr; b = b->DDB_Next) {
    blocks.push_back(b);
  }
  for (std::uint16_t host_device :
       {std::uint16_t{0x0017}, win9x::Win9xCompanionDevice::kDeviceId}) {
    const VxD_Desc_Block* b = vmm.FindDdb(host_device);
    if (b != nullptr && std::find(blocks.begin(), blocks.end(), b) == blocks.end()) {
      blocks.push_back(b);
    }
  }
  return blocks;
}

// ---- the verdict -----------------------------------------------------------------

std::vector<std::string> Session::Finish() {
  // Halting comes before the final checks, so that they judge the machine after the driver has had
  // its chance to release what it holds. Halt is used rather than the library call so that `up` is
  // kept current.
  for (std::size_t i = adapters_.size(); i-- > 0;) {
    if (blocks_[i]->Initialized()) Halt(i);
  }
  // The checks run once per session; a second Finish only collects the complaints again.
  if (!finished_) machine_->FinalChecks("end of session");
  finished_ = true;
  return Complaints();
}

// The verifier's violations come first, then each controller's complaints, prefixed with its slot
// or I/O base. Nothing is cleared, so repeated calls return the earlier entries too.
std::vector<std::string> Session::Complaints() const {
  std::vector<std::string> all = machine_->Checks().Violations();
  for (std::size_t i = 0; i < description_.spec.pci.size(); ++i) {
    for (const std::string& c : machine_->PciController(i).Core().Complaints()) {
      all.push_back(fmt::format("PCI slot {}: {}", description_.spec.pci[i].device, c));
    }
  }
  for (std::size_t i = 0; i < description_.spec.legacy.size(); ++i) {
    for (const std::string& c : machine_->LegacyController(i).Core().Complaints()) {
      all.push_back(
          fmt::format("legacy board at I/O 0x{:X}: {}", description_.spec.legacy[i].io_base, c));
    }
  }
  return all;
}

}  // namespace vr::tool
