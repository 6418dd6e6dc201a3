// The built-in machine: what `vrnic` runs when no machine description is given.
#pragma once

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

}  // namespace vr::tool
