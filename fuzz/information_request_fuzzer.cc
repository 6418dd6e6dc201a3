// Query and set information requests of any object and any length, as a bound protocol
// makes them: each input is the adapter's configuration switches and a list of requests,
// each a query or a set of an object identifier (one the driver knows, a neighbour of
// one, or any 32-bit value) with a buffer of any length and content. The host gives the
// miniport exactly those bytes with guard bytes behind them. Besides the sanitizers and
// the verifier (a write past the buffer, a pending request, what halt leaves behind, the
// controller's complaints), every answer must keep the request rules: counts no larger
// than the buffer, an answer refused for length with the buffer untouched and the length
// it needs, and a set that fails leaving the packet filter in force.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fuzz_host.h"

namespace vr::fuzz {
namespace {

// The objects worth aiming at: every one the driver lists, the settable ones, and a few
// it does not know, of its groups and of others.
constexpr NDIS_OID kObjects[] = {
    0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010114, 0x00010115, 0x00010116, 0x00010105,
    0x00010106, 0x00010113, 0x00010112, 0x00010107, 0x00010108, 0x00010109, 0x0001010A, 0x0001010B,
    0x0001010C, 0x0001010D, 0x0001010E, 0x0001010F, 0x00010110, 0x00010111, 0x00020101, 0x00020102,
    0x00020103, 0x00020104, 0x00020105, 0x0002020D, 0x01010101, 0x01010102, 0x01010103, 0x01010104,
    0x01020101, 0x01020102, 0x01020103, 0x01020201, 0x01020202, 0x01020203, 0x01020204, 0x01020206,
    0x01020207, 0xFF0102FF, 0xFF010200,
    // Unknown ones: of the driver's groups, the private group, and groups it has not.
    0x00010117, 0x00020106, 0x00020201, 0x01010105, 0x01020205, 0xFF010201, 0xFF010000, 0x02010101,
    0x00000000, 0xFFFFFFFF};
constexpr std::size_t kObjectCount = sizeof(kObjects) / sizeof(kObjects[0]);
constexpr NDIS_OID kPacketFilter = 0x0001010E;
constexpr NDIS_OID kLookahead = 0x0001010F;
constexpr NDIS_OID kPrivateRequest = 0xFF010200;
constexpr std::size_t kRequestsPerInput = 24;
constexpr std::size_t kLongestBuffer = 2048;
constexpr std::uint8_t kFill = 0xCC;  // buffer bytes the input does not give

FuzzHost& Host() {
  static FuzzHost* host = new FuzzHost();
  return *host;
}

std::string Describe(const ndis::InformationRequest& request) {
  char text[96];
  std::snprintf(text, sizeof text, "%s of OID 0x%08X with %u bytes: status 0x%08X",
                request.kind == ndis::InformationRequest::Kind::Query ? "query" : "set",
                static_cast<unsigned>(request.oid), static_cast<unsigned>(request.length),
                static_cast<unsigned>(request.status));
  return text;
}

// A private request that reads a register (codes 27 and 29) reaches whatever register
// number the caller selected, unchecked by design: the controller may rightly complain.
bool ReadsRegisters(const std::vector<std::uint8_t>& record) {
  if (record.size() < 2) return false;
  const unsigned code = record[0] | record[1] << 8;
  return code == 27 || code == 29;
}

std::uint32_t PacketFilter(FuzzHost& host) {
  auto answer = host.Host().Ndis().QueryInformation(host.Block(), kPacketFilter,
                                                    std::vector<std::uint8_t>(4, 0));
  if (answer.status != NDIS_STATUS_SUCCESS) host.Finding("the packet filter cannot be queried");
  return answer.buffer[0] | answer.buffer[1] << 8 | answer.buffer[2] << 16 |
         static_cast<std::uint32_t>(answer.buffer[3]) << 24;
}

void CheckAnswer(FuzzHost& host, const ndis::InformationRequest& request,
                 const std::vector<std::uint8_t>& given) {
  const std::string what = Describe(request);
  // A set of the lookahead reads nothing and answers 4 read bytes whatever the length, by
  // design; every other count stays within the buffer.
  const bool lookahead_set =
      request.kind == ndis::InformationRequest::Kind::Set && request.oid == kLookahead;
  if (request.bytes_done && *request.bytes_done > request.length && !lookahead_set) {
    host.Finding(what + ": the miniport counts more bytes than the buffer holds");
  }
  if (request.status == NDIS_STATUS_INVALID_LENGTH) {
    if (request.kind == ndis::InformationRequest::Kind::Query) {
      if (request.buffer != given) host.Finding(what + ": refused, yet the buffer changed");
      if (!request.bytes_needed || *request.bytes_needed <= request.length) {
        host.Finding(what + ": refused for length without naming a longer one");
      }
    }
  }
  if (request.status == NDIS_STATUS_NOT_SUPPORTED &&
      request.kind == ndis::InformationRequest::Kind::Query && request.buffer != given) {
    host.Finding(what + ": not supported, yet the buffer changed");
  }
}

}  // namespace
}  // namespace vr::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vr::fuzz;
  FuzzHost& host = Host();
  InputReader input({data, size});
  const std::uint8_t switches = input.Byte();
  vr::ndis::ParameterSet parameters;
  if (switches & 0x01) parameters.Set("TP", vr::ndis::RegistryValue::Dword(1));
  if (switches & 0x02) parameters.Set("Priority8021p", vr::ndis::RegistryValue::Dword(1));
  host.Configure(parameters);
  host.BringUp();

  bool touched_registers = false;
  for (std::size_t n = 0; n < kRequestsPerInput && !input.Empty(); ++n) {
    const std::uint8_t form = input.Byte();
    const bool query = (form & 0x80) == 0;
    const std::uint8_t pick = form & 0x7F;
    NDIS_OID oid = 0;
    if (pick < kObjectCount) {
      oid = kObjects[pick];
    } else if (pick & 1) {
      oid = kObjects[pick % kObjectCount] + 1;  // the neighbour of a known one
    } else {
      oid = input.Le32();
    }
    const std::size_t length = input.Le16() % (kLongestBuffer + 1);
    std::vector<std::uint8_t> buffer = input.Bytes(length);
    buffer.resize(length, kFill);

    if (query) {
      if (oid == kPrivateRequest) {
        WithoutRegisterWrites(buffer);
        touched_registers = touched_registers || ReadsRegisters(buffer);
      }
      auto answer = host.Host().Ndis().QueryInformation(host.Block(), oid, buffer);
      CheckAnswer(host, answer, buffer);
    } else {
      const std::uint32_t filter_before = PacketFilter(host);
      auto answer = host.Host().Ndis().SetInformation(host.Block(), oid, buffer);
      CheckAnswer(host, answer, buffer);
      if (answer.status != NDIS_STATUS_SUCCESS && PacketFilter(host) != filter_before) {
        host.Finding(Describe(answer) + ": failed, yet the packet filter changed");
      }
    }
    host.Verdict(oid == kPrivateRequest ? "a private request" : "an information request");
    host.Run(input.Byte() * 100);
  }
  host.Run(20'000);
  host.TakeDown("information requests", touched_registers ? FuzzHost::Complaints::AreExpected
                                                          : FuzzHost::Complaints::AreFindings);
  return 0;
}
