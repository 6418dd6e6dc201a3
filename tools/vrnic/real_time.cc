/*
 * Paces a virtual clock to the wall clock in a single loop. Each turn runs the events that have
 * fallen due, calls the turn hook, then sleeps in ppoll until the next event, input on a
 * descriptor, a stop signal or the time limit. Signals arrive through a descriptor in the same
 * ppoll set, so nothing interrupts the loop halfway through an event. Descriptors and work have to
 * be registered before Run, which builds its poll set once at the start.
 */
#include "vrnic/real_time.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vr::tool {

namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// The longest wait without looking at the clock: bounds how late a limit is noticed.
constexpr microseconds kLongestWait{50'000};

std::runtime_error SystemError(const char* what) {
  return std::runtime_error(std::string("real-time run: ") + what + ": " + std::strerror(errno));
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &signals_, &previous_) != 0) throw SystemError("sigmask");
  // Non-blocking, so Take returns 0 instead of hanging when no signal is waiting.
  fd_ = signalfd(-1, &signals_, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    throw SystemError("signalfd");
  }
}

StopSignals::~StopSignals() {
  ::close(fd_);
  if (!taken_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignals::Take() {
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  taken_ = true;
  return static_cast<int>(info.ssi_signo);
}

void RealTimeRunner::Watch(int fd, std::function<void()> readable) {
  watched_.push_back(Watched{fd, std::move(readable)});
}

void RealTimeRunner::SetWork(std::function<bool()> pending, std::function<void()> run) {
  pending_ = std::move(pending);
  run_ = std::move(run);
}

void RealTimeRunner::DoWork() {
  if (pending_ && pending_()) run_();
}

// The target is fixed on entry: with base 1000 and 250 microseconds elapsed it is 1250, however
// long the events themselves take. The first DoWork handles work already waiting, even when the
// clock is past the target and the loop runs no event.
void RealTimeRunner::CatchUp(steady_clock::time_point start, hw::Microseconds base) {
  const auto elapsed =
      std::chrono::duration_cast<microseconds>(steady_clock::now() - start).count();
  const hw::Microseconds target = base + static_cast<hw::Microseconds>(elapsed);
  DoWork();
  while (clock_.Now() < target) {
    if (pending_) {
      clock_.RunUntil(pending_, target - clock_.Now());
    } else {
      clock_.AdvanceTo(target);
    }
    DoWork();
  }
}

RealTimeRunner::Stop RealTimeRunner::Run(StopSignals& signals, std::optional<microseconds> limit) {
  const steady_clock::time_point start = steady_clock::now();
  const hw::Microseconds base = clock_.Now();
  std::vector<pollfd> fds;
  // Slot 0 is the stop signals, so slot i belongs to watched_[i - 1].
  fds.push_back(pollfd{signals.Descriptor(), POLLIN, 0});
  for (const Watched& w : watched_) fds.push_back(pollfd{w.fd, POLLIN, 0});

  for (;;) {
    CatchUp(start, base);
    if (turn_) turn_();
    const microseconds elapsed =
        std::chrono::duration_cast<microseconds>(steady_clock::now() - start);
    if (limit && elapsed >= *limit) return Stop::kTimeUp;
    // Sleep until the next event is due in wall time, a descriptor has input, or the limit.
    microseconds wait = kLongestWait;
    if (auto next = clock_.NextEventTime()) {
      const hw::Microseconds wall_now = base + static_cast<hw::Microseconds>(elapsed.count());
      // An event 300 microseconds ahead shortens the wait to 300; one already due makes it 0, so
      // ppoll only polls.
      wait = std::min(wait, microseconds(*next > wall_now ? *next - wall_now : 0));
    }
    if (limit) wait = std::min(wait, *limit - elapsed);
    timespec timeout{static_cast<time_t>(wait.count() / 1'000'000),
                     static_cast<long>(wait.count() % 1'000'000) * 1000};
    for (pollfd& p : fds) p.revents = 0;
    if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) {
      // Starting the turn again recomputes the wait from the present time.
      if (errno == EINTR) continue;
      throw SystemError("ppoll");
    }
    if ((fds[0].revents & POLLIN) != 0) {
      return signals.Take() == SIGTERM ? Stop::kTerminated : Stop::kInterrupted;
    }
    // Moves virtual time past the sleep first, so the callbacks act at the present moment and not
    // at the one before the wait.
    CatchUp(start, base);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      // ppoll reports errors and hang-ups unasked; passing them on lets the callback meet them
      // when it reads.
      if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) watched_[i - 1].readable();
    }
  }
}

const char* StopText(RealTimeRunner::Stop stop) {
  switch (stop) {
    case RealTimeRunner::Stop::kInterrupted:
      return "interrupted (SIGINT)";
    case RealTimeRunner::Stop::kTerminated:
      return "terminated (SIGTERM)";
    case RealTimeRunner::Stop::kTimeUp:
      return "time is up";
  }
  return "stopped";
}

}  // namespace vr::tool
