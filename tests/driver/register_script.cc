/*
 * Turns a raw bus trace into register-level operations and compares them with a list of expected
 * steps. DecodeRegisterOps folds a RAP write and the data-port access behind it into one op that
 * carries the register number. FollowsScript then walks those ops with a single cursor; a step
 * consumes the ops it accounts for, and a mismatch ends the match at once. The ToString overloads
 * only supply text for the failure messages.
 */
#include "driver/register_script.h"

#include <cstdio>
#include <sstream>

namespace vr::test {
namespace {

using Kind = RegisterOp::Kind;

// The three port constants are byte offsets into the register window; kIdon is a bit mask applied
// to a CSR0 value.
constexpr std::uint32_t kRdp = 0x10;
constexpr std::uint32_t kRap = 0x12;
constexpr std::uint32_t kBdp = 0x16;
constexpr std::uint32_t kIdon = 0x0100;

// The digit count is a minimum: shorter values are padded with zeros and longer ones are not cut,
// so 0x12345 with 4 digits gives "12345".
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::string Name(bool bcr, unsigned number) {
  return (bcr ? "BCR" : "CSR") + std::to_string(number);
}

std::string ToString(const ScriptStep& step) {
  using S = ScriptStep::Kind;
  const std::string reg = Name(step.bcr, step.number);
  switch (step.kind) {
    case S::Write:
      return reg + " = " + Hex(step.a, 4);
    case S::SetBits:
      return reg + " |= " + Hex(step.a, 4);
    case S::ClearBits:
      return reg + " &= ~" + Hex(step.a, 4);
    case S::KeepAndSet:
      return reg + " = (" + reg + " & " + Hex(step.a, 4) + ") | " + Hex(step.b, 4);
    case S::PollUntilIdon:
      return "CSR0 polled until IDON";
    case S::PollNoIdon:
      return "CSR0 polled " + std::to_string(step.a) + " times without IDON";
    case S::ConfigRead:
      return "config read " + Hex(step.a, 2);
    case S::ConfigWrite:
      return "config " + Hex(step.a, 2) + " = " + Hex(step.b, 8);
    case S::CommandWrite:
      return std::string("config 04 = command read, bus master ") + (step.b ? "on" : "off");
  }
  return "?";
}

// Register accesses are 16 bits wide.
bool IsRead(const RegisterOp& op, bool bcr, unsigned number) {
  // The decoder keeps data-port accesses of other widths as CSR or BCR ops, so the width has to be
  // tested here for such an access to fail its step.
  return op.kind == (bcr ? Kind::BcrRead : Kind::CsrRead) && op.number == number && op.width == 2;
}
bool IsWrite(const RegisterOp& op, bool bcr, unsigned number) {
  return op.kind == (bcr ? Kind::BcrWrite : Kind::CsrWrite) && op.number == number && op.width == 2;
}

}  // namespace

std::vector<RegisterOp> DecodeRegisterOps(const std::vector<hw::BusAccess>& trace,
                                          std::uint64_t window) {
  std::vector<RegisterOp> ops;
  bool selected = false;  // the previous window access was a RAP write
  unsigned rap = 0;
  for (const hw::BusAccess& access : trace) {
    using BusKind = hw::BusAccess::Kind;
    // Configuration accesses lie outside the register window and leave `selected` alone, so one
    // that falls between a RAP write and its data access does not break the pair. Only the low
    // byte of the address is kept, as the configuration offset.
    if (access.kind == BusKind::ConfigRead || access.kind == BusKind::ConfigWrite) {
      ops.push_back({access.kind == BusKind::ConfigRead ? Kind::ConfigRead : Kind::ConfigWrite,
                     static_cast<unsigned>(access.address & 0xFF), access.value, access.width});
      continue;
    }
    const bool memory = access.kind == BusKind::MemoryRead || access.kind == BusKind::MemoryWrite;
    const std::uint64_t offset = access.address - window;
    // The subtraction above is unsigned and wraps for addresses below the window, so `offset`
    // means something only once this test has passed. No script step accepts a Stray op, so a
    // single one makes the match fail.
    if (!memory || access.address < window || offset >= 0x20) {
      ops.push_back(
          {Kind::Stray, static_cast<unsigned>(access.address), access.value, access.width});
      continue;
    }
    const bool write = access.kind == BusKind::MemoryWrite;
    // The selection yields no op of its own; its number shows up in the next data access. A RAP
    // read, or a RAP write of another width, falls through to Stray and drops the selection.
    if (offset == kRap && write && access.width == 2) {
      rap = access.value;
      selected = true;
      continue;
    }
    if (selected && (offset == kRdp || offset == kBdp)) {
      const bool bcr = offset == kBdp;
      Kind kind =
          bcr ? (write ? Kind::BcrWrite : Kind::BcrRead) : (write ? Kind::CsrWrite : Kind::CsrRead);
      ops.push_back({kind, rap, access.value, access.width});
    } else {
      ops.push_back({Kind::Stray, static_cast<unsigned>(offset), access.value, access.width});
    }
    // A selection serves one access: after a RAP write of 4, two reads at 0x10 decode to a read of
    // CSR4 and then a Stray.
    selected = false;
  }
  return ops;
}

std::string ToString(const RegisterOp& op) {
  switch (op.kind) {
    case Kind::CsrRead:
      return "CSR" + std::to_string(op.number) + " read " + Hex(op.value, 4);
    case Kind::CsrWrite:
      return "CSR" + std::to_string(op.number) + " = " + Hex(op.value, 4);
    case Kind::BcrRead:
      return "BCR" + std::to_string(op.number) + " read " + Hex(op.value, 4);
    case Kind::BcrWrite:
      return "BCR" + std::to_string(op.number) + " = " + Hex(op.value, 4);
    case Kind::ConfigRead:
      return "config read " + Hex(op.number, 2) + " " + Hex(op.value, 8);
    case Kind::ConfigWrite:
      return "config " + Hex(op.number, 2) + " = " + Hex(op.value, 8);
    case Kind::Stray:
      return "stray access at " + Hex(op.number, 2) + " value " + Hex(op.value, 4);
  }
  return "?";
}

// The two arguments must be different vectors, because insert may not take iterators into the
// container it grows.
void Append(std::vector<ScriptStep>& script, const std::vector<ScriptStep>& more) {
  script.insert(script.end(), more.begin(), more.end());
}

testing::AssertionResult FollowsScript(const std::vector<RegisterOp>& ops,
                                       const std::vector<ScriptStep>& script) {
  using S = ScriptStep::Kind;
  std::size_t at = 0;
  // Set by ConfigRead steps and used by CommandWrite steps, so a script needs a read of offset 4
  // ahead of its command write.
  std::uint32_t last_config_read = 0;
  // Captures the cursor by reference and lists at most 12 ops from its current position, so it
  // must be called before moving past the offending op. Step numbers count from zero.
  auto fail = [&](std::size_t step, const std::string& why) {
    std::ostringstream out;
    out << "step " << step << " (" << ToString(script[step]) << "): " << why << "\nops from " << at
        << " on:";
    for (std::size_t i = at; i < ops.size() && i < at + 12; ++i) out << "\n  " << ToString(ops[i]);
    if (at >= ops.size()) out << " none";
    return testing::AssertionFailure() << out.str();
  };
  auto next = [&]() -> const RegisterOp* { return at < ops.size() ? &ops[at] : nullptr; };

  for (std::size_t s = 0; s < script.size(); ++s) {
    const ScriptStep& step = script[s];
    const RegisterOp* op = next();
    switch (step.kind) {
      case S::Write:
        if (op == nullptr || !IsWrite(*op, step.bcr, step.number) || op->value != step.a) {
          return fail(s, "expected this write");
        }
        ++at;
        break;
      case S::SetBits:
      case S::ClearBits:
      case S::KeepAndSet: {
        if (op == nullptr || !IsRead(*op, step.bcr, step.number)) {
          return fail(s, "expected a read of the register first");
        }
        // Kept for the message as well: once the cursor moves on, the listing of ops no longer
        // includes this read.
        const std::uint32_t read = op->value;
        ++at;
        op = next();
        // For KeepAndSet with a = 00FF and b = 0100, a read of 0F3C must be followed by a write of
        // 013C.
        std::uint32_t wanted = step.kind == S::SetBits     ? (read | step.a)
                               : step.kind == S::ClearBits ? (read & ~step.a)
                                                           : ((read & step.a) | step.b);
        wanted &= 0xFFFF;
        if (op == nullptr || !IsWrite(*op, step.bcr, step.number) || op->value != wanted) {
          return fail(s,
                      "expected the write of " + Hex(wanted, 4) + " after reading " + Hex(read, 4));
        }
        ++at;
        break;
      }
      case S::PollUntilIdon: {
        unsigned reads = 0;
        // Stops at the first op that is not a CSR0 read without IDON. The check after the loop
        // then only has to confirm a CSR0 read, since IDON must be set in it. Reads of 0001, 0001,
        // 0101 consume three ops.
        while (op != nullptr && IsRead(*op, false, 0) && (op->value & kIdon) == 0) {
          ++reads;
          ++at;
          op = next();
        }
        if (op == nullptr || !IsRead(*op, false, 0)) {
          return fail(s, "IDON never read after " + std::to_string(reads) + " polls");
        }
        ++at;
        break;
      }
      case S::PollNoIdon:
        // The cursor must advance before `op` is fetched again. A count of zero consumes nothing,
        // and a further CSR0 read is left for the next step to judge.
        for (std::uint32_t i = 0; i < step.a; ++i, ++at, op = next()) {
          if (op == nullptr || !IsRead(*op, false, 0) || (op->value & kIdon) != 0) {
            return fail(s, "poll " + std::to_string(i) + " is not a CSR0 read without IDON");
          }
        }
        break;
      case S::ConfigRead:
        if (op == nullptr || op->kind != Kind::ConfigRead || op->number != step.a ||
            op->width != 4) {
          return fail(s, "expected this configuration read");
        }
        // The value read is not checked, only remembered.
        last_config_read = op->value;
        ++at;
        break;
      case S::ConfigWrite:
        if (op == nullptr || op->kind != Kind::ConfigWrite || op->number != step.a ||
            op->value != step.b || op->width != 4) {
          return fail(s, "expected this configuration write");
        }
        ++at;
        break;
      case S::CommandWrite: {
        // The upper half is written as zero, since PCI status bits there are cleared by writing
        // ones. After a read of 02900007, the expected value is 00000003 with bus master off and
        // 00000007 with it on.
        std::uint32_t wanted = (last_config_read & 0x0000FFFF & ~0x0004u) | (step.b ? 0x0004 : 0);
        if (op == nullptr || op->kind != Kind::ConfigWrite || op->number != 0x04 ||
            op->value != wanted || op->width != 4) {
          return fail(s, "expected the command write " + Hex(wanted, 8));
        }
        ++at;
        break;
      }
    }
  }
  // Ops left over are a failure too, so an empty script matches only an empty trace.
  if (at != ops.size()) {
    std::ostringstream out;
    out << "the script ended but " << ops.size() - at << " more ops followed:";
    for (std::size_t i = at; i < ops.size() && i < at + 12; ++i) out << "\n  " << ToString(ops[i]);
    return testing::AssertionFailure() << out.str();
  }
  return testing::AssertionSuccess();
}

}  // namespace vr::test
