/*
 * Cuts fuzz bytes into fields and carries one long-lived simulated machine through repeated
 * adapter cycles. A cycle runs in a fixed order: parameters are replaced, the adapter is
 * initialized, a target exercises it, and the halt is followed by the checks. The up_ flag guards
 * that order, and a call out of turn throws std::logic_error. Problems gather in the machine's
 * checks until a verdict prints them and aborts, so a cycle that returns has left the checks empty
 * for the next input.
 */
#include "support/fuzz_host.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vr::fuzz {

namespace {

constexpr std::uint8_t kAdapterSlot = 1;
constexpr std::uint32_t kPciBusType = 5;

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

ndis::ParameterSet PciSlotParameters() {
  ndis::ParameterSet parameters;
  parameters.Set("SlotNumber", ndis::RegistryValue::Dword(kAdapterSlot));
  parameters.Set("BusType", ndis::RegistryValue::Dword(kPciBusType));
  parameters.Set("BUS_TO_SCAN", ndis::RegistryValue::String("PCI"));
  return parameters;
}

}  // namespace

std::uint8_t InputReader::Byte() {
  return Empty() ? 0 : input_[at_++];
}

// The low byte is read in its own statement because the operands of | have no fixed evaluation
// order; bytes 34 12 give 0x1234.
std::uint16_t InputReader::Le16() {
  std::uint16_t low = Byte();
  return static_cast<std::uint16_t>(low | Byte() << 8);
}

std::uint32_t InputReader::Le32() {
  std::uint32_t low = Le16();
  return low | static_cast<std::uint32_t>(Le16()) << 16;
}

std::vector<std::uint8_t> InputReader::Bytes(std::size_t count) {
  // Clamping keeps at_ within the input. Asking for 10 bytes with 3 left returns 3, without
  // padding, so a caller needing a fixed length must resize the result.
  std::size_t taken = std::min(count, Remaining());
  std::vector<std::uint8_t> bytes(input_.begin() + static_cast<std::ptrdiff_t>(at_),
                                  input_.begin() + static_cast<std::ptrdiff_t>(at_ + taken));
  at_ += taken;
  return bytes;
}

std::vector<std::uint8_t> InputReader::Until(std::uint8_t separator) {
  std::vector<std::uint8_t> bytes;
  while (!Empty()) {
    std::uint8_t byte = Byte();
    // The separator is consumed but not returned, so two in a row yield an empty result and the
    // reader still advances.
    if (byte == separator) break;
    bytes.push_back(byte);
  }
  return bytes;
}

void WithoutRegisterWrites(std::vector<std::uint8_t>& record) {
  constexpr unsigned kWriteCsr = 31, kReadCsr = 27, kWriteBcr = 33, kReadBcr = 29;
  // The code is little-endian, so a nonzero second byte means a code above 255: 0x011F has 31 as
  // its low byte but is another code.
  if (record.size() < 2 || record[1] != 0) return;
  if (record[0] == kWriteCsr) record[0] = kReadCsr;
  if (record[0] == kWriteBcr) record[0] = kReadBcr;
}

FuzzHost::FuzzHost(HostOptions options) : options_(options) {
  MachineSpec spec;
  spec.windows9x = options.windows9x;
  spec.companion_9625 = options.companion_9625;
  spec.pci.push_back(PciSlot{.device = kAdapterSlot, .board = {.revision = options.revision}});
  machine_ = std::make_unique<Machine>(spec);
  if (machine_->LoadDriver(VRNIC_DRIVER_IMAGE_PATH) != STATUS_SUCCESS) {
    Finding("DriverEntry failed");
  }
  block_ = &machine_->AddAdapterInstance("VRNICm41", PciSlotParameters());
}

TARVO_ADAPTER& FuzzHost::Record() {
  if (!up_) throw std::logic_error("FuzzHost::Record: the adapter is not up");
  return *static_cast<PTARVO_ADAPTER>(block_->Context());
}

void FuzzHost::Configure(const ndis::ParameterSet& more) {
  // Starting from the slot's parameters each time keeps one input's values out of the next.
  ndis::ParameterSet parameters = PciSlotParameters();
  for (const auto& [name, value] : more.All()) parameters.Set(name, value);
  block_->Parameters() = parameters;
}

NDIS_STATUS FuzzHost::TryBringUp() {
  if (up_) throw std::logic_error("FuzzHost::TryBringUp: the adapter is up already");
  NDIS_STATUS status = machine_->Ndis().InitializeMiniport(*block_, {NdisMedium802_3});
  // A failed initialization leaves up_ false, so another attempt may follow without a TakeDown.
  up_ = status == NDIS_STATUS_SUCCESS;
  return status;
}

void FuzzHost::BringUp() {
  NDIS_STATUS status = TryBringUp();
  if (status != NDIS_STATUS_SUCCESS) {
    std::string text = "initialization failed with " + Hex(status);
    for (const auto& entry : machine_->Ndis().EventLog()) {
      text += "; event log: code " + Hex(entry.code);
      for (ULONG value : entry.values) text += " " + Hex(value);
    }
    Finding(text);
  }
  Verdict("initialization");
}

void FuzzHost::TakeDown(std::string_view input_kind, Complaints complaints) {
  if (!up_) throw std::logic_error("FuzzHost::TakeDown: the adapter is not up");
  machine_->Ndis().HaltMiniport(*block_);
  up_ = false;
  const std::string when = "after halt, " + std::string(input_kind);
  machine_->Ndis().FinalChecks(when);
  if (machine_->HasVmm()) machine_->Shell().FinalChecks(when);
  const auto& seen = Core().Complaints();
  if (complaints == Complaints::AreFindings) {
    // The complaint list is never cleared here, so the stored count marks where this cycle begins:
    // with 3 seen before and 5 now, entries 3 and 4 are reported.
    for (std::size_t i = complaints_before_; i < seen.size(); ++i) {
      machine_->Checks().Violation(when + ": the controller: " + seen[i]);
    }
  }
  // Advanced even when complaints are expected, or the next input would be blamed for them.
  complaints_before_ = seen.size();
  Verdict(input_kind);
  machine_->Ndis().ForgetHistory();
  machine_->Wire().ClearCrossings();
  Core().ClearTransmitRecords();
  Core().ClearReceiveRecords();
}

void FuzzHost::Run(hw::Microseconds duration) {
  machine_->Clock().AdvanceBy(duration);
}

void FuzzHost::Verdict(std::string_view what) {
  if (machine_->Checks().Clean()) return;
  std::fprintf(stderr, "fuzz verdict: %.*s: the verifier found:\n%s", static_cast<int>(what.size()),
               what.data(), machine_->Checks().Report().c_str());
  std::abort();
}

void FuzzHost::Finding(std::string_view what) {
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  if (machine_ != nullptr && !machine_->Checks().Clean()) {
    std::fprintf(stderr, "the verifier found:\n%s", machine_->Checks().Report().c_str());
  }
  std::abort();
}

}  // namespace vr::fuzz
