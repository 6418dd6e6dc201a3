// The NDIS library of one machine, as the miniport sees it: wrappers and registration,
// adapter instances with their configuration, memory, PCI slot access, attributes, register
// windows and the event log. Every entry checks its handles and arguments the way NDIS and
// the verifier would, and fault injection can make each resource-taking call fail.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "clock/virtual_clock.h"
#include "kernel/kernel.h"
#include "machine/verifier.h"
#include "ndis.h"
#include "ndis/configuration.h"
#include "ndis/memory.h"
#include "ndis/packets.h"
#include "ndis/protocol.h"
#include "ndis/registry_value.h"
#include "ndis/shared_memory.h"

namespace vr::ndis {

struct ErrorLogEntry {
  std::string adapter;  // the adapter instance's name
  NDIS_ERROR_CODE code;
  std::vector<ULONG> values;
  hw::Microseconds time;
};

// One NdisReadConfiguration call as the library saw it.
struct ConfigurationRead {
  std::string keyword;
  NDIS_PARAMETER_TYPE type;
  NDIS_STATUS status;
};

struct StatusIndication {
  std::string adapter;
  NDIS_STATUS status;
  hw::Microseconds time;
};

// A receive indication as the bound protocol saw it: the packet's bytes copied during the
// indication, the status the miniport set on it, and which NdisMIndicateReceivePacket call
// brought it (calls are numbered from 1, across the library's adapters).
struct ReceiveIndication {
  std::string adapter;
  std::vector<std::uint8_t> data;
  NDIS_STATUS status;
  UINT header_size;
  hw::Microseconds time;
  std::uint64_t call = 0;
};

struct SendCompletion {
  std::string adapter;
  PNDIS_PACKET packet;
  NDIS_STATUS status;
  hw::Microseconds time;
};

struct InterruptRegistration {
  PNDIS_MINIPORT_INTERRUPT object;
  UINT vector;
  UINT level;
  bool request_isr;
  bool shared;
  NDIS_INTERRUPT_MODE mode;
};

struct AdapterAttributes {
  NDIS_HANDLE context;
  UINT check_for_hang_seconds;
  ULONG flags;
  NDIS_INTERFACE_TYPE interface_type;
};

// One query or set request as the protocol made it and the miniport answered it. A count
// the miniport did not write is empty; `buffer` is the information buffer after the call.
struct InformationRequest {
  enum class Kind { Query, Set };
  std::string adapter;
  Kind kind;
  NDIS_OID oid;
  ULONG length;  // InformationBufferLength
  NDIS_STATUS status;
  std::optional<ULONG> bytes_done;  // BytesWritten of a query, BytesRead of a set
  std::optional<ULONG> bytes_needed;
  std::vector<std::uint8_t> buffer;
  hw::Microseconds time;
};

// One adapter instance as NDIS keeps it (the miniport block). Its address is the
// MiniportAdapterHandle the driver receives.
class MiniportBlock {
 public:
  MiniportBlock(std::string name, ParameterSet parameters)
      : name_(std::move(name)), parameters_(std::move(parameters)) {}
  MiniportBlock(const MiniportBlock&) = delete;
  MiniportBlock& operator=(const MiniportBlock&) = delete;

  const std::string& Name() const { return name_; }
  ParameterSet& Parameters() { return parameters_; }
  const ParameterSet& Parameters() const { return parameters_; }

  NDIS_HANDLE Handle() { return this; }
  // The WrapperConfigurationContext passed to the initialize handler.
  NDIS_HANDLE ConfigurationContext() { return &configuration_context_; }

  const std::optional<AdapterAttributes>& Attributes() const { return attributes_; }
  // Every configuration read made for this adapter, in order.
  const std::vector<ConfigurationRead>& ConfigurationReads() const { return reads_; }
  bool NetworkAddressRead() const { return network_address_reads_ > 0; }

  // Resources: what NdisMQueryAdapterResources reports for an adapter off PCI (by default
  // the resources its configuration names, see ConfiguredResources), and which resource
  // types NdisMPciAssignResources leaves out of the list it returns.
  void SetAdapterResources(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources) {
    adapter_resources_ = std::move(resources);
  }
  void WithholdPciResource(UCHAR type) { withheld_.push_back(type); }

  ULONG MapRegisters() const { return map_registers_; }
  const std::optional<InterruptRegistration>& Interrupt() const { return interrupt_; }
  bool ShutdownHandlerRegistered() const { return shutdown_handler_ != nullptr; }
  ADAPTER_SHUTDOWN_HANDLER ShutdownHandler() const { return shutdown_handler_; }
  PVOID ShutdownContext() const { return shutdown_context_; }
  unsigned SendResourcesAvailableCount() const { return send_resources_available_; }

  // The protocol side of receiving: by default every indicated packet marked
  // NDIS_STATUS_SUCCESS goes back to the miniport as soon as its handler has returned; with
  // keeping on, such packets stay with the protocol until ReturnKeptPackets.
  void KeepReceivedPackets(bool keep) { keep_received_ = keep; }
  std::size_t KeptPackets() const { return kept_.size(); }

  // The adapter as the host drives it: up after a successful initialize handler, with the
  // context the miniport gave NdisMSetAttributesEx, and its protocol binding.
  bool Initialized() const { return protocol_ != nullptr; }
  NDIS_HANDLE Context() const { return context_; }
  ProtocolBinding& Protocol();

 private:
  friend class NdisLibrary;
  struct ConfigurationContextTag {
    MiniportBlock* block;
  };
  std::string name_;
  ParameterSet parameters_;
  ConfigurationContextTag configuration_context_{this};
  std::optional<AdapterAttributes> attributes_;
  NDIS_HANDLE context_ = nullptr;  // the attributes' context, or none: passed to every handler
  void SetAttributes(std::optional<AdapterAttributes> attributes) {
    attributes_ = attributes;
    context_ = attributes_ ? attributes_->context : nullptr;
  }
  std::vector<ConfigurationRead> reads_;
  unsigned network_address_reads_ = 0;
  std::optional<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> adapter_resources_;
  std::vector<UCHAR> withheld_;
  std::vector<std::uint8_t> assigned_list_;  // storage of the list NdisMPciAssignResources returned
  ULONG map_registers_ = 0;
  std::optional<InterruptRegistration> interrupt_;
  ADAPTER_SHUTDOWN_HANDLER shutdown_handler_ = nullptr;
  PVOID shutdown_context_ = nullptr;
  unsigned send_resources_available_ = 0;
  std::unique_ptr<ProtocolBinding> protocol_;
  bool keep_received_ = false;
  std::vector<PNDIS_PACKET> kept_;
  bool interrupt_handler_queued_ = false;  // its deferred interrupt handler waits to run
};

// When the host delivers an asserted interrupt line to the miniport while one of its
// handlers runs: at the first register access after the line rose, or at register
// accesses chosen at random (seeded, so a run repeats).
struct InterruptDelivery {
  bool at_every_access = true;
  std::uint32_t seed = 1;
  double chance = 0.5;  // per register access, when not at every access
};

// The resources an adapter off PCI is given by its configuration: "IOAddress" (a 32-port
// range), "Interrupt" (latched), "DmaChannel" and "MemoryMappedBaseAddress" (the 32-byte
// register window); each only when configured and nonzero.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> ConfiguredResources(const ParameterSet& parameters);

// After a successful initialize handler the system binds the protocols before anything is
// sent: that much virtual time passes before InitializeMiniport returns.
constexpr hw::Microseconds kProtocolBindMicroseconds = 1000;

class NdisLibrary {
 public:
  NdisLibrary(hw::VirtualClock& clock, hw::Bus& bus, kernel::Kernel& kernel, Verifier& verifier,
              FaultInjector& faults, bool windows9x);
  ~NdisLibrary();
  NdisLibrary(const NdisLibrary&) = delete;
  NdisLibrary& operator=(const NdisLibrary&) = delete;

  bool Windows9x() const { return windows9x_; }

  // ---- host side -------------------------------------------------------------------
  // The arguments the system passes to the driver's entry point; NdisInitializeWrapper
  // checks that the driver handed them on untouched.
  void ExpectDriverArguments(PVOID driver_object, PVOID registry_path);
  // The next registration is refused with `status` (NDIS_STATUS_SUCCESS clears it).
  void RefuseRegistration(NDIS_STATUS status) { refusal_ = status; }

  MiniportBlock& AddAdapterInstance(std::string name, ParameterSet parameters);
  std::vector<MiniportBlock*> AdapterInstances();
  // The block behind a handle, or nullptr (with a violation naming `caller`). Asked on
  // every indication and completion: a scan of the few adapters' addresses.
  MiniportBlock* Block(NDIS_HANDLE handle, std::string_view caller) {
    for (MiniportBlock* block : block_handles_) {
      if (block == handle) return block;
    }
    return UnknownBlock(handle, caller);
  }

  // What registration kept: the characteristics as copied from the driver, and their length.
  const std::optional<NDIS_MINIPORT_CHARACTERISTICS>& Registered() const { return registered_; }
  std::size_t OpenWrappers() const;

  const std::vector<ErrorLogEntry>& EventLog() const { return event_log_; }
  const std::vector<StatusIndication>& StatusIndications() const { return status_log_; }
  const std::vector<ReceiveIndication>& Receives() const { return receives_; }
  // Hears every packet the protocol receives, as it receives it: during the indication,
  // inside the miniport's handler, so the listener must not call into the miniport (a
  // bridge queues the frame and sends it once the handler has returned).
  using ReceiveListener = std::function<void(const ReceiveIndication&)>;
  void OnReceive(ReceiveListener listener) { receive_listener_ = std::move(listener); }
  // Whether receives are kept in Receives() (the default); a long run that only listens
  // turns it off.
  void RecordReceives(bool on) { record_receives_ = on; }
  const std::vector<SendCompletion>& SendCompletions() const { return send_completions_; }
  // Every query and set request made through QueryInformation and SetInformation, in order.
  const std::vector<InformationRequest>& Requests() const { return requests_; }
  // Drops the records above and each adapter's configuration reads, for hosts that run
  // the driver for a long time (the fuzz targets) and do not look back at them.
  void ForgetHistory();
  MemoryTracker& Memory() { return memory_; }
  SharedMemoryAllocator& SharedMemory() { return shared_memory_; }
  PacketPools& Pools() { return pools_; }

  // The most map registers one adapter may hold; larger requests are refused.
  void SetMapRegisterLimit(ULONG limit) { map_register_limit_ = limit; }
  // Where the next shared-memory blocks start within 64 bytes.
  void SetSharedMemoryAlignmentOffset(unsigned offset) {
    shared_memory_.SetAlignmentOffset(offset);
  }

  // Handlers and timers never run inside another handler of the driver: while the host is
  // in a driver call, timer expiries wait and run when the outermost call returns.
  class DriverCall {
   public:
    DriverCall(NdisLibrary& library, kernel::Irql level)
        : library_(library), level_(library.kernel_, level) {
      ++library_.driver_depth_;
    }
    ~DriverCall() {
      if (--library_.driver_depth_ == 0 && library_.DeferredWorkDue()) library_.RunDeferred();
    }
    DriverCall(const DriverCall&) = delete;
    DriverCall& operator=(const DriverCall&) = delete;

   private:
    NdisLibrary& library_;
    kernel::Kernel::IrqlScope level_;
  };
  bool InDriver() const { return driver_depth_ > 0; }

  // Interrupts: how they are delivered inside a running handler, and how many were.
  void SetInterruptDelivery(InterruptDelivery delivery);
  std::uint64_t InterruptsDelivered() const { return interrupts_delivered_; }
  // The protocol returns the packets it kept (see MiniportBlock::KeepReceivedPackets).
  void ReturnKeptPackets(MiniportBlock& block);

  // End of a run: what is still held (memory, configuration handles, windows) is reported.
  void FinalChecks(const std::string& when);

  // ---- calling the miniport ---------------------------------------------------------
  // Each runs the handler as NDIS does (level, serialization) and checks what a failed
  // initialization or a halt left behind. Throw std::logic_error when no driver registered.
  NDIS_STATUS InitializeMiniport(MiniportBlock& block, std::vector<NDIS_MEDIUM> media,
                                 UINT* selected_medium = nullptr);
  void HaltMiniport(MiniportBlock& block);
  NDIS_STATUS ResetMiniport(MiniportBlock& block, BOOLEAN* addressing_reset = nullptr);
  void ShutdownMiniport(MiniportBlock& block);
  void SendPacketsToMiniport(MiniportBlock& block, PPNDIS_PACKET packets, UINT count);
  // A protocol's information request: the buffer is the caller's, of any length (its
  // contents go in, what the miniport left there comes back in the result). The miniport
  // gets exactly `buffer.size()` bytes with guard bytes behind them; a write past them, or
  // a pending status (nothing here completes one), is a violation.
  InformationRequest QueryInformation(MiniportBlock& block, NDIS_OID oid,
                                      std::span<const std::uint8_t> buffer);
  InformationRequest SetInformation(MiniportBlock& block, NDIS_OID oid,
                                    std::span<const std::uint8_t> buffer);

  // ---- the library functions -------------------------------------------------------
  void InitializeWrapper(PNDIS_HANDLE wrapper, PVOID system1, PVOID system2, PVOID system3);
  NDIS_STATUS RegisterMiniport(NDIS_HANDLE wrapper, PNDIS_MINIPORT_CHARACTERISTICS chars,
                               UINT length);
  void TerminateWrapper(NDIS_HANDLE wrapper, PVOID system);

  void OpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE handle, NDIS_HANDLE context);
  void ReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value,
                         NDIS_HANDLE handle, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type);
  void ReadNetworkAddress(PNDIS_STATUS status, PVOID* address, PUINT length, NDIS_HANDLE handle);
  void CloseConfiguration(NDIS_HANDLE handle);

  void SetAttributesEx(NDIS_HANDLE adapter, NDIS_HANDLE context, UINT hang_seconds, ULONG flags,
                       NDIS_INTERFACE_TYPE type);
  NDIS_STATUS MapIoSpace(PVOID* address, NDIS_HANDLE adapter, NDIS_PHYSICAL_ADDRESS physical,
                         UINT length);
  void UnmapIoSpace(NDIS_HANDLE adapter, PVOID address, UINT length);
  void WriteErrorLogEntry(NDIS_HANDLE adapter, NDIS_ERROR_CODE code, ULONG count,
                          const ULONG* values);

  ULONG ReadPciSlot(NDIS_HANDLE adapter, ULONG slot, ULONG offset, PVOID buffer, ULONG length);
  ULONG WritePciSlot(NDIS_HANDLE adapter, ULONG slot, ULONG offset, PVOID buffer, ULONG length);

  NDIS_STATUS AllocateMemory(PVOID* address, UINT length, UINT flags,
                             NDIS_PHYSICAL_ADDRESS highest);
  void FreeMemory(PVOID address, UINT length, UINT flags);

  NDIS_STATUS PciAssignResources(NDIS_HANDLE adapter, ULONG slot, PNDIS_RESOURCE_LIST* list);
  void QueryAdapterResources(PNDIS_STATUS status, NDIS_HANDLE context, PNDIS_RESOURCE_LIST list,
                             PUINT size);
  NDIS_STATUS RegisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, NDIS_HANDLE adapter,
                                UINT vector, UINT level, BOOLEAN request_isr, BOOLEAN shared,
                                NDIS_INTERRUPT_MODE mode);
  void DeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt);
  void RegisterShutdownHandler(NDIS_HANDLE adapter, PVOID context,
                               ADAPTER_SHUTDOWN_HANDLER handler);
  void DeregisterShutdownHandler(NDIS_HANDLE adapter);
  void InitializeTimer(PNDIS_MINIPORT_TIMER timer, NDIS_HANDLE adapter,
                       PNDIS_TIMER_FUNCTION function, PVOID context);
  void SetPeriodicTimer(PNDIS_MINIPORT_TIMER timer, UINT milliseconds);
  void CancelTimer(PNDIS_MINIPORT_TIMER timer, PBOOLEAN cancelled);

  NDIS_STATUS AllocateMapRegisters(NDIS_HANDLE adapter, UINT dma_channel, BOOLEAN dma32,
                                   ULONG count, ULONG maximum_mapping);
  void FreeMapRegisters(NDIS_HANDLE adapter);
  void AllocateSharedMemory(NDIS_HANDLE adapter, ULONG length, BOOLEAN cached, PVOID* address,
                            PNDIS_PHYSICAL_ADDRESS physical);
  void FreeSharedMemory(NDIS_HANDLE adapter, ULONG length, BOOLEAN cached, PVOID address,
                        NDIS_PHYSICAL_ADDRESS physical);

  void AllocatePacketPool(PNDIS_STATUS status, PNDIS_HANDLE pool, UINT descriptors,
                          UINT protocol_reserved);
  void FreePacketPool(NDIS_HANDLE pool);
  void AllocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE pool);
  void FreePacket(PNDIS_PACKET packet);
  void AllocateBufferPool(PNDIS_STATUS status, PNDIS_HANDLE pool, UINT descriptors);
  void FreeBufferPool(NDIS_HANDLE pool);
  void AllocateBuffer(PNDIS_STATUS status, PNDIS_BUFFER* buffer, NDIS_HANDLE pool, PVOID address,
                      UINT length);
  void FreeBuffer(PNDIS_BUFFER buffer);

  void IndicateReceivePackets(NDIS_HANDLE adapter, PPNDIS_PACKET packets, UINT count);
  void SendComplete(NDIS_HANDLE adapter, PNDIS_PACKET packet, NDIS_STATUS status);
  void SendResourcesAvailable(NDIS_HANDLE adapter);
  void IndicateStatus(NDIS_HANDLE adapter, NDIS_STATUS status, PVOID buffer, UINT size);
  void IndicateStatusComplete(NDIS_HANDLE adapter);

 private:
  struct Wrapper {
    PVOID driver_object;
    bool terminated = false;
  };
  struct OpenHandle {
    MiniportBlock* owner;
    std::unique_ptr<ndis::OpenConfiguration> configuration;
  };
  struct Mapping {
    MiniportBlock* block;
    UINT length;
  };
  struct Timer {
    MiniportBlock* block;
    PNDIS_TIMER_FUNCTION function;
    PVOID context;
    std::optional<hw::VirtualClock::EventId> event;
    UINT period_ms = 0;
  };
  // What waits for the outermost driver call to return, run in the order it was queued.
  struct Deferred {
    enum class Kind : std::uint8_t {
      InterruptHandler,        // the deferred and enable handlers of `block`'s interrupt
      ReturnPacket,            // `packet` back to `block`'s return-packet handler
      SendResourcesAvailable,  // `block`'s protocol offers its queued packets again
      Timer,                   // a timer's `function` with its `context`
    };
    Kind kind;
    MiniportBlock* block = nullptr;
    PNDIS_PACKET packet = nullptr;
    PNDIS_TIMER_FUNCTION function = nullptr;
    PVOID context = nullptr;
  };
  void Defer(const Deferred& work) {
    deferred_.push_back(work);
    ++deferred_waiting_;
  }
  void RunDeferredWork(const Deferred& work);
  void RunInterruptHandlers(MiniportBlock& block);
  void RunTimerFunction(PNDIS_TIMER_FUNCTION function, PVOID context);
  MiniportBlock* UnknownBlock(NDIS_HANDLE handle, std::string_view caller);
  void TimerExpired(PNDIS_MINIPORT_TIMER timer);
  // The bus's listener: `library` is this library.
  static void InterruptLineChanged(void* library, std::uint8_t line, bool asserted);
  // Has the kernel call RegisterAccessed after the driver's register accesses whenever
  // it may have something to do, as the delivery in force decides (see there).
  void WatchRegisterAccesses();
  // After every register access the driver makes: inside a handler an interrupt may come
  // now. The common case (delivery at every access, no line up) is settled here without
  // a call (the kernel does not even call it then); random delivery always goes on, as its
  // seeded coin is drawn at every access.
  void RegisterAccessed() {
    // No line up with delivery at every access: nothing is due, wherever the access came
    // from. Tested first, as it settles nearly every access.
    if (lines_asserted_ == 0 && delivery_.at_every_access) return;
    if (!InDriver() || in_interrupt_ || kernel_.CurrentIrql() >= kernel::Irql::Device) return;
    DeliverInterrupts(true);
  }
  // Delivers what is due on asserted lines; called between the driver's register accesses
  // and whenever no handler runs.
  void DeliverInterrupts(bool inside_handler);
  void RunInterruptService(MiniportBlock& block, std::uint32_t line_bit);
  void ReturnPacket(MiniportBlock& block, PNDIS_PACKET packet);
  // The receive indication's look at a packet's buffers (see there), and what the protocol
  // does with a packet it keeps or hears: the bytes of its checked buffers copied into a
  // ReceiveIndication for the listener and the record.
  template <typename EachBuffer>
  void CheckReceivedBuffers(PNDIS_PACKET packet, const NDIS_BUFFER* known_first, EachBuffer each);
  void CopyReceivedPacket(MiniportBlock& block, PNDIS_PACKET packet, const NDIS_BUFFER* known_first,
                          NDIS_STATUS status, std::uint64_t call);
  // The indication's entries from `entry` on while nobody keeps or hears them, and while
  // somebody does (up to where neither is left; see there).
  void IndicateCheckedPackets(MiniportBlock& block, PPNDIS_PACKET packets, UINT entry, UINT count);
  UINT IndicateKeptPackets(MiniportBlock& block, PPNDIS_PACKET packets, UINT count,
                           std::uint64_t call);
  // The full check of a packet the records do not settle, with what follows it.
  [[gnu::noinline]] void IndicateUncommonPacket(MiniportBlock& block, PNDIS_PACKET packet,
                                                const NDIS_BUFFER* known_first, UINT entry);
  // The indicated `packet`, checked, after the protocol's look: one marked RESOURCES stays
  // the miniport's (the protocol copied it); one marked SUCCESS the protocol may keep, and it
  // goes back through the return-packet handler.
  void HandOverReceived(MiniportBlock& block, PNDIS_PACKET packet, NDIS_STATUS status) {
    if (status != NDIS_STATUS_RESOURCES) [[unlikely]]
      KeepOrReturn(block, packet);
  }
  void KeepOrReturn(MiniportBlock& block, PNDIS_PACKET packet);
  [[gnu::cold, gnu::noinline]] void ReportUnallocatedPacket(UINT entry);
  [[gnu::cold, gnu::noinline]] void ReportUnallocatedBuffer();
  const NDIS_MINIPORT_CHARACTERISTICS& Handlers() const {
    if (!registered_) NoDriverRegistered();
    return *registered_;
  }
  [[noreturn]] static void NoDriverRegistered();
  // Violations for everything the adapter still holds; `when` names the moment.
  void CheckNothingHeld(MiniportBlock& block, const std::string& when);
  void RunDeferred();
  // Whether RunDeferred has anything to do: queued work, or a line up whose interrupt may be
  // due (with neither, it would only find the queue empty and no line to look at).
  bool DeferredWorkDue() const { return deferred_waiting_ != 0 || lines_asserted_ != 0; }
  InformationRequest RunRequest(MiniportBlock& block, InformationRequest::Kind kind, NDIS_OID oid,
                                std::span<const std::uint8_t> buffer);
  Wrapper* FindWrapper(NDIS_HANDLE handle, std::string_view caller);
  OpenHandle* FindConfiguration(NDIS_HANDLE handle, std::string_view caller);
  // The PCI function a slot number names (device in bits 0-4, function in bits 5-7).
  std::optional<hw::PciAddress> SlotAddress(ULONG slot) const;
  // A violation when the caller runs above `highest`; tested inline, as every call makes it.
  void CheckIrql(std::string_view caller, kernel::Irql highest) {
    if (kernel_.CurrentIrql() > highest) [[unlikely]]
      ReportIrql(caller, highest);
  }
  [[gnu::cold, gnu::noinline]] void ReportIrql(std::string_view caller, kernel::Irql highest);
  bool CheckCharacteristics(const NDIS_MINIPORT_CHARACTERISTICS& chars, UINT length);

  hw::VirtualClock& clock_;
  hw::Bus& bus_;
  kernel::Kernel& kernel_;
  Verifier& verifier_;
  FaultInjector& faults_;
  bool windows9x_;

  PVOID expected_driver_object_ = nullptr;
  PVOID expected_registry_path_ = nullptr;
  NDIS_STATUS refusal_ = NDIS_STATUS_SUCCESS;
  std::deque<Wrapper> wrappers_;
  std::optional<NDIS_MINIPORT_CHARACTERISTICS> registered_;

  std::deque<std::unique_ptr<MiniportBlock>> blocks_;
  std::vector<MiniportBlock*> block_handles_;  // the blocks' addresses, for Block()
  std::map<NDIS_HANDLE, OpenHandle> configurations_;
  std::map<PVOID, Mapping> mappings_;
  std::vector<ErrorLogEntry> event_log_;
  std::vector<StatusIndication> status_log_;
  std::vector<ReceiveIndication> receives_;
  ReceiveListener receive_listener_;
  bool record_receives_ = true;
  std::uint64_t receive_calls_ = 0;
  std::vector<SendCompletion> send_completions_;
  MemoryTracker memory_;
  SharedMemoryAllocator shared_memory_;
  PacketPools pools_;
  ULONG map_register_limit_ = 128;
  std::map<PNDIS_MINIPORT_TIMER, Timer> timers_;
  // The registered interrupts in the order of their objects' addresses, each with the bit
  // of its line (none for a vector beyond the bus's lines), tested against the lines up.
  // Every registration and deregistration counts a change: a walk over them, during which
  // a handler may do either, then finds its place again by address.
  struct RegisteredInterrupt {
    PNDIS_MINIPORT_INTERRUPT object;
    MiniportBlock* block;
    std::uint32_t line_bit;
  };
  std::vector<RegisteredInterrupt> interrupts_;
  std::uint64_t interrupt_changes_ = 0;
  // The first registered interrupt whose object lies at or above `object` (From), or
  // above it (After).
  std::vector<RegisteredInterrupt>::iterator InterruptsFrom(PNDIS_MINIPORT_INTERRUPT object);
  std::vector<RegisteredInterrupt>::iterator InterruptsAfter(PNDIS_MINIPORT_INTERRUPT object);
  unsigned driver_depth_ = 0;
  InterruptDelivery delivery_;
  std::uint32_t random_state_ = 1;
  bool in_interrupt_ = false;
  std::uint32_t unclaimed_lines_ = 0;  // bit n: line n is up and no ISR recognized it
  std::uint32_t lines_asserted_ = 0;   // bit n: line n is up, as the bus last said
  // What the kernel tests after every register access, with delivery at every access: the
  // lines up, but none while an ISR runs, when an access has nothing to deliver.
  std::uint32_t lines_for_accesses_ = 0;
  void InterruptStateChanged() { lines_for_accesses_ = in_interrupt_ ? 0 : lines_asserted_; }
  std::uint64_t interrupts_delivered_ = 0;
  // A queue: its last deferred_waiting_ entries wait; emptied whenever all have run.
  std::vector<Deferred> deferred_;
  std::size_t deferred_waiting_ = 0;
  std::vector<InformationRequest> requests_;
};

}  // namespace vr::ndis
