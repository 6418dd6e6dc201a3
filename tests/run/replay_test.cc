// Capture files played into a wire: frames with their timing counted from the start of the
// replay, padded and given their FCS; frames stored cut short skipped; files that are not
// Ethernet captures refused by name.
#include "vrnic/replay.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire/endpoint.h"
#include "wire/fcs.h"
#include "wire/pcap_capture.h"

namespace vr::tool {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Frame(std::size_t length, std::uint8_t seed) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed + i);
  return frame;
}

Bytes WithFcs(Bytes frame) {
  hw::AppendFcs(frame);
  return frame;
}

class Replay : public testing::Test {
 protected:
  Replay() : wire_(clock_) {
    dir_ = std::filesystem::temp_directory_path() /
           ("vrnic-replay-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  ~Replay() override { std::filesystem::remove_all(dir_); }

  // A capture as the wire writes one: each frame given with its FCS, stored without it.
  std::string Capture(const std::vector<std::pair<hw::Microseconds, Bytes>>& frames) {
    const std::string path = (dir_ / "frames.pcap").string();
    hw::PcapCapture capture(path);
    for (const auto& [time, frame] : frames) capture.Write(time, WithFcs(frame));
    return path;
  }

  hw::VirtualClock clock_;
  hw::Segment wire_;
  std::filesystem::path dir_;
};

TEST_F(Replay, PlaysEachFrameAtItsOffsetFromTheFirstPaddedAndWithItsFcs) {
  const Bytes first = Frame(60, 1), second = Frame(1514, 2), short_one = Frame(42, 3);
  const std::string file =
      Capture({{5'000'000, first}, {5'000'250, second}, {7'000'000, short_one}});
  hw::Endpoint station(wire_, "station");
  clock_.AdvanceTo(123'456);
  PcapReplay replay(wire_, file);
  clock_.AdvanceBy(1'000);  // nothing plays before the start
  EXPECT_TRUE(station.Received().empty());

  const hw::Microseconds start = clock_.Now();
  replay.Start();
  clock_.AdvanceBy(3'000'000);

  ASSERT_TRUE(replay.Finished());
  EXPECT_EQ(replay.Totals().played, 3u);
  Bytes padded = short_one;
  padded.resize(60, 0);
  ASSERT_EQ(station.Received().size(), 3u);
  EXPECT_EQ(station.Received()[0].bytes, WithFcs(first));
  EXPECT_EQ(station.Received()[1].bytes, WithFcs(second));
  EXPECT_EQ(station.Received()[2].bytes, WithFcs(padded));
  // Sent at start, start + 250 us and start + 2 s; each arrives once it has crossed at
  // 10 Mbit/s ((bytes + 8) x 0.8 us, rounded up), the second after the first has cleared.
  EXPECT_EQ(station.Received()[0].time, start + 58);
  EXPECT_EQ(station.Received()[1].time, start + 1471);
  EXPECT_EQ(station.Received()[2].time, start + 2'000'000 + 58);
  EXPECT_EQ(wire_.Crossings()[0].source, "replay frames.pcap");
}

TEST_F(Replay, SkipsFramesStoredCutShortOrTooShortAndPlaysABackwardOrNegativeStampAtOnce) {
  const std::string path = (dir_ / "odd.pcap").string();
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 100);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  auto put = [&](long seconds, long microseconds, const Bytes& bytes, std::size_t length) {
    pcap_pkthdr header{};
    header.ts.tv_sec = seconds;
    header.ts.tv_usec = microseconds;
    header.caplen = static_cast<bpf_u_int32>(bytes.size());
    header.len = static_cast<bpf_u_int32>(length);
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
  };
  put(10, 0, Frame(64, 1), 64);
  put(10, 100, Frame(100, 2), 1500);      // cut to 100 bytes of 1500
  put(10, 200, Frame(10, 3), 10);         // no room for the addresses and type
  put(9, 0, Frame(70, 4), 70);            // earlier than the one before it
  put(2147483648L, 0, Frame(80, 5), 80);  // seconds past 2^31: read back as negative
  pcap_dump_close(dumper);
  pcap_close(dead);

  hw::Endpoint station(wire_, "station");
  PcapReplay replay(wire_, path);
  replay.Start();
  clock_.AdvanceBy(1'000);
  ASSERT_TRUE(replay.Finished());
  EXPECT_EQ(replay.Totals().played, 3u);
  EXPECT_EQ(replay.Totals().cut_short, 1u);
  EXPECT_EQ(replay.Totals().runts, 1u);
  ASSERT_EQ(station.Received().size(), 3u);
  EXPECT_EQ(station.Received()[1].bytes, WithFcs(Frame(70, 4)));
  EXPECT_EQ(station.Received()[2].bytes, WithFcs(Frame(80, 5)));
}

TEST_F(Replay, RefusesWhatIsNotAnEthernetCaptureNamingTheFile) {
  const std::string raw = (dir_ / "raw.pcap").string();
  pcap_t* dead = pcap_open_dead(DLT_RAW, 100);
  pcap_dump_close(pcap_dump_open(dead, raw.c_str()));
  pcap_close(dead);
  const std::string text = (dir_ / "notes.txt").string();
  std::FILE* f = std::fopen(text.c_str(), "w");
  std::fputs("not a capture\n", f);
  std::fclose(f);

  struct Case {
    std::string file;
    std::string message_part;
  };
  for (const Case& c : std::vector<Case>{{raw, "link type RAW, not Ethernet"},
                                         {text, "notes.txt"},
                                         {(dir_ / "missing.pcap").string(), "missing.pcap"}}) {
    try {
      PcapReplay replay(wire_, c.file);
      ADD_FAILURE() << "accepted " << c.file;
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind("replay " + c.file + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace vr::tool
