// The machine in real time: virtual time kept to the wall clock, never ahead of it; input on
// a watched descriptor handled at the virtual moment it arrives; work done between events as
// soon as it appears; the run ended by SIGTERM, SIGINT or its time limit.
#include "vrnic/real_time.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace vr::tool {
namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

hw::Microseconds Since(steady_clock::time_point start) {
  return static_cast<hw::Microseconds>(
      std::chrono::duration_cast<microseconds>(steady_clock::now() - start).count());
}

TEST(RealTime, EventsFallDueWhenTheWallClockReachesThemAndNotBefore) {
  hw::VirtualClock clock;
  clock.AdvanceTo(1'000'000);  // a machine that booted a while ago, in virtual time
  StopSignals signals;
  RealTimeRunner runner(clock);
  const steady_clock::time_point start = steady_clock::now();
  std::vector<std::pair<hw::Microseconds, hw::Microseconds>> seen;  // virtual, wall
  for (hw::Microseconds at : {20'000u, 60'000u}) {
    clock.ScheduleAt(1'000'000 + at,
                     [&] { seen.emplace_back(clock.Now() - 1'000'000, Since(start)); });
  }
  EXPECT_EQ(runner.Run(signals, microseconds(100'000)), RealTimeRunner::Stop::kTimeUp);
  const hw::Microseconds wall = Since(start);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 20'000u);
  EXPECT_EQ(seen[1].first, 60'000u);
  EXPECT_GE(seen[0].second, 20'000u) << "an event ran before the wall clock reached it";
  EXPECT_GE(seen[1].second, 60'000u) << "an event ran before the wall clock reached it";
  EXPECT_GE(wall, 100'000u);
  EXPECT_LT(wall, 1'000'000u);
  // Virtual time stands where the wall clock stood when the run ended.
  EXPECT_GE(clock.Now(), 1'100'000u);
  EXPECT_LE(clock.Now() - 1'000'000, wall);
}

TEST(RealTime, InputOnAWatchedDescriptorIsHandledAtTheMomentItArrives) {
  hw::VirtualClock clock;
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  StopSignals signals;
  RealTimeRunner runner(clock);
  // A writer at virtual 30 ms (as a TAP interface would get a frame from Linux).
  clock.ScheduleAt(30'000, [&] { ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1); });
  std::vector<hw::Microseconds> read_at;
  runner.Watch(pipe_ends[0], [&] {
    char byte;
    ASSERT_EQ(::read(pipe_ends[0], &byte, 1), 1);
    read_at.push_back(clock.Now());
  });
  // Work that appears in an event is done before the next event runs.
  bool pending = false;
  std::vector<hw::Microseconds> work_at;
  clock.ScheduleAt(50'000, [&] { pending = true; });
  clock.ScheduleAt(50'000, [&] { EXPECT_FALSE(pending) << "the work waited past an event"; });
  runner.SetWork([&] { return pending; },
                 [&] {
                   pending = false;
                   work_at.push_back(clock.Now());
                 });
  runner.Run(signals, microseconds(80'000));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_EQ(read_at.size(), 1u);
  EXPECT_GE(read_at[0], 30'000u);
  EXPECT_LT(read_at[0], 70'000u);
  EXPECT_EQ(work_at, std::vector<hw::Microseconds>{50'000});
}

TEST(RealTime, ASignalEndsTheRunAndSaysWhich) {
  struct Case {
    int signal;
    RealTimeRunner::Stop stop;
  };
  for (const Case& c : {Case{SIGTERM, RealTimeRunner::Stop::kTerminated},
                        Case{SIGINT, RealTimeRunner::Stop::kInterrupted}}) {
    hw::VirtualClock clock;
    StopSignals signals;
    RealTimeRunner runner(clock);
    clock.ScheduleAt(10'000, [&] { ::kill(::getpid(), c.signal); });
    const steady_clock::time_point start = steady_clock::now();
    EXPECT_EQ(runner.Run(signals, microseconds(5'000'000)), c.stop);
    EXPECT_LT(Since(start), 2'000'000u);
  }
}

}  // namespace
}  // namespace vr::tool
