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
  WatchRegisterAccesses();
}

void NdisLibrary::InterruptLineChanged(void* library, std::uint8_t line, bool asserted) {
  NdisLibrary& self = *static_cast<NdisLibrary*>(library);
  const std::uint32_t bit = LineBit(line);
  if (!asserted) {
    self.lines_asserted_ &= ~bit;
    self.unclaimed_lines_ &= ~bit;
    self.InterruptStateChanged();
    return;
  }
  self.lines_asserted_ |= bit;
  self.InterruptStateChanged();
  if (!self.InDriver()) self.DeliverInterrupts(false);
}

// The registered interrupts are walked in the order of their objects' addresses. A handler
// the walk runs may register or deregister one (the adapter's own among them): the walk
// then goes on after the object it last served, wherever that now is.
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
  auto next = interrupts_.begin();
  while (next != interrupts_.end()) {
    const RegisteredInterrupt& entry = *next++;
    // Its line is up, and an ISR recognized it since it rose (or none was asked yet).
    if ((entry.line_bit & lines_asserted_ & ~unclaimed_lines_) == 0) continue;
    if (entry.block->interrupt_handler_queued_) continue;  // its deferred handler is still owed
    const std::uint64_t changes = interrupt_changes_;
    const PNDIS_MINIPORT_INTERRUPT object = entry.object;
    RunInterruptService(*entry.block, entry.line_bit);
    // A change may have moved the list: `entry` and `next` are found again.
    if (interrupt_changes_ != changes) next = InterruptsAfter(object);
  }
}

void NdisLibrary::RunInterruptService(MiniportBlock& block, std::uint32_t line_bit) {
  const auto& handlers = Handlers();
  const InterruptRegistration& r = *block.interrupt_;
  BOOLEAN recognized = FALSE;
  BOOLEAN queue_handler = FALSE;
  {
    in_interrupt_ = true;
    InterruptStateChanged();
    kernel::Kernel::IrqlScope device(kernel_, kernel::Irql::Device);
    if (r.shared) {
      handlers.ISRHandler(&recognized, &queue_handler, block.Context());
    } else {
      handlers.DisableInterruptHandler(block.Context());
      recognized = TRUE;
      queue_handler = TRUE;
    }
    in_interrupt_ = false;
    InterruptStateChanged();
  }
  ++interrupts_delivered_;
  if (!recognized) {
    // Not this adapter's: the host does not ask again until the line has dropped.
    unclaimed_lines_ |= lines_asserted_ & line_bit;
    return;
  }
  if (!queue_handler) return;
  if (!InDriver() && deferred_waiting_ == 0) {
    // Nothing waits before it: the deferred handler runs now, as the queue would run it.
    RunInterruptHandlers(block);
    if (DeferredWorkDue()) RunDeferred();  // otherwise it would find nothing to do
    return;
  }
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
