// The built-in machine: what `vrnic` runs when no machine description is given.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "ndis/registry_value.h"

namespace vr::tool {

struct AdapterInstance {
  std::string name;  // the instance's service name, as the network setup creates it
  ndis::ParameterSet parameters;
};

struct MachineDescription {
  std::string title;
  MachineSpec spec;
  std::vector<AdapterInstance> adapters;
};

// Two PCI adapters of different variants, an ISA board, and a third PCI instance that the
// setup mistakenly pointed at the first adapter's slot.
MachineDescription BuiltinMachine(bool windows9x);

// One 802.1p rule of the built-in run machine: its "PriorityKeyNN" text and what it says.
struct BuiltinRule {
  const char* text;
  const char* meaning;
};
// The rules, in the order of their numbers (PriorityKey01 first).
std::span<const BuiltinRule> BuiltinRules();

// The machine `vrnic run` boots: a Windows NT 4.0 host with two PCI adapters of different
// variants, both instances with 802.1p tagging on and the rules of BuiltinRules:
//   VRNICm41  slot 1, revision 0x26 (variant 6), an MII PHY at address 1 with a 10/100
//             link partner: it negotiates 100 Mbit/s full duplex;
//   VRNICm42  slot 2, revision 0x10 (variant 7), no PHY: the link test through LED0.
// Both are on one 100 Mbit/s wire, or with `wire_each` on a wire each (wire 0 and wire 1),
// as bridging each to a TAP interface of its own needs.
MachineDescription BuiltinRunMachine(bool wire_each = false);

}  // namespace vr::tool
