/*
 * Turns frames with virtual times into pcap records: a dead libpcap handle supplies the link type
 * and snapshot length, and the dumper opened from it writes the file.
 */
#include "wire/pcap_capture.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <stdexcept>

#include "wire/fcs.h"

namespace vr::hw {
namespace {

constexpr Microseconds kMicrosecondsPerSecond = 1'000'000;

}  // namespace

PcapCapture::PcapCapture(const std::string& path) : path_(path) {
  handle_ = pcap_open_dead(DLT_EN10MB, kSnapshotLength);
  if (handle_ == nullptr) {
    throw std::runtime_error("capture " + path + ": libpcap cannot make an Ethernet handle");
  }
  dumper_ = pcap_dump_open(handle_, path.c_str());
  if (dumper_ == nullptr) {
    const std::string reason = pcap_geterr(handle_);
    // The destructor does not run after a throwing constructor, so the handle is closed here,
    // after its error text was copied out.
    pcap_close(handle_);
    handle_ = nullptr;
    throw std::runtime_error("capture " + path + ": " + reason);
  }
}

PcapCapture::~PcapCapture() {
  pcap_dump_close(dumper_);
  pcap_close(handle_);
}

void PcapCapture::Write(Microseconds time, std::span<const std::uint8_t> frame_with_fcs) {
  // A 64-byte frame gives 60; the test keeps shorter ones from wrapping below zero.
  const std::size_t length =
      frame_with_fcs.size() > kFcsBytes ? frame_with_fcs.size() - kFcsBytes : 0;
  pcap_pkthdr header{};
  // Time 1'500'000 becomes 1 s and 500'000 us.
  header.ts.tv_sec = static_cast<time_t>(time / kMicrosecondsPerSecond);
  header.ts.tv_usec = static_cast<suseconds_t>(time % kMicrosecondsPerSecond);
  header.len = static_cast<bpf_u_int32>(length);
  header.caplen =
      static_cast<bpf_u_int32>(std::min(length, static_cast<std::size_t>(kSnapshotLength)));
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame_with_fcs.data());
  ++frames_written_;
}

void PcapCapture::Flush() {
  if (pcap_dump_flush(dumper_) != 0) {
    throw std::runtime_error("capture " + path_ + ": writing the file failed");
  }
}

}  // namespace vr::hw
