// NdisLibrary: the host side that calls into the miniport's handlers.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "ndis/ndis_library.h"

namespace vr::ndis {

// Fails loudly instead of handing out a null reference. In the code here, protocol_ is created by
// a successful InitializeMiniport and dropped by HaltMiniport, so callers may use the reference
// only between the two.
ProtocolBinding& MiniportBlock::Protocol() {
  if (protocol_ == nullptr) throw std::logic_error("adapter " + name_ + " is not initialized");
  return *protocol_;
}

void NdisLibrary::NoDriverRegistered() {
  throw std::logic_error("no miniport driver is registered");
}

// Reports each leftover as its own violation and frees nothing, so one call can yield several. It
// runs after the driver's handler has returned but before the attributes are dropped; `when` opens
// each message.
void NdisLibrary::CheckNothingHeld(MiniportBlock& block, const std::string& when) {
  const std::string who = when + ": adapter " + block.Name();
  if (block.map_registers_ != 0) verifier_.Violation(who + " still holds map registers");
  if (block.interrupt_) verifier_.Violation(who + " still has its interrupt registered");
  if (block.shutdown_handler_ != nullptr)
    verifier_.Violation(who + " still has a shutdown handler");
  if (std::size_t blocks = shared_memory_.Outstanding(&block); blocks != 0) {
    verifier_.Violation(who + " still holds " + std::to_string(blocks) + " shared-memory blocks");
  }
  for (const auto& [address, mapping] : mappings_) {
    if (mapping.block == &block) verifier_.Violation(who + " still has its register window mapped");
  }
  for (const auto& [timer, state] : timers_) {
    // An entry stays in timers_ after its timer is cancelled, so only one with a pending event
    // counts as set.
    if (state.block == &block && state.event) verifier_.Violation(who + " still has a timer set");
  }
  for (const auto& [handle, open] : configurations_) {
    if (open.owner == &block) verifier_.Violation(who + " left its configuration open");
  }
}

NDIS_STATUS NdisLibrary::InitializeMiniport(MiniportBlock& block, std::vector<NDIS_MEDIUM> media,
                                            UINT* selected_medium) {
  const auto& handlers = Handlers();
  if (block.Initialized()) throw std::logic_error("adapter " + block.Name() + " is up already");
  NDIS_STATUS open_error = NDIS_STATUS_SUCCESS;
  // Starts at the largest UINT, an index no media list reaches, so a handler that reports success
  // without writing it is caught by the range check below.
  UINT selected = static_cast<UINT>(-1);
  NDIS_STATUS status;
  {
    DriverCall call(*this, kernel::Irql::Passive);
    status = handlers.InitializeHandler(&open_error, &selected, media.data(),
                                        static_cast<UINT>(media.size()), block.Handle(),
                                        block.ConfigurationContext());
  }
  // Copied out before the status is looked at, so on failure the caller gets whatever the handler
  // left here.
  if (selected_medium != nullptr) *selected_medium = selected;
  if (status != NDIS_STATUS_SUCCESS) {
    // A failed initialize handler must have undone its own work, since the halt handler is not
    // called on this path. The attributes it may have set go only after the check.
    CheckNothingHeld(block, "after a failed initialization");
    block.SetAttributes(std::nullopt);
    return status;
  }
  // This and the missing attributes are reported without changing the outcome: the protocol is
  // still bound and the handler's success returned.
  if (selected >= media.size()) {
    verifier_.Violation("initialization of " + block.Name() +
                        " succeeded without selecting a medium");
  }
  if (!block.attributes_) {
    verifier_.Violation("initialization of " + block.Name() +
                        " succeeded without NdisMSetAttributesEx");
  }
  block.protocol_ = std::make_unique<ProtocolBinding>(*this, block);
  // Binding the protocols takes the system a while; the first send never follows the
  // initialize handler in the same instant.
  clock_.AdvanceBy(kProtocolBindMicroseconds);
  return status;
}

void NdisLibrary::HaltMiniport(MiniportBlock& block) {
  const auto& handlers = Handlers();
  if (!block.Initialized()) throw std::logic_error("adapter " + block.Name() + " is not up");
  // The protocol goes first: a send completion or deferred SendResourcesAvailable that comes up
  // during the halt handler then finds protocol_ null and is not passed on.
  block.protocol_.reset();
  {
    DriverCall call(*this, kernel::Irql::Passive);
    handlers.HaltHandler(block.Context());
  }
  CheckNothingHeld(block, "after halt");
  block.SetAttributes(std::nullopt);
}

// Passes the handler's status back as it is. The addressing flag starts as FALSE, so a handler
// that leaves it alone reports no addressing reset; `addressing_reset` may be null.
NDIS_STATUS NdisLibrary::ResetMiniport(MiniportBlock& block, BOOLEAN* addressing_reset) {
  const auto& handlers = Handlers();
  if (!block.Initialized()) throw std::logic_error("adapter " + block.Name() + " is not up");
  BOOLEAN addressing = FALSE;
  DriverCall call(*this, kernel::Irql::Dispatch);
  NDIS_STATUS status = handlers.ResetHandler(&addressing, block.Context());
  if (addressing_reset != nullptr) *addressing_reset = addressing;
  return status;
}

// Without a registered handler this does nothing. The handler is called at device level, where
// DeliverInterrupts returns at once, and it stays registered afterwards.
void NdisLibrary::ShutdownMiniport(MiniportBlock& block) {
  if (block.shutdown_handler_ == nullptr) return;
  DriverCall call(*this, kernel::Irql::Device);
  block.shutdown_handler_(block.shutdown_context_);
}

// Hands over the whole array in one call and returns no result; a packet the miniport finishes
// through NdisMSendComplete reaches the protocol by SendComplete.
void NdisLibrary::SendPacketsToMiniport(MiniportBlock& block, PPNDIS_PACKET packets, UINT count) {
  const auto& handlers = Handlers();
  DriverCall call(*this, kernel::Irql::Dispatch);
  handlers.SendPacketsHandler(block.Context(), packets, count);
}

namespace {

// Behind every information buffer: bytes that no request may change.
constexpr std::size_t kRequestGuardBytes = 64;
constexpr std::uint8_t kRequestGuardFill = 0xA5;
// What the counts hold before the call, to tell a count the miniport wrote.
constexpr ULONG kCountNotWritten = 0xFEEDFACE;

// Pads to eight digits: 0x10106 becomes "0x00010106", ten characters and the terminator, which fit
// the 16 bytes.
std::string OidText(NDIS_OID oid) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(oid));
  return text;
}

}  // namespace

// Works on a private copy followed by guard bytes, so the caller's buffer never changes and the
// answer is in the returned record. With a 4-byte buffer the storage has 68 bytes, the handler is
// told 4, and bytes 4 to 67 must still hold the fill afterwards. An empty buffer still gives the
// handler a non-null pointer, to the guard.
InformationRequest NdisLibrary::RunRequest(MiniportBlock& block, InformationRequest::Kind kind,
                                           NDIS_OID oid, std::span<const std::uint8_t> buffer) {
  const auto& handlers = Handlers();
  if (!block.Initialized()) throw std::logic_error("adapter " + block.Name() + " is not up");
  const bool query = kind == InformationRequest::Kind::Query;
  std::vector<std::uint8_t> storage(buffer.size() + kRequestGuardBytes, kRequestGuardFill);
  std::copy(buffer.begin(), buffer.end(), storage.begin());
  ULONG done = kCountNotWritten;
  ULONG needed = kCountNotWritten;
  const ULONG length = static_cast<ULONG>(buffer.size());
  NDIS_STATUS status;
  {
    DriverCall call(*this, kernel::Irql::Dispatch);
    status = query ? handlers.QueryInformationHandler(block.Context(), oid, storage.data(), length,
                                                      &done, &needed)
                   : handlers.SetInformationHandler(block.Context(), oid, storage.data(), length,
                                                    &done, &needed);
  }
  const std::string what = std::string(query ? "query" : "set") + " of OID " + OidText(oid) +
                           " on " + block.Name() + " with " + std::to_string(length) + " bytes";
  if (!std::all_of(storage.begin() + length, storage.end(),
                   [](std::uint8_t byte) { return byte == kRequestGuardFill; })) {
    verifier_.Violation(what + " wrote past the information buffer");
  }
  // The buffer and both counts are locals of this call, so a miniport could not finish the request
  // later.
  if (status == NDIS_STATUS_PENDING) {
    verifier_.Violation(what + " pended, and the miniport never completes requests");
  }
  // Cuts the guard off, leaving the record only the bytes the handler was told about.
  storage.resize(length);
  // A count still holding its marker becomes nullopt, which keeps "wrote 0" apart from "wrote
  // nothing".
  InformationRequest request{
      .adapter = block.Name(),
      .kind = kind,
      .oid = oid,
      .length = length,
      .status = status,
      .bytes_done = done == kCountNotWritten ? std::nullopt : std::optional<ULONG>(done),
      .bytes_needed = needed == kCountNotWritten ? std::nullopt : std::optional<ULONG>(needed),
      .buffer = std::move(storage),
      .time = clock_.Now(),
  };
  // The log keeps its own copy, so the caller may change the one returned.
  requests_.push_back(request);
  return request;
}

// `buffer` sets both the length the miniport is told and the bytes it finds there before it writes
// its answer.
InformationRequest NdisLibrary::QueryInformation(MiniportBlock& block, NDIS_OID oid,
                                                 std::span<const std::uint8_t> buffer) {
  return RunRequest(block, InformationRequest::Kind::Query, oid, buffer);
}

InformationRequest NdisLibrary::SetInformation(MiniportBlock& block, NDIS_OID oid,
                                               std::span<const std::uint8_t> buffer) {
  return RunRequest(block, InformationRequest::Kind::Set, oid, buffer);
}

}  // namespace vr::ndis
