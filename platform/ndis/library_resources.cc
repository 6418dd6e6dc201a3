// NdisLibrary: hardware resources of an adapter: the assigned resource list, interrupts,
// the shutdown handler, timers, map registers and shared memory.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ndis/ndis_library.h"

namespace vr::ndis {

namespace {

constexpr std::uint16_t kPciBar1 = 0x14;
constexpr ULONG kWindowLength = 0x20;
// The low two bits of an I/O base register and the low four of a memory one are flags, not
// address: 0x6101 masked with the first gives port 0x6100.
constexpr std::uint32_t kIoBarMask = 0xFFFFFFFC;
constexpr std::uint32_t kMemoryBarMask = 0xFFFFFFF0;
constexpr unsigned kBusInterruptLines = 16;  // ISA IRQs 0 to 15

// The braces zero the whole descriptor, so fields not set here read as 0 in the driver's list.
CM_PARTIAL_RESOURCE_DESCRIPTOR PortResource(std::uint32_t start, ULONG length) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
  d.Type = CmResourceTypePort;
  d.Flags = CM_RESOURCE_PORT_IO;
  d.u.Port.Start.QuadPart = start;
  d.u.Port.Length = length;
  return d;
}

// Level and vector are both the bus line. RegisterInterrupt takes the line from the vector's low
// byte, so a driver that passes on what it found here ends up on this line.
CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG line) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
  d.Type = CmResourceTypeInterrupt;
  d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
  d.u.Interrupt.Level = line;
  d.u.Interrupt.Vector = line;
  d.u.Interrupt.Affinity = 1;
  return d;
}

// The unsigned 32-bit start widens without sign extension, so a base at 0x80000000 or above stays
// positive in QuadPart. Flags stay 0.
CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryResource(std::uint32_t start, ULONG length) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
  d.Type = CmResourceTypeMemory;
  d.u.Memory.Start.QuadPart = start;
  d.u.Memory.Length = length;
  return d;
}

// A resource list in `storage`, laid out as the platform lays it out.
PNDIS_RESOURCE_LIST BuildList(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors,
                              std::vector<std::uint8_t>& storage) {
  std::size_t count = descriptors.size();
  // Room for at least one descriptor, even with none to report, because the list type itself
  // declares an array of one: no descriptors and one descriptor give the same size, with Count
  // telling them apart.
  std::size_t bytes = offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) +
                      std::max<std::size_t>(count, 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  // Replaces whatever the storage held. The returned pointer points into it, so it is good only
  // until the storage is filled again or destroyed.
  storage.assign(bytes, 0);
  auto* list = reinterpret_cast<PNDIS_RESOURCE_LIST>(storage.data());
  list->Version = 1;
  list->Revision = 1;
  list->Count = static_cast<ULONG>(count);
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (count > 0) {
    std::memcpy(list->PartialDescriptors, descriptors.data(),
                count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
  }
  return list;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR DmaResource(ULONG channel) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
  d.Type = CmResourceTypeDma;
  d.u.Dma.Channel = channel;
  return d;
}

// A configured number: a REG_DWORD, or text in the base the keyword is written in.
std::optional<std::uint32_t> ConfiguredNumber(const ParameterSet& parameters, const char* name,
                                              NDIS_PARAMETER_TYPE type) {
  // Text is read in the base of `type`: "300" asked for as hexadecimal gives 0x300, while "10"
  // asked for as an integer gives 10.
  ParameterRead read = ConvertParameter(parameters.Find(name), type);
  // Absent, malformed and zero all come out as "not configured", so a keyword set to 0 adds no
  // resource.
  if (read.status != NDIS_STATUS_SUCCESS || read.integer == 0) return std::nullopt;
  return read.integer;
}

}  // namespace

// What an adapter off PCI is given: the resources its configuration names, as the system's
// configuration manager reports them for a legacy card.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> ConfiguredResources(const ParameterSet& parameters) {
  // The keywords are independent: a missing one leaves out its own descriptor and no other. The
  // order is port, interrupt, DMA channel, memory.
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources;
  if (auto io = ConfiguredNumber(parameters, "IOAddress", NdisParameterHexInteger)) {
    resources.push_back(PortResource(*io, kWindowLength));
  }
  if (auto line = ConfiguredNumber(parameters, "Interrupt", NdisParameterInteger)) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt = InterruptResource(*line);
    // Replaces the level-sensitive flag InterruptResource sets for PCI, as a legacy card's line is
    // edge-triggered.
    interrupt.Flags = CM_RESOURCE_INTERRUPT_LATCHED;
    resources.push_back(interrupt);
  }
  if (auto channel = ConfiguredNumber(parameters, "DmaChannel", NdisParameterInteger)) {
    resources.push_back(DmaResource(*channel));
  }
  if (auto memory =
          ConfiguredNumber(parameters, "MemoryMappedBaseAddress", NdisParameterHexInteger)) {
    resources.push_back(MemoryResource(*memory, kWindowLength));
  }
  return resources;
}

// ---- resource lists ----------------------------------------------------------------

NDIS_STATUS NdisLibrary::PciAssignResources(NDIS_HANDLE adapter, ULONG slot,
                                            PNDIS_RESOURCE_LIST* list) {
  CheckIrql("NdisMPciAssignResources", kernel::Irql::Passive);
  MiniportBlock* block = Block(adapter, "NdisMPciAssignResources");
  if (block == nullptr) return NDIS_STATUS_FAILURE;
  // Placed after the adapter check, so an injected failure never hides a bad handle, and before
  // the bus is asked anything.
  if (faults_.ShouldFail("NdisMPciAssignResources")) return NDIS_STATUS_RESOURCES;
  auto address = SlotAddress(slot);
  // A slot number that names no address and an address with no device behind it give the same
  // status.
  if (!address || !bus_.PciPresent(*address)) return NDIS_STATUS_ADAPTER_NOT_FOUND;

  // The firmware assigned the bases and the line; the list reports what configuration space
  // holds now.
  std::uint32_t io = bus_.PciConfigRead(*address, 0x10, 4) & kIoBarMask;
  std::uint32_t memory = bus_.PciConfigRead(*address, kPciBar1, 4) & kMemoryBarMask;
  // One byte is read, the interrupt line register; the rest of that dword holds other fields.
  std::uint32_t line = bus_.PciConfigRead(*address, 0x3C, 1);
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
  // Types listed in withheld_ are left out as if the hardware had none. The call still succeeds
  // with a shorter list, so the driver has to look at the descriptors it got rather than at the
  // status alone.
  auto withheld = [&](UCHAR type) {
    return std::find(block->withheld_.begin(), block->withheld_.end(), type) !=
           block->withheld_.end();
  };
  // A base of 0 after masking means nothing was assigned, so no descriptor is made for it.
  if (io != 0 && !withheld(CmResourceTypePort))
    descriptors.push_back(PortResource(io, kWindowLength));
  // By PC convention 0xFF in this register means no line is connected; 0 is left out as well.
  if (line != 0 && line != 0xFF && !withheld(CmResourceTypeInterrupt)) {
    descriptors.push_back(InterruptResource(line));
  }
  if (memory != 0 && !withheld(CmResourceTypeMemory)) {
    descriptors.push_back(MemoryResource(memory, kWindowLength));
  }
  *list = BuildList(descriptors, block->assigned_list_);
  return NDIS_STATUS_SUCCESS;
}

void NdisLibrary::QueryAdapterResources(PNDIS_STATUS status, NDIS_HANDLE context,
                                        PNDIS_RESOURCE_LIST list, PUINT size) {
  // `*size` goes in as the room at `list` and comes back as the list's size. A driver may ask with
  // 0 first, gets NDIS_STATUS_RESOURCES and the size needed, and asks again with a buffer that
  // large.
  CheckIrql("NdisMQueryAdapterResources", kernel::Irql::Passive);
  MiniportBlock* owner = nullptr;
  // The driver passes the configuration context its initialize handler received, not the adapter
  // handle, so Block() cannot look it up and the blocks are searched instead.
  for (auto& block : blocks_) {
    if (block->ConfigurationContext() == context) owner = block.get();
  }
  if (owner == nullptr) {
    verifier_.Violation(
        "NdisMQueryAdapterResources: " + std::to_string(reinterpret_cast<std::uintptr_t>(context)) +
        " is not a WrapperConfigurationContext");
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  std::vector<std::uint8_t> storage;
  // Resources set on the block take the place of the configured ones entirely; the two are not
  // merged. The list is built locally first because its size must be known before the caller's
  // memory is touched.
  BuildList(owner->adapter_resources_ ? *owner->adapter_resources_
                                      : ConfiguredResources(owner->Parameters()),
            storage);
  // `list` is not touched on this path, so it may be null when the caller only wants the size.
  if (*size < storage.size()) {
    *size = static_cast<UINT>(storage.size());
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  std::memcpy(list, storage.data(), storage.size());
  *size = static_cast<UINT>(storage.size());
  *status = NDIS_STATUS_SUCCESS;
}

// ---- interrupts and the shutdown handler -----------------------------------------------

NDIS_STATUS NdisLibrary::RegisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, NDIS_HANDLE adapter,
                                           UINT vector, UINT level, BOOLEAN request_isr,
                                           BOOLEAN shared, NDIS_INTERRUPT_MODE mode) {
  CheckIrql("NdisMRegisterInterrupt", kernel::Irql::Passive);
  MiniportBlock* block = Block(adapter, "NdisMRegisterInterrupt");
  if (block == nullptr) return NDIS_STATUS_FAILURE;
  // One interrupt per adapter: a second registration is refused and the first stays in force.
  if (block->interrupt_) {
    verifier_.Violation("NdisMRegisterInterrupt: adapter " + block->Name() +
                        " registered a second interrupt");
    return NDIS_STATUS_FAILURE;
  }
  if (faults_.ShouldFail("NdisMRegisterInterrupt")) return NDIS_STATUS_RESOURCES;
  // Cleared only after the refusals above, so a refused call leaves the driver's object as it was.
  std::memset(interrupt, 0, sizeof *interrupt);
  interrupt->Miniport = adapter;
  interrupt->InterruptLevel = static_cast<UCHAR>(level);
  interrupt->SharedInterrupt = shared;
  interrupt->IsrRequested = request_isr;
  block->interrupt_ =
      InterruptRegistration{interrupt, vector, level, request_isr != FALSE, shared != FALSE, mode};
  // The line as the bus numbers it: the vector's low byte; none beyond the bus's lines.
  const auto line = static_cast<std::uint8_t>(vector);
  // Vector 11 gives bit 0x800, and so does 0x10B, whose low byte is 11. Vector 0x3B gives no bit:
  // the registration succeeds, but DeliverInterrupts never finds its line up.
  const RegisteredInterrupt registered{interrupt, block,
                                       line < kBusInterruptLines ? std::uint32_t{1} << line : 0};
  // Inserting at this position keeps interrupts_ sorted by object address, which both binary
  // searches and the delivery walk rely on.
  auto at = InterruptsFrom(interrupt);
  if (at != interrupts_.end() && at->object == interrupt) {
    *at = registered;  // an object registered again belongs to its latest adapter
  } else {
    interrupts_.insert(at, registered);
  }
  // Tells a DeliverInterrupts walk in progress that its iterator may be stale. Anything that
  // alters interrupts_ must count here, or the walk could go on through moved storage.
  ++interrupt_changes_;
  return NDIS_STATUS_SUCCESS;
}

// The first entry at or above `object`, or end. It may be a different object, so callers compare
// before using it as a match.
std::vector<NdisLibrary::RegisteredInterrupt>::iterator NdisLibrary::InterruptsFrom(
    PNDIS_MINIPORT_INTERRUPT object) {
  return std::lower_bound(interrupts_.begin(), interrupts_.end(), object,
                          [](const RegisteredInterrupt& r, PNDIS_MINIPORT_INTERRUPT key) {
                            // std::less orders unrelated pointers consistently, which the built-in
                            // < does not promise.
                            return std::less<>{}(r.object, key);
                          });
}

// The first entry strictly above `object`, which need not be registered any more. With A, B and C
// in order, if B's handler deregisters B, the walk resumes at C.
std::vector<NdisLibrary::RegisteredInterrupt>::iterator NdisLibrary::InterruptsAfter(
    PNDIS_MINIPORT_INTERRUPT object) {
  return std::upper_bound(interrupts_.begin(), interrupts_.end(), object,
                          [](PNDIS_MINIPORT_INTERRUPT key, const RegisteredInterrupt& r) {
                            return std::less<>{}(key, r.object);
                          });
}

void NdisLibrary::DeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt) {
  CheckIrql("NdisMDeregisterInterrupt", kernel::Irql::Passive);
  auto it = InterruptsFrom(interrupt);
  if (it == interrupts_.end() || it->object != interrupt) {
    verifier_.Violation("NdisMDeregisterInterrupt: the interrupt object is not registered");
    return;
  }
  // Must come before the erase, which invalidates `it`. With the registration gone, a deferred
  // handler still queued for this adapter does nothing when its turn comes.
  it->block->interrupt_.reset();
  interrupts_.erase(it);
  ++interrupt_changes_;
}

void NdisLibrary::RegisterShutdownHandler(NDIS_HANDLE adapter, PVOID context,
                                          ADAPTER_SHUTDOWN_HANDLER handler) {
  MiniportBlock* block = Block(adapter, "NdisMRegisterAdapterShutdownHandler");
  if (block == nullptr) return;
  // A second registration is reported but still takes effect: the new handler and context replace
  // the old ones.
  if (block->shutdown_handler_ != nullptr) {
    verifier_.Violation("NdisMRegisterAdapterShutdownHandler: adapter " + block->Name() +
                        " has a shutdown handler already");
  }
  block->shutdown_handler_ = handler;
  block->shutdown_context_ = context;
}

void NdisLibrary::DeregisterShutdownHandler(NDIS_HANDLE adapter) {
  MiniportBlock* block = Block(adapter, "NdisMDeregisterAdapterShutdownHandler");
  if (block == nullptr) return;
  // Reported only; clearing fields that are already empty changes nothing.
  if (block->shutdown_handler_ == nullptr) {
    verifier_.Violation("NdisMDeregisterAdapterShutdownHandler: adapter " + block->Name() +
                        " has no shutdown handler");
  }
  block->shutdown_handler_ = nullptr;
  block->shutdown_context_ = nullptr;
}

// ---- timers ------------------------------------------------------------------------

void NdisLibrary::InitializeTimer(PNDIS_MINIPORT_TIMER timer, NDIS_HANDLE adapter,
                                  PNDIS_TIMER_FUNCTION function, PVOID context) {
  MiniportBlock* block = Block(adapter, "NdisMInitializeTimer");
  if (block == nullptr) return;
  auto existing = timers_.find(timer);
  // The pending expiry finds its timer by address, so if it were left in the clock it would fire
  // on the new state set up below.
  if (existing != timers_.end() && existing->second.event) {
    verifier_.Violation("NdisMInitializeTimer: the timer of adapter " + block->Name() +
                        " is initialized again while it is set");
    clock_.Cancel(*existing->second.event);
  }
  std::memset(timer, 0, sizeof *timer);
  timer->MiniportTimerFunction = function;
  timer->MiniportTimerContext = context;
  timer->Miniport = adapter;
  // Replaces the whole entry, leaving no event and a period of 0. An expiry runs the function and
  // context kept here, not those in the driver's structure.
  timers_[timer] = Timer{block, function, context, std::nullopt, 0};
}

void NdisLibrary::SetPeriodicTimer(PNDIS_MINIPORT_TIMER timer, UINT milliseconds) {
  CheckIrql("NdisMSetPeriodicTimer", kernel::Irql::Dispatch);
  auto it = timers_.find(timer);
  if (it == timers_.end()) {
    verifier_.Violation("NdisMSetPeriodicTimer: the timer was never initialized");
    return;
  }
  Timer& state = it->second;
  // Setting a running timer replaces its pending expiry, so one timer never has two in the clock.
  if (state.event) clock_.Cancel(*state.event);
  state.period_ms = milliseconds;
  // The clock counts microseconds: 500 ms becomes 500000. The callback carries the timer's address
  // and looks the entry up when it fires. A period of 0 expires once and is not set again.
  state.event = clock_.ScheduleAfter(
      hw::Microseconds{milliseconds} * 1000, [this, timer] { TimerExpired(timer); },
      "timer of " + state.block->Name());
}

void NdisLibrary::CancelTimer(PNDIS_MINIPORT_TIMER timer, PBOOLEAN cancelled) {
  CheckIrql("NdisMCancelTimer", kernel::Irql::Dispatch);
  auto it = timers_.find(timer);
  if (it == timers_.end()) {
    verifier_.Violation("NdisMCancelTimer: the timer was never initialized");
    *cancelled = FALSE;
    return;
  }
  // `*cancelled` is TRUE only if an expiry was pending and the clock took it back. Event and
  // period are cleared either way, so nothing sets the timer again.
  Timer& state = it->second;
  *cancelled = state.event && clock_.Cancel(*state.event) ? TRUE : FALSE;
  state.event.reset();
  state.period_ms = 0;
}

void NdisLibrary::TimerExpired(PNDIS_MINIPORT_TIMER timer) {
  auto it = timers_.find(timer);
  if (it == timers_.end()) return;
  Timer& state = it->second;
  // This event has just fired; a stale one would make the timer look set to CancelTimer and
  // CheckNothingHeld.
  state.event.reset();
  // Set again before the function runs, so that a cancel or a new period from inside the function
  // has the last word. It also counts the period from this expiry, not from the function's return.
  if (state.period_ms != 0) {
    state.event = clock_.ScheduleAfter(
        hw::Microseconds{state.period_ms} * 1000, [this, timer] { TimerExpired(timer); },
        "timer of " + state.block->Name());
  }
  // The miniport is serialized: with a handler running, the function waits its turn. The queued
  // work carries copies of function and context, so it does not need the timer's entry later.
  if (InDriver()) {
    Defer({.kind = Deferred::Kind::Timer, .function = state.function, .context = state.context});
  } else {
    RunTimerFunction(state.function, state.context);
  }
}

void NdisLibrary::RunTimerFunction(PNDIS_TIMER_FUNCTION function, PVOID context) {
  DriverCall call(*this, kernel::Irql::Dispatch);
  // The driver's function gets its own context; the three system arguments are null.
  function(nullptr, context, nullptr, nullptr);
}

void NdisLibrary::RunDeferred() {
  // Checked before each piece of work, so nothing starts while a handler of the driver is still
  // running.
  while (driver_depth_ == 0) {
    if (deferred_waiting_ == 0) {
      // Finished work stays at the front of the vector until nothing waits; only then is it all
      // dropped, which spares moving the rest each time. deferred_waiting_ counts the entries
      // still owed at the tail: with 3 entries and 3 waiting the next is index 0, then index 1.
      // Whatever adds an entry must raise the count with it.
      deferred_.clear();
      // An interrupt that came while a handler ran and is still asserted is due now (with
      // no line up there is none: the check outside a handler draws no coin).
      if (lines_asserted_ != 0) DeliverInterrupts(false);
      // Goes round again only if the interrupt delivery above left work in the queue.
      if (deferred_.empty()) return;
    }
    // A copy: the work may queue more, which may move the queue's storage.
    const Deferred next = deferred_[deferred_.size() - deferred_waiting_--];
    RunDeferredWork(next);
  }
}

// Each kind reads only the fields its Defer call filled in; a timer's work has no block. The state
// may have changed since queueing, so the cases that need an interrupt, an initialized adapter or
// a protocol check for it when they run.
void NdisLibrary::RunDeferredWork(const Deferred& work) {
  switch (work.kind) {
    case Deferred::Kind::InterruptHandler:
      RunInterruptHandlers(*work.block);
      return;
    case Deferred::Kind::ReturnPacket:
      ReturnPacket(*work.block, work.packet);
      return;
    case Deferred::Kind::SendResourcesAvailable:
      // The adapter may have been halted since this was queued, and its protocol is then gone.
      if (work.block->protocol_ != nullptr) work.block->protocol_->SendResourcesAvailable();
      return;
    case Deferred::Kind::Timer:
      RunTimerFunction(work.function, work.context);
      return;
  }
}

// ---- map registers and shared memory -------------------------------------------------

NDIS_STATUS NdisLibrary::AllocateMapRegisters(NDIS_HANDLE adapter, UINT dma_channel, BOOLEAN dma32,
                                              ULONG count, ULONG maximum_mapping) {
  CheckIrql("NdisMAllocateMapRegisters", kernel::Irql::Passive);
  (void)dma_channel;
  (void)dma32;
  MiniportBlock* block = Block(adapter, "NdisMAllocateMapRegisters");
  if (block == nullptr) return NDIS_STATUS_FAILURE;
  // The bus-master flag comes from the attributes, so the driver must set those first. This and
  // the next check precede the injected failure, so that misuse is reported even when the call
  // would have been made to fail.
  if (!block->attributes_ || (block->attributes_->flags & NDIS_ATTRIBUTE_BUS_MASTER) == 0) {
    verifier_.Violation("NdisMAllocateMapRegisters: adapter " + block->Name() +
                        " is not a bus master (NdisMSetAttributesEx)");
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  if (block->map_registers_ != 0) {
    verifier_.Violation("NdisMAllocateMapRegisters: adapter " + block->Name() +
                        " holds map registers already");
    return NDIS_STATUS_FAILURE;
  }
  // A count of 0 must not get through, since 0 in map_registers_ means that none are held.
  if (count == 0 || maximum_mapping == 0) return NDIS_STATUS_FAILURE;
  if (faults_.ShouldFail("NdisMAllocateMapRegisters")) return NDIS_STATUS_RESOURCES;
  // A count equal to the limit is still granted. The limit is compared with this adapter's request
  // alone.
  if (count > map_register_limit_) return NDIS_STATUS_RESOURCES;
  block->map_registers_ = count;
  return NDIS_STATUS_SUCCESS;
}

void NdisLibrary::FreeMapRegisters(NDIS_HANDLE adapter) {
  CheckIrql("NdisMFreeMapRegisters", kernel::Irql::Passive);
  MiniportBlock* block = Block(adapter, "NdisMFreeMapRegisters");
  if (block == nullptr) return;
  // Registers are given back all at once, so a second free finds 0 and is reported.
  if (block->map_registers_ == 0) {
    verifier_.Violation("NdisMFreeMapRegisters: adapter " + block->Name() + " holds none");
    return;
  }
  block->map_registers_ = 0;
}

void NdisLibrary::AllocateSharedMemory(NDIS_HANDLE adapter, ULONG length, BOOLEAN cached,
                                       PVOID* address, PNDIS_PHYSICAL_ADDRESS physical) {
  CheckIrql("NdisMAllocateSharedMemory", kernel::Irql::Passive);
  *address = nullptr;
  // Both results are cleared before anything can fail. The call returns no status, so a null
  // address is how the driver learns of a failure.
  physical->QuadPart = 0;
  MiniportBlock* block = Block(adapter, "NdisMAllocateSharedMemory");
  if (block == nullptr) return;
  // Reported, but the allocation goes on.
  if (block->map_registers_ == 0) {
    verifier_.Violation("NdisMAllocateSharedMemory: adapter " + block->Name() +
                        " holds no map registers");
  }
  if (faults_.ShouldFail("NdisMAllocateSharedMemory")) return;
  // An adapter that has not set its attributes counts as not ISA.
  bool isa = block->attributes_ && block->attributes_->interface_type == NdisInterfaceIsa;
  auto allocated = shared_memory_.Allocate(block, block->Name(), length, cached != FALSE, isa);
  if (!allocated) return;
  *address = allocated->virtual_address;
  physical->QuadPart = static_cast<LONGLONG>(allocated->physical);
}

void NdisLibrary::FreeSharedMemory(NDIS_HANDLE adapter, ULONG length, BOOLEAN cached, PVOID address,
                                   NDIS_PHYSICAL_ADDRESS physical) {
  CheckIrql("NdisMFreeSharedMemory", kernel::Irql::Passive);
  MiniportBlock* block = Block(adapter, "NdisMFreeSharedMemory");
  if (block == nullptr) return;
  // The block pointer names the owner, as in Allocate, and is the key by which CheckNothingHeld
  // later counts what is outstanding.
  shared_memory_.Free(block, length, cached != FALSE, address,
                      static_cast<std::uint64_t>(physical.QuadPart), "NdisMFreeSharedMemory");
}

}  // namespace vr::ndis
