#include "vrnic/replay.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <stdexcept>

#include "wire/fcs.h"

namespace vr::tool {

namespace {

constexpr std::size_t kMinimumFrame = 60;  // without the FCS
constexpr std::size_t kEthernetHeader = 14;
constexpr hw::Microseconds kMicrosecondsPerSecond = 1'000'000;
constexpr hw::Microseconds kNanosecondsPerMicrosecond = 1'000;

}  // namespace

PcapReplay::PcapReplay(hw::Segment& wire, std::filesystem::path file)
    : wire_(wire), file_(std::move(file)) {
  char error[PCAP_ERRBUF_SIZE] = {};
  // Nanosecond stamps where the file has them; microsecond files are scaled up by libpcap.
  handle_ =
      pcap_open_offline_with_tstamp_precision(file_.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
  if (handle_ == nullptr) {
    throw std::runtime_error("replay " + file_.string() + ": " + error);
  }
  if (pcap_datalink(handle_) != DLT_EN10MB) {
    const char* name = pcap_datalink_val_to_name(pcap_datalink(handle_));
    pcap_close(handle_);
    handle_ = nullptr;
    throw std::runtime_error("replay " + file_.string() + ": link type " +
                             (name != nullptr ? name : "unknown") + ", not Ethernet");
  }
  port_ = wire_.Attach("replay " + file_.filename().string(), {});
}

PcapReplay::~PcapReplay() {
  if (pending_) wire_.Clock().Cancel(*pending_);
  wire_.Detach(port_);
  if (handle_ != nullptr) pcap_close(handle_);
}

void PcapReplay::Start() {
  if (started_) throw std::logic_error("replay " + file_.string() + ": started twice");
  started_ = true;
  start_time_ = wire_.Clock().Now();
  ScheduleNext();
}

std::optional<PcapReplay::Record> PcapReplay::Next() {
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int got = pcap_next_ex(handle_, &header, &data);
    if (got == PCAP_ERROR_BREAK) return std::nullopt;  // end of the file
    if (got != 1) {
      throw std::runtime_error("replay " + file_.string() + ": " + pcap_geterr(handle_));
    }
    if (header->caplen < header->len) {
      ++counts_.cut_short;
      continue;
    }
    if (header->caplen < kEthernetHeader) {
      ++counts_.runts;
      continue;
    }
    // libpcap reads a stamp's seconds as signed: one past 2^31 comes back negative. Such a
    // stamp counts as the start of time (it plays as soon as its turn comes) rather than
    // wrapping to a moment billions of years away.
    const auto seconds = std::max<decltype(header->ts.tv_sec)>(header->ts.tv_sec, 0);
    const auto fraction = std::max<decltype(header->ts.tv_usec)>(header->ts.tv_usec, 0);
    const hw::Microseconds stamp =
        static_cast<hw::Microseconds>(seconds) * kMicrosecondsPerSecond +
        static_cast<hw::Microseconds>(fraction) / kNanosecondsPerMicrosecond;
    return Record{stamp, std::vector<std::uint8_t>(data, data + header->caplen)};
  }
}

void PcapReplay::ScheduleNext() {
  pending_.reset();
  std::optional<Record> record = Next();
  if (!record) {
    finished_ = true;
    return;
  }
  if (!first_stamp_) first_stamp_ = record->stamp;
  const hw::Microseconds offset = record->stamp > *first_stamp_ ? record->stamp - *first_stamp_ : 0;
  // A stamp that goes backwards plays right after the frame before it.
  last_due_ = std::max(last_due_, start_time_ + offset);
  pending_ = wire_.Clock().ScheduleAt(
      last_due_,
      [this, bytes = std::move(record->bytes)]() mutable {
        if (bytes.size() < kMinimumFrame) bytes.resize(kMinimumFrame, 0);
        hw::AppendFcs(bytes);
        wire_.Send(port_, bytes);
        ++counts_.played;
        ScheduleNext();
      },
      "replay of " + file_.filename().string());
}

}  // namespace vr::tool
