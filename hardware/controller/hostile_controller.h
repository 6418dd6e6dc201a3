// A hostile controller, for the reliability campaigns: it stands beside a TarvoCore (whose
// behaviour it leaves as it is unless it is made and started) and, at random moments of the
// machine's clock (seeded, so a run repeats), does what a broken or malicious controller
// could do to the driver:
//   - hands back a receive descriptor it owns, picked at random (so out of ring order), with
//     a random status byte (OWN clear), a random MCNT from 0 to 0xFFFF and a random status
//     extension, over whatever stale bytes its slot holds;
//   - hands back a transmit descriptor it owns, at random, with a random status byte and
//     error word, without sending its frame;
//   - raises random CSR0 flags (bits 8-14) with nothing behind them: spurious interrupts;
//   - stops by itself, with random flags.
// It writes only descriptors of the rings of the core's last initialization, and only
// their status, count and error fields, never their slot addresses: so every address the
// controller uses stays one the driver gave it, and the campaigns can hold the driver to
// its slots and rings. The core's own complaints about descriptors changed under it are
// this model's doing while it acts.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

#include "bus/physical_memory.h"
#include "clock/virtual_clock.h"
#include "controller/tarvo_core.h"

namespace vr::hw {

struct Hostility {
  std::uint32_t seed = 1;
  Microseconds mean_interval = 40;  // between two acts, on average
  // Relative weights of the acts.
  unsigned receive_scribbles = 8;
  unsigned transmit_scribbles = 4;
  unsigned spurious_interrupts = 4;
  unsigned stops = 1;
};

struct HostileActs {
  std::uint64_t receive_scribbles = 0;
  std::uint64_t transmit_scribbles = 0;
  std::uint64_t spurious_interrupts = 0;
  std::uint64_t stops = 0;
  std::uint64_t idle = 0;  // acts that found nothing to do (no ring, no descriptor owned)
};

class HostileController {
 public:
  HostileController(VirtualClock& clock, PhysicalMemory& ram, TarvoCore& core, Hostility hostility);
  ~HostileController();
  HostileController(const HostileController&) = delete;
  HostileController& operator=(const HostileController&) = delete;

  void Start();
  void Stop();
  bool Acting() const { return running_; }
  const HostileActs& Acts() const { return acts_; }

 private:
  void ScheduleNext();
  void Act();
  bool ScribbleReceive();
  bool ScribbleTransmit();
  void SpuriousInterrupt();
  void StopAtRandom();
  std::uint32_t Below(std::uint32_t bound);

  VirtualClock& clock_;
  PhysicalMemory& ram_;
  TarvoCore& core_;
  Hostility hostility_;
  std::mt19937 random_;
  std::optional<VirtualClock::EventId> next_;
  bool running_ = false;
  HostileActs acts_;
};

}  // namespace vr::hw
