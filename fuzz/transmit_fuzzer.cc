// Packets of any buffer-chain shape and length on the transmit path, as the protocol hands
// them to the send-packets handler: each input is the adapter's 802.1p switch and a list
// of calls, each of up to four packets, each packet a chain of buffers of any lengths
// (empty ones included, none at all included) over the input's bytes, and how long the
// wire runs after the call. Besides the sanitizers and the verifier (the buffers are freed
// as soon as the call returns, so a late touch is caught), the oracle is the wire: every
// packet the driver accepted crosses it, in order, byte for byte as the chain held it
// (padded to 60 bytes, with a priority tag after the addresses when tagging is on), and a
// packet is refused for length only when it cannot fit a slot.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "support/fuzz_host.h"

namespace vr::fuzz {
namespace {

constexpr std::size_t kCallsPerInput = 48;
constexpr std::size_t kMostPackets = 4;   // what the driver reports it takes in one call
constexpr std::size_t kMostBuffers = 12;  // per packet
constexpr std::size_t kLongestBuffer = 1600;
constexpr std::size_t kSlot = 1536;
constexpr std::size_t kTag = 4;
constexpr std::size_t kShortestFrame = 60;
constexpr std::size_t kFcs = 4;
constexpr std::size_t kAddresses = 12;
constexpr hw::Microseconds kDrain = 400'000;  // a full ring of long frames at 10 Mbit/s

using Frame = std::vector<std::uint8_t>;

// Rules that tag common frames: any IPv4 frame (address rule with a zero address), TCP
// to port 80 of 10.0.0.x, and any UDP frame to 10.0.0.x.
const char* const kRules[] = {"2 2048 000000000000 5", "3 6 80 0 10.0.0.0 3",
                              "3 17 0 0 10.0.0.0 6"};

FuzzHost& Host() {
  static FuzzHost* host = new FuzzHost();
  return *host;
}

// One packet of the protocol: its buffers over memory it owns until the call returns.
class SendPacket {
 public:
  SendPacket(ndis::NdisLibrary& ndis, NDIS_HANDLE packets, NDIS_HANDLE buffers,
             std::vector<Frame> pieces)
      : ndis_(ndis), pieces_(std::move(pieces)) {
    packet_ = ndis.Pools().AllocatePacket(packets, "fuzz send");
    for (Frame& piece : pieces_) {
      PNDIS_BUFFER buffer = ndis.Pools().AllocateBuffer(
          buffers, piece.data(), static_cast<UINT>(piece.size()), "fuzz send");
      NdisChainBufferAtBack(packet_, buffer);
    }
    NDIS_SET_PACKET_STATUS(packet_, NDIS_STATUS_FAILURE);
  }
  ~SendPacket() {
    PNDIS_BUFFER buffer = nullptr;
    for (NdisUnchainBufferAtFront(packet_, &buffer); buffer != nullptr;
         NdisUnchainBufferAtFront(packet_, &buffer)) {
      ndis_.Pools().FreeBuffer(buffer, "fuzz send");
    }
    ndis_.Pools().FreePacket(packet_, "fuzz send");
  }
  SendPacket(const SendPacket&) = delete;
  SendPacket& operator=(const SendPacket&) = delete;

  PNDIS_PACKET Packet() { return packet_; }
  Frame Bytes() const {
    Frame bytes;
    for (const Frame& piece : pieces_) bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
  }

 private:
  ndis::NdisLibrary& ndis_;
  std::vector<Frame> pieces_;
  PNDIS_PACKET packet_ = nullptr;
};

Frame Padded(Frame frame) {
  if (frame.size() < kShortestFrame) frame.resize(kShortestFrame, 0);
  return frame;
}

// Whether `wire` (without its FCS) is `sent` as the driver puts it out: as it is, or with
// a tag of a nonzero priority after the addresses when tagging is on.
bool SentAsGiven(const Frame& sent, const Frame& wire, bool tagging) {
  if (wire == Padded(sent)) return true;
  if (!tagging || sent.size() < kAddresses || wire.size() < kAddresses + kTag) return false;
  const std::uint8_t priority = wire[14] >> 5;
  if (wire[12] != 0x81 || wire[13] != 0x00 || priority == 0 || (wire[14] & 0x1F) != 0 ||
      wire[15] != 0x00) {
    return false;
  }
  Frame tagged(sent.begin(), sent.begin() + kAddresses);
  tagged.insert(tagged.end(), wire.begin() + kAddresses, wire.begin() + kAddresses + kTag);
  tagged.insert(tagged.end(), sent.begin() + kAddresses, sent.end());
  return wire == Padded(tagged);
}

std::string Hex(const Frame& bytes) {
  std::string text;
  char two[4];
  for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    text += two;
  }
  return text + (bytes.size() > 64 ? "..." : "") + " (" + std::to_string(bytes.size()) + ")";
}

}  // namespace
}  // namespace vr::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vr::fuzz;
  FuzzHost& host = Host();
  InputReader input({data, size});
  const std::uint8_t switches = input.Byte();
  const bool tagging = (switches & 0x01) != 0;
  vr::ndis::ParameterSet parameters;
  if (tagging) {
    parameters.Set("Priority8021p", vr::ndis::RegistryValue::Dword(1));
    for (std::size_t i = 0; i < std::size(kRules); ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "PriorityKey%02zu", i + 1);
      parameters.Set(name, vr::ndis::RegistryValue::String(kRules[i]));
    }
  }
  host.Configure(parameters);
  host.BringUp();

  auto& ndis = host.Host().Ndis();
  NDIS_HANDLE packets = ndis.Pools().CreatePacketPool(kMostPackets, 16, "the fuzz protocol");
  NDIS_HANDLE buffers = ndis.Pools().CreateBufferPool(
      static_cast<UINT>(kMostPackets * kMostBuffers), "the fuzz protocol");
  host.Host().Wire().ClearCrossings();
  std::deque<Frame> accepted;  // in the order the driver took them

  for (std::size_t call = 0; call < kCallsPerInput && !input.Empty(); ++call) {
    const std::uint8_t shape = input.Byte();
    const std::size_t count = shape % (kMostPackets + 1);
    std::vector<std::unique_ptr<SendPacket>> batch;
    std::vector<PNDIS_PACKET> array;
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t chain = input.Byte() % (kMostBuffers + 1);
      std::vector<Frame> pieces;
      for (std::size_t b = 0; b < chain; ++b) {
        const std::size_t length = input.Le16() % (kLongestBuffer + 1);
        Frame piece = input.Bytes(length);
        // Past the input's end the bytes are a pattern, so long frames stay cheap to write.
        for (std::size_t i = piece.size(); i < length; ++i)
          piece.push_back(static_cast<std::uint8_t>(i * 7 + b));
        pieces.push_back(std::move(piece));
      }
      batch.push_back(std::make_unique<SendPacket>(ndis, packets, buffers, std::move(pieces)));
      array.push_back(batch.back()->Packet());
    }
    ndis.SendPacketsToMiniport(host.Block(), array.empty() ? nullptr : array.data(),
                               static_cast<UINT>(array.size()));
    bool refused = false;
    for (auto& packet : batch) {
      const NDIS_STATUS status = NDIS_GET_PACKET_STATUS(packet->Packet());
      const std::size_t length = packet->Bytes().size();
      if (status == NDIS_STATUS_SUCCESS && !refused) {
        if (length > kSlot) host.Finding("a packet longer than a slot was taken");
        accepted.push_back(packet->Bytes());
      } else if (status == NDIS_STATUS_RESOURCES) {
        refused = true;  // the ring is full; so is it for every packet after it
      } else if (status == NDIS_STATUS_INVALID_LENGTH && !refused) {
        if (length + kTag <= kSlot) host.Finding("a packet that fits a slot refused for length");
      } else {
        char text[96];
        std::snprintf(text, sizeof text, "a packet of %zu bytes ended with status 0x%08X%s", length,
                      static_cast<unsigned>(status),
                      refused ? " after one refused for resources" : "");
        host.Finding(text);
      }
    }
    batch.clear();  // the protocol takes its packets back; the driver must be done with them
    host.Verdict("a send");
    host.Run(static_cast<vr::hw::Microseconds>(input.Byte()) * 50);
  }
  host.Run(kDrain);

  const auto& crossings = host.Host().Wire().Crossings();
  if (crossings.size() != accepted.size()) {
    host.Finding(std::to_string(accepted.size()) + " packets taken, " +
                 std::to_string(crossings.size()) + " frames on the wire");
  }
  for (std::size_t i = 0; i < crossings.size(); ++i) {
    const Frame& bytes = crossings[i].bytes;
    Frame wire(bytes.begin(),
               bytes.end() - static_cast<std::ptrdiff_t>(std::min(kFcs, bytes.size())));
    if (!SentAsGiven(accepted[i], wire, tagging)) {
      host.Finding("frame " + std::to_string(i) + " on the wire is " + Hex(wire) +
                   ", the packet was " + Hex(accepted[i]));
    }
  }
  ndis.Pools().DestroyBufferPool(buffers, "the fuzz protocol");
  ndis.Pools().DestroyPacketPool(packets, "the fuzz protocol");
  host.TakeDown("sends");
  return 0;
}
