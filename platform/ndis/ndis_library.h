// The NDIS library of one machine, as the miniport sees it: wrappers and registration,
// adapter instances with their configuration, memory, PCI slot access, attributes, register
// windows and the event log. Every entry checks its handles and arguments the way NDIS and
// the verifier would, and fault injection can make each resource-taking call fail.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "clock/virtual_clock.h"
#include "kernel/kernel.h"
#include "machine/verifier.h"
#include "ndis.h"
#include "ndis/configuration.h"
#include "ndis/memory.h"
#include "ndis/registry_value.h"

namespace vr::ndis {

struct ErrorLogEntry {
  std::string adapter;  // the adapter instance's name
  NDIS_ERROR_CODE code;
  std::vector<ULONG> values;
  hw::Microseconds time;
};

// One NdisReadConfiguration call as the library saw it.
struct ConfigurationRead {
  std::string keyword;
  NDIS_PARAMETER_TYPE type;
  NDIS_STATUS status;
};

struct AdapterAttributes {
  NDIS_HANDLE context;
  UINT check_for_hang_seconds;
  ULONG flags;
  NDIS_INTERFACE_TYPE interface_type;
};

// One adapter instance as NDIS keeps it (the miniport block). Its address is the
// MiniportAdapterHandle the driver receives.
class MiniportBlock {
 public:
  MiniportBlock(std::string name, ParameterSet parameters)
      : name_(std::move(name)), parameters_(std::move(parameters)) {}
  MiniportBlock(const MiniportBlock&) = delete;
  MiniportBlock& operator=(const MiniportBlock&) = delete;

  const std::string& Name() const { return name_; }
  ParameterSet& Parameters() { return parameters_; }
  const ParameterSet& Parameters() const { return parameters_; }

  NDIS_HANDLE Handle() { return this; }
  // The WrapperConfigurationContext passed to the initialize handler.
  NDIS_HANDLE ConfigurationContext() { return &configuration_context_; }

  const std::optional<AdapterAttributes>& Attributes() const { return attributes_; }
  // Every configuration read made for this adapter, in order.
  const std::vector<ConfigurationRead>& ConfigurationReads() const { return reads_; }
  bool NetworkAddressRead() const { return network_address_reads_ > 0; }

 private:
  friend class NdisLibrary;
  struct ConfigurationContextTag {
    MiniportBlock* block;
  };
  std::string name_;
  ParameterSet parameters_;
  ConfigurationContextTag configuration_context_{this};
  std::optional<AdapterAttributes> attributes_;
  std::vector<ConfigurationRead> reads_;
  unsigned network_address_reads_ = 0;
};

class NdisLibrary {
 public:
  NdisLibrary(hw::VirtualClock& clock, hw::Bus& bus, kernel::Kernel& kernel, Verifier& verifier,
              FaultInjector& faults, bool windows9x);
  ~NdisLibrary();
  NdisLibrary(const NdisLibrary&) = delete;
  NdisLibrary& operator=(const NdisLibrary&) = delete;

  bool Windows9x() const { return windows9x_; }

  // ---- host side -------------------------------------------------------------------
  // The arguments the system passes to the driver's entry point; NdisInitializeWrapper
  // checks that the driver handed them on untouched.
  void ExpectDriverArguments(PVOID driver_object, PVOID registry_path);
  // The next registration is refused with `status` (NDIS_STATUS_SUCCESS clears it).
  void RefuseRegistration(NDIS_STATUS status) { refusal_ = status; }

  MiniportBlock& AddAdapterInstance(std::string name, ParameterSet parameters);
  std::vector<MiniportBlock*> AdapterInstances();
  // The block behind a handle, or nullptr (with a violation naming `caller`).
  MiniportBlock* Block(NDIS_HANDLE handle, std::string_view caller);

  // What registration kept: the characteristics as copied from the driver, and their length.
  const std::optional<NDIS_MINIPORT_CHARACTERISTICS>& Registered() const { return registered_; }
  std::size_t OpenWrappers() const;

  const std::vector<ErrorLogEntry>& EventLog() const { return event_log_; }
  MemoryTracker& Memory() { return memory_; }

  // End of a run: what is still held (memory, configuration handles, windows) is reported.
  void FinalChecks(const std::string& when);

  // ---- the library functions -------------------------------------------------------
  void InitializeWrapper(PNDIS_HANDLE wrapper, PVOID system1, PVOID system2, PVOID system3);
  NDIS_STATUS RegisterMiniport(NDIS_HANDLE wrapper, PNDIS_MINIPORT_CHARACTERISTICS chars,
                               UINT length);
  void TerminateWrapper(NDIS_HANDLE wrapper, PVOID system);

  void OpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE handle, NDIS_HANDLE context);
  void ReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value,
                         NDIS_HANDLE handle, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type);
  void ReadNetworkAddress(PNDIS_STATUS status, PVOID* address, PUINT length, NDIS_HANDLE handle);
  void CloseConfiguration(NDIS_HANDLE handle);

  void SetAttributesEx(NDIS_HANDLE adapter, NDIS_HANDLE context, UINT hang_seconds, ULONG flags,
                       NDIS_INTERFACE_TYPE type);
  NDIS_STATUS MapIoSpace(PVOID* address, NDIS_HANDLE adapter, NDIS_PHYSICAL_ADDRESS physical,
                         UINT length);
  void UnmapIoSpace(NDIS_HANDLE adapter, PVOID address, UINT length);
  void WriteErrorLogEntry(NDIS_HANDLE adapter, NDIS_ERROR_CODE code, ULONG count,
                          const ULONG* values);

  ULONG ReadPciSlot(NDIS_HANDLE adapter, ULONG slot, ULONG offset, PVOID buffer, ULONG length);
  ULONG WritePciSlot(NDIS_HANDLE adapter, ULONG slot, ULONG offset, PVOID buffer, ULONG length);

  NDIS_STATUS AllocateMemory(PVOID* address, UINT length, UINT flags,
                             NDIS_PHYSICAL_ADDRESS highest);
  void FreeMemory(PVOID address, UINT length, UINT flags);

 private:
  struct Wrapper {
    PVOID driver_object;
    bool terminated = false;
  };
  struct OpenHandle {
    MiniportBlock* owner;
    std::unique_ptr<ndis::OpenConfiguration> configuration;
  };
  struct Mapping {
    MiniportBlock* block;
    UINT length;
  };
  Wrapper* FindWrapper(NDIS_HANDLE handle, std::string_view caller);
  OpenHandle* FindConfiguration(NDIS_HANDLE handle, std::string_view caller);
  // The PCI function a slot number names (device in bits 0-4, function in bits 5-7).
  std::optional<hw::PciAddress> SlotAddress(ULONG slot) const;
  void CheckIrql(std::string_view caller, kernel::Irql highest);
  bool CheckCharacteristics(const NDIS_MINIPORT_CHARACTERISTICS& chars, UINT length);

  hw::VirtualClock& clock_;
  hw::Bus& bus_;
  kernel::Kernel& kernel_;
  Verifier& verifier_;
  FaultInjector& faults_;
  bool windows9x_;

  PVOID expected_driver_object_ = nullptr;
  PVOID expected_registry_path_ = nullptr;
  NDIS_STATUS refusal_ = NDIS_STATUS_SUCCESS;
  std::deque<Wrapper> wrappers_;
  std::optional<NDIS_MINIPORT_CHARACTERISTICS> registered_;

  std::deque<std::unique_ptr<MiniportBlock>> blocks_;
  std::map<NDIS_HANDLE, OpenHandle> configurations_;
  std::map<PVOID, Mapping> mappings_;
  std::vector<ErrorLogEntry> event_log_;
  MemoryTracker memory_;
};

}  // namespace vr::ndis
