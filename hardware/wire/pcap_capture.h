// A capture file of the frames that cross a segment, written through libpcap.
//
// The file is a classic pcap file with link type DLT_EN10MB (Ethernet), microsecond
// timestamps taken from the virtual clock (seconds and microseconds since the machine's
// time 0), so tcpdump, tshark and Wireshark read it. As most Ethernet captures do, it stores
// each frame without its four FCS bytes: the record's original length is the frame's length
// less 4, and a frame of 4 bytes or fewer is stored empty. The segment's in-memory record
// keeps the FCS.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "clock/virtual_clock.h"

struct pcap;
struct pcap_dumper;

namespace vr::hw {

class PcapCapture {
 public:
  // Frames longer than this (after the FCS is taken off) are stored cut to it.
  static constexpr int kSnapshotLength = 65535;

  // Creates (or truncates) the file; throws std::runtime_error with libpcap's reason when
  // it cannot.
  explicit PcapCapture(const std::string& path);
  ~PcapCapture();
  PcapCapture(const PcapCapture&) = delete;
  PcapCapture& operator=(const PcapCapture&) = delete;

  // One record, stamped `time`, for a frame as on the wire (FCS included).
  void Write(Microseconds time, std::span<const std::uint8_t> frame_with_fcs);
  // Pushes what was written so far to the file (closing the capture does it too).
  void Flush();

  const std::string& Path() const { return path_; }
  std::uint64_t FramesWritten() const { return frames_written_; }

 private:
  std::string path_;
  pcap* handle_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
  std::uint64_t frames_written_ = 0;
};

}  // namespace vr::hw
