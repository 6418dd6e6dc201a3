// The private request through its object, as a diagnostic tool sends it: each input is the
// adapter's 802.1p switch and a list of records of any length and content (any code, any
// register number and value, any rule texts), each sent as a query of the private object.
// Besides the sanitizers and the verifier, every answer must keep the record's rules: a
// buffer shorter than the record (24 bytes, 52 for the rule codes 62 and 63) refused with
// that length and left untouched; otherwise success with the record's length written,
// nothing changed past the record, Code kept, Status 0 or 0xFFFF, and a code that is not
// defined answered with 0xFFFF and nothing else changed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fuzz_host.h"

namespace vr::fuzz {
namespace {

constexpr NDIS_OID kPrivateRequest = 0xFF010200;
constexpr std::size_t kQueryRecord = 24;
constexpr std::size_t kRuleRecord = 52;
constexpr std::size_t kLongestBuffer = 80;
constexpr std::size_t kRecordsPerInput = 32;
constexpr std::uint16_t kRefused = 0xFFFF;

bool RuleCode(unsigned code) {
  return code == 62 || code == 63;
}
bool DefinedCode(unsigned code) {
  if (code < 1 || code > 64) return false;
  return code != 26 && code != 28 && code != 55 && code != 59 && code != 60 && code != 61;
}
// The register codes 27 and 29 read whatever register number the caller selected,
// unchecked by design: the controller may rightly complain of the number then.
bool ReadsRegisters(unsigned code) {
  return code == 27 || code == 29;
}

FuzzHost& Host() {
  static FuzzHost* host = new FuzzHost();
  return *host;
}

void CheckAnswer(FuzzHost& host, const ndis::InformationRequest& answer,
                 const std::vector<std::uint8_t>& given) {
  char what[64];
  const unsigned code = given.size() >= 2 ? given[0] | given[1] << 8 : 0;
  std::snprintf(what, sizeof what, "record of code %u in %zu bytes", code, given.size());
  const std::size_t record = given.size() >= 2 && RuleCode(code) ? kRuleRecord : kQueryRecord;
  if (given.size() < record) {
    if (answer.status != NDIS_STATUS_INVALID_LENGTH)
      host.Finding(std::string(what) + ": a short buffer was not refused");
    if (answer.bytes_needed != record)
      host.Finding(std::string(what) + ": refused without the record's length");
    if (answer.buffer != given) host.Finding(std::string(what) + ": refused, yet changed");
    return;
  }
  if (answer.status != NDIS_STATUS_SUCCESS) host.Finding(std::string(what) + ": not done");
  if (answer.bytes_done != record)
    host.Finding(std::string(what) + ": BytesWritten is not the record's length");
  if (!std::equal(given.begin() + static_cast<std::ptrdiff_t>(record), given.end(),
                  answer.buffer.begin() + static_cast<std::ptrdiff_t>(record))) {
    host.Finding(std::string(what) + ": bytes past the record changed");
  }
  if (answer.buffer[0] != given[0] || answer.buffer[1] != given[1])
    host.Finding(std::string(what) + ": Code changed");
  const unsigned status = answer.buffer[2] | answer.buffer[3] << 8;
  if (status != 0 && status != kRefused)
    host.Finding(std::string(what) + ": Status neither 0 nor 0xFFFF");
  if (!DefinedCode(code)) {
    if (status != kRefused) host.Finding(std::string(what) + ": an undefined code not refused");
    if (!std::equal(given.begin() + 4, given.begin() + static_cast<std::ptrdiff_t>(record),
                    answer.buffer.begin() + 4)) {
      host.Finding(std::string(what) + ": an undefined code changed the record");
    }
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
  if (switches & 0x01) {
    parameters.Set("Priority8021p", vr::ndis::RegistryValue::Dword(1));
    parameters.Set("PriorityKey01", vr::ndis::RegistryValue::String("2 2048 00A0C9112233 5"));
  }
  host.Configure(parameters);
  host.BringUp();

  bool touched_registers = false;
  for (std::size_t n = 0; n < kRecordsPerInput && !input.Empty(); ++n) {
    const std::size_t length = input.Byte() % (kLongestBuffer + 1);
    std::vector<std::uint8_t> record = input.Bytes(length);
    record.resize(length, 0);
    WithoutRegisterWrites(record);
    if (record.size() >= 2) touched_registers |= ReadsRegisters(record[0] | record[1] << 8);
    auto answer = host.Host().Ndis().QueryInformation(host.Block(), kPrivateRequest, record);
    CheckAnswer(host, answer, record);
    host.Verdict("a private request");
  }
  host.Run(20'000);
  host.TakeDown("private requests", touched_registers ? FuzzHost::Complaints::AreExpected
                                                      : FuzzHost::Complaints::AreFindings);
  return 0;
}
