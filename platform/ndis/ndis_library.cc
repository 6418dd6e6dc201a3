/*
 * Plays the NDIS side of a miniport driver's calls against a simulated bus and kernel, and turns
 * misuse into Verifier violations. A driver call typically passes an IRQL check, has its handle
 * looked up, may be made to fail by the FaultInjector, and only then changes state. Wrapper and
 * configuration handles are addresses of objects kept here, found by comparison rather than by
 * following the pointer, so a stale or made-up handle is reported instead of dereferenced. The
 * host names the expected DriverEntry arguments before the driver runs, reads the logs afterwards,
 * and calls FinalChecks at the end to report what the driver still holds.
 */
#include "ndis/ndis_library.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ndis/strings.h"

namespace vr::ndis {

namespace {

std::string Hex(std::uint64_t value) {
  // "0x", at most 16 hex digits and the terminator take 19 bytes, so no 64-bit value is cut short.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Pointer(const void* pointer) {
  return Hex(reinterpret_cast<std::uintptr_t>(pointer));
}

// Size of the configuration space that slot reads and writes can reach: an offset at or past it
// moves nothing, and a length running over it is clipped.
constexpr std::uint16_t kPciConfigBytes = 256;

}  // namespace

NdisLibrary::NdisLibrary(hw::VirtualClock& clock, hw::Bus& bus, kernel::Kernel& kernel,
                         Verifier& verifier, FaultInjector& faults, bool windows9x)
    : clock_(clock),
      bus_(bus),
      kernel_(kernel),
      verifier_(verifier),
      faults_(faults),
      windows9x_(windows9x),
      memory_(verifier),
      shared_memory_(bus.Ram(), verifier),
      pools_(verifier) {
  // The bus and the kernel are both handed a raw pointer to this object, so it has to stay at one
  // address while they may call back.
  bus.OnInterruptChange(&NdisLibrary::InterruptLineChanged, this);
  WatchRegisterAccesses();
}

NdisLibrary::~NdisLibrary() {
  // The kernel's callback goes first, so that no register access can reach an object that is half
  // torn down.
  kernel_.OnRegisterAccess(nullptr, nullptr, nullptr);
  // The protocol bindings give their packets back to the pools, which go first otherwise.
  for (auto& block : blocks_) block->protocol_.reset();
}

// With delivery at every access, an access has work for RegisterAccessed only while a line
// is up; random delivery draws its coin at every access.
void NdisLibrary::WatchRegisterAccesses() {
  // Static because the kernel is given its address, and an automatic variable would be gone as
  // soon as this function returns.
  static constexpr std::uint32_t kAtEveryAccess = 1;
  kernel_.OnRegisterAccess(
      [](void* library) { static_cast<NdisLibrary*>(library)->RegisterAccessed(); }, this,
      delivery_.at_every_access ? &lines_for_accesses_ : &kAtEveryAccess);
}

// ---- host side ---------------------------------------------------------------------

void NdisLibrary::ExpectDriverArguments(PVOID driver_object, PVOID registry_path) {
  // InitializeWrapper compares the driver's arguments with these two, so they must be set before
  // the driver's entry point runs.
  expected_driver_object_ = driver_object;
  expected_registry_path_ = registry_path;
}

// Clears records of past events only. Wrappers, the registration, open handles, mappings and
// allocations stay, so FinalChecks still finds whatever was acquired before this call.
void NdisLibrary::ForgetHistory() {
  event_log_.clear();
  status_log_.clear();
  receives_.clear();
  send_completions_.clear();
  requests_.clear();
  for (auto& block : blocks_) block->reads_.clear();
}

MiniportBlock& NdisLibrary::AddAdapterInstance(std::string name, ParameterSet parameters) {
  // Each block has its own heap allocation, so the reference returned and the pointer kept in
  // block_handles_ stay good when more adapters are added.
  MiniportBlock& block = *blocks_.emplace_back(
      std::make_unique<MiniportBlock>(std::move(name), std::move(parameters)));
  block_handles_.push_back(&block);
  return block;
}

std::vector<MiniportBlock*> NdisLibrary::AdapterInstances() {
  std::vector<MiniportBlock*> result;
  for (auto& block : blocks_) result.push_back(block.get());
  return result;
}

// The result is null in every case, which lets a failed lookup report the handle and return in a
// single expression.
MiniportBlock* NdisLibrary::UnknownBlock(NDIS_HANDLE handle, std::string_view caller) {
  verifier_.Violation(std::string(caller) + ": " + Pointer(handle) +
                      " is not a miniport adapter handle");
  return nullptr;
}

std::size_t NdisLibrary::OpenWrappers() const {
  return static_cast<std::size_t>(std::count_if(wrappers_.begin(), wrappers_.end(),
                                                [](const Wrapper& w) { return !w.terminated; }));
}

// The loops below only report and release nothing, so a driver that halted properly has to have
// emptied these tables itself.
void NdisLibrary::FinalChecks(const std::string& when) {
  memory_.ReportLeaks(when);
  shared_memory_.ReportLeaks(when);
  pools_.ReportLeaks(when);
  for (auto& block : blocks_) {
    if (block->map_registers_ != 0) {
      verifier_.Violation(when + ": adapter " + block->Name() + " still holds " +
                          std::to_string(block->map_registers_) + " map registers");
    }
    if (block->interrupt_) {
      verifier_.Violation(when + ": adapter " + block->Name() +
                          " never deregistered its interrupt");
    }
    if (block->shutdown_handler_ != nullptr) {
      verifier_.Violation(when + ": adapter " + block->Name() +
                          " never deregistered its shutdown handler");
    }
  }
  for (const auto& [timer, state] : timers_) {
    // A timer known to timers_ is no violation by itself; only one with an event still pending is.
    if (state.event) {
      verifier_.Violation(when + ": a timer of adapter " + state.block->Name() + " is still set");
    }
  }
  // CloseConfiguration erases its entry, so whatever is left here was opened and not closed.
  for (const auto& [handle, configuration] : configurations_) {
    verifier_.Violation(when + ": configuration handle " + Pointer(handle) + " was never closed");
  }
  for (const auto& [address, mapping] : mappings_) {
    verifier_.Violation(when + ": register window " + Pointer(address) + " of adapter " +
                        mapping.block->Name() + " was never unmapped");
  }
}

void NdisLibrary::ReportIrql(std::string_view caller, kernel::Irql highest) {
  verifier_.Violation(std::string(caller) + " called at " +
                      kernel::ToString(kernel_.CurrentIrql()) + "; allowed up to " +
                      kernel::ToString(highest));
}

// ---- registration ------------------------------------------------------------------

NdisLibrary::Wrapper* NdisLibrary::FindWrapper(NDIS_HANDLE handle, std::string_view caller) {
  // A handle is the address of an element of wrappers_, so that container must not move its
  // elements when it grows. The handle is only compared, which makes any garbage value harmless to
  // look up.
  for (auto& wrapper : wrappers_) {
    if (&wrapper == handle) {
      if (wrapper.terminated) {
        verifier_.Violation(std::string(caller) + ": wrapper " + Pointer(handle) +
                            " was terminated already");
        return nullptr;
      }
      return &wrapper;
    }
  }
  verifier_.Violation(std::string(caller) + ": " + Pointer(handle) + " is not a wrapper handle");
  return nullptr;
}

void NdisLibrary::InitializeWrapper(PNDIS_HANDLE wrapper, PVOID system1, PVOID system2,
                                    PVOID system3) {
  CheckIrql("NdisInitializeWrapper", kernel::Irql::Passive);
  if (wrapper == nullptr) {
    verifier_.Violation("NdisInitializeWrapper: no place for the wrapper handle");
    return;
  }
  // Wrong arguments are reported but do not end the call: the driver still gets a handle and the
  // run goes on.
  if (system1 != expected_driver_object_ || system2 != expected_registry_path_) {
    verifier_.Violation(
        "NdisInitializeWrapper: the driver object and registry path are not those the system "
        "passed to DriverEntry");
  }
  if (system3 != nullptr) {
    verifier_.Violation("NdisInitializeWrapper: the fourth argument must be NULL");
  }
  // The call has no status to return, so a null handle is the only sign of failure the driver can
  // see.
  if (faults_.ShouldFail("NdisInitializeWrapper")) {
    *wrapper = nullptr;
    return;
  }
  *wrapper = &wrappers_.emplace_back(Wrapper{system1});
}

bool NdisLibrary::CheckCharacteristics(const NDIS_MINIPORT_CHARACTERISTICS& chars, UINT length) {
  // The length must equal the size for the stated version exactly; a longer or shorter record is
  // refused. One send handler is enough: a 4.0 record with only SendPacketsHandler passes, while a
  // 3.0 record must have SendHandler.
  std::size_t expected = chars.MajorNdisVersion == 4 ? sizeof(NDIS40_MINIPORT_CHARACTERISTICS)
                                                     : sizeof(NDIS30_MINIPORT_CHARACTERISTICS);
  return length == expected && chars.InitializeHandler != nullptr && chars.HaltHandler != nullptr &&
         chars.QueryInformationHandler != nullptr && chars.SetInformationHandler != nullptr &&
         chars.ResetHandler != nullptr &&
         (chars.SendHandler != nullptr ||
          (chars.MajorNdisVersion == 4 && chars.SendPacketsHandler != nullptr));
}

NDIS_STATUS NdisLibrary::RegisterMiniport(NDIS_HANDLE wrapper, PNDIS_MINIPORT_CHARACTERISTICS chars,
                                          UINT length) {
  CheckIrql("NdisMRegisterMiniport", kernel::Irql::Passive);
  // A null handle is how a failed NdisInitializeWrapper reports itself: refuse quietly.
  if (wrapper == nullptr) return NDIS_STATUS_FAILURE;
  if (FindWrapper(wrapper, "NdisMRegisterMiniport") == nullptr) return NDIS_STATUS_FAILURE;
  if (chars == nullptr) {
    verifier_.Violation("NdisMRegisterMiniport: no characteristics");
    return NDIS_STATUS_FAILURE;
  }
  bool known_version = (chars->MajorNdisVersion == 3 || chars->MajorNdisVersion == 4) &&
                       chars->MinorNdisVersion == 0;
  if (!known_version) return NDIS_STATUS_BAD_VERSION;

  // NDIS copies the record: the driver may build it on its stack.
  NDIS_MINIPORT_CHARACTERISTICS copy{};
  // Clipping to the copy's size keeps an oversized length from overrunning it, and a short one
  // leaves the remaining handlers null from the initialization above. CheckCharacteristics judges
  // the length itself afterwards.
  std::memcpy(&copy, chars, std::min<std::size_t>(length, sizeof copy));
  // Whatever bytes came in for these 4.0 handlers are dropped, so users of registered_ can test
  // them for null without looking at the version.
  if (chars->MajorNdisVersion == 3) {
    copy.ReturnPacketHandler = nullptr;
    copy.SendPacketsHandler = nullptr;
    copy.AllocateCompleteHandler = nullptr;
  }
  if (!CheckCharacteristics(copy, length)) return NDIS_STATUS_BAD_CHARACTERISTICS;
  // Tested after the record, so a malformed one gets its own status even while a refusal is set.
  // Nothing has been stored yet, so a driver turned away with one version may try again with
  // another.
  if (refusal_ != NDIS_STATUS_SUCCESS) return refusal_;
  // The first registration stays in force; the second record is discarded.
  if (registered_) {
    verifier_.Violation("NdisMRegisterMiniport: the driver registered a second time");
    return NDIS_STATUS_FAILURE;
  }
  registered_ = copy;
  return NDIS_STATUS_SUCCESS;
}

void NdisLibrary::TerminateWrapper(NDIS_HANDLE handle, PVOID system) {
  CheckIrql("NdisTerminateWrapper", kernel::Irql::Passive);
  if (handle == nullptr) return;  // nothing was initialized
  Wrapper* wrapper = FindWrapper(handle, "NdisTerminateWrapper");
  if (wrapper == nullptr) return;
  if (system != nullptr) {
    verifier_.Violation("NdisTerminateWrapper: the second argument of a miniport must be NULL");
  }
  // Marked rather than erased: FindWrapper can then tell a second use from an unknown handle, and
  // OpenWrappers stops counting it.
  wrapper->terminated = true;
}

// ---- configuration -----------------------------------------------------------------

NdisLibrary::OpenHandle* NdisLibrary::FindConfiguration(NDIS_HANDLE handle,
                                                        std::string_view caller) {
  auto it = configurations_.find(handle);
  if (it == configurations_.end()) {
    verifier_.Violation(std::string(caller) + ": " + Pointer(handle) +
                        " is not an open configuration handle");
    return nullptr;
  }
  // The pointer leads into configurations_ and must not be used after CloseConfiguration has
  // erased the entry.
  return &it->second;
}

void NdisLibrary::OpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE handle, NDIS_HANDLE context) {
  CheckIrql("NdisOpenConfiguration", kernel::Irql::Passive);
  MiniportBlock* owner = nullptr;
  // The context is what identifies the adapter here: it is matched against each block's own
  // ConfigurationContext, and the block found becomes the owner to which later reads are credited.
  for (auto& block : blocks_) {
    if (block->ConfigurationContext() == context) owner = block.get();
  }
  if (owner == nullptr) {
    verifier_.Violation("NdisOpenConfiguration: " + Pointer(context) +
                        " is not a WrapperConfigurationContext");
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  if (faults_.ShouldFail("NdisOpenConfiguration")) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  auto configuration = std::make_unique<ndis::OpenConfiguration>(owner->Parameters(), windows9x_);
  // The address has to be taken before the move below empties the pointer. It serves as both the
  // handle and the key, while the entry owns the object.
  NDIS_HANDLE opened = configuration.get();
  configurations_.emplace(opened, OpenHandle{owner, std::move(configuration)});
  *handle = opened;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisLibrary::ReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value,
                                    NDIS_HANDLE handle, PNDIS_STRING keyword,
                                    NDIS_PARAMETER_TYPE type) {
  CheckIrql("NdisReadConfiguration", kernel::Irql::Passive);
  *status = NDIS_STATUS_FAILURE;
  // The status was set to failure above, so each early return from here on reports failure without
  // touching *value.
  OpenHandle* open = FindConfiguration(handle, "NdisReadConfiguration");
  if (open == nullptr) return;
  auto name = NdisStringToText(keyword);
  if (!name) {
    verifier_.Violation("NdisReadConfiguration: the keyword is not a valid NDIS string");
    return;
  }
  if (type != NdisParameterInteger && type != NdisParameterHexInteger &&
      type != NdisParameterString && type != NdisParameterMultiString &&
      type != NdisParameterBinary) {
    verifier_.Violation("NdisReadConfiguration(" + *name + "): unknown parameter type " +
                        std::to_string(static_cast<int>(type)));
    return;
  }
  *value = open->configuration->Read(*name, type, status);
  // Logged after the read so that the entry carries its final status. A read that found no value
  // is logged too, but calls rejected above are not.
  open->owner->reads_.push_back(ConfigurationRead{*name, type, *status});
}

void NdisLibrary::ReadNetworkAddress(PNDIS_STATUS status, PVOID* address, PUINT length,
                                     NDIS_HANDLE handle) {
  CheckIrql("NdisReadNetworkAddress", kernel::Irql::Passive);
  *status = NDIS_STATUS_FAILURE;
  OpenHandle* open = FindConfiguration(handle, "NdisReadNetworkAddress");
  if (open == nullptr) return;
  // Counted before the read, so an attempt that finds no address counts as well.
  ++open->owner->network_address_reads_;
  // The driver receives a pointer to this vector's own bytes, not a copy, so they must stay in
  // place for as long as it may use them. When there is no address, *address and *length are left
  // as they were.
  const std::vector<std::uint8_t>* bytes = open->configuration->ReadNetworkAddress(status);
  if (bytes == nullptr) return;
  *address = const_cast<std::uint8_t*>(bytes->data());
  *length = static_cast<UINT>(bytes->size());
}

void NdisLibrary::CloseConfiguration(NDIS_HANDLE handle) {
  CheckIrql("NdisCloseConfiguration", kernel::Irql::Passive);
  if (FindConfiguration(handle, "NdisCloseConfiguration") == nullptr) return;
  // Destroys the OpenConfiguration object along with the entry, so anything it owns and has lent
  // to the driver ends here.
  configurations_.erase(handle);
}

// ---- resources ---------------------------------------------------------------------

void NdisLibrary::SetAttributesEx(NDIS_HANDLE adapter, NDIS_HANDLE context, UINT hang_seconds,
                                  ULONG flags, NDIS_INTERFACE_TYPE type) {
  CheckIrql("NdisMSetAttributesEx", kernel::Irql::Passive);
  MiniportBlock* block = Block(adapter, "NdisMSetAttributesEx");
  if (block == nullptr) return;
  block->SetAttributes(AdapterAttributes{context, hang_seconds, flags, type});
}

NDIS_STATUS NdisLibrary::MapIoSpace(PVOID* address, NDIS_HANDLE adapter,
                                    NDIS_PHYSICAL_ADDRESS physical, UINT length) {
  CheckIrql("NdisMMapIoSpace", kernel::Irql::Passive);
  MiniportBlock* block = Block(adapter, "NdisMMapIoSpace");
  if (block == nullptr) return NDIS_STATUS_FAILURE;
  if (faults_.ShouldFail("NdisMMapIoSpace")) return NDIS_STATUS_RESOURCES;
  void* mapped = kernel_.MapIoSpace(static_cast<std::uint64_t>(physical.QuadPart), length);
  if (mapped == nullptr) return NDIS_STATUS_RESOURCES;
  // Remembers which adapter owns the window, for the check in UnmapIoSpace and the report in
  // FinalChecks. An injected failure or a refusal by the kernel returns earlier and leaves no
  // entry.
  mappings_[mapped] = Mapping{block, length};
  *address = mapped;
  return NDIS_STATUS_SUCCESS;
}

void NdisLibrary::UnmapIoSpace(NDIS_HANDLE adapter, PVOID address, UINT length) {
  CheckIrql("NdisMUnmapIoSpace", kernel::Irql::Passive);
  MiniportBlock* block = Block(adapter, "NdisMUnmapIoSpace");
  if (block == nullptr) return;
  auto it = mappings_.find(address);
  // Only a window known to belong to another adapter is stopped here. An address missing from
  // mappings_ goes on to the kernel, which decides about it.
  if (it != mappings_.end() && it->second.block != block) {
    verifier_.Violation("NdisMUnmapIoSpace: window " + Pointer(address) + " belongs to adapter " +
                        it->second.block->Name() + ", not " + block->Name());
    return;
  }
  // The entry goes only when the kernel accepts the unmap; after a rejected one the window still
  // counts as mapped and shows up in FinalChecks.
  if (kernel_.UnmapIoSpace(address, length, "NdisMUnmapIoSpace")) mappings_.erase(address);
}

void NdisLibrary::WriteErrorLogEntry(NDIS_HANDLE adapter, NDIS_ERROR_CODE code, ULONG count,
                                     const ULONG* values) {
  MiniportBlock* block = Block(adapter, "NdisWriteErrorLogEntry");
  if (block == nullptr) return;
  // The values are copied, so the driver may reuse its array at once. The time is that of the
  // virtual clock.
  event_log_.push_back(
      ErrorLogEntry{block->Name(), code, std::vector<ULONG>(values, values + count), clock_.Now()});
}

// ---- PCI configuration space ---------------------------------------------------------

std::optional<hw::PciAddress> NdisLibrary::SlotAddress(ULONG slot) const {
  // NT's PCI slot number: device in bits 0-4, function in bits 5-7, nothing above.
  if (slot > 0xFF) return std::nullopt;
  // Slot 0x4D, for example, gives device 0x0D (13) and function 2. The bus number is fixed at 0.
  return hw::PciAddress{0, static_cast<std::uint8_t>(slot & 0x1F),
                        static_cast<std::uint8_t>((slot >> 5) & 0x07)};
}

ULONG NdisLibrary::ReadPciSlot(NDIS_HANDLE adapter, ULONG slot, ULONG offset, PVOID buffer,
                               ULONG length) {
  CheckIrql("NdisReadPciSlotInformation", kernel::Irql::Dispatch);
  if (Block(adapter, "NdisReadPciSlotInformation") == nullptr) return 0;
  if (faults_.ShouldFail("NdisReadPciSlotInformation")) return 0;
  auto address = SlotAddress(slot);
  // The return value is a byte count, so an empty slot, a bad slot number and an offset out of
  // range all look the same to the driver: 0 bytes moved.
  if (!address || !bus_.PciPresent(*address) || offset >= kPciConfigBytes) return 0;
  // The offset is known to be below 256 here, so the subtraction cannot wrap. Offset 0xFC with
  // length 16 moves 4 bytes.
  ULONG moved = std::min<ULONG>(length, kPciConfigBytes - offset);
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  for (ULONG i = 0; i < moved;) {
    auto at = static_cast<std::uint16_t>(offset + i);
    // Takes the widest naturally aligned access that still fits, so no access crosses a dword
    // boundary. Offset 0x0D with length 7 becomes 1 byte at 0x0D, 2 at 0x0E and 4 at 0x10.
    unsigned width = (at % 4 == 0 && moved - i >= 4) ? 4 : (at % 2 == 0 && moved - i >= 2) ? 2 : 1;
    std::uint32_t value = bus_.PciConfigRead(*address, at, width);
    std::memcpy(bytes + i, &value, width);  // little-endian, as configuration space is
    i += width;
  }
  return moved;
}

ULONG NdisLibrary::WritePciSlot(NDIS_HANDLE adapter, ULONG slot, ULONG offset, PVOID buffer,
                                ULONG length) {
  CheckIrql("NdisWritePciSlotInformation", kernel::Irql::Dispatch);
  if (Block(adapter, "NdisWritePciSlotInformation") == nullptr) return 0;
  if (faults_.ShouldFail("NdisWritePciSlotInformation")) return 0;
  auto address = SlotAddress(slot);
  if (!address || !bus_.PciPresent(*address) || offset >= kPciConfigBytes) return 0;
  ULONG moved = std::min<ULONG>(length, kPciConfigBytes - offset);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  for (ULONG i = 0; i < moved;) {
    auto at = static_cast<std::uint16_t>(offset + i);
    // Split as in ReadPciSlot. The split matters more here, since each piece reaches the bus as a
    // write of its own: 4 bytes at offset 4 are one write, but 4 bytes at offset 6 are two of 2
    // bytes, at 6 and at 8.
    unsigned width = (at % 4 == 0 && moved - i >= 4) ? 4 : (at % 2 == 0 && moved - i >= 2) ? 2 : 1;
    // Cleared first because a copy of 1 or 2 bytes fills only the low end of the value, and the
    // rest would be indeterminate.
    std::uint32_t value = 0;
    std::memcpy(&value, bytes + i, width);
    bus_.PciConfigWrite(*address, at, width, value);
    i += width;
  }
  return moved;
}

// ---- memory ------------------------------------------------------------------------

NDIS_STATUS NdisLibrary::AllocateMemory(PVOID* address, UINT length, UINT flags,
                                        NDIS_PHYSICAL_ADDRESS highest) {
  // Contiguous or noncached memory may be asked for at passive level only; plain memory up to
  // dispatch level.
  CheckIrql("NdisAllocateMemory", (flags & (NDIS_MEMORY_CONTIGUOUS | NDIS_MEMORY_NONCACHED)) != 0
                                      ? kernel::Irql::Passive
                                      : kernel::Irql::Dispatch);
  (void)highest;  // host memory lies below every limit a 32-bit driver can name
  if (address == nullptr) {
    verifier_.Violation("NdisAllocateMemory: no place for the address");
    return NDIS_STATUS_FAILURE;
  }
  *address = nullptr;
  // The driver's pointer has been nulled by now, so a failure from here on cannot leave it holding
  // an old address.
  if (faults_.ShouldFail("NdisAllocateMemory")) return NDIS_STATUS_FAILURE;
  // The tracker gets the flags along with the length because FreeMemory must later name the same
  // pair.
  void* block = memory_.Allocate(length, flags);
  if (block == nullptr) return NDIS_STATUS_FAILURE;
  *address = block;
  return NDIS_STATUS_SUCCESS;
}

void NdisLibrary::FreeMemory(PVOID address, UINT length, UINT flags) {
  CheckIrql("NdisFreeMemory", kernel::Irql::Dispatch);
  // The driver gets no status back, so a wrong address, length or flags shows only as a violation
  // from the tracker. As such a free releases nothing, the block stays outstanding for the leak
  // report.
  memory_.Free(address, length, flags);
}

}  // namespace vr::ndis
