// Power management and wake-up: what the driver leaves behind when an adapter goes down, so
// that the machine can be woken over the network.
//
// Three switches of the configuration decide it. With WakePacketMode the controller, once
// stopped at halt or shutdown, is left listening for a wake-up packet for its own address.
// With ApmMode the driver drives the south bridge's power-management registers and, on a
// Windows 9x host, follows the system's power broadcasts, so that a halt that comes with a
// suspend or a shutdown also enables the chipset's wake logic. The PCI power-management
// wake (PME enable, CSR5, CSR116) is armed at halt in either case.
#include <ndis.h>
#include <vmm.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// Serializes each address write to the configuration address port with its data read.
NDIS_SPIN_LOCK PciConfigLock;

// TarvoArmWakePacket: leaves a stopped controller listening for a wake-up packet addressed
// to its PROM station address, with its interrupt off. Only a PCI controller of variant 4,
// 5 or 6 is armed, and only with WakePacketMode on; otherwise nothing is written.
// Adapter: its controller stopped, its RegisterBase mapped. Returns nothing.
// Runs at PASSIVE_LEVEL from TarvoHalt, at any level from TarvoShutdown.
VOID TarvoArmWakePacket(PTARVO_ADAPTER Adapter) {
  if (Adapter->WakePacketMode == 0 || Adapter->BusFound != TARVO_BUS_PCI ||
      Adapter->ChipVariant == TARVO_VARIANT_7) {
    return;
  }

  // The address armed is the PROM's, also when the configuration gave the adapter another:
  // the configured address lives only in the initialization block.
  for (USHORT i = 0; i < TARVO_PROM_ADDRESS_WORDS; i++) {
    USHORT word = TarvoReadPromWord(Adapter, TARVO_WINDOW_PROM + i * sizeof(USHORT));
    TarvoWriteCsr(Adapter, static_cast<USHORT>(CSR12 + i), word);
  }
  TarvoWriteCsr(Adapter, CSR15, CSR15_WAKE_ARMED);
  TarvoWriteBcr(Adapter, BCR7, BCR7_WAKE_ARMED);
  TarvoWriteCsr(Adapter, CSR4, Adapter->NoSram != 0 ? CSR4_WAKE_NO_SRAM : CSR4_WAKE_SRAM);
  TarvoWriteCsr(Adapter, CSR5, CSR5_WAKE_ARMED);
  TarvoWriteCsr(Adapter, CSR0, CSR0_STRT);
}

// TarvoPowerInitialize: the last step of the initialization. Clears a PME status left from
// before; with ApmMode, finds the chipset's power-management registers, turns the chipset's
// wake logic off while the adapter runs and, on a Windows 9x host, hooks the system's power
// broadcasts. A machine without the chipset function turns ApmMode off for good.
// Adapter: initialized and running. Returns nothing; nothing here can fail the adapter.
// Runs at PASSIVE_LEVEL.
VOID TarvoPowerInitialize(PTARVO_ADAPTER Adapter) {
  TarvoClearPme(Adapter);
  if (Adapter->ApmMode == 0) {
    return;
  }
  TarvoFindPmChipset(Adapter);
  if (Adapter->ApmMode == 0) {
    return;
  }
  TarvoChipsetWakeDisable(Adapter);

  // Only the Windows 9x shell broadcasts power events to drivers; a Windows NT host has no
  // such service, so the hook is made only where the "Windows" keyword marked the host.
  if (!Win9xHost) {
    return;
  }
  VXD_REGISTERS registers;
  NdisZeroMemory(&registers, sizeof(registers));
  registers.Esi = reinterpret_cast<ULONG_PTR>(TarvoPowerBroadcast);
  registers.Edx = reinterpret_cast<ULONG_PTR>(Adapter);
  registers.Ecx = 0;  // call order
  VxDCall(SHELL_Hook_System_Broadcast, &registers);
  Adapter->BroadcastHook =
      (registers.Flags & VXD_FLAG_CARRY) != 0 ? 0 : static_cast<ULONG>(registers.Eax);
}

// TarvoPowerHalt: the power-management work of the halt, after the wake-up packet arming.
// Removes the broadcast hook; then, when the halt comes with a suspend, a standby, a
// shutdown or a log-off and ApmMode is on, enables the chipset's wake logic and arms the PCI
// power-management wake; otherwise arms the PCI wake alone when WakePacketMode is on.
// Adapter: its controller stopped, its RegisterBase still mapped. Returns nothing.
// Runs at PASSIVE_LEVEL.
VOID TarvoPowerHalt(PTARVO_ADAPTER Adapter) {
  if (Adapter->BroadcastHook != 0) {
    VXD_REGISTERS registers;
    NdisZeroMemory(&registers, sizeof(registers));
    registers.Eax = Adapter->BroadcastHook;
    VxDCall(SHELL_Unhook_System_Broadcast, &registers);
    Adapter->BroadcastHook = 0;
  }

  if (Adapter->ApmMode != 0 && Adapter->PowerEvent != TARVO_POWER_RUNNING) {
    TarvoChipsetWakeEnable(Adapter);
    TarvoArmPmeWake(Adapter);
  } else if (Adapter->WakePacketMode != 0) {
    TarvoArmPmeWake(Adapter);
  }
}

// TarvoPowerBroadcast: the system-broadcast handler the shell calls once it is hooked.
// Remembers in PowerEvent whether a suspend or standby, or a shutdown or log-off, is under
// way, or whether the system runs again; every other message changes nothing.
// Message, WParam: the broadcast. LParam: not read. ReferenceData: the adapter record.
// Returns TRUE always: the driver never objects to a power change.
// Runs in the shell's context, outside NDIS's serialization; it only stores PowerEvent.
BOOLEAN TarvoPowerBroadcast(ULONG Message, ULONG_PTR WParam, ULONG_PTR /*LParam*/,
                            PVOID ReferenceData) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(ReferenceData);

  if (Message == WM_ENDSESSION) {
    adapter->PowerEvent = TARVO_POWER_SHUTDOWN;
  } else if (Message == WM_POWERBROADCAST) {
    switch (WParam) {
      case PBT_APMSUSPEND:
      case PBT_APMSTANDBY:
        adapter->PowerEvent = TARVO_POWER_SUSPEND;
        break;
      case PBT_APMQUERYSUSPENDFAILED:
      case PBT_APMRESUMECRITICAL:
      case PBT_APMRESUMESUSPEND:
      case PBT_APMRESUMESTANDBY:
        adapter->PowerEvent = TARVO_POWER_RUNNING;
        break;
      default:
        break;
    }
  }
  return TRUE;
}

// Reads the controller's PCI power-management control and status word into *Word.
// Returns TRUE when NDIS moved both bytes.
static BOOLEAN TarvoReadPmControl(PTARVO_ADAPTER Adapter, PUSHORT Word) {
  ULONG moved = NdisReadPciSlotInformation(Adapter->MiniportAdapterHandle, Adapter->SlotNumber,
                                           TARVO_PCI_PM_CONTROL, Word, TARVO_PCI_PM_ACCESS_LENGTH);
  return moved == TARVO_PCI_PM_ACCESS_LENGTH;
}

static VOID TarvoWritePmControl(PTARVO_ADAPTER Adapter, USHORT Word) {
  NdisWritePciSlotInformation(Adapter->MiniportAdapterHandle, Adapter->SlotNumber,
                              TARVO_PCI_PM_CONTROL, &Word, TARVO_PCI_PM_ACCESS_LENGTH);
}

// TarvoClearPme: clears a PME status the controller kept from before this initialization,
// by writing the word back as read (the status bit clears when written as 1).
// SlotNumber names a PCI function only for an adapter found on PCI; for any other it is
// whatever function sits there, whose registers the driver must not write, so nothing is
// done for it. Adapter: initialized. Returns nothing. Runs at PASSIVE_LEVEL.
VOID TarvoClearPme(PTARVO_ADAPTER Adapter) {
  if (Adapter->BusFound != TARVO_BUS_PCI) {
    return;
  }
  USHORT control = 0;
  if (TarvoReadPmControl(Adapter, &control) && (control & TARVO_PCI_PME_STATUS) != 0) {
    TarvoWritePmControl(Adapter, control);
  }
}

// TarvoArmPmeWake: arms the controller's PCI power-management wake: PME enable (written only
// when it is not set already; PME status goes back as read), CSR5 and CSR116 bits, and the
// controller started with its interrupt off. Only for an adapter found on PCI, whose
// SlotNumber names the controller's own function.
// Adapter: its controller stopped, its RegisterBase mapped. Returns nothing.
// Runs at PASSIVE_LEVEL.
VOID TarvoArmPmeWake(PTARVO_ADAPTER Adapter) {
  if (Adapter->BusFound != TARVO_BUS_PCI) {
    return;
  }
  USHORT control = 0;
  if (TarvoReadPmControl(Adapter, &control) && (control & TARVO_PCI_PME_ENABLE) == 0) {
    TarvoWritePmControl(Adapter, static_cast<USHORT>(control | TARVO_PCI_PME_ENABLE));
  }
  USHORT csr5 = TarvoReadCsr(Adapter, CSR5);
  TarvoWriteCsr(Adapter, CSR5, static_cast<USHORT>(csr5 | CSR5_PCI_PM_WAKE));
  USHORT csr116 = TarvoReadCsr(Adapter, CSR116);
  TarvoWriteCsr(Adapter, CSR116, static_cast<USHORT>(csr116 | CSR116_PCI_PM_WAKE));
  TarvoWriteCsr(Adapter, CSR0, CSR0_STRT);
}

// TarvoFindPmChipset: looks on buses 0 to 254, device-and-function numbers 0 to 254, for the
// chipset's power-management function and keeps the I/O base of its registers in
// ChipsetPmBase. Without it, ApmMode goes off for the life of the adapter.
// Adapter: being initialized. Returns nothing. Runs at PASSIVE_LEVEL.
VOID TarvoFindPmChipset(PTARVO_ADAPTER Adapter) {
  for (ULONG bus = 0; bus < TARVO_CHIPSET_SCAN_LIMIT; bus++) {
    for (ULONG function = 0; function < TARVO_CHIPSET_SCAN_LIMIT; function++) {
      if (TarvoReadPciConfig(bus, function, TARVO_PCI_ID) == TARVO_CHIPSET_PM_ID) {
        ULONG base = TarvoReadPciConfig(bus, function, TARVO_CHIPSET_PM_BASE);
        Adapter->ChipsetPmBase = static_cast<USHORT>(base & TARVO_CHIPSET_PM_BASE_MASK);
        return;
      }
    }
  }
  Adapter->ApmMode = 0;
}

// TarvoReadPciConfig: reads a configuration dword with configuration mechanism #1 through
// the processor's ports. The address write and the data read are made under PciConfigLock,
// at DISPATCH_LEVEL, so that nothing on this processor runs between them and moves the
// address port.
// Bus, DeviceFunction: the function (device in bits 7 to 3, function in bits 2 to 0).
// Offset: a dword offset in its configuration space. Returns the dword.
// Runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
ULONG TarvoReadPciConfig(ULONG Bus, ULONG DeviceFunction, ULONG Offset) {
  ULONG address = TARVO_PCI_CONFIG_ENABLE | (Bus << TARVO_PCI_CONFIG_BUS_SHIFT) |
                  (DeviceFunction << TARVO_PCI_CONFIG_FUNCTION_SHIFT) | Offset;
  NdisAcquireSpinLock(&PciConfigLock);
  WRITE_PORT_ULONG(reinterpret_cast<PULONG>(TARVO_PCI_CONFIG_ADDRESS_PORT), address);
  ULONG value = READ_PORT_ULONG(reinterpret_cast<PULONG>(TARVO_PCI_CONFIG_DATA_PORT));
  NdisReleaseSpinLock(&PciConfigLock);
  return value;
}

// The chipset's power-management register at Offset from ChipsetPmBase, as a port.
static PUSHORT TarvoChipsetPort(PTARVO_ADAPTER Adapter, ULONG Offset) {
  return reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(Adapter->ChipsetPmBase + Offset));
}

static USHORT TarvoReadChipset(PTARVO_ADAPTER Adapter, ULONG Offset) {
  return READ_PORT_USHORT(TarvoChipsetPort(Adapter, Offset));
}

static VOID TarvoWriteChipset(PTARVO_ADAPTER Adapter, ULONG Offset, USHORT Value) {
  WRITE_PORT_USHORT(TarvoChipsetPort(Adapter, Offset), Value);
}

// TarvoChipsetWakeDisable: clears the chipset's power-management status, then, once it reads
// 0, turns its wake enable (bit 9) and wake control (bit 0) off. A status that does not
// clear after 200 write-backs leaves both as they were.
// Adapter: ChipsetPmBase found. Returns nothing. Runs at PASSIVE_LEVEL.
VOID TarvoChipsetWakeDisable(PTARVO_ADAPTER Adapter) {
  for (ULONG i = 0; i < TARVO_CHIPSET_STATUS_CLEAR_TRIES; i++) {
    USHORT status = TarvoReadChipset(Adapter, TARVO_CHIPSET_STATUS);
    TarvoWriteChipset(Adapter, TARVO_CHIPSET_STATUS, status);
    if (TarvoReadChipset(Adapter, TARVO_CHIPSET_STATUS) == 0) {
      break;
    }
  }
  if (TarvoReadChipset(Adapter, TARVO_CHIPSET_STATUS) != 0) {
    return;
  }
  USHORT enable = TarvoReadChipset(Adapter, TARVO_CHIPSET_ENABLE);
  TarvoWriteChipset(Adapter, TARVO_CHIPSET_ENABLE,
                    static_cast<USHORT>(enable & ~TARVO_CHIPSET_ENABLE_WAKE));
  USHORT control = TarvoReadChipset(Adapter, TARVO_CHIPSET_CONTROL);
  TarvoWriteChipset(Adapter, TARVO_CHIPSET_CONTROL,
                    static_cast<USHORT>(control & ~TARVO_CHIPSET_CONTROL_WAKE));
}

// TarvoChipsetWakeEnable: with the chipset's power-management status clear, turns its wake
// enable (bit 9) and wake control (bit 0) on; with any status bit set, changes nothing.
// Adapter: ChipsetPmBase found. Returns nothing. Runs at PASSIVE_LEVEL.
VOID TarvoChipsetWakeEnable(PTARVO_ADAPTER Adapter) {
  if (TarvoReadChipset(Adapter, TARVO_CHIPSET_STATUS) != 0) {
    return;
  }
  USHORT enable = TarvoReadChipset(Adapter, TARVO_CHIPSET_ENABLE);
  TarvoWriteChipset(Adapter, TARVO_CHIPSET_ENABLE,
                    static_cast<USHORT>(enable | TARVO_CHIPSET_ENABLE_WAKE));
  USHORT control = TarvoReadChipset(Adapter, TARVO_CHIPSET_CONTROL);
  TarvoWriteChipset(Adapter, TARVO_CHIPSET_CONTROL,
                    static_cast<USHORT>(control | TARVO_CHIPSET_CONTROL_WAKE));
}
