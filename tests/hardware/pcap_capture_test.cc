/*
 * Sends frames over a simulated segment or straight into the capture writer, then reads the files
 * back with libpcap, so that an independent reader judges the format. The fixture hands out file
 * paths and deletes the files after each test. Frames carry an FCS on the wire but not in the
 * file, so the expected records are built without one. A virtual clock makes the timestamps exact.
 */
#include "wire/pcap_capture.h"

#include <pcap/pcap.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire/endpoint.h"
#include "wire/fcs.h"
#include "wire/segment.h"

namespace vr::hw {
namespace {

using Fcs = Endpoint::Fcs;

struct Record {
  long seconds = 0;
  long microseconds = 0;
  std::uint32_t original_length = 0;
  std::vector<std::uint8_t> bytes;
};

struct CaptureFile {
  int link_type = -1;
  int snapshot_length = 0;
  int timestamp_precision = -1;
  std::vector<Record> records;
};

// Reads a capture back through libpcap, as tcpdump would.
CaptureFile ReadCapture(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  if (handle == nullptr) throw std::runtime_error(error);
  CaptureFile file;
  file.link_type = pcap_datalink(handle);
  file.snapshot_length = pcap_snapshot(handle);
  file.timestamp_precision = pcap_get_tstamp_precision(handle);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  // The packet buffer belongs to libpcap and holds only until the next call, so the bytes are
  // copied. The loop ends at the end of the file and also on a read error, which then shows as a
  // wrong record count.
  while (pcap_next_ex(handle, &header, &data) == 1) {
    file.records.push_back({static_cast<long>(header->ts.tv_sec),
                            static_cast<long>(header->ts.tv_usec), header->len,
                            std::vector<std::uint8_t>(data, data + header->caplen)});
  }
  pcap_close(handle);
  return file;
}

// Builds a frame without its FCS: a 14-byte header whose last source address byte is the tag, then
// the tag as padding. A length under 14 would cut the header short.
std::vector<std::uint8_t> Frame(std::size_t length_before_fcs, std::uint8_t tag) {
  std::vector<std::uint8_t> frame = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x02,
                                     0x00, 0x00, 0x00, 0x00, tag,  0x08, 0x00};
  frame.resize(length_before_fcs, tag);
  return frame;
}

class CaptureTest : public ::testing::Test {
 protected:
  std::string PathFor(const std::string& name) {
    const std::string path = ::testing::TempDir() + "vrnic_" + name + ".pcap";
    std::filesystem::remove(path);
    paths_.push_back(path);
    return path;
  }
  // Runs even when a fatal assertion leaves the test body early; captures local to the body are
  // closed by then.
  void TearDown() override {
    for (const std::string& path : paths_) std::filesystem::remove(path);
  }

  std::vector<std::string> paths_;
};

TEST_F(CaptureTest, TheFileHoldsEveryCrossingWithoutItsFcsStampedWithTheArrivalTime) {
  const std::string path = PathFor("crossings");
  VirtualClock clock;
  Segment segment(clock);
  Endpoint a(segment, "A");
  Endpoint b(segment, "B");

  a.Inject(Frame(60, 0), Fcs::kAppend);  // before the capture: not in the file
  // Lets the first frame arrive before the capture starts, so that it is not still on the wire at
  // that moment.
  clock.RunUntilIdle(1000);
  segment.StartCapture(path);
  EXPECT_TRUE(segment.Capturing());

  clock.AdvanceTo(1'999'990);
  a.Inject(Frame(60, 1), Fcs::kAppend);    // arrives at 2.000048 s
  b.Inject(Frame(1514, 2), Fcs::kAppend);  // waits until 2000047.6 us, then 1220.8 us
  // The second frame arrives 1279 us from here, so a limit of 1000 us would leave it on the wire.
  clock.RunUntilIdle(10'000);
  segment.SetSpeedMbps(100);
  clock.AdvanceTo(3'500'000);
  a.Inject(Frame(96, 3), Fcs::kAppend);  // 108 bytes with the preamble: 8.64 us
  clock.RunUntilIdle(1000);
  segment.StopCapture();
  EXPECT_FALSE(segment.Capturing());
  a.Inject(Frame(60, 4), Fcs::kAppend);  // after the capture: not in the file
  clock.RunUntilIdle(1000);

  const CaptureFile file = ReadCapture(path);
  EXPECT_EQ(file.link_type, DLT_EN10MB);
  EXPECT_EQ(file.snapshot_length, 65535);
  EXPECT_EQ(file.timestamp_precision, PCAP_TSTAMP_PRECISION_MICRO);
  ASSERT_EQ(file.records.size(), 3u);

  EXPECT_EQ(file.records[0].seconds, 2);
  EXPECT_EQ(file.records[0].microseconds, 48);
  EXPECT_EQ(file.records[0].original_length, 60u);
  EXPECT_EQ(file.records[0].bytes, Frame(60, 1));

  EXPECT_EQ(file.records[1].seconds, 2);
  EXPECT_EQ(file.records[1].microseconds, 1269);  // 2.0000476 + 0.0012208 s, rounded up
  EXPECT_EQ(file.records[1].original_length, 1514u);
  EXPECT_EQ(file.records[1].bytes, Frame(1514, 2));

  EXPECT_EQ(file.records[2].seconds, 3);
  EXPECT_EQ(file.records[2].microseconds, 500009);
  EXPECT_EQ(file.records[2].original_length, 96u);
  EXPECT_EQ(file.records[2].bytes, Frame(96, 3));

  // The same crossings in the segment's record, with their FCS.
  const std::vector<Crossing>& crossings = segment.Crossings();
  ASSERT_EQ(crossings.size(), 5u);
  // Index 0 is the frame sent before the capture and index 4 the one sent after it, so crossings 1
  // to 3 match file records 0 to 2.
  EXPECT_EQ(crossings[1].time, 2'000'048u);
  EXPECT_EQ(crossings[2].time, 2'001'269u);
  EXPECT_EQ(crossings[3].time, 3'500'009u);
  EXPECT_EQ(crossings[1].bytes.size(), 64u);
  EXPECT_TRUE(FcsValid(crossings[1].bytes));
}

TEST_F(CaptureTest, AFrameTooShortForAnFcsIsStoredEmpty) {
  const std::string path = PathFor("short");
  {
    // The inner block destroys the capture, so the file is closed before it is read.
    PcapCapture capture(path);
    // The last four bytes are dropped as the FCS: five bytes leave one, 0xAA, and three leave an
    // empty record, not a negative length.
    capture.Write(7, std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC});
    capture.Write(8, std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
    EXPECT_EQ(capture.FramesWritten(), 2u);
    EXPECT_EQ(capture.Path(), path);
  }
  const CaptureFile file = ReadCapture(path);
  ASSERT_EQ(file.records.size(), 2u);
  EXPECT_EQ(file.records[0].microseconds, 7);
  EXPECT_EQ(file.records[0].original_length, 0u);
  EXPECT_TRUE(file.records[0].bytes.empty());
  EXPECT_EQ(file.records[1].original_length, 1u);
  EXPECT_EQ(file.records[1].bytes, std::vector<std::uint8_t>{0xAA});
}

TEST_F(CaptureTest, FlushMakesTheRecordsReadableWhileTheCaptureIsOpen) {
  const std::string path = PathFor("flush");
  PcapCapture capture(path);
  std::vector<std::uint8_t> frame = Frame(60, 9);
  // The writer strips four bytes whatever they are; without an FCS here the record would lose
  // payload.
  AppendFcs(frame);
  capture.Write(1'000'001, frame);
  // Without the flush the record could still sit in a buffer, out of the second reader's sight.
  capture.Flush();
  const CaptureFile file = ReadCapture(path);
  ASSERT_EQ(file.records.size(), 1u);
  EXPECT_EQ(file.records[0].seconds, 1);
  EXPECT_EQ(file.records[0].microseconds, 1);
  EXPECT_EQ(file.records[0].bytes, Frame(60, 9));
}

TEST_F(CaptureTest, AFileThatCannotBeCreatedIsReported) {
  VirtualClock clock;
  Segment segment(clock);
  const std::string path = ::testing::TempDir() + "vrnic_no_such_folder/capture.pcap";
  EXPECT_THROW(segment.StartCapture(path), std::runtime_error);
  EXPECT_FALSE(segment.Capturing());
  EXPECT_THROW(PcapCapture capture(path), std::runtime_error);
}

}  // namespace
}  // namespace vr::hw
