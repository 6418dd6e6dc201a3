// A debugger's session on one adapter instance: a driver adapter record allocated through
// NDIS, bound to the instance and preset as the driver presets it, on which the driver's
// own routines run by name from the loaded image, as a kernel debugger with the image's
// symbols would run them. The tool's probe and the tests use it to reach the steps of
// adapter bring-up one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "machine/machine.h"
#include "tarvo.h"

namespace vr::debugger {

// A routine of the machine's driver image, by its name, with the type of its declaration.
#define DRIVER_ROUTINE(machine, name) ((machine).Driver().Routine<decltype(name)>(#name))

class AdapterSession {
 public:
  // Allocates and presets the record; throws std::runtime_error when NDIS refuses memory.
  AdapterSession(Machine& machine, ndis::MiniportBlock& block);
  // Unmaps the window if one was mapped and frees the record.
  ~AdapterSession();
  AdapterSession(const AdapterSession&) = delete;
  AdapterSession& operator=(const AdapterSession&) = delete;

  TARVO_ADAPTER& Record() { return *record_; }
  ndis::MiniportBlock& Block() { return block_; }
  Machine& Host() { return machine_; }

  // Opens the instance's configuration, runs the driver's configuration reading and closes
  // the handle again. Returns the station address the driver took from the configuration.
  std::optional<std::array<UCHAR, 6>> ReadConfiguration();
  // The driver's discovery; returns its discovery code.
  ULONG FindAdapter();
  void ReleaseResources();

  // Maps `length` bytes of register window at `physical` into RegisterBase.
  void MapWindow(std::uint64_t physical, UINT length = 0x20);

 private:
  Machine& machine_;
  ndis::MiniportBlock& block_;
  PTARVO_ADAPTER record_ = nullptr;
};

// What a discovery code means, in a few words.
const char* DescribeDiscoveryCode(ULONG code);

}  // namespace vr::debugger
