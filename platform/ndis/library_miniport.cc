// NdisLibrary: the host side that calls into the miniport's handlers.
#include <stdexcept>

#include "ndis/ndis_library.h"

namespace vr::ndis {

ProtocolBinding& MiniportBlock::Protocol() {
  if (protocol_ == nullptr) throw std::logic_error("adapter " + name_ + " is not initialized");
  return *protocol_;
}

const NDIS_MINIPORT_CHARACTERISTICS& NdisLibrary::Handlers() const {
  if (!registered_) throw std::logic_error("no miniport driver is registered");
  return *registered_;
}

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
  UINT selected = static_cast<UINT>(-1);
  NDIS_STATUS status;
  {
    DriverCall call(*this, kernel::Irql::Passive);
    status = handlers.InitializeHandler(&open_error, &selected, media.data(),
                                        static_cast<UINT>(media.size()), block.Handle(),
                                        block.ConfigurationContext());
  }
  if (selected_medium != nullptr) *selected_medium = selected;
  if (status != NDIS_STATUS_SUCCESS) {
    CheckNothingHeld(block, "after a failed initialization");
    block.attributes_.reset();
    return status;
  }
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
  block.protocol_.reset();
  {
    DriverCall call(*this, kernel::Irql::Passive);
    handlers.HaltHandler(block.Context());
  }
  CheckNothingHeld(block, "after halt");
  block.attributes_.reset();
}

NDIS_STATUS NdisLibrary::ResetMiniport(MiniportBlock& block, BOOLEAN* addressing_reset) {
  const auto& handlers = Handlers();
  if (!block.Initialized()) throw std::logic_error("adapter " + block.Name() + " is not up");
  BOOLEAN addressing = FALSE;
  DriverCall call(*this, kernel::Irql::Dispatch);
  NDIS_STATUS status = handlers.ResetHandler(&addressing, block.Context());
  if (addressing_reset != nullptr) *addressing_reset = addressing;
  return status;
}

void NdisLibrary::ShutdownMiniport(MiniportBlock& block) {
  if (block.shutdown_handler_ == nullptr) return;
  DriverCall call(*this, kernel::Irql::Device);
  block.shutdown_handler_(block.shutdown_context_);
}

void NdisLibrary::SendPacketsToMiniport(MiniportBlock& block, PPNDIS_PACKET packets, UINT count) {
  const auto& handlers = Handlers();
  DriverCall call(*this, kernel::Irql::Dispatch);
  handlers.SendPacketsHandler(block.Context(), packets, count);
}

}  // namespace vr::ndis
