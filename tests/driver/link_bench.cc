/*
 * Turns recorded bus traffic into CSR, BCR and PHY register accesses and checks them, one by one,
 * against a script of expected steps. The bench boots a machine, records the bus while the adapter
 * initializes, and keeps the decoded accesses; later recordings, made around an action or a run of
 * the clock, go through the same decoding. Tick times count from a timer start worked out once at
 * the end of construction, so tests move the clock forward through the ticks in order. The
 * destructor halts an adapter that initialized and then runs the final checks on the machine.
 */
#include "driver/link_bench.h"

#include <cstdio>
#include <sstream>

namespace vr::test {
namespace {

constexpr unsigned kBcr33 = 33;
constexpr unsigned kBcr34 = 34;
constexpr unsigned kWindowLength = 0x20;
constexpr unsigned kStrayRegister = 0xFFFF;

std::string Hex(std::uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

std::string ToString(const LinkTarget& target) {
  switch (target.bank) {
    case LinkTarget::Bank::Csr:
      return "CSR" + std::to_string(target.number);
    case LinkTarget::Bank::Bcr:
      return "BCR" + std::to_string(target.number);
    case LinkTarget::Bank::Phy:
      return "PHY " + std::to_string(target.address) + " register " + std::to_string(target.number);
  }
  return "?";
}

std::string ToString(const LinkStep& step) {
  const std::string target = ToString(step.target);
  switch (step.kind) {
    case LinkStep::Kind::Read:
      return target + (step.width == 1 ? " low byte read" : " read");
    case LinkStep::Kind::Write:
      return target + " = " + Hex(step.value);
    case LinkStep::Kind::Modify:
      return target + " = (" + target + " & ~" + Hex(step.clear) + ") | " + Hex(step.set);
  }
  return "?";
}

bool IsRead(const LinkAccess& access, const LinkTarget& target, unsigned width) {
  return !access.write && access.target == target && access.width == width;
}
// A write matches only as a full word, since a script step for a write has no way to ask for a
// byte.
bool IsWrite(const LinkAccess& access, const LinkTarget& target) {
  return access.write && access.target == target && access.width == 2;
}

}  // namespace

// Walks the operations once, looking one ahead to pair a PHY address select with its data access.
// Only the very next operation counts, so anything recorded between the two leaves both as plain
// BCR accesses.
std::vector<LinkAccess> LinkAccesses(const std::vector<RegisterOp>& ops) {
  using Kind = RegisterOp::Kind;
  std::vector<LinkAccess> accesses;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const RegisterOp& op = ops[i];
    const auto value = static_cast<std::uint16_t>(op.value);
    switch (op.kind) {
      case Kind::CsrRead:
      case Kind::CsrWrite:
        accesses.push_back({CsrN(op.number), op.kind == Kind::CsrWrite, value, op.width});
        break;
      case Kind::BcrRead:
      case Kind::BcrWrite: {
        const bool write = op.kind == Kind::BcrWrite;
        const bool selects = write && op.number == kBcr33 && op.width == 2;
        if (selects && i + 1 < ops.size() && ops[i + 1].number == kBcr34 &&
            (ops[i + 1].kind == Kind::BcrRead || ops[i + 1].kind == Kind::BcrWrite)) {
          // Advancing the index here consumes the BCR34 operation, which would otherwise be listed
          // a second time as a BCR access.
          const RegisterOp& data = ops[++i];
          // The PHY address is in bits 5 to 9 and the register in bits 0 to 4: a BCR33 value of
          // 0x0024 gives PHY 1, register 4. Direction, value and width come from the BCR34 access.
          accesses.push_back({PhyReg((op.value >> 5) & 0x1F, op.value & 0x1F),
                              data.kind == Kind::BcrWrite, static_cast<std::uint16_t>(data.value),
                              data.width});
          break;
        }
        accesses.push_back({BcrN(op.number), write, value, op.width});
        break;
      }
      case Kind::Stray:
        if (op.number < kWindowLength) {
          accesses.push_back({BcrN(kStrayRegister), false, value, op.width});
        }
        break;
      case Kind::ConfigRead:
      case Kind::ConfigWrite:
        break;
    }
  }
  return accesses;
}

std::string ToString(const LinkAccess& access) {
  const std::string target = ToString(access.target);
  if (access.write) return target + " = " + Hex(access.value);
  return target + (access.width == 1 ? " low byte read " : " read ") + Hex(access.value);
}

// Consumes the accesses in step with the script, one for a read or write and two for a modify, and
// stops at the first mismatch. For a read, the target and width are compared but not the value.
testing::AssertionResult FollowsLinkScript(const std::vector<LinkAccess>& accesses,
                                           const std::vector<LinkStep>& script) {
  std::size_t at = 0;
  // Captures the position by reference, so the message lists up to 24 accesses from wherever
  // matching stopped. A step equal to the script's size is printed as "end".
  auto fail = [&](std::size_t step, const std::string& why) {
    std::ostringstream out;
    out << "step " << step << " (" << (step < script.size() ? ToString(script[step]) : "end")
        << "): " << why << "\n  accesses from there:";
    for (std::size_t i = at; i < accesses.size() && i < at + 24; ++i) {
      out << "\n    " << ToString(accesses[i]);
    }
    return testing::AssertionFailure() << out.str();
  };
  for (std::size_t step = 0; step < script.size(); ++step) {
    const LinkStep& expected = script[step];
    if (at >= accesses.size()) return fail(step, "no more accesses");
    switch (expected.kind) {
      case LinkStep::Kind::Read:
        if (!IsRead(accesses[at], expected.target, expected.width)) return fail(step, "not made");
        ++at;
        break;
      case LinkStep::Kind::Write:
        if (!IsWrite(accesses[at], expected.target) || accesses[at].value != expected.value) {
          return fail(step, "not made");
        }
        ++at;
        break;
      case LinkStep::Kind::Modify: {
        if (at + 1 >= accesses.size() || !IsRead(accesses[at], expected.target, 2) ||
            !IsWrite(accesses[at + 1], expected.target)) {
          return fail(step, "no read followed by a write");
        }
        // The expected write depends on what the driver actually read: a read of 0x1234 with clear
        // 0x00F0 and set 0x0001 must be followed by a write of 0x1205.
        const auto want =
            static_cast<std::uint16_t>((accesses[at].value & ~expected.clear) | expected.set);
        if (accesses[at + 1].value != want) {
          return fail(step, "wrote " + Hex(accesses[at + 1].value) + ", not " + Hex(want));
        }
        at += 2;
        break;
      }
    }
  }
  if (at != accesses.size()) return fail(script.size(), "more accesses than the script has");
  return testing::AssertionSuccess();
}

std::vector<std::uint16_t> PhyWrites(const std::vector<LinkAccess>& accesses, unsigned address,
                                     unsigned reg) {
  std::vector<std::uint16_t> values;
  for (const LinkAccess& access : accesses) {
    if (access.write && access.target == PhyReg(address, reg)) values.push_back(access.value);
  }
  return values;
}

hw::TarvoPciBoard Variant6Board(std::vector<hw::PhySpec> phys) {
  hw::TarvoPciBoard board;
  board.revision = 0x20;
  board.phys = std::move(phys);
  return board;
}

hw::PhySpec PhyAt(std::uint8_t address, std::optional<std::uint16_t> abilities) {
  hw::PhySpec spec;
  spec.address = address;
  // Emptied explicitly, so that nullopt means no partner whatever a new spec starts with.
  spec.partner = std::nullopt;
  if (abilities) spec.partner = hw::LinkPartner{.abilities = *abilities};
  return spec;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print indications in failed
// comparisons.
void PrintTo(const MediaIndication& indication, std::ostream* os) {
  *os << (indication.status == NDIS_STATUS_MEDIA_CONNECT      ? "connect"
          : indication.status == NDIS_STATUS_MEDIA_DISCONNECT ? "disconnect"
                                                              : "other status")
      << " at " << indication.time;
}

LinkBench::LinkBench(const hw::TarvoPciBoard& board, const ndis::ParameterSet& parameters,
                     const std::function<void(LinkBench&)>& before) {
  MachineSpec spec;
  spec.pci.push_back(PciSlot{.device = 1, .board = board});
  machine_ = BootMachine(spec);
  block_ = &machine_->AddAdapterInstance("VRNICm41", parameters);
  // Runs once the adapter instance exists but before recording starts, so bus traffic it causes
  // stays out of the initialization accesses. The adapter's record is not available yet, because
  // initialization supplies the context it is read from.
  if (before) before(*this);
  machine_->Bus().StartRecording();
  status_ = Initialize(*machine_, *block_);
  initialization_ = LinkAccesses(
      DecodeRegisterOps(machine_->Bus().StopRecording(), machine_->PciResources(0).memory_base));
  // Takes the protocol bind time back off the clock, so that tick n falls at this start plus n
  // times 5,000,000 microseconds.
  timer_start_ = machine_->Clock().Now() - ndis::kProtocolBindMicroseconds;
}

// Only a successful initialization leaves an adapter to halt; the halt comes first so that the
// final checks cover it too.
LinkBench::~LinkBench() {
  if (status_ == NDIS_STATUS_SUCCESS) TakeDown(*machine_, *block_);
  // The final checks take the controller's and the PHYs' complaints as well.
  ExpectCleanRun(*machine_);
}

hw::MiiPhy& LinkBench::Phy(std::uint8_t address) {
  hw::MiiPhy* phy = Mii().At(address);
  if (phy == nullptr) throw std::logic_error("no PHY at that address");
  return *phy;
}

std::vector<LinkAccess> LinkBench::SetupAccesses() const {
  // The start ends with the write that sets STRT (with INIT, and IENA unless an interrupt
  // is owed); the setup's accesses follow it, and the CSR125 read follows them.
  std::size_t begin = 0;
  std::size_t end = 0;
  for (std::size_t i = 0; i < initialization_.size(); ++i) {
    const LinkAccess& access = initialization_[i];
    // Each further start write moves the beginning on, so the range opens after the last one
    // before the first CSR125 read. It can't pass the end, because the loop stops at that read.
    if (access.write && access.target == CsrN(0) && (access.value & 0x0002) != 0) begin = i + 1;
    if (!access.write && access.target == CsrN(125)) {
      end = i;
      break;
    }
  }
  // Zero doubles as "no CSR125 read found"; a read at index 0 would have nothing before it, so the
  // empty result is right for both.
  if (end == 0) return {};
  return {initialization_.begin() + static_cast<std::ptrdiff_t>(begin),
          initialization_.begin() + static_cast<std::ptrdiff_t>(end)};
}

void LinkBench::RunThroughTick(unsigned n) {
  // One microsecond past the tick, so that work due exactly at the tick is inside the run. For
  // tick 2 that is the timer start plus 10,000,001.
  const hw::Microseconds target = TickTime(n) + 1;
  hw::VirtualClock& clock = machine_->Clock();
  // Does nothing when the clock is already past the target, which also keeps the subtraction from
  // going below zero.
  if (target > clock.Now()) clock.AdvanceBy(target - clock.Now());
}

// Ticks not yet run before this one are included: going from before tick 1 straight to tick 3
// returns the accesses of all three.
std::vector<LinkAccess> LinkBench::AccessesThroughTick(unsigned n) {
  return Accesses([&] { RunThroughTick(n); });
}

std::vector<LinkAccess> LinkBench::Accesses(const std::function<void()>& action) {
  machine_->Bus().StartRecording();
  action();
  return LinkAccesses(
      DecodeRegisterOps(machine_->Bus().StopRecording(), machine_->PciResources(0).memory_base));
}

// Copies every status indication in the host's order, without filtering, so a status other than
// connect or disconnect shows up in a comparison too.
std::vector<MediaIndication> LinkBench::MediaIndications() const {
  std::vector<MediaIndication> indications;
  for (const auto& indication : machine_->Ndis().StatusIndications()) {
    indications.push_back({indication.status, indication.time});
  }
  return indications;
}

}  // namespace vr::test
