// The host every fuzz target runs its inputs on: one simulated machine booted once per
// process with the driver image loaded, one PCI adapter instance that each input brings up
// through the initialize handler and takes down through halt, and the verdict after each
// input: the platform verifier's checks (guard bytes, leaks, levels, handles left open) and
// the controller's complaints. A finding ends the process with the verifier's report, so
// libFuzzer keeps the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"
#include "tarvo.h"

namespace vr::fuzz {

// Reads an input front to back; past its end every read gives zeros and Empty() is true.
class InputReader {
 public:
  explicit InputReader(std::span<const std::uint8_t> input) : input_(input) {}

  bool Empty() const { return at_ >= input_.size(); }
  std::size_t Remaining() const { return Empty() ? 0 : input_.size() - at_; }
  std::uint8_t Byte();
  std::uint16_t Le16();
  std::uint32_t Le32();
  // Up to `count` bytes (fewer at the end of the input).
  std::vector<std::uint8_t> Bytes(std::size_t count);
  // The bytes up to the next `separator` (not included) or the end of the input.
  std::vector<std::uint8_t> Until(std::uint8_t separator);

 private:
  std::span<const std::uint8_t> input_;
  std::size_t at_ = 0;
};

// The private request's register writes (codes 31 and 33, any value into any CSR or BCR)
// are the diagnostic tool's own responsibility: one unmasked interrupt source the driver
// never acknowledges, or another descriptor style, and the controller does what it was
// told, not what the driver expects. The targets send them as the reads of the same
// register (codes 27 and 29) instead; what the driver makes of a controller that behaves
// oddly is the subject of the hostile-controller campaign.
void WithoutRegisterWrites(std::vector<std::uint8_t>& record);

struct HostOptions {
  std::uint8_t revision = 0x10;  // the PCI controller's revision (its variant)
  bool windows9x = false;
  bool companion_9625 = false;
};

class FuzzHost {
 public:
  explicit FuzzHost(HostOptions options = {});
  FuzzHost(const FuzzHost&) = delete;
  FuzzHost& operator=(const FuzzHost&) = delete;

  Machine& Host() { return *machine_; }
  ndis::MiniportBlock& Block() { return *block_; }
  hw::TarvoCore& Core() { return machine_->PciController(0).Core(); }
  TARVO_ADAPTER& Record();

  // The adapter's configuration for the next bring-up: the PCI slot's own parameters and
  // `more` (which may override them).
  void Configure(const ndis::ParameterSet& more = {});
  // Initializes the adapter through NDIS; the initialization must succeed.
  void BringUp();
  // Initializes the adapter through NDIS and returns the status; the adapter is up when it
  // is NDIS_STATUS_SUCCESS (a failed initialization is checked by the host for what it
  // left behind).
  NDIS_STATUS TryBringUp();
  // What the controller's complaints about the driver mean for an input: a finding, or
  // nothing for inputs that may write any controller register themselves (after which
  // the controller may well see rules broken that the driver never broke).
  enum class Complaints { AreFindings, AreExpected };
  // Halts the adapter through NDIS and gives the verdict on what is left: everything the
  // adapter or the driver still holds, and the controller's complaints of this input.
  void TakeDown(std::string_view input_kind, Complaints complaints = Complaints::AreFindings);

  // Advances the machine's clock, letting the controller and timers run.
  void Run(hw::Microseconds duration);

  // Ends the process with `what` and the verifier's report when the verifier or the
  // controller found anything.
  void Verdict(std::string_view what);
  // Ends the process at once, for an oracle of the target's own.
  [[noreturn]] void Finding(std::string_view what);

 private:
  HostOptions options_;
  std::unique_ptr<Machine> machine_;
  ndis::MiniportBlock* block_ = nullptr;
  bool up_ = false;
  std::size_t complaints_before_ = 0;  // the controller's complaints before this input
};

}  // namespace vr::fuzz
