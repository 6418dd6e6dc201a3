// The private request through service 1 of the driver's Windows 9x device block, as another
// virtual device calls it: each input is the 802.1p switch and a list of calls, each with an
// object identifier (the private request, the signature or another), a buffer of any content
// and a length the block gives for it, followed, when the input asks, by one call after the
// adapter was halted. The caller's buffer is followed by guard bytes that no call may change.
// Besides the sanitizers and the verifier, every answer must keep the service's rules: carry
// clear and EBX, ESI, EDI, EBP kept; a buffer shorter than its record (24 bytes, 52 for the
// rule codes) refused with NDIS_STATUS_INVALID_LENGTH and nothing written; another object
// not supported with the count 0 and the buffer untouched; otherwise success with the count
// 24, nothing changed past the record, Code kept, Status 0 or 0xFFFF (0xFFFF for a code
// that is not defined, with nothing else changed), the signature inside the record; and
// with no adapter in slot 0, not supported with nothing written.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fuzz_host.h"
#include "win9x/private_service.h"

namespace vr::fuzz {
namespace {

constexpr ULONG kPrivateRequest = 0xFF010200;
constexpr ULONG kSignature = 0xFF0102FF;
constexpr ULONG kLinkSpeed = 0x00010107;
constexpr std::size_t kQueryRecord = 24;
constexpr std::size_t kRuleRecord = 52;
constexpr std::size_t kLongestBuffer = 80;
constexpr std::size_t kGuardBytes = 32;
constexpr std::uint8_t kGuardFill = 0xA5;
constexpr std::size_t kCallsPerInput = 32;
constexpr std::uint32_t kCountBefore = 0xFEEDFACE;
constexpr std::uint8_t kSignatureBytes[] = {0x44, 0x4D, 0x49, 0x10};

FuzzHost& Host() {
  static FuzzHost* host = new FuzzHost({.windows9x = true, .companion_9625 = true});
  return *host;
}

bool DefinedCode(unsigned code) {
  if (code < 1 || code > 64) return false;
  return code != 26 && code != 28 && code != 55 && code != 59 && code != 60 && code != 61;
}

win9x::PrivateServiceAnswer Call(FuzzHost& host, ULONG oid, std::vector<std::uint8_t> record,
                                 std::size_t length, std::vector<std::uint8_t>& given) {
  given = std::move(record);
  given.resize(length + kGuardBytes, kGuardFill);
  win9x::PrivateServiceCall call{.oid = oid,
                                 .buffer = given,
                                 .buffer_length = static_cast<std::uint32_t>(length),
                                 .count_before = kCountBefore,
                                 .eax = 0x12345678};
  win9x::PrivateServiceAnswer answer = win9x::CallPrivateService(host.Host().Vmm(), call);
  if (answer.carry) host.Finding("service 1 returned with carry set");
  if (answer.exit.Ebx != answer.entry.Ebx || answer.exit.Esi != answer.entry.Esi ||
      answer.exit.Edi != answer.entry.Edi || answer.exit.Ebp != answer.entry.Ebp) {
    host.Finding("service 1 changed EBX, ESI, EDI or EBP");
  }
  if (!std::equal(given.begin() + static_cast<std::ptrdiff_t>(length), given.end(),
                  answer.buffer.begin() + static_cast<std::ptrdiff_t>(length))) {
    host.Finding("service 1 wrote past the buffer's length");
  }
  return answer;
}

void CheckAnswer(FuzzHost& host, ULONG oid, std::size_t length,
                 const std::vector<std::uint8_t>& given,
                 const win9x::PrivateServiceAnswer& answer) {
  const auto status = static_cast<NDIS_STATUS>(answer.eax);
  const unsigned code = length >= 2 ? given[0] | given[1] << 8 : 0;
  char what[96];
  std::snprintf(what, sizeof what, "service 1 with OID 0x%08X, code %u, %zu bytes: status 0x%08X",
                static_cast<unsigned>(oid), code, length, static_cast<unsigned>(status));
  const bool untouched = answer.buffer == given;
  if (oid != kPrivateRequest && oid != kSignature) {
    if (status != NDIS_STATUS_NOT_SUPPORTED || answer.count != 0 || !untouched)
      host.Finding(std::string(what) + ": another object not refused as documented");
    return;
  }
  const std::size_t record = oid == kPrivateRequest && length >= 2 && (code == 62 || code == 63)
                                 ? kRuleRecord
                                 : kQueryRecord;
  if (length < record) {
    if (status != NDIS_STATUS_INVALID_LENGTH || answer.count != kCountBefore || !untouched)
      host.Finding(std::string(what) + ": a short buffer not refused with nothing written");
    return;
  }
  if (status != NDIS_STATUS_SUCCESS || answer.count != kQueryRecord)
    host.Finding(std::string(what) + ": not done with the count 24");
  if (!std::equal(given.begin() + static_cast<std::ptrdiff_t>(record), given.end(),
                  answer.buffer.begin() + static_cast<std::ptrdiff_t>(record))) {
    host.Finding(std::string(what) + ": bytes past the record changed");
  }
  if (answer.buffer[0] != given[0] || answer.buffer[1] != given[1])
    host.Finding(std::string(what) + ": Code changed");
  const unsigned record_status = answer.buffer[2] | answer.buffer[3] << 8;
  if (oid == kSignature) {
    if (record_status != 0 || !std::equal(std::begin(kSignatureBytes), std::end(kSignatureBytes),
                                          answer.buffer.begin() + 4)) {
      host.Finding(std::string(what) + ": the signature not answered inside the record");
    }
    return;
  }
  if (record_status != 0 && record_status != 0xFFFF)
    host.Finding(std::string(what) + ": Status neither 0 nor 0xFFFF");
  if (!DefinedCode(code) &&
      (record_status != 0xFFFF ||
       !std::equal(given.begin() + 4, given.begin() + static_cast<std::ptrdiff_t>(record),
                   answer.buffer.begin() + 4))) {
    host.Finding(std::string(what) + ": an undefined code not refused alone");
  }
}

ULONG ObjectOf(std::uint8_t pick) {
  switch (pick % 8) {
    case 0:
      return kSignature;
    case 1:
      return kLinkSpeed;
    case 2:
      return kPrivateRequest + 1;
    default:
      return kPrivateRequest;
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
    parameters.Set("PriorityKey01", vr::ndis::RegistryValue::String("3 6 80 0 10.0.0.0 3"));
  }
  host.Configure(parameters);
  host.BringUp();

  std::vector<std::uint8_t> given;
  for (std::size_t n = 0; n < kCallsPerInput && !input.Empty(); ++n) {
    const ULONG oid = ObjectOf(input.Byte());
    const std::size_t length = input.Byte() % (kLongestBuffer + 1);
    std::vector<std::uint8_t> record = input.Bytes(length);
    record.resize(length, 0);
    WithoutRegisterWrites(record);
    auto answer = Call(host, oid, record, length, given);
    CheckAnswer(host, oid, length, given, answer);
    host.Verdict("a call of service 1");
  }
  host.Run(20'000);
  // Register reads reach any register number the caller selected: complaints expected.
  host.TakeDown("calls of service 1", FuzzHost::Complaints::AreExpected);

  if (switches & 0x02) {
    std::vector<std::uint8_t> record(kQueryRecord, 0);
    record[0] = 1;  // the permanent address
    auto answer = Call(host, kPrivateRequest, record, record.size(), given);
    if (static_cast<NDIS_STATUS>(answer.eax) != NDIS_STATUS_NOT_SUPPORTED ||
        answer.count != kCountBefore || answer.buffer != given) {
      host.Finding("service 1 after the halt did not refuse with nothing written");
    }
    host.Verdict("a call of service 1 after the halt");
  }
  return 0;
}
