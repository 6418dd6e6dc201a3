// The one seam between the host and the hardware.
//
// Everything the host (NDIS, the kernel services, hence the driver) does to hardware goes
// through this interface: PCI configuration access, memory-space and port accesses,
// DMA-visible physical memory and interrupt lines. The in-process models are its default
// implementation (SimBus); a device in another process can stand behind it instead.
#pragma once

#include <cstdint>
#include <functional>

#include "bus/physical_memory.h"

namespace vr::hw {

struct MemoryRoute;  // bus/memory_route.h

struct PciAddress {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;    // 0 to 31
  std::uint8_t function = 0;  // 0 to 7
  auto operator<=>(const PciAddress&) const = default;
};

class Bus {
 public:
  virtual ~Bus() = default;

  // PCI configuration space (offsets 0 to 255, width 1, 2 or 4, naturally aligned). An
  // absent function reads all ones and ignores writes.
  virtual bool PciPresent(PciAddress address) = 0;
  virtual std::uint32_t PciConfigRead(PciAddress address, std::uint16_t offset, unsigned width) = 0;
  virtual void PciConfigWrite(PciAddress address, std::uint16_t offset, unsigned width,
                              std::uint32_t value) = 0;

  // Memory space outside RAM (register windows). Nothing decoding an address reads all ones.
  virtual std::uint32_t MemoryRead(std::uint64_t address, unsigned width) = 0;
  virtual void MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value) = 0;
  // A route for the accesses of a register window at `address` (bus/memory_route.h),
  // written into `route`. A bus that keeps no routes leaves it as it is: every access
  // then goes through MemoryRead and MemoryWrite.
  virtual void RouteMemory(std::uint64_t address, MemoryRoute& route) {
    (void)address;
    (void)route;
  }
  // An access made through one of this bus's routes, while the route says it records.
  virtual void RecordRouted(bool write, std::uint64_t address, unsigned width,
                            std::uint32_t value) {
    (void)write;
    (void)address;
    (void)width;
    (void)value;
  }

  // Processor I/O space. Ports 0xCF8 and 0xCFC-0xCFF are PCI configuration mechanism #1.
  virtual std::uint32_t PortRead(std::uint16_t port, unsigned width) = 0;
  virtual void PortWrite(std::uint16_t port, unsigned width, std::uint32_t value) = 0;

  // DMA-visible RAM.
  virtual PhysicalMemory& Ram() = 0;

  // Interrupt lines (ISA IRQ numbers 0 to 15). Each source drives its own level; a line is
  // asserted while any of its sources asserts it (shared, level-sensitive lines).
  virtual void DriveInterrupt(const void* source, std::uint8_t line, bool asserted) = 0;
  virtual bool InterruptAsserted(std::uint8_t line) const = 0;
  // Called on every change of a line's level, in the order the listeners were added. A
  // plain function with its context, as a line changes twice per interrupt; any callable
  // can listen through the second form.
  using InterruptListener = void (*)(void* context, std::uint8_t line, bool asserted);
  virtual void OnInterruptChange(InterruptListener listener, void* context) = 0;
  virtual void OnInterruptChange(std::function<void(std::uint8_t line, bool asserted)> cb) = 0;
};

}  // namespace vr::hw
