// What the driver did to the controller, read back from the bus trace as a person reads it:
// each CSR or BCR access after the RAP write that selected it, and each PCI configuration
// access, in order. A script of expected steps (with the documented literal values) is
// matched against it, step by step, so a test names every write, every read-modify-write
// and every poll the routine must make, and nothing else.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bus/sim_bus.h"

namespace vr::test {

struct RegisterOp {
  enum class Kind { CsrRead, CsrWrite, BcrRead, BcrWrite, ConfigRead, ConfigWrite, Stray };
  Kind kind;
  unsigned number;  // register number, configuration offset, or the stray address
  std::uint32_t value;
  unsigned width;
};

// Decodes the trace of a window at `window`. A data-port access that is not right after a
// RAP write, or any other window access, is a Stray op: the register scheme was not kept.
std::vector<RegisterOp> DecodeRegisterOps(const std::vector<hw::BusAccess>& trace,
                                          std::uint64_t window);
std::string ToString(const RegisterOp& op);

// One expected step. Values are the documented literals.
struct ScriptStep {
  enum class Kind {
    Write,          // register = a
    SetBits,        // read, then write of (read | a)
    ClearBits,      // read, then write of (read & ~a)
    KeepAndSet,     // read, then write of ((read & a) | b)
    PollUntilIdon,  // one or more CSR0 reads; only the last shows IDON
    PollNoIdon,     // exactly a CSR0 reads, none with IDON
    ConfigRead,     // offset a, 4 bytes
    ConfigWrite,    // offset a = b, 4 bytes
    CommandWrite,   // offset 4 = the command half of the last config read, bus master b
  };
  Kind kind;
  bool bcr = false;
  unsigned number = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

inline ScriptStep Csr(unsigned n, std::uint16_t value) {
  return {ScriptStep::Kind::Write, false, n, value};
}
inline ScriptStep Bcr(unsigned n, std::uint16_t value) {
  return {ScriptStep::Kind::Write, true, n, value};
}
inline ScriptStep CsrOr(unsigned n, std::uint16_t bits) {
  return {ScriptStep::Kind::SetBits, false, n, bits};
}
inline ScriptStep BcrOr(unsigned n, std::uint16_t bits) {
  return {ScriptStep::Kind::SetBits, true, n, bits};
}
inline ScriptStep BcrAndNot(unsigned n, std::uint16_t bits) {
  return {ScriptStep::Kind::ClearBits, true, n, bits};
}
inline ScriptStep CsrAndOr(unsigned n, std::uint16_t keep, std::uint16_t bits) {
  return {ScriptStep::Kind::KeepAndSet, false, n, keep, bits};
}
inline ScriptStep PollUntilIdon() {
  return {ScriptStep::Kind::PollUntilIdon};
}
inline ScriptStep PollNoIdon(unsigned reads) {
  return {ScriptStep::Kind::PollNoIdon, false, 0, reads};
}
inline ScriptStep ConfigRead(unsigned offset) {
  return {ScriptStep::Kind::ConfigRead, false, 0, offset};
}
inline ScriptStep ConfigWrite(unsigned offset, std::uint32_t value) {
  return {ScriptStep::Kind::ConfigWrite, false, 0, offset, value};
}
inline ScriptStep CommandWrite(bool bus_master) {
  return {ScriptStep::Kind::CommandWrite, false, 0, 0, bus_master ? 1u : 0u};
}

// Appends `more` to `script`.
void Append(std::vector<ScriptStep>& script, const std::vector<ScriptStep>& more);

// Matches the ops against the script; on a mismatch the message names the step and shows
// the ops from there on.
testing::AssertionResult FollowsScript(const std::vector<RegisterOp>& ops,
                                       const std::vector<ScriptStep>& script);

}  // namespace vr::test
