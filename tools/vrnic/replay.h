// A capture file played into a wire, with its timing.
//
// The file is read through libpcap (pcap or pcapng, link type Ethernet). Its frames are
// taken as most Ethernet captures store them, without the FCS: each goes onto the wire
// padded to the 60-byte minimum with a correct FCS appended, from a port named after the
// file. The first frame goes out when the replay starts; each later one as far after it
// as the capture's timestamps say (a timestamp earlier than the one before it plays at once
// after it). Frames the capture stored cut short (fewer bytes than they had) are skipped and
// counted, as are frames too short to carry the Ethernet addresses and type.
//
// The records are read one at a time as they fall due, so a long capture costs no memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/virtual_clock.h"
#include "wire/segment.h"

struct pcap;

namespace vr::tool {

class PcapReplay {
 public:
  struct Counts {
    std::uint64_t played = 0;
    std::uint64_t cut_short = 0;  // skipped: stored with fewer bytes than the frame had
    std::uint64_t runts = 0;      // skipped: shorter than an Ethernet header
  };

  // Opens the file; throws std::runtime_error naming it when libpcap cannot read it or its
  // link type is not Ethernet. Nothing plays before Start.
  PcapReplay(hw::Segment& wire, std::filesystem::path file);
  ~PcapReplay();
  PcapReplay(const PcapReplay&) = delete;
  PcapReplay& operator=(const PcapReplay&) = delete;

  // The first frame goes out now (the wire's clock); the others follow with their timing.
  void Start();
  // Every frame of the file has gone onto the wire.
  bool Finished() const { return finished_; }
  // The frames played and skipped so far.
  const Counts& Totals() const { return counts_; }
  const std::filesystem::path& File() const { return file_; }

 private:
  struct Record {
    hw::Microseconds stamp;
    std::vector<std::uint8_t> bytes;
  };
  // The next frame of the file worth playing, or nothing at its end.
  std::optional<Record> Next();
  void ScheduleNext();

  hw::Segment& wire_;
  std::filesystem::path file_;
  pcap* handle_ = nullptr;
  hw::Segment::PortId port_;
  bool started_ = false;
  bool finished_ = false;
  hw::Microseconds start_time_ = 0;
  std::optional<hw::Microseconds> first_stamp_;
  hw::Microseconds last_due_ = 0;
  std::optional<hw::VirtualClock::EventId> pending_;
  Counts counts_;
};

}  // namespace vr::tool
