// The interrupt handlers. All events of the controller come on one line: received frames
// (RINT), sent frames (TINT), frames missed for want of a descriptor (MISS) and the error
// events BABL, CERR and MERR.
//
// On a shared line (PCI, VESA) NDIS calls TarvoIsr, which claims the interrupt by masking
// the controller (IENA off) and marks it claimed; on the latched line of an ISA or PnP board
// NDIS calls TarvoDisableInterrupt instead. Either way TarvoHandleInterrupt then does the
// work at DISPATCH_LEVEL and TarvoEnableInterrupt unmasks the controller afterwards.
//
// TarvoIsr and TarvoDisableInterrupt run at device level between any two register accesses
// of whatever else runs. They touch CSR0 only, through the address and data ports, and of
// the record only the stopped and claimed bits of AdapterFlags; while a restart is under way
// they touch nothing at all.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"
#include "datapath/health_check.h"
#include "datapath/receive.h"
#include "hw/registers.h"

// TarvoRestartFromInterrupt: restarts the controller (no media programming), marked as a
// restart the interrupt path asked for while it runs.
// Runs at DISPATCH_LEVEL.
static VOID TarvoRestartFromInterrupt(PTARVO_ADAPTER Adapter) {
  Adapter->AdapterFlags = static_cast<USHORT>(Adapter->AdapterFlags | TARVO_FLAG_RESTART_REQUESTED);
  TarvoRestart(Adapter, FALSE);
  Adapter->AdapterFlags =
      static_cast<USHORT>(Adapter->AdapterFlags & ~TARVO_FLAG_RESTART_REQUESTED);
}

// TarvoIsr: the interrupt service routine of a shared line. The interrupt is the adapter's
// when the controller requests one (INTR) with interrupts enabled (IENA); it is claimed by
// turning IENA off, which acknowledges no event, and marking the adapter's interrupt
// claimed, so that the deferred handler runs.
// InterruptRecognized, QueueMiniportHandleInterrupt: both set TRUE for a claimed interrupt,
// both FALSE otherwise. MiniportAdapterContext: the adapter record.
// Runs at device level.
VOID TarvoIsr(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
              NDIS_HANDLE MiniportAdapterContext) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(MiniportAdapterContext);
  *InterruptRecognized = FALSE;
  *QueueMiniportHandleInterrupt = FALSE;

  // A restart turns IENA off before it marks itself, so nothing can be ours while it runs;
  // and it selects other registers and polls CSR0, which must not be disturbed.
  if ((adapter->AdapterFlags & TARVO_FLAG_STOPPED) != 0) {
    return;
  }

  // This routine can come between another routine's RAP write and the data-port access that
  // follows it (a CSR, BCR or PHY register sequence of the link check, a request, a send).
  // Selecting CSR0 here would send that access to CSR0. RAP reads back the number last
  // written, so the selection found here is put back before returning, and the interrupted
  // sequence reaches the register it chose. No lock is needed for it.
  PUCHAR registers = adapter->RegisterBase;
  USHORT selected = TarvoReadRapAt(registers);
  USHORT csr0 = TarvoReadCsrAt(registers, CSR0);
  if ((csr0 & (CSR0_INTR | CSR0_IENA)) == (CSR0_INTR | CSR0_IENA)) {
    TarvoWriteCsrAt(registers, CSR0, CSR0_DISABLE_INTERRUPTS);
    adapter->AdapterFlags =
        static_cast<USHORT>(adapter->AdapterFlags | TARVO_FLAG_INTERRUPT_CLAIMED);
    *InterruptRecognized = TRUE;
    *QueueMiniportHandleInterrupt = TRUE;
  }
  TarvoWriteRapAt(registers, selected);
}

// TarvoDisableInterrupt: masks the controller's interrupt (IENA off); no event is
// acknowledged. NDIS calls it on the latched line of an ISA or PnP board where a shared line
// would call TarvoIsr, so it keeps the register selection it finds, as TarvoIsr does.
// MiniportAdapterContext: the adapter record.
// Runs at device level.
VOID TarvoDisableInterrupt(NDIS_HANDLE MiniportAdapterContext) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(MiniportAdapterContext);
  // A restart has turned IENA off already, and its register sequences must not be touched.
  if ((adapter->AdapterFlags & TARVO_FLAG_STOPPED) != 0) {
    return;
  }
  PUCHAR registers = adapter->RegisterBase;
  USHORT selected = TarvoReadRapAt(registers);
  TarvoWriteCsrAt(registers, CSR0, CSR0_DISABLE_INTERRUPTS);
  TarvoWriteRapAt(registers, selected);
}

// TarvoEnableInterrupt: unmasks the controller's interrupt (IENA on); no event is
// acknowledged. NDIS calls it after the deferred handler, with no other handler running.
// MiniportAdapterContext: the adapter record.
// Runs at device level.
VOID TarvoEnableInterrupt(NDIS_HANDLE MiniportAdapterContext) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(MiniportAdapterContext);
  TarvoWriteCsrAt(adapter->RegisterBase, CSR0, CSR0_IENA);
}

// TarvoTransmitInterrupt: a transmit interrupt. Send resources owed to NDIS since the
// transmit ring was found full are given now, before TINT is acknowledged. The transmit
// statistics are not taken here: a slot's status is counted when the slot is reused.
// Compiled into the deferred handler, which takes a transmit interrupt for nearly every
// frame sent.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoTransmitInterrupt(PTARVO_ADAPTER Adapter) {
  if ((Adapter->AdapterFlags & TARVO_FLAG_TX_RING_FULL) != 0) {
    Adapter->AdapterFlags = static_cast<USHORT>(Adapter->AdapterFlags & ~TARVO_FLAG_TX_RING_FULL);
    NdisMSendResourcesAvailable(Adapter->MiniportAdapterHandle);
  }
  // Writing back the value read clears every flag it holds, TINT with them. INIT, STRT,
  // STOP and TDMD are commands, not state: a running controller reads INIT and STRT as 1,
  // and writing them back would make it load its initialization block again (the frame in
  // flight dropped, both ring positions back at 0). So they are written as 0, which leaves
  // them as they are.
  PUCHAR registers = Adapter->RegisterBase;
  USHORT csr0 = TarvoReadCsrAt(registers, CSR0);
  TarvoWriteCsrAt(registers, CSR0, static_cast<USHORT>((csr0 & ~CSR0_COMMANDS) | CSR0_TINT));
}

// TarvoHandleInterrupt: the deferred handler. Reads CSR0 once and, by what it holds,
// restarts a controller that stopped, receives the frames waiting in the receive ring,
// handles a transmit interrupt, counts and acknowledges the error events and, on the
// variants that need it, restarts a controller that is not running. Ends the claim
// TarvoIsr made.
// MiniportAdapterContext: the adapter record.
// Runs at DISPATCH_LEVEL.
VOID TarvoHandleInterrupt(NDIS_HANDLE MiniportAdapterContext) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(MiniportAdapterContext);
  if ((adapter->AdapterFlags & TARVO_FLAG_STOPPED) != 0) {
    return;
  }

  // Every test below uses this one reading: events that come later raise the interrupt
  // again once it is enabled.
  USHORT csr0 = TarvoReadCsrAt(adapter->RegisterBase, CSR0);

  if ((csr0 & CSR0_STOP) != 0 || (adapter->AdapterFlags & TARVO_FLAG_RESTART_REQUESTED) != 0) {
    // The restart reloads both rings: whatever the other events were, nothing is left to
    // handle for them.
    TarvoRestartFromInterrupt(adapter);
    adapter->AdapterFlags =
        static_cast<USHORT>(adapter->AdapterFlags & ~TARVO_FLAG_INTERRUPT_CLAIMED);
    return;
  }

  if ((csr0 & (CSR0_RINT | CSR0_MISS)) != 0) {
    TarvoReceiveInterrupt(adapter);
  }
  if ((csr0 & CSR0_TINT) != 0) {
    TarvoTransmitInterrupt(adapter);
  }
  if ((csr0 & CSR0_ERR) != 0) {
    TarvoAddToCounter64(&adapter->ErrorInterrupts, 1);
    TarvoWriteCsrAt(adapter->RegisterBase, CSR0, CSR0_ERROR_ACK);
    if ((csr0 & CSR0_BABL) != 0) {
      TarvoAddToCounter64(&adapter->BabbleErrors, 1);
    }
    if ((csr0 & CSR0_MERR) != 0) {
      TarvoAddToCounter64(&adapter->MemoryErrors, 1);
    }
    if ((csr0 & CSR0_CERR) != 0) {
      adapter->CollisionErrors++;
    }
    if ((csr0 & CSR0_MISS) != 0) {
      adapter->MissedFrames++;
    }
  }

  if (TarvoIsHealthChecked(adapter->ChipVariant) && TarvoNeedsRestart(csr0)) {
    TarvoRestartFromInterrupt(adapter);
  }

  adapter->AdapterFlags =
      static_cast<USHORT>(adapter->AdapterFlags & ~TARVO_FLAG_INTERRUPT_CLAIMED);
}
