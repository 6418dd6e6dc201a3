/*
 * Runs single bring-up routines of the loaded driver image on one adapter record that the session
 * owns. The constructor allocates and presets the record, and the methods hand that same record to
 * the driver, so what one step writes is there for the next. No order among the steps is enforced
 * here; the caller chooses it. Refused NDIS calls become exceptions that name the instance, while
 * discovery reports through its code.
 */
#include "debugger/adapter_session.h"

#include <cstring>
#include <stdexcept>

namespace vr::debugger {

AdapterSession::AdapterSession(Machine& machine, ndis::MiniportBlock& block)
    : machine_(machine), block_(block) {
  PVOID memory = nullptr;
  NDIS_PHYSICAL_ADDRESS highest;
  // All bits set is the highest possible address, so the allocation is not limited to low memory.
  highest.QuadPart = -1;
  NDIS_STATUS status = machine.Ndis().AllocateMemory(&memory, sizeof(TARVO_ADAPTER), 0, highest);
  if (status != NDIS_STATUS_SUCCESS) {
    // The destructor does not run when a constructor throws, which is fine here because nothing
    // has been allocated yet.
    throw std::runtime_error(block.Name() + ": cannot allocate the adapter record");
  }
  record_ = static_cast<PTARVO_ADAPTER>(memory);
  // Must come before the preset, which then works on a zeroed record. It also makes RegisterBase
  // start as null, the value the destructor takes to mean that no window is mapped.
  std::memset(record_, 0, sizeof(TARVO_ADAPTER));
  record_->MiniportAdapterHandle = block.Handle();
  DRIVER_ROUTINE(machine, TarvoPresetAdapter)(record_);
}

// Unmaps first, because the base and length of the window are kept in the record that is freed
// last. Resources claimed by discovery are not given back here; that takes a call to
// ReleaseResources.
AdapterSession::~AdapterSession() {
  if (record_->RegisterBase != nullptr) {
    machine_.Ndis().UnmapIoSpace(block_.Handle(), record_->RegisterBase,
                                 record_->RegisterWindowLength);
  }
  machine_.Ndis().FreeMemory(record_, sizeof(TARVO_ADAPTER), 0);
}

std::optional<std::array<UCHAR, 6>> AdapterSession::ReadConfiguration() {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_HANDLE handle = nullptr;
  machine_.Ndis().OpenConfiguration(&status, &handle, block_.ConfigurationContext());
  if (status != NDIS_STATUS_SUCCESS) {
    throw std::runtime_error(block_.Name() + ": cannot open the configuration");
  }
  std::array<UCHAR, 6> address{};
  BOOLEAN configured = FALSE;
  // The driver reports through the flag whether the configuration held an address. Only the flag
  // decides the result; the zeroed array is never returned as an address when it stays FALSE.
  DRIVER_ROUTINE(machine_, TarvoReadConfiguration)(record_, handle, address.data(), &configured);
  machine_.Ndis().CloseConfiguration(handle);
  if (configured) return address;
  return std::nullopt;
}

ULONG AdapterSession::FindAdapter() {
  return DRIVER_ROUTINE(machine_, TarvoFindAdapter)(record_);
}

void AdapterSession::ReleaseResources() {
  DRIVER_ROUTINE(machine_, TarvoReleaseResources)(record_);
}

// Stores base and length together, and only after the mapping has succeeded, since the destructor
// needs both to unmap. A failed call leaves the record as it was.
void AdapterSession::MapWindow(std::uint64_t physical, UINT length) {
  PVOID address = nullptr;
  NDIS_PHYSICAL_ADDRESS where;
  where.QuadPart = static_cast<LONGLONG>(physical);
  NDIS_STATUS status = machine_.Ndis().MapIoSpace(&address, block_.Handle(), where, length);
  if (status != NDIS_STATUS_SUCCESS) {
    throw std::runtime_error(block_.Name() + ": cannot map the register window");
  }
  record_->RegisterBase = static_cast<PUCHAR>(address);
  record_->RegisterWindowLength = length;
}

// Returns string literals, so the result is never null and need not be freed or copied.
const char* DescribeDiscoveryCode(ULONG code) {
  switch (code) {
    case TARVO_DISCOVERY_OK:
      return "found and claimed";
    case TARVO_DISCOVERY_BASE_TAKEN:
      return "configured I/O base already claimed";
    case TARVO_DISCOVERY_INTERRUPT_CONFLICT:
      return "interrupt conflicts with the configuration";
    case TARVO_DISCOVERY_DMA_CONFLICT:
      return "DMA channel configured for a PnP board";
    case TARVO_DISCOVERY_CLAIM_FAILED:
      return "resources could not be claimed";
    case TARVO_DISCOVERY_PCI_NOT_FOUND:
      return "no usable PCI controller";
    case TARVO_DISCOVERY_BAD_IO_BASE:
      return "no valid address PROM at the configured I/O base";
    case TARVO_DISCOVERY_NOT_FOUND:
      return "no adapter on any bus tried";
    default:
      return "unknown discovery code";
  }
}

}  // namespace vr::debugger
