// Device discovery: finds the controller on the bus the configuration names (PCI at the
// configured slot, or a legacy PnP, VESA or ISA board by its address PROM), prepares a PCI
// function for bus mastering, and claims the adapter's resources in ResourceTable, so that
// two instances of this driver never drive one controller.
//
// Discovery reports through small codes (TARVO_DISCOVERY_*) that TarvoInitialize turns into
// event-log entries; nothing here logs.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// The I/O base, interrupt and DMA channel claimed by each discovered adapter.
TARVO_RESOURCE_ENTRY ResourceTable[TARVO_MAX_ADAPTERS];

// ---------------------------------------------------------------------------------------
// PCI configuration space

// TarvoReadPciDword: reads the configuration doubleword at Offset of the adapter's slot.
// Value: receives it only when the read succeeded, and is left alone otherwise.
// Returns TRUE when NDIS moved all 4 bytes.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoReadPciDword(PTARVO_ADAPTER Adapter, ULONG Offset, PULONG Value) {
  ULONG data = 0;
  ULONG moved = NdisReadPciSlotInformation(Adapter->MiniportAdapterHandle, Adapter->SlotNumber,
                                           Offset, &data, TARVO_PCI_ACCESS_LENGTH);
  if (moved != TARVO_PCI_ACCESS_LENGTH) {
    return FALSE;
  }
  *Value = data;
  return TRUE;
}

// TarvoWritePciDword: writes Value into the configuration doubleword at Offset.
// Returns TRUE when NDIS moved all 4 bytes; a short write has nothing to fall back on, so
// only the bus-master switch looks at it.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoWritePciDword(PTARVO_ADAPTER Adapter, ULONG Offset, ULONG Value) {
  ULONG data = Value;
  ULONG moved = NdisWritePciSlotInformation(Adapter->MiniportAdapterHandle, Adapter->SlotNumber,
                                            Offset, &data, TARVO_PCI_ACCESS_LENGTH);
  return moved == TARVO_PCI_ACCESS_LENGTH ? TRUE : FALSE;
}

// TarvoWritePciBlank: the blank write, a zero doubleword to the read-only identity register,
// that the driver places around its other configuration accesses.
// Runs at PASSIVE_LEVEL.
static VOID TarvoWritePciBlank(PTARVO_ADAPTER Adapter) {
  static_cast<VOID>(TarvoWritePciDword(Adapter, TARVO_PCI_ID, 0));
}

// TarvoReadPciIoBase: reads the controller's I/O base from the first base address register.
// Adapter: MiniportAdapterHandle and SlotNumber name the function.
// Returns the base, or 0 when I/O space is disabled, a read fails, the register holds no
// base, or another adapter instance already claimed it.
// Runs at PASSIVE_LEVEL.
ULONG TarvoReadPciIoBase(PTARVO_ADAPTER Adapter) {
  ULONG command = 0;
  TarvoWritePciBlank(Adapter);
  if (!TarvoReadPciDword(Adapter, TARVO_PCI_COMMAND_STATUS, &command) ||
      (command & TARVO_PCI_COMMAND_IO_SPACE) == 0) {
    return 0;
  }

  ULONG base = 0;
  TarvoWritePciBlank(Adapter);
  if (!TarvoReadPciDword(Adapter, TARVO_PCI_BAR0, &base)) {
    return 0;
  }
  base &= ~static_cast<ULONG>(TARVO_PCI_BAR_IO_INDICATOR);

  TarvoWritePciBlank(Adapter);
  if (base != 0 && TarvoIsIoBaseFree(base)) {
    return base;
  }
  return 0;
}

// TarvoReadPciInterruptLine: reads the function's interrupt line.
// Returns the line, or 0 when none is assigned or the read fails.
// Runs at PASSIVE_LEVEL.
UCHAR TarvoReadPciInterruptLine(PTARVO_ADAPTER Adapter) {
  ULONG value = 0;
  if (!TarvoReadPciDword(Adapter, TARVO_PCI_INTERRUPT, &value)) {
    return 0;
  }
  return static_cast<UCHAR>(value);
}

// TarvoSetupPciDevice: clears every status bit of the PCI function, enables bus mastering,
// and sets ChipVariant (and, on revisions 0x20 to 0x2F, clears ApmMode) from the revision.
// Returns TRUE when bus mastering was switched on: the command register was read and the
// value with bus mastering written back in full. Without it the controller can reach no
// memory, and its initialization would wait for ever; the caller then does not take it.
// What was done stays in the device even if initialization fails later.
// Runs at PASSIVE_LEVEL.
BOOLEAN TarvoSetupPciDevice(PTARVO_ADAPTER Adapter) {
  ULONG command = 0;
  TarvoWritePciBlank(Adapter);
  if (!TarvoReadPciDword(Adapter, TARVO_PCI_COMMAND_STATUS, &command)) {
    return FALSE;
  }

  // Status bits clear when written as 1: all ones in the upper half clears every one that is
  // set, and the command half is written back as read.
  command |= TARVO_PCI_STATUS_CLEAR_ALL;
  TarvoWritePciBlank(Adapter);
  static_cast<VOID>(TarvoWritePciDword(Adapter, TARVO_PCI_COMMAND_STATUS, command));

  // After a failed read the value written just now goes out again, without bus mastering.
  BOOLEAN busMaster = FALSE;
  TarvoWritePciBlank(Adapter);
  if (TarvoReadPciDword(Adapter, TARVO_PCI_COMMAND_STATUS, &command)) {
    command |= TARVO_PCI_COMMAND_BUS_MASTER;
    busMaster = TRUE;
  }
  TarvoWritePciBlank(Adapter);
  if (!TarvoWritePciDword(Adapter, TARVO_PCI_COMMAND_STATUS, command)) {
    busMaster = FALSE;
  }

  ULONG revisionRegister = 0;
  TarvoWritePciBlank(Adapter);
  if (TarvoReadPciDword(Adapter, TARVO_PCI_REVISION, &revisionRegister)) {
    UCHAR revision = static_cast<UCHAR>(revisionRegister);
    UCHAR highNibble = static_cast<UCHAR>(revision >> TARVO_REVISION_HIGH_NIBBLE_SHIFT);
    if (revision == TARVO_REVISION_VARIANT_4) {
      Adapter->ChipVariant = TARVO_VARIANT_4;
    } else if (revision == TARVO_REVISION_VARIANT_5) {
      Adapter->ChipVariant = TARVO_VARIANT_5;
    } else {
      Adapter->ChipVariant = TARVO_VARIANT_7;
    }
    if (highNibble >= TARVO_REVISION_HIGH_NIBBLE_VARIANT_6) {
      Adapter->ChipVariant = TARVO_VARIANT_6;
    }
    // Revisions 0x20 to 0x2F have no usable power-management wake-up.
    if (highNibble == TARVO_REVISION_HIGH_NIBBLE_NO_APM) {
      Adapter->ApmMode = 0;
    }
  }
  TarvoWritePciBlank(Adapter);
  return busMaster;
}

// TarvoFindPciAdapter: looks for the controller at the configured PCI slot and, when it is
// there and usable (I/O space on, a base, an interrupt line, and bus mastering switched on),
// prepares it and takes its I/O base and interrupt line.
// Returns nothing; success shows as BusFound = TARVO_BUS_PCI. On the way to a failure
// IoBaseAddress and InterruptLevel may already have been replaced.
// Runs at PASSIVE_LEVEL.
VOID TarvoFindPciAdapter(PTARVO_ADAPTER Adapter) {
  ULONG identity = 0;
  if (!TarvoReadPciDword(Adapter, TARVO_PCI_ID, &identity) || identity != TARVO_PCI_VENDOR_DEVICE) {
    return;
  }
  Adapter->IoBaseAddress = TarvoReadPciIoBase(Adapter);
  if (Adapter->IoBaseAddress == 0) {
    return;
  }
  Adapter->InterruptLevel = TarvoReadPciInterruptLine(Adapter);
  if (Adapter->InterruptLevel == 0) {
    return;
  }
  Adapter->DmaChannel = 0;
  if (!TarvoSetupPciDevice(Adapter)) {
    // Not usable: a controller found later off PCI has no variant.
    Adapter->ChipVariant = 0;
    return;
  }
  Adapter->BusFound = TARVO_BUS_PCI;
}

// ---------------------------------------------------------------------------------------
// Legacy boards, found by the address PROM at their I/O base

// TarvoCheckAddressProm: checks the address PROM of a candidate legacy board.
// Prom: its 16 bytes. IoBase: the base they were read at.
// Returns TRUE when both signature bytes are 'W' and the 16-bit sum of bytes 0 to 11 (byte 8
// left out at base 0x8800) and of the two signature bytes equals the little-endian
// checksum word in bytes 12 and 13.
// Runs at any level.
BOOLEAN TarvoCheckAddressProm(const UCHAR* Prom, ULONG IoBase) {
  USHORT sum = 0;
  for (ULONG i = 0; i < TARVO_PROM_CHECKSUMMED; i++) {
    sum = static_cast<USHORT>(sum + Prom[i]);
  }
  if (IoBase == TARVO_PROM_BYTE8_EXCLUDED_BASE) {
    sum = static_cast<USHORT>(sum - Prom[TARVO_PROM_INTERRUPT]);
  }
  for (ULONG i = TARVO_PROM_SIGNATURE; i < TARVO_PROM_LENGTH; i++) {
    if (Prom[i] != TARVO_PROM_SIGNATURE_BYTE) {
      return FALSE;
    }
    sum = static_cast<USHORT>(sum + Prom[i]);
  }
  USHORT checksum =
      static_cast<USHORT>(Prom[TARVO_PROM_CHECKSUM] | (Prom[TARVO_PROM_CHECKSUM + 1] << 8));
  return sum == checksum;
}

// TarvoReadLegacyProm: reads the 16 address PROM bytes of the board at I/O base IoBase,
// one byte port read each. Prom: receives them.
// Runs at PASSIVE_LEVEL.
static VOID TarvoReadLegacyProm(ULONG IoBase, PUCHAR Prom) {
  for (ULONG i = 0; i < TARVO_PROM_LENGTH; i++) {
    Prom[i] = READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(IoBase + i)));
  }
}

// TarvoTakePnpBoard: the PnP probe's own step. A PnP board brings its own interrupt and DMA
// channel, so a configured one is a conflict. Returns TARVO_DISCOVERY_DMA_CONFLICT when
// "DmaChannel" is configured, else TARVO_DISCOVERY_OK (with a warning left when "Interrupt"
// is configured).
// Runs at PASSIVE_LEVEL.
static ULONG TarvoTakePnpBoard(PTARVO_ADAPTER Adapter, const UCHAR* /*Prom*/) {
  if (Adapter->InterruptLevel != 0) {
    Adapter->DiscoveryWarning = TARVO_DISCOVERY_INTERRUPT_CONFLICT;
  }
  if (Adapter->DmaChannel != 0) {
    Adapter->DiscoveryWarning = TARVO_DISCOVERY_DMA_CONFLICT;
    return TARVO_DISCOVERY_DMA_CONFLICT;
  }
  return TARVO_DISCOVERY_OK;
}

// TarvoTakeVesaBoard: the VESA probe's own step. The board uses no DMA channel and names its
// interrupt in PROM byte 8; a configured interrupt that differs is kept and warned about.
// Returns TARVO_DISCOVERY_OK.
// Runs at PASSIVE_LEVEL.
static ULONG TarvoTakeVesaBoard(PTARVO_ADAPTER Adapter, const UCHAR* Prom) {
  UCHAR boardInterrupt = Prom[TARVO_PROM_INTERRUPT];
  Adapter->DmaChannel = 0;
  if (Adapter->InterruptLevel != 0 && Adapter->InterruptLevel != boardInterrupt) {
    Adapter->DiscoveryWarning = TARVO_DISCOVERY_INTERRUPT_CONFLICT;
  } else {
    Adapter->InterruptLevel = boardInterrupt;
  }
  return TARVO_DISCOVERY_OK;
}

// TarvoTakeIsaBoard: the ISA probe's own step: the board's factory interrupt and DMA channel
// stand wherever none is configured. Returns TARVO_DISCOVERY_OK.
// Runs at PASSIVE_LEVEL.
static ULONG TarvoTakeIsaBoard(PTARVO_ADAPTER Adapter, const UCHAR* /*Prom*/) {
  if (Adapter->InterruptLevel == 0) {
    Adapter->InterruptLevel = TARVO_ISA_DEFAULT_INTERRUPT;
  }
  if (Adapter->DmaChannel == 0) {
    Adapter->DmaChannel = TARVO_ISA_DEFAULT_DMA_CHANNEL;
  }
  return TARVO_DISCOVERY_OK;
}

// What tells the three legacy probes apart.
typedef struct _TARVO_LEGACY_PROBE {
  ULONG LastBase;        // last base of the scanned range; the first is TARVO_LEGACY_BASE_FIRST
  UCHAR BoardType;       // accepted PROM board-type byte
  UCHAR OtherBoardType;  // a second accepted byte (the same as BoardType when there is one)
  UCHAR BusFound;
  ULONG (*TakeBoard)(PTARVO_ADAPTER Adapter, const UCHAR* Prom);
} TARVO_LEGACY_PROBE;

static const TARVO_LEGACY_PROBE TarvoPnpProbe = {
    .LastBase = TARVO_PNP_BASE_LAST,
    .BoardType = TARVO_BOARD_TYPE_PNP,
    .OtherBoardType = TARVO_BOARD_TYPE_PNP,
    .BusFound = TARVO_BUS_PNP,
    .TakeBoard = TarvoTakePnpBoard,
};
static const TARVO_LEGACY_PROBE TarvoVesaProbe = {
    .LastBase = TARVO_VESA_BASE_LAST,
    .BoardType = TARVO_BOARD_TYPE_VESA,
    .OtherBoardType = TARVO_BOARD_TYPE_VESA,
    .BusFound = TARVO_BUS_VESA,
    .TakeBoard = TarvoTakeVesaBoard,
};
static const TARVO_LEGACY_PROBE TarvoIsaProbe = {
    .LastBase = TARVO_ISA_BASE_LAST,
    .BoardType = TARVO_BOARD_TYPE_ISA,
    .OtherBoardType = TARVO_BOARD_TYPE_ISA_ALT,
    .BusFound = TARVO_BUS_ISA,
    .TakeBoard = TarvoTakeIsaBoard,
};

// What a probe finds at one candidate base.
typedef enum _TARVO_LEGACY_BASE {
  TarvoLegacyNoProm,      // no valid address PROM answers
  TarvoLegacyOtherBoard,  // a valid PROM of a board type this probe does not take
  TarvoLegacyBaseTaken,   // the right board, but another instance claimed the base
  TarvoLegacyBoardFound,  // the right board, free
} TARVO_LEGACY_BASE;

// TarvoExamineLegacyBase: reads and judges the board at IoBase for Probe.
// Prom: receives the 16 PROM bytes. Returns what was found.
// Runs at PASSIVE_LEVEL.
static TARVO_LEGACY_BASE TarvoExamineLegacyBase(const TARVO_LEGACY_PROBE* Probe, ULONG IoBase,
                                                PUCHAR Prom) {
  TarvoReadLegacyProm(IoBase, Prom);
  if (!TarvoCheckAddressProm(Prom, IoBase)) {
    return TarvoLegacyNoProm;
  }
  UCHAR boardType = Prom[TARVO_PROM_BOARD_TYPE];
  if (boardType != Probe->BoardType && boardType != Probe->OtherBoardType) {
    return TarvoLegacyOtherBoard;
  }
  if (!TarvoIsIoBaseFree(IoBase)) {
    return TarvoLegacyBaseTaken;
  }
  return TarvoLegacyBoardFound;
}

// TarvoTakeLegacyBoard: records a board found at IoBase and runs the probe's own step.
// Returns the step's discovery code.
// Runs at PASSIVE_LEVEL.
static ULONG TarvoTakeLegacyBoard(PTARVO_ADAPTER Adapter, const TARVO_LEGACY_PROBE* Probe,
                                  ULONG IoBase, const UCHAR* Prom) {
  Adapter->BusFound = Probe->BusFound;
  Adapter->IoBaseAddress = IoBase;
  return Probe->TakeBoard(Adapter, Prom);
}

// TarvoFindLegacyAdapter: the frame the three legacy probes share. With "IOAddress"
// configured only that base is examined, and what is wrong with it is reported; otherwise
// the probe's range is scanned in ascending order and the first free board of the right
// type is taken.
// Returns a discovery code: TARVO_DISCOVERY_BAD_IO_BASE, TARVO_DISCOVERY_BASE_TAKEN, the
// probe's own code, or TARVO_DISCOVERY_OK (found when BusFound was set).
// Runs at PASSIVE_LEVEL.
static ULONG TarvoFindLegacyAdapter(PTARVO_ADAPTER Adapter, const TARVO_LEGACY_PROBE* Probe) {
  UCHAR prom[TARVO_PROM_LENGTH];
  ULONG configured = Adapter->IoBaseAddress;

  if (configured != 0) {
    switch (TarvoExamineLegacyBase(Probe, configured, prom)) {
      case TarvoLegacyNoProm:
        return TARVO_DISCOVERY_BAD_IO_BASE;
      case TarvoLegacyOtherBoard:
        return TARVO_DISCOVERY_OK;
      case TarvoLegacyBaseTaken:
        return TARVO_DISCOVERY_BASE_TAKEN;
      case TarvoLegacyBoardFound:
        return TarvoTakeLegacyBoard(Adapter, Probe, configured, prom);
    }
    return TARVO_DISCOVERY_OK;
  }

  for (ULONG base = TARVO_LEGACY_BASE_FIRST; base <= Probe->LastBase;
       base += TARVO_LEGACY_BASE_STEP) {
    if (TarvoExamineLegacyBase(Probe, base, prom) == TarvoLegacyBoardFound) {
      return TarvoTakeLegacyBoard(Adapter, Probe, base, prom);
    }
  }
  return TARVO_DISCOVERY_OK;
}

// TarvoFindPnpAdapter: looks for a PnP board (board type 0x01) at the configured base or in
// 0x200 to 0x3E0. Returns a discovery code; found when BusFound = TARVO_BUS_PNP.
// Runs at PASSIVE_LEVEL.
ULONG TarvoFindPnpAdapter(PTARVO_ADAPTER Adapter) {
  return TarvoFindLegacyAdapter(Adapter, &TarvoPnpProbe);
}

// TarvoFindVesaAdapter: looks for a VESA board (board type 0x10) at the configured base or
// in 0x200 to 0x3E0. Returns a discovery code; found when BusFound = TARVO_BUS_VESA.
// Runs at PASSIVE_LEVEL.
ULONG TarvoFindVesaAdapter(PTARVO_ADAPTER Adapter) {
  return TarvoFindLegacyAdapter(Adapter, &TarvoVesaProbe);
}

// TarvoFindIsaAdapter: looks for an ISA board (board type 0x00 or 0xFF) at the configured
// base or in 0x200 to 0x340. Returns a discovery code; found when BusFound = TARVO_BUS_ISA.
// Runs at PASSIVE_LEVEL.
ULONG TarvoFindIsaAdapter(PTARVO_ADAPTER Adapter) {
  return TarvoFindLegacyAdapter(Adapter, &TarvoIsaProbe);
}

// The legacy probes in the order a scan of every bus runs them, each with its bus code.
typedef struct _TARVO_LEGACY_BUS {
  UCHAR Bus;
  ULONG (*Find)(PTARVO_ADAPTER Adapter);
} TARVO_LEGACY_BUS;

static const TARVO_LEGACY_BUS TarvoLegacyBuses[] = {
    {TARVO_BUS_PNP, TarvoFindPnpAdapter},
    {TARVO_BUS_VESA, TarvoFindVesaAdapter},
    {TARVO_BUS_ISA, TarvoFindIsaAdapter},
};

// TarvoRunLegacyProbes: runs the legacy probes in order until one finds a board; with Bus
// nonzero, only the probe of that bus.
// Returns the first nonzero probe code at once, TARVO_DISCOVERY_OK when a board was found
// (BusFound set), or TARVO_DISCOVERY_NOT_FOUND.
// Runs at PASSIVE_LEVEL.
static ULONG TarvoRunLegacyProbes(PTARVO_ADAPTER Adapter, ULONG Bus) {
  for (ULONG i = 0; i < sizeof(TarvoLegacyBuses) / sizeof(TarvoLegacyBuses[0]); i++) {
    if (Bus != TARVO_SCAN_ALL && TarvoLegacyBuses[i].Bus != Bus) {
      continue;
    }
    ULONG code = TarvoLegacyBuses[i].Find(Adapter);
    if (code != TARVO_DISCOVERY_OK) {
      return code;
    }
    if (Adapter->BusFound != TARVO_BUS_NONE) {
      return TARVO_DISCOVERY_OK;
    }
  }
  return TARVO_DISCOVERY_NOT_FOUND;
}

// ---------------------------------------------------------------------------------------
// ResourceTable

// TarvoIsIoBaseFree: tells whether no adapter instance has claimed I/O base IoBase.
// Returns TRUE when no ResourceTable entry holds it.
// Runs at PASSIVE_LEVEL.
BOOLEAN TarvoIsIoBaseFree(ULONG IoBase) {
  for (ULONG i = 0; i < TARVO_MAX_ADAPTERS; i++) {
    if (ResourceTable[i].IoBase == IoBase) {
      return FALSE;
    }
  }
  return TRUE;
}

// TarvoLegacyResourcesInUse: tells whether a taken entry already uses the adapter's
// interrupt, or its DMA channel when it has one. A legacy board's interrupt is not shared.
// An interrupt of 0 is not known yet (a PnP board without a configured "Interrupt" gets its
// line from the assigned resources later) and conflicts with nothing; otherwise two PnP
// claims would collide on a line neither of them has.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoLegacyResourcesInUse(PTARVO_ADAPTER Adapter) {
  for (ULONG i = 0; i < TARVO_MAX_ADAPTERS; i++) {
    const TARVO_RESOURCE_ENTRY* entry = &ResourceTable[i];
    if (entry->IoBase == 0) {
      continue;
    }
    if (Adapter->InterruptLevel != 0 && entry->Interrupt == Adapter->InterruptLevel) {
      return TRUE;
    }
    if (Adapter->DmaChannel != 0 && entry->DmaChannel == Adapter->DmaChannel) {
      return TRUE;
    }
  }
  return FALSE;
}

// TarvoStoreClaim: stores the adapter's I/O base, interrupt and DMA channel in the first free
// entry. Returns FALSE when all entries are taken.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoStoreClaim(PTARVO_ADAPTER Adapter) {
  for (ULONG i = 0; i < TARVO_MAX_ADAPTERS; i++) {
    PTARVO_RESOURCE_ENTRY entry = &ResourceTable[i];
    if (entry->IoBase == 0) {
      entry->IoBase = Adapter->IoBaseAddress;
      entry->Interrupt = Adapter->InterruptLevel;
      entry->DmaChannel = Adapter->DmaChannel;
      return TRUE;
    }
  }
  return FALSE;
}

// TarvoClaimResources: claims the found adapter's resources for this instance.
// Adapter: BusFound, IoBaseAddress, InterruptLevel and DmaChannel set by discovery.
// Returns TRUE when the claim is stored; FALSE when the table is full, or, for a PnP or ISA
// board, when its interrupt or DMA channel is already in use.
// Runs at PASSIVE_LEVEL.
BOOLEAN TarvoClaimResources(PTARVO_ADAPTER Adapter) {
  switch (Adapter->BusFound) {
    case TARVO_BUS_PNP:
    case TARVO_BUS_ISA:
      if (TarvoLegacyResourcesInUse(Adapter)) {
        return FALSE;
      }
      // A PnP or ISA board's claim is stored too. The I/O base is the only thing that tells
      // a controller another instance already drives from a free one: without the entry a
      // second instance would pass discovery on the same board, and two instances must never
      // drive one controller.
      return TarvoStoreClaim(Adapter);
    case TARVO_BUS_PCI:
    case TARVO_BUS_VESA:
      // A PCI interrupt is shared, so only the base is checked (by the probe).
      return TarvoStoreClaim(Adapter);
    default:
      return FALSE;
  }
}

// TarvoReleaseResources: gives back the claim held under the adapter's IoBaseAddress; does
// nothing when there is none. Call it only for a claim this instance made: the table is
// keyed by the I/O base alone, so after a discovery that found the base claimed by another
// instance (TARVO_DISCOVERY_BASE_TAKEN) it would free that instance's claim.
// Runs at PASSIVE_LEVEL.
VOID TarvoReleaseResources(PTARVO_ADAPTER Adapter) {
  // A zero base is how a free entry is marked, not a claim.
  if (Adapter->IoBaseAddress == 0) {
    return;
  }
  for (ULONG i = 0; i < TARVO_MAX_ADAPTERS; i++) {
    PTARVO_RESOURCE_ENTRY entry = &ResourceTable[i];
    if (entry->IoBase == Adapter->IoBaseAddress) {
      entry->IoBase = 0;
      entry->Interrupt = 0;
      entry->DmaChannel = 0;
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Bus selection

// TarvoFindAdapter: finds and claims the adapter's controller on the bus the configuration
// names ("BUS_TO_SCAN"; with none, PCI when "BusType" is 5, then PnP, VESA and ISA).
// Adapter: the configuration read into it. Sets BusFound, IoBaseAddress, InterruptLevel,
// DmaChannel and, on PCI, ChipVariant.
// Returns TARVO_DISCOVERY_OK with the resources claimed, or a nonzero discovery code with
// no claim left behind.
// Runs at PASSIVE_LEVEL.
ULONG TarvoFindAdapter(PTARVO_ADAPTER Adapter) {
  ULONG code = TARVO_DISCOVERY_OK;
  Adapter->BusFound = TARVO_BUS_NONE;

  switch (Adapter->BusToScan) {
    case TARVO_BUS_PCI:
      if (Adapter->BusType != TARVO_BUS_TYPE_PCI) {
        return TARVO_DISCOVERY_PCI_NOT_FOUND;
      }
      TarvoFindPciAdapter(Adapter);
      if (Adapter->BusFound == TARVO_BUS_NONE) {
        return TARVO_DISCOVERY_PCI_NOT_FOUND;
      }
      break;

    case TARVO_BUS_PNP:
    case TARVO_BUS_VESA:
    case TARVO_BUS_ISA:
      code = TarvoRunLegacyProbes(Adapter, Adapter->BusToScan);
      if (code != TARVO_DISCOVERY_OK) {
        return code;
      }
      break;

    case TARVO_SCAN_ALL:
      if (Adapter->BusType == TARVO_BUS_TYPE_PCI) {
        TarvoFindPciAdapter(Adapter);
      }
      if (Adapter->BusFound == TARVO_BUS_NONE) {
        code = TarvoRunLegacyProbes(Adapter, TARVO_SCAN_ALL);
        if (code != TARVO_DISCOVERY_OK) {
          return code;
        }
      }
      break;

    default:
      // No bus has this number, so there is nowhere to look.
      return TARVO_DISCOVERY_NOT_FOUND;
  }

  if (!TarvoClaimResources(Adapter)) {
    return TARVO_DISCOVERY_CLAIM_FAILED;
  }
  // A legacy probe may have found the board but left a conflict with the configuration
  // (TARVO_DISCOVERY_INTERRUPT_CONFLICT). The instance fails, and a failed instance must not
  // keep the base from the next one.
  if (Adapter->DiscoveryWarning != TARVO_DISCOVERY_OK) {
    TarvoReleaseResources(Adapter);
  }
  return Adapter->DiscoveryWarning;
}
