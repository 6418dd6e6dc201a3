// NdisLibrary: interrupt delivery to a serialized miniport, and the return of received
// packets.
//
// A shared line (the miniport registered its interrupt as shared) is serviced by the
// miniport's ISR, which may claim the interrupt and ask for its deferred handler; a line
// that is not shared is serviced by the disable-interrupt handler. Either way the deferred
// handler then runs when no handler of the driver is running, followed by the enable
// handler. Inside a running handler the ISR can come between any two register accesses.
#include "ndis/ndis_library.h"

namespace vr::ndis {
namespace {

// Lines are ISA IRQs 0 to 15: one bit each.
std::uint32_t LineBit(std::uint8_t line) {
  return std::uint32_t{1} << (line & 31u);
}

}  // namespace

void NdisLibrary::SetInterruptDelivery(InterruptDelivery delivery) {
  delivery_ = delivery;
  random_state_ = delivery.seed == 0 ? 1 : delivery.seed;
}

void NdisLibrary::InterruptLineChanged(std::uint8_t line, bool asserted) {
  const std::uint32_t bit = LineBit(line);
  lines_asserted_ = asserted ? lines_asserted_ | bit : lines_asserted_ & ~bit;
  if (!asserted) {
    unclaimed_lines_ &= ~bit;
    return;
  }
  if (!InDriver()) DeliverInterrupts(false);
}

void NdisLibrary::DeliverInterrupts(bool inside_handler) {
  if (in_interrupt_ || kernel_.CurrentIrql() >= kernel::Irql::Device) return;
  if (inside_handler && !delivery_.at_every_access) {
    // xorshift32: a repeatable coin for where in the handler the interrupt comes.
    random_state_ ^= random_state_ << 13;
    random_state_ ^= random_state_ >> 17;
    random_state_ ^= random_state_ << 5;
    if (static_cast<double>(random_state_) / 4294967296.0 >= delivery_.chance) return;
  }
  // Asked at every register access: with no line up there is nothing to deliver.
  if (lines_asserted_ == 0) return;
  for (auto& [object, block] : interrupts_) {
    const InterruptRegistration& r = *block->interrupt_;
    auto line = static_cast<std::uint8_t>(r.vector);
    if (!bus_.InterruptAsserted(line) || (unclaimed_lines_ & LineBit(line)) != 0) continue;
    if (block->interrupt_handler_queued_) continue;  // its deferred handler is still owed
    RunInterruptService(*block);
  }
}

void NdisLibrary::RunInterruptService(MiniportBlock& block) {
  const auto& handlers = Handlers();
  const InterruptRegistration& r = *block.interrupt_;
  BOOLEAN recognized = FALSE;
  BOOLEAN queue_handler = FALSE;
  {
    in_interrupt_ = true;
    kernel::Kernel::IrqlScope device(kernel_, kernel::Irql::Device);
    if (r.shared) {
      handlers.ISRHandler(&recognized, &queue_handler, block.Context());
    } else {
      handlers.DisableInterruptHandler(block.Context());
      recognized = TRUE;
      queue_handler = TRUE;
    }
    in_interrupt_ = false;
  }
  ++interrupts_delivered_;
  auto line = static_cast<std::uint8_t>(r.vector);
  if (!recognized) {
    // Not this adapter's: the host does not ask again until the line has dropped.
    if (bus_.InterruptAsserted(line)) unclaimed_lines_ |= LineBit(line);
    return;
  }
  if (!queue_handler) return;
  block.interrupt_handler_queued_ = true;
  Defer({.kind = Deferred::Kind::InterruptHandler, .block = &block});
  if (!InDriver()) RunDeferred();
}

void NdisLibrary::RunInterruptHandlers(MiniportBlock& block) {
  block.interrupt_handler_queued_ = false;
  if (!block.interrupt_) return;  // deregistered meanwhile
  const auto& h = Handlers();
  {
    DriverCall call(*this, kernel::Irql::Dispatch);
    h.HandleInterruptHandler(block.Context());
  }
  if (h.EnableInterruptHandler != nullptr && block.interrupt_) {
    DriverCall call(*this, kernel::Irql::Device);
    h.EnableInterruptHandler(block.Context());
  }
}

void NdisLibrary::ReturnPacket(MiniportBlock& block, PNDIS_PACKET packet) {
  const auto& handlers = Handlers();
  if (handlers.ReturnPacketHandler == nullptr || !block.Initialized()) return;
  DriverCall call(*this, kernel::Irql::Dispatch);
  handlers.ReturnPacketHandler(block.Context(), packet);
}

void NdisLibrary::ReturnKeptPackets(MiniportBlock& block) {
  std::vector<PNDIS_PACKET> kept = std::move(block.kept_);
  block.kept_.clear();
  for (PNDIS_PACKET packet : kept) ReturnPacket(block, packet);
}

}  // namespace vr::ndis
