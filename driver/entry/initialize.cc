// Adapter initialization: the NDIS initialize handler. TarvoInitialize selects the medium,
// creates and presets the adapter record and reads the configuration; TarvoRegisterAdapter,
// the hardware phase, finds and claims the controller, maps its register window, allocates
// the shared memory and the receive packets, writes the initialization block, connects the
// interrupt and starts the controller. Afterwards TarvoInitialize adds what runs beside the
// data path: the AdapterTable entry, the shutdown handler, the PHY setup of the variant that
// has a PHY, and the link timer.
//
// Every failure gives back, in reverse order, what was taken before it, logs what the event
// log is to show, and returns a failure status; NDIS then never sees the record.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// Room for the resource list of an adapter off PCI: its port, interrupt, DMA channel and
// memory window, with space to spare.
typedef struct _TARVO_RESOURCE_BUFFER {
  CM_PARTIAL_RESOURCE_LIST List;
  CM_PARTIAL_RESOURCE_DESCRIPTOR More[TARVO_LEGACY_RESOURCES_MAX - 1];
} TARVO_RESOURCE_BUFFER;

// The register window as the resource list names it.
typedef struct _TARVO_WINDOW_RESOURCE {
  ULONG Base;  // 0: the list has no memory resource
  ULONG Length;
} TARVO_WINDOW_RESOURCE;

// TarvoLogFailure: writes the event-log entry of a failed initialization step: an NDIS
// error code and the two values 0 and the number that names the step.
// Runs at PASSIVE_LEVEL.
static VOID TarvoLogFailure(PTARVO_ADAPTER Adapter, NDIS_ERROR_CODE Code, ULONG Step) {
  NdisWriteErrorLogEntry(Adapter->MiniportAdapterHandle, Code, TARVO_ERROR_VALUE_COUNT,
                         static_cast<ULONG>(0), Step);
}

// TarvoDiscoveryErrorCode: the event-log error code for a nonzero discovery code.
// Runs at any level.
static NDIS_ERROR_CODE TarvoDiscoveryErrorCode(ULONG Code) {
  switch (Code) {
    case TARVO_DISCOVERY_BASE_TAKEN:
    case TARVO_DISCOVERY_CLAIM_FAILED:
      return NDIS_ERROR_CODE_RESOURCE_CONFLICT;
    case TARVO_DISCOVERY_PCI_NOT_FOUND:
    case TARVO_DISCOVERY_NOT_FOUND:
      return NDIS_ERROR_CODE_ADAPTER_NOT_FOUND;
    case TARVO_DISCOVERY_BAD_IO_BASE:
      return NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS;
    case TARVO_DISCOVERY_INTERRUPT_CONFLICT:
    case TARVO_DISCOVERY_DMA_CONFLICT:
    default:
      return NDIS_ERROR_CODE_DRIVER_FAILURE;
  }
}

// TarvoInterfaceType: the NDIS interface type of the bus the controller was found on.
// Runs at any level.
static NDIS_INTERFACE_TYPE TarvoInterfaceType(PTARVO_ADAPTER Adapter) {
  switch (Adapter->BusFound) {
    case TARVO_BUS_PCI:
      return NdisInterfacePci;
    case TARVO_BUS_VESA:
      return NdisInterfaceEisa;
    default:
      return NdisInterfaceIsa;
  }
}

// TarvoTakeAssignedResources: walks the partial resource descriptors of List in order: the
// I/O port range gives IoBaseAddress, the interrupt InterruptLevel, the memory range the
// register window. A later descriptor of a type replaces an earlier one; other types are
// ignored. Count: the descriptors List may hold, whatever its Count says.
// Runs at PASSIVE_LEVEL.
static VOID TarvoTakeAssignedResources(PTARVO_ADAPTER Adapter, const CM_PARTIAL_RESOURCE_LIST* List,
                                       ULONG Count, TARVO_WINDOW_RESOURCE* Window) {
  if (List->Count < Count) {
    Count = List->Count;
  }
  for (ULONG i = 0; i < Count; i++) {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptor = &List->PartialDescriptors[i];
    switch (descriptor->Type) {
      case CmResourceTypePort:
        if ((descriptor->Flags & CM_RESOURCE_PORT_IO) != 0) {
          Adapter->IoBaseAddress = descriptor->u.Port.Start.LowPart;
        }
        break;
      case CmResourceTypeInterrupt:
        Adapter->InterruptLevel = static_cast<UCHAR>(descriptor->u.Interrupt.Level);
        break;
      case CmResourceTypeMemory:
        Window->Base = descriptor->u.Memory.Start.LowPart;
        Window->Length = descriptor->u.Memory.Length;
        break;
      default:
        break;
    }
  }
}

// TarvoTakeLegacyResources: takes the resources NDIS reports for an adapter found off PCI,
// where no PCI resource list exists; the register window is the memory range the adapter's
// configuration names. A list that cannot be had leaves the window unknown.
// Runs at PASSIVE_LEVEL.
static VOID TarvoTakeLegacyResources(PTARVO_ADAPTER Adapter,
                                     NDIS_HANDLE WrapperConfigurationContext,
                                     TARVO_WINDOW_RESOURCE* Window) {
  TARVO_RESOURCE_BUFFER resources;
  UINT size = sizeof(resources);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NdisZeroMemory(&resources, sizeof(resources));
  NdisMQueryAdapterResources(&status, WrapperConfigurationContext, &resources.List, &size);
  if (status != NDIS_STATUS_SUCCESS) {
    return;
  }
  TarvoTakeAssignedResources(Adapter, &resources.List, TARVO_LEGACY_RESOURCES_MAX, Window);
}

// TarvoWriteInitBlock: writes the controller's initialization block at InitBlock in the
// layout of the bus: mode 0, the station address in use, no multicast filter, and the
// addresses and lengths of both rings. The block is zero from its allocation.
// Runs at PASSIVE_LEVEL.
static VOID TarvoWriteInitBlock(PTARVO_ADAPTER Adapter) {
  ULONG rxRing = Adapter->RxRingPhysical.LowPart;
  ULONG txRing = Adapter->TxRingPhysical.LowPart;

  if (Adapter->BusFound == TARVO_BUS_PCI || Adapter->BusFound == TARVO_BUS_VESA) {
    PTARVO_INIT_BLOCK_32 block = static_cast<PTARVO_INIT_BLOCK_32>(Adapter->InitBlock);
    block->Mode = 0;
    block->Rlen = TARVO_RLEN_32BIT;
    block->Tlen = TARVO_TLEN_32BIT;
    NdisMoveMemory(block->Padr, Adapter->CurrentAddress, TARVO_PADR_LENGTH);
    block->Reserved = 0;
    NdisZeroMemory(block->Ladrf, TARVO_LADRF_LENGTH);
    block->Rdra = rxRing;
    block->Tdra = txRing;
    return;
  }

  // The 16-bit layout keeps only bits 23-0 of each ring address.
  PTARVO_INIT_BLOCK_16 block = static_cast<PTARVO_INIT_BLOCK_16>(Adapter->InitBlock);
  block->Mode = 0;
  NdisMoveMemory(block->Padr, Adapter->CurrentAddress, TARVO_PADR_LENGTH);
  NdisZeroMemory(block->Ladrf, TARVO_LADRF_LENGTH);
  block->RdraLow = static_cast<USHORT>(rxRing & TARVO_ADDRESS_LOW_WORD_MASK);
  block->RdraHigh =
      static_cast<UCHAR>((rxRing >> TARVO_ADDRESS_BITS_23_16_SHIFT) & TARVO_ADDRESS_BYTE_MASK);
  block->Rlen = TARVO_RLEN_16BIT;
  block->TdraLow = static_cast<USHORT>(txRing & TARVO_ADDRESS_LOW_WORD_MASK);
  block->TdraHigh =
      static_cast<UCHAR>((txRing >> TARVO_ADDRESS_BITS_23_16_SHIFT) & TARVO_ADDRESS_BYTE_MASK);
  block->Tlen = TARVO_TLEN_16BIT;
}

// TarvoRegisterAdapter: the hardware phase of initialization: discovery and claim,
// attributes, the assigned resources, the register window, shared memory, the station
// address and initialization block, the receive packets, the interrupt, and the start.
// Adapter: configured. WrapperConfigurationContext: as given to TarvoInitialize; it names
// the resources of an adapter off PCI. ConfiguredAddress: the configured station address
// (6 bytes), or NULL to use the address PROM's.
// Returns NDIS_STATUS_SUCCESS with the controller started and AdapterFlags marked
// initialized; otherwise the failure status, with everything this routine took given back
// and the failure logged. The record itself is the caller's to free.
// Runs at PASSIVE_LEVEL.
NDIS_STATUS TarvoRegisterAdapter(PTARVO_ADAPTER Adapter, NDIS_HANDLE WrapperConfigurationContext,
                                 const UCHAR* ConfiguredAddress) {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_INTERFACE_TYPE interfaceType = NdisInterfaceIsa;
  TARVO_WINDOW_RESOURCE window = {0, 0};
  PNDIS_RESOURCE_LIST assigned = NULL;
  PVOID registerBase = NULL;
  BOOLEAN isa = FALSE;

  // A failed discovery has claimed nothing: it gives back any claim it made before it
  // returns a nonzero code. So nothing is released here. TarvoReleaseResources must not be
  // called either: it finds the claim by the I/O base alone, and an instance that failed
  // because its base is taken (code 9) would free the claim of the instance that owns it.
  ULONG code = TarvoFindAdapter(Adapter);
  if (code != TARVO_DISCOVERY_OK) {
    NdisWriteErrorLogEntry(Adapter->MiniportAdapterHandle, TarvoDiscoveryErrorCode(code), 0);
    return NDIS_STATUS_FAILURE;
  }

  // A serialized bus master; the link timer, not a hang check, watches the adapter.
  interfaceType = TarvoInterfaceType(Adapter);
  isa = interfaceType == NdisInterfaceIsa;
  NdisMSetAttributesEx(Adapter->MiniportAdapterHandle, Adapter, 0, NDIS_ATTRIBUTE_BUS_MASTER,
                       interfaceType);

  if (Adapter->BusFound == TARVO_BUS_PCI) {
    status =
        NdisMPciAssignResources(Adapter->MiniportAdapterHandle, Adapter->SlotNumber, &assigned);
    if (status != NDIS_STATUS_SUCCESS) {
      goto ResourcesFailed;
    }
    TarvoTakeAssignedResources(Adapter, assigned, assigned->Count, &window);
  } else {
    TarvoTakeLegacyResources(Adapter, WrapperConfigurationContext, &window);
  }

  if (window.Base == 0) {
    TarvoLogFailure(Adapter, NDIS_ERROR_CODE_OUT_OF_RESOURCES, TARVO_ERROR_STEP_WINDOW);
    status = NDIS_STATUS_RESOURCES;
    goto WindowFailed;
  }
  {
    NDIS_PHYSICAL_ADDRESS physical = NDIS_PHYSICAL_ADDRESS_CONST(window.Base, 0);
    status =
        NdisMMapIoSpace(&registerBase, Adapter->MiniportAdapterHandle, physical, window.Length);
  }
  if (status != NDIS_STATUS_SUCCESS) {
    TarvoLogFailure(Adapter, NDIS_ERROR_CODE_OUT_OF_RESOURCES, TARVO_ERROR_STEP_WINDOW);
    goto WindowFailed;
  }
  Adapter->RegisterBase = static_cast<PUCHAR>(registerBase);
  Adapter->RegisterWindowLength = window.Length;

  if (!TarvoAllocateSharedMemory(Adapter)) {
    TarvoLogFailure(Adapter, NDIS_ERROR_CODE_OUT_OF_RESOURCES, TARVO_ERROR_STEP_SHARED_MEMORY);
    status = NDIS_STATUS_RESOURCES;
    goto SharedMemoryFailed;
  }

  // The address PROM is read from a controller fresh out of reset.
  TarvoResetController(Adapter);
  KeStallExecutionProcessor(TARVO_RESET_SETTLE_US);
  TarvoReadStationAddress(Adapter, Adapter->PermanentAddress);
  NdisMoveMemory(Adapter->CurrentAddress,
                 ConfiguredAddress != NULL ? ConfiguredAddress : Adapter->PermanentAddress,
                 TARVO_ADDRESS_LENGTH);
  TarvoWriteInitBlock(Adapter);

  if (!TarvoAllocateReceivePackets(Adapter)) {
    TarvoLogFailure(Adapter, NDIS_ERROR_CODE_OUT_OF_RESOURCES, TARVO_ERROR_STEP_RECEIVE_PACKETS);
    status = NDIS_STATUS_RESOURCES;
    goto ReceivePacketsFailed;
  }

  // The first tick of the link timer then only clears it.
  Adapter->RxActivity = 1;

  // ISA and PnP boards have a latched line of their own; PCI and VESA lines are
  // level-sensitive and may be shared, so NDIS asks TarvoIsr whose interrupt it is.
  status = NdisMRegisterInterrupt(&Adapter->Interrupt, Adapter->MiniportAdapterHandle,
                                  Adapter->InterruptLevel, Adapter->InterruptLevel, FALSE,
                                  isa ? FALSE : TRUE,
                                  isa ? NdisInterruptLatched : NdisInterruptLevelSensitive);
  if (status != NDIS_STATUS_SUCCESS) {
    TarvoLogFailure(Adapter, NDIS_ERROR_CODE_INTERRUPT_CONNECT, TARVO_ERROR_STEP_INTERRUPT);
    goto InterruptFailed;
  }

  TarvoRestart(Adapter, TRUE);
  Adapter->AdapterFlags = static_cast<USHORT>(Adapter->AdapterFlags | TARVO_FLAG_INITIALIZED);
  return NDIS_STATUS_SUCCESS;

  // Each label is where the failure of the step it names lands; from there everything
  // taken before that step is given back, last taken first.
InterruptFailed:
  TarvoFreeReceivePackets(Adapter);
ReceivePacketsFailed:
SharedMemoryFailed:
  // Frees whatever part of the shared memory a failed allocation obtained, too.
  TarvoFreeSharedMemory(Adapter);
  NdisMUnmapIoSpace(Adapter->MiniportAdapterHandle, Adapter->RegisterBase,
                    Adapter->RegisterWindowLength);
  Adapter->RegisterBase = NULL;
  Adapter->RegisterWindowLength = 0;
WindowFailed:
ResourcesFailed:
  TarvoReleaseResources(Adapter);
  return status;
}

// TarvoSelectMedium: looks for 802.3 in the medium array, from its last entry towards its
// first. Returns TRUE with the index of the match nearest the end in Index, FALSE when
// the array has no 802.3 entry.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoSelectMedium(const NDIS_MEDIUM* MediumArray, UINT MediumArraySize,
                                 PUINT Index) {
  for (UINT i = MediumArraySize; i > 0; i--) {
    if (MediumArray[i - 1] == NdisMedium802_3) {
      *Index = i - 1;
      return TRUE;
    }
  }
  return FALSE;
}

// TarvoEnterAdapter: enters an initialized adapter in the first free slot of AdapterTable.
// With every slot taken the adapter is simply not entered.
// Runs with ServiceLock held.
static VOID TarvoEnterAdapter(PTARVO_ADAPTER Adapter) {
  for (ULONG i = 0; i < TARVO_MAX_ADAPTERS; i++) {
    if (AdapterTable[i] == NULL) {
      AdapterTable[i] = Adapter;
      return;
    }
  }
}

// TarvoInitialize: the NDIS initialize handler. Brings one adapter instance up: medium,
// record, configuration, the hardware phase, then the shutdown handler, the PHY (variant
// 6), the periodic link timer, the power-management hooks and the AdapterTable entry.
// OpenErrorStatus: never written. SelectedMediumIndex: receives the index of the 802.3
// entry. MediumArray, MediumArraySize: the media NDIS offers. MiniportAdapterHandle: NDIS's
// handle of the instance. WrapperConfigurationContext: opens its configuration.
// Returns NDIS_STATUS_SUCCESS with the adapter running, or the failure status with nothing
// of the adapter left: NDIS_STATUS_UNSUPPORTED_MEDIA, NDIS_STATUS_RESOURCES, the status of
// NdisOpenConfiguration, or the status of the hardware phase.
// Runs at PASSIVE_LEVEL.
NDIS_STATUS TarvoInitialize(PNDIS_STATUS /*OpenErrorStatus*/, PUINT SelectedMediumIndex,
                            PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                            NDIS_HANDLE MiniportAdapterHandle,
                            NDIS_HANDLE WrapperConfigurationContext) {
  UINT medium = 0;
  if (!TarvoSelectMedium(MediumArray, MediumArraySize, &medium)) {
    return NDIS_STATUS_UNSUPPORTED_MEDIA;
  }
  *SelectedMediumIndex = medium;

  PVOID memory = NULL;
  NDIS_PHYSICAL_ADDRESS highest = NDIS_PHYSICAL_ADDRESS_CONST(-1, -1);
  if (NdisAllocateMemory(&memory, sizeof(TARVO_ADAPTER), 0, highest) != NDIS_STATUS_SUCCESS) {
    return NDIS_STATUS_RESOURCES;
  }
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(memory);
  NdisZeroMemory(adapter, sizeof(TARVO_ADAPTER));
  adapter->MiniportAdapterHandle = MiniportAdapterHandle;
  TarvoPresetAdapter(adapter);

  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_HANDLE configuration = NULL;
  NdisOpenConfiguration(&status, &configuration, WrapperConfigurationContext);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisFreeMemory(adapter, sizeof(TARVO_ADAPTER), 0);
    return status;
  }
  UCHAR configuredAddress[TARVO_ADDRESS_LENGTH];
  BOOLEAN addressConfigured = FALSE;
  TarvoReadConfiguration(adapter, configuration, configuredAddress, &addressConfigured);
  NdisCloseConfiguration(configuration);

  status = TarvoRegisterAdapter(adapter, WrapperConfigurationContext,
                                addressConfigured ? configuredAddress : NULL);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisFreeMemory(adapter, sizeof(TARVO_ADAPTER), 0);
    // The configuration reading may have built the driver-wide 802.1p rules; with no
    // adapter of the driver left, nothing would ever free them.
    TarvoFreeDriverTablesIfIdle();
    return status;
  }

  // Nothing from here on can fail.
  NdisMRegisterAdapterShutdownHandler(MiniportAdapterHandle, adapter, TarvoShutdown);

  if (adapter->ChipVariant == TARVO_VARIANT_6) {
    // Only this variant has an MII PHY; the controller runs already.
    TarvoInitializePhy(adapter);
    USHORT csr125 = TarvoReadCsr(adapter, CSR125);
    TarvoWriteCsr(adapter, CSR125,
                  static_cast<USHORT>((csr125 & CSR125_KEEP_MASK) | CSR125_VARIANT_6_UPPER));
  }

  NdisMInitializeTimer(&adapter->LinkTimer, MiniportAdapterHandle, TarvoLinkTimer, adapter);
  adapter->MediaDisconnected = 0;
  NdisMSetPeriodicTimer(&adapter->LinkTimer, TARVO_LINK_TIMER_PERIOD_MS);

  TarvoPowerInitialize(adapter);

  // Entered last: the Windows 9x service reaches the adapter in slot 0 from outside NDIS's
  // serialization, and must find it only once it is whole.
  NdisAcquireSpinLock(&ServiceLock);
  TarvoEnterAdapter(adapter);
  NdisReleaseSpinLock(&ServiceLock);
  return NDIS_STATUS_SUCCESS;
}
