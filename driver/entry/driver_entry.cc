// Driver entry: binds VRNICm4 to the NDIS library as a serialized NDIS 4.0 miniport and
// hands NDIS the handler table. Also defines the driver-wide state that every adapter of
// this driver shares; it is zero at every load.
#include <ndis.h>

#include "tarvo.h"

// Handle of the NDIS wrapper; valid for the life of the driver.
NDIS_HANDLE WrapperHandle;

// Set once the "Windows" keyword could be read: the host is Windows 9x.
USHORT Win9xHost;

// The adapters that initialized successfully, first free slot first.
PTARVO_ADAPTER AdapterTable[TARVO_MAX_ADAPTERS];

// DriverEntry: registers the driver with NDIS.
// DriverObject, RegistryPath: as the system passes them; they go on to NDIS untouched.
// Returns STATUS_SUCCESS, or STATUS_UNSUCCESSFUL when NDIS refuses the registration (the
// wrapper is terminated again and the driver does not load).
// Runs at PASSIVE_LEVEL, once per load, before any adapter exists.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  // The 802.1p rule table's lock serves every adapter for the life of the driver.
  NdisAllocateSpinLock(&PriorityRuleLock);
  // So do the Windows 9x service's lock and the lock of the configuration ports.
  NdisAllocateSpinLock(&ServiceLock);
  NdisAllocateSpinLock(&PciConfigLock);
  NdisInitializeWrapper(&WrapperHandle, DriverObject, RegistryPath, NULL);

  // NDIS copies the record during registration, so it can live on the stack. Zeroing it
  // first leaves the reserved word and the handlers the driver does not have at zero: no
  // CheckForHangHandler (the link timer is the only periodic work), no ReconfigureHandler,
  // no SendHandler (every send arrives through TarvoSendPackets) and no
  // AllocateCompleteHandler (shared memory is allocated synchronously).
  NDIS40_MINIPORT_CHARACTERISTICS characteristics;
  NdisZeroMemory(&characteristics, sizeof(characteristics));
  characteristics.MajorNdisVersion = TARVO_NDIS_MAJOR_VERSION;
  characteristics.MinorNdisVersion = TARVO_NDIS_MINOR_VERSION;
  characteristics.DisableInterruptHandler = TarvoDisableInterrupt;
  characteristics.EnableInterruptHandler = TarvoEnableInterrupt;
  characteristics.HaltHandler = TarvoHalt;
  characteristics.HandleInterruptHandler = TarvoHandleInterrupt;
  characteristics.InitializeHandler = TarvoInitialize;
  characteristics.ISRHandler = TarvoIsr;
  characteristics.QueryInformationHandler = TarvoQueryInformation;
  characteristics.ResetHandler = TarvoReset;
  characteristics.SetInformationHandler = TarvoSetInformation;
  characteristics.TransferDataHandler = TarvoTransferData;
  characteristics.ReturnPacketHandler = TarvoReturnPacket;
  characteristics.SendPacketsHandler = TarvoSendPackets;

  NDIS_STATUS status = NdisMRegisterMiniport(WrapperHandle, &characteristics,
                                             sizeof(NDIS40_MINIPORT_CHARACTERISTICS));
  if (status == NDIS_STATUS_SUCCESS) {
    return STATUS_SUCCESS;
  }

  // Whatever NDIS said, the system only needs to know that the driver did not load.
  NdisTerminateWrapper(WrapperHandle, NULL);
  return STATUS_UNSUCCESSFUL;
}
