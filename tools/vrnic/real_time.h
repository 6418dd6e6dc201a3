// Runs a machine in real time: its virtual clock paced to the wall clock, with file
// descriptors (TAP interfaces) watched between its events.
//
// This is the one place where the tool reads the wall clock. Virtual time is never let run
// ahead of the wall clock: whenever the wall clock has moved on, the clock runs the events
// that fell due meanwhile, stopping between two events whenever there is work waiting (the
// host bridge's frames), so that the work is done at the virtual moment it appeared. Virtual
// time that a driver routine spends in a busy wait may put the clock ahead of the wall; it
// then waits for the wall to catch up.
//
// Run returns at SIGINT or SIGTERM, taken through a StopSignals descriptor (no handler is
// installed), or when the given wall time has passed.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clock/virtual_clock.h"

namespace vr::tool {

// SIGINT and SIGTERM blocked and readable through a descriptor for as long as this lives;
// the signal mask before it comes back afterwards, unless a signal was taken: the process is
// then on its way out, and the signals stay blocked so that a second one (a supervisor
// signalling the whole process group) cannot cut its report or its teardown short. Throws
// std::runtime_error when the signals cannot be taken.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int Descriptor() const { return fd_; }
  // The signal that arrived, or 0.
  int Take();

 private:
  sigset_t signals_{};
  sigset_t previous_{};
  int fd_ = -1;
  bool taken_ = false;
};

class RealTimeRunner {
 public:
  explicit RealTimeRunner(hw::VirtualClock& clock) : clock_(clock) {}

  // `readable` runs whenever `fd` has something to read, at the virtual time of the moment.
  void Watch(int fd, std::function<void()> readable);
  // Work that appears while events run: `pending` is asked before every event, and `run`
  // does the work as soon as it says yes.
  void SetWork(std::function<bool()> pending, std::function<void()> run);
  // Runs once at every turn of the loop (after each wait), e.g. to fold records away.
  void EveryTurn(std::function<void()> turn) { turn_ = std::move(turn); }

  enum class Stop { kInterrupted, kTerminated, kTimeUp };
  // Runs until one of `signals` arrives or until `limit` of wall time has passed. Throws
  // std::runtime_error when a wait fails.
  Stop Run(StopSignals& signals, std::optional<std::chrono::microseconds> limit);

 private:
  struct Watched {
    int fd;
    std::function<void()> readable;
  };
  // Runs the events due by the wall clock's present, with the work between them.
  void CatchUp(std::chrono::steady_clock::time_point start, hw::Microseconds base);
  void DoWork();

  hw::VirtualClock& clock_;
  std::vector<Watched> watched_;
  std::function<bool()> pending_;
  std::function<void()> run_;
  std::function<void()> turn_;
};

const char* StopText(RealTimeRunner::Stop stop);

}  // namespace vr::tool
