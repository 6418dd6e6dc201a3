// The end of an adapter's life and its interruptions: the NDIS halt and reset handlers and
// the shutdown handler that initialization registers.
//
// TarvoHalt takes down what TarvoInitialize built, last taken first; TarvoReset restarts
// the controller in place; TarvoShutdown only quiets the controller, because the system is
// going down and nothing it holds needs to be given back.
#include <ndis.h>

#include "tarvo.h"

// The adapter record is ordinary non-paged memory, as TarvoInitialize allocated it.
#define TARVO_ADAPTER_MEMORY_FLAGS 0

// TarvoDriverIdle: TRUE when no adapter of the driver is left: no AdapterTable slot is taken
// and no ResourceTable entry is claimed. An adapter being initialized holds its claim from
// discovery on, and every running adapter holds one, also one that found AdapterTable full.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoDriverIdle(VOID) {
  for (ULONG i = 0; i < TARVO_MAX_ADAPTERS; i++) {
    if (AdapterTable[i] != NULL || ResourceTable[i].IoBase != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// TarvoFreeDriverTablesIfIdle: frees the driver-wide 802.1p rule table and its parse key
// once no adapter of the driver is left. An NDIS 4.0 miniport has no unload handler: the
// halt of the last adapter, or the failed initialization of the only one, is the last
// moment the driver runs before its image may go. While any other adapter runs or is being
// initialized, its transmit path may still classify frames, so the table stays.
// Runs at PASSIVE_LEVEL.
VOID TarvoFreeDriverTablesIfIdle(VOID) {
  if (TarvoDriverIdle()) {
    TarvoFreePriorityRuleTable();
    TarvoFreeRuleScratchKey();
  }
}

// TarvoHalt: the NDIS halt handler. On a Windows 9x host tells the companion device; leaves
// AdapterTable, deregisters the shutdown handler, cancels the link timer, stops the
// controller and arms its wake-up, gives back the claim, the interrupt, the register window,
// the receive packets and the shared memory, and frees the record.
// MiniportAdapterContext: the adapter record; it no longer exists on return.
// Runs at PASSIVE_LEVEL.
VOID TarvoHalt(NDIS_HANDLE MiniportAdapterContext) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(MiniportAdapterContext);
  BOOLEAN cancelled = FALSE;

  if (Win9xHost) {
    TarvoCallCompanionDevice();
  }

  // The Windows 9x service must not reach an adapter that is being taken down: it leaves
  // AdapterTable first, and a service call under way is waited for.
  NdisAcquireSpinLock(&ServiceLock);
  for (ULONG i = 0; i < TARVO_MAX_ADAPTERS; i++) {
    if (AdapterTable[i] == adapter) {
      AdapterTable[i] = NULL;
    }
  }
  NdisReleaseSpinLock(&ServiceLock);

  // Neither the system's shutdown nor the link timer may reach the controller once it is
  // being taken down; whether the timer was still queued does not matter.
  NdisMDeregisterAdapterShutdownHandler(adapter->MiniportAdapterHandle);
  NdisMCancelTimer(&adapter->LinkTimer, &cancelled);

  TarvoStopController(adapter);
  TarvoArmWakePacket(adapter);
  // PCI power-management wake goes on top of the wake-up packet, while the window is mapped.
  TarvoPowerHalt(adapter);

  TarvoReleaseResources(adapter);

  // The interrupt goes only now: until the controller is stopped (and armed) a shared line
  // may still carry its interrupts, which TarvoIsr must be there to claim.
  NdisMDeregisterInterrupt(&adapter->Interrupt);
  NdisMUnmapIoSpace(adapter->MiniportAdapterHandle, adapter->RegisterBase,
                    adapter->RegisterWindowLength);
  adapter->RegisterBase = NULL;
  adapter->RegisterWindowLength = 0;

  // The packets describe slots of the shared memory, so they go first.
  TarvoFreeReceivePackets(adapter);
  TarvoFreeSharedMemory(adapter);

  NdisFreeMemory(adapter, sizeof(TARVO_ADAPTER), TARVO_ADAPTER_MEMORY_FLAGS);

  // The 802.1p rule table belongs to the driver, not to one adapter: it goes with the last.
  TarvoFreeDriverTablesIfIdle();
}

// TarvoReset: the NDIS reset handler. Restarts an initialized controller in place, with
// its media programmed again, counts the reset and lets sends resume. The reset is done on
// return: NdisMResetComplete is never called.
// AddressingReset: not written. MiniportAdapterContext: the adapter record.
// Returns NDIS_STATUS_SUCCESS, always.
// Runs at DISPATCH_LEVEL.
NDIS_STATUS TarvoReset(PBOOLEAN /*AddressingReset*/, NDIS_HANDLE MiniportAdapterContext) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(MiniportAdapterContext);

  if ((adapter->AdapterFlags & TARVO_FLAG_INITIALIZED) != 0) {
    TarvoStopController(adapter);
    // While the bit is set TarvoRestart returns at once; a start that timed out left it
    // set, and this is how such an adapter is brought back. The controller is stopped, so
    // TarvoIsr finds nothing of it to claim before TarvoRestart sets the bit again.
    adapter->AdapterFlags = static_cast<USHORT>(adapter->AdapterFlags & ~TARVO_FLAG_STOPPED);
    TarvoRestart(adapter, TRUE);
  }

  TarvoAddToCounter64(&adapter->ResetCount, 1);

  // The restart emptied the transmit ring; whatever NDIS held back may be sent now.
  NdisMSendResourcesAvailable(adapter->MiniportAdapterHandle);
  return NDIS_STATUS_SUCCESS;
}

// TarvoShutdown: the shutdown handler, run when the system shuts down, also after a
// crash. Stops and resets the controller so that it no longer reaches memory, arms its
// wake-up packet mode, and frees, deregisters and cancels nothing.
// ShutdownContext: the adapter record, as initialization registered it.
// Runs at any level; touches only the controller.
VOID TarvoShutdown(PVOID ShutdownContext) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(ShutdownContext);

  TarvoStopController(adapter);
  // The reset is not waited for: the system is going down.
  TarvoResetController(adapter);
  TarvoArmWakePacket(adapter);
}
