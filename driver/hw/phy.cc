// PHY setup at initialization, on the variant with an MII PHY (variant 6).
//
// The controller reaches up to two PHYs, at addresses 1 and 2, through BCR33 and BCR34. At
// initialization the driver looks for a PHY that has link, switches the controller's port to
// the MII, isolates every PHY that answers, and takes the one with link (or, with none, the
// one at address 1) out of isolation with the speed and duplex the configured MII mode
// forces, or with auto-negotiation. Auto-negotiation runs with the PHY's own advertisement:
// no reset, no restart and no write of the advertisement. One board needs a fix-up of its
// PHY when no link was found.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// What one MII mode sets and clears in BCR32 and in the PHY's control register.
typedef struct _TARVO_MII_MODE {
  USHORT Bcr32Set;
  USHORT Bcr32Clear;
  USHORT ControlSet;
  USHORT ControlClear;
} TARVO_MII_MODE;

// Indexed by ExternalPhy; a value past the table forces nothing. Bits neither set nor
// cleared stay as they were: auto-negotiation leaves the forced speed and duplex alone.
static const TARVO_MII_MODE TarvoMiiModes[TARVO_MII_MODE_COUNT] = {
    // TARVO_MII_MODE_AUTONEGOTIATE
    {BCR32_AUTONEGOTIATE, 0, MII_CONTROL_AUTONEGOTIATE, 0},
    // TARVO_MII_MODE_100_HALF
    {BCR32_100MBPS, BCR32_AUTONEGOTIATE | BCR32_FULL_DUPLEX, MII_CONTROL_SPEED_100,
     MII_CONTROL_AUTONEGOTIATE | MII_CONTROL_FULL_DUPLEX},
    // TARVO_MII_MODE_100_FULL
    {BCR32_FULL_DUPLEX | BCR32_100MBPS, BCR32_AUTONEGOTIATE,
     MII_CONTROL_SPEED_100 | MII_CONTROL_FULL_DUPLEX, MII_CONTROL_AUTONEGOTIATE},
    // TARVO_MII_MODE_10_HALF
    {0, BCR32_AUTONEGOTIATE | BCR32_FULL_DUPLEX | BCR32_100MBPS, 0,
     MII_CONTROL_SPEED_100 | MII_CONTROL_AUTONEGOTIATE | MII_CONTROL_FULL_DUPLEX},
    // TARVO_MII_MODE_10_FULL
    {BCR32_FULL_DUPLEX, BCR32_AUTONEGOTIATE | BCR32_100MBPS, MII_CONTROL_FULL_DUPLEX,
     MII_CONTROL_SPEED_100 | MII_CONTROL_AUTONEGOTIATE},
};

// The PHY address fields looked at, in order.
static const USHORT TarvoPhyAddresses[] = {TARVO_PHY_ADDRESS_1, TARVO_PHY_ADDRESS_2};
#define TARVO_PHY_ADDRESS_COUNT (sizeof(TarvoPhyAddresses) / sizeof(TarvoPhyAddresses[0]))

// TarvoMiiModeOf: the MII mode entry for the configured ExternalPhy, or NULL when the value
// forces nothing.
// Runs at any level.
static const TARVO_MII_MODE* TarvoMiiModeOf(PTARVO_ADAPTER Adapter) {
  if (Adapter->ExternalPhy >= TARVO_MII_MODE_COUNT) {
    return NULL;
  }
  return &TarvoMiiModes[Adapter->ExternalPhy];
}

// TarvoFindLinkedPhy: looks at PHY 1, then PHY 2, for one that answers and has link.
// Adapter: the register window must be mapped.
// Returns the PHY address field of the first such PHY (TARVO_PHY_ADDRESS_1 or _2), or 0;
// with 0, BCR33 is left selecting the PHY address it held before, at register 1.
// Runs at PASSIVE_LEVEL.
USHORT TarvoFindLinkedPhy(PTARVO_ADAPTER Adapter) {
  USHORT kept = static_cast<USHORT>(TarvoReadBcr(Adapter, BCR33) & BCR33_PHY_ADDRESS_MASK);
  for (ULONG i = 0; i < TARVO_PHY_ADDRESS_COUNT; i++) {
    // The whole word is read: an absent PHY reads all ones, link bit included.
    USHORT status = TarvoReadMii(Adapter, TarvoPhyAddresses[i], MII_STATUS);
    if (status != TARVO_MII_ABSENT && (status & MII_STATUS_LINK) != 0) {
      return TarvoPhyAddresses[i];
    }
  }
  // Leave the selection where it was, so that a later link test reads the same PHY as
  // before the search.
  TarvoWriteBcr(Adapter, BCR33, static_cast<USHORT>(kept | MII_STATUS));
  static_cast<VOID>(TarvoReadBcr(Adapter, BCR34));
  return 0;
}

// TarvoIsolatePhys: isolates PHY 1, then PHY 2, from the MII. An absent PHY 1 ends the
// loop, so PHY 2 is then left as it is.
// Adapter: the register window must be mapped. Returns nothing.
// Runs at PASSIVE_LEVEL.
VOID TarvoIsolatePhys(PTARVO_ADAPTER Adapter) {
  for (ULONG i = 0; i < TARVO_PHY_ADDRESS_COUNT; i++) {
    USHORT control = TarvoReadMii(Adapter, TarvoPhyAddresses[i], MII_CONTROL);
    if (control == TARVO_MII_ABSENT) {
      break;
    }
    TarvoWriteMii(Adapter, TarvoPhyAddresses[i], MII_CONTROL,
                  static_cast<USHORT>(control | MII_CONTROL_ISOLATE));
  }
}

// TarvoConfigurePhy: isolates every PHY, then takes the PHY at PhyAddressField out of
// isolation with the speed, duplex and auto-negotiation of the configured MII mode, and
// reads its control, advertisement, partner and status registers once.
// Adapter: the register window must be mapped. PhyAddressField: TARVO_PHY_ADDRESS_1 or _2.
// Returns nothing.
// Runs at PASSIVE_LEVEL.
VOID TarvoConfigurePhy(PTARVO_ADAPTER Adapter, USHORT PhyAddressField) {
  // Only one PHY may drive the MII: the one configured here comes out of isolation last.
  TarvoIsolatePhys(Adapter);

  USHORT control = TarvoReadMii(Adapter, PhyAddressField, MII_CONTROL);
  control = static_cast<USHORT>(control & ~MII_CONTROL_ISOLATE);
  const TARVO_MII_MODE* mode = TarvoMiiModeOf(Adapter);
  if (mode != NULL) {
    control = static_cast<USHORT>((control & ~mode->ControlClear) | mode->ControlSet);
  }
  TarvoWriteMii(Adapter, PhyAddressField, MII_CONTROL, control);

  // The values do not matter; the PHY wants the reads after its mode changed (the status
  // register twice: its link bit latches low until read).
  static_cast<VOID>(TarvoReadMii(Adapter, PhyAddressField, MII_CONTROL));
  static_cast<VOID>(TarvoReadMii(Adapter, PhyAddressField, MII_ADVERTISEMENT));
  static_cast<VOID>(TarvoReadMii(Adapter, PhyAddressField, MII_PARTNER_ABILITY));
  static_cast<VOID>(TarvoReadMii(Adapter, PhyAddressField, MII_STATUS));
  static_cast<VOID>(TarvoReadMii(Adapter, PhyAddressField, MII_STATUS));
}

// TarvoFixUpBoardPhy: the fix-up of the one board whose PHY needs it, run when no PHY had
// link at setup: the board identifies by BCR24, its only PHY (at address 1) by its
// identifier. BCR32 loses the bit the PHY setup set, and the PHY's vendor bit is cleared,
// then set again if the PHY still has no link.
// Adapter: the register window must be mapped. Returns nothing.
// Runs at PASSIVE_LEVEL.
static VOID TarvoFixUpBoardPhy(PTARVO_ADAPTER Adapter) {
  if (TarvoReadBcr(Adapter, BCR24) != BCR24_BOARD_WITH_FIXUP) {
    return;
  }
  USHORT firstId = TarvoReadMii(Adapter, TARVO_PHY_ADDRESS_1, MII_PHY_ID1);
  USHORT secondId = TarvoReadMii(Adapter, TARVO_PHY_ADDRESS_2, MII_PHY_ID1);
  if (firstId != MII_PHY_ID1_FIXUP_BOARD || secondId != TARVO_MII_ABSENT) {
    return;
  }

  USHORT bcr32 = TarvoReadBcr(Adapter, BCR32);
  TarvoWriteBcr(Adapter, BCR32, static_cast<USHORT>(bcr32 & ~BCR32_PHY_INIT));

  USHORT vendor = TarvoReadMii(Adapter, TARVO_PHY_ADDRESS_1, MII_VENDOR_FIXUP);
  TarvoWriteMii(Adapter, TARVO_PHY_ADDRESS_1, MII_VENDOR_FIXUP,
                static_cast<USHORT>(vendor & ~MII_VENDOR_FIXUP_BIT));

  // The link bit sits in the status register's low byte.
  TarvoWriteBcr(Adapter, BCR33, static_cast<USHORT>(TARVO_PHY_ADDRESS_1 | MII_STATUS));
  if ((TarvoReadBcrLowByte(Adapter, BCR34) & MII_STATUS_LINK) != 0) {
    return;
  }
  vendor = TarvoReadMii(Adapter, TARVO_PHY_ADDRESS_1, MII_VENDOR_FIXUP);
  TarvoWriteMii(Adapter, TARVO_PHY_ADDRESS_1, MII_VENDOR_FIXUP,
                static_cast<USHORT>(vendor | MII_VENDOR_FIXUP_BIT));
}

// TarvoInitializePhy: sets up the MII port and the PHY once, after the controller has been
// started: finds a PHY with link, turns automatic port selection off, selects the MII port,
// programs BCR32 for the configured MII mode and configures the PHY with link, or PHY 1
// (then with the board fix-up) when none had link.
// Adapter: variant 6, the register window mapped. Returns nothing; a missing PHY is not an
// error (the link tests then report no link).
// Runs at PASSIVE_LEVEL.
VOID TarvoInitializePhy(PTARVO_ADAPTER Adapter) {
  USHORT field = TarvoFindLinkedPhy(Adapter);

  USHORT bcr2 = TarvoReadBcr(Adapter, BCR2);
  TarvoWriteBcr(Adapter, BCR2, static_cast<USHORT>(bcr2 & ~BCR2_ASEL));
  TarvoWriteCsr(Adapter, CSR15, CSR15_MII_PORT);

  USHORT bcr32 = static_cast<USHORT>(TarvoReadBcr(Adapter, BCR32) | BCR32_PHY_INIT);
  const TARVO_MII_MODE* mode = TarvoMiiModeOf(Adapter);
  if (mode != NULL) {
    bcr32 = static_cast<USHORT>((bcr32 & ~mode->Bcr32Clear) | mode->Bcr32Set);
  }
  TarvoWriteBcr(Adapter, BCR32, bcr32);

  if (field != 0) {
    TarvoConfigurePhy(Adapter, field);
    return;
  }
  TarvoConfigurePhy(Adapter, TARVO_PHY_ADDRESS_1);
  TarvoFixUpBoardPhy(Adapter);
}
