// Link state: the link tests, the periodic link timer with its media connect and
// disconnect indications, and the speed and duplex found on the link.
//
// Every variant tells its link state through LED0: the test points LED0 at the link state
// for a moment and reads the LED's output back. The variant with an MII PHY (variant 6) asks
// the PHY as well when the LED shows no link. The timer runs the test only after a period
// in which nothing was received: a received frame is proof enough of a link, and the
// receive path reports a link that comes back at once.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// One technology of auto-negotiation and the link it makes.
typedef struct _TARVO_LINK_TECHNOLOGY {
  UCHAR Ability;  // MII_ABILITY_* bit
  USHORT Speed;   // Mbit/s
  USHORT Duplex;  // TARVO_DUPLEX_HALF or TARVO_DUPLEX_FULL
} TARVO_LINK_TECHNOLOGY;

// Highest priority first. With none of them common the link is 10BASE-T half duplex.
static const TARVO_LINK_TECHNOLOGY TarvoLinkTechnologies[] = {
    {MII_ABILITY_T4, TARVO_LINK_SPEED_100, TARVO_DUPLEX_HALF},
    {MII_ABILITY_TX_FULL, TARVO_LINK_SPEED_100, TARVO_DUPLEX_FULL},
    {MII_ABILITY_TX, TARVO_LINK_SPEED_100, TARVO_DUPLEX_HALF},
    {MII_ABILITY_10_FULL, TARVO_LINK_SPEED_10, TARVO_DUPLEX_FULL},
};
#define TARVO_LINK_TECHNOLOGY_COUNT \
  (sizeof(TarvoLinkTechnologies) / sizeof(TarvoLinkTechnologies[0]))

// TarvoSelectPhyRegister: selects register PhyRegister of the PHY whose address BCR33
// holds now (the PHY the last PHY access used) for the next BCR34 access.
// Runs at the caller's level.
static VOID TarvoSelectPhyRegister(PTARVO_ADAPTER Adapter, USHORT PhyRegister) {
  USHORT field = static_cast<USHORT>(TarvoReadBcr(Adapter, BCR33) & BCR33_PHY_ADDRESS_MASK);
  TarvoWriteBcr(Adapter, BCR33, static_cast<USHORT>(field | PhyRegister));
}

// TarvoReadSelectedPhy: reads register PhyRegister, all 16 bits, of the PHY whose address
// BCR33 holds now.
// Runs at the caller's level.
static USHORT TarvoReadSelectedPhy(PTARVO_ADAPTER Adapter, USHORT PhyRegister) {
  TarvoSelectPhyRegister(Adapter, PhyRegister);
  return TarvoReadBcr(Adapter, BCR34);
}

// TarvoIndicateMedia: tells NDIS that the medium is connected or disconnected now.
// Runs at DISPATCH_LEVEL.
static VOID TarvoIndicateMedia(PTARVO_ADAPTER Adapter, NDIS_STATUS Status) {
  NdisMIndicateStatus(Adapter->MiniportAdapterHandle, Status, NULL, 0);
}

// TarvoReadPhyLink: the link state the PHY reports, from the PHY whose address BCR33 holds
// (after the PHY setup, the PHY it configured).
// Adapter: the register window must be mapped.
// Returns TRUE when the PHY answers and has link; FALSE with no link or no PHY.
// Runs at DISPATCH_LEVEL.
BOOLEAN TarvoReadPhyLink(PTARVO_ADAPTER Adapter) {
  // The whole word, not just the byte that holds the link bit: where no PHY answers the
  // register reads all ones, link bit included, and that is no link. Taking it for a link
  // would keep an adapter without a PHY, or with one gone, reported connected for good.
  USHORT status = TarvoReadSelectedPhy(Adapter, MII_STATUS);
  if (status == TARVO_MII_ABSENT) {
    return FALSE;
  }
  return (status & MII_STATUS_LINK) != 0 ? TRUE : FALSE;
}

// TarvoReadLedLink: the link state as LED0 shows it. LED0 is pointed for a moment at the
// full-duplex link state (when BCR9 has full duplex) or at the link state, its output is
// read, and its own setting is put back.
// Adapter: the register window must be mapped.
// Returns TRUE when LED0's output was on.
// Runs at DISPATCH_LEVEL.
BOOLEAN TarvoReadLedLink(PTARVO_ADAPTER Adapter) {
  UCHAR duplex = TarvoReadBcrLowByte(Adapter, BCR9);
  // Bit 15 is the LED's output, not part of its setting.
  USHORT setting = static_cast<USHORT>(TarvoReadBcr(Adapter, BCR4) & ~BCR4_LED_OUTPUT);
  TarvoWriteBcr(Adapter, BCR4,
                (duplex & BCR9_FULL_DUPLEX) != 0 ? BCR4_LED_FULL_DUPLEX_LINK : BCR4_LED_LINK);
  USHORT led = TarvoReadBcr(Adapter, BCR4);
  TarvoWriteBcr(Adapter, BCR4, setting);
  return (led & BCR4_LED_OUTPUT) != 0 ? TRUE : FALSE;
}

// TarvoCheckLink: the link test of the link timer and of the media-connect query: LED0,
// and on variant 6 the PHY when LED0 shows no link.
// Adapter: the register window must be mapped.
// Returns TRUE for link; TRUE also while the controller restarts, when the window is not
// to be touched.
// Runs at DISPATCH_LEVEL.
BOOLEAN TarvoCheckLink(PTARVO_ADAPTER Adapter) {
  if ((Adapter->AdapterFlags & TARVO_FLAG_STOPPED) != 0) {
    return TRUE;
  }
  BOOLEAN link = TarvoReadLedLink(Adapter);
  if (Adapter->ChipVariant == TARVO_VARIANT_6 && !link) {
    if ((Adapter->AdapterFlags & TARVO_FLAG_STOPPED) != 0) {
      return TRUE;
    }
    return TarvoReadPhyLink(Adapter);
  }
  return link;
}

// TarvoLinkTimer: the periodic link timer. After a period with received frames it only
// reports a link that had been reported lost; after a quiet period it tests the link and
// reports a change: media connect or media disconnect, each once.
// FunctionContext: the adapter record; the other arguments are NDIS's and not used.
// Returns nothing.
// Runs at DISPATCH_LEVEL, every TARVO_LINK_TIMER_PERIOD_MS.
VOID TarvoLinkTimer(PVOID /*SystemSpecific1*/, PVOID FunctionContext, PVOID /*SystemSpecific2*/,
                    PVOID /*SystemSpecific3*/) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(FunctionContext);
  if ((adapter->AdapterFlags & TARVO_FLAG_STOPPED) != 0) {
    return;
  }

  if (adapter->RxActivity != 0) {
    adapter->RxActivity = 0;
    if (adapter->MediaDisconnected == 1) {
      adapter->MediaDisconnected = 0;
      TarvoIndicateMedia(adapter, NDIS_STATUS_MEDIA_CONNECT);
    }
    return;
  }

  // A restart that finds the bit waits for the test's register access to finish.
  adapter->AdapterFlags = static_cast<USHORT>(adapter->AdapterFlags | TARVO_FLAG_LINK_TEST);
  BOOLEAN link = TarvoCheckLink(adapter);
  if (link && adapter->MediaDisconnected == 1) {
    adapter->MediaDisconnected = 0;
    TarvoIndicateMedia(adapter, NDIS_STATUS_MEDIA_CONNECT);
  } else if (!link && adapter->MediaDisconnected == 0) {
    adapter->MediaDisconnected = 1;
    TarvoIndicateMedia(adapter, NDIS_STATUS_MEDIA_DISCONNECT);
  }
  adapter->AdapterFlags = static_cast<USHORT>(adapter->AdapterFlags & ~TARVO_FLAG_LINK_TEST);
}

// TarvoQueryLinkMode: finds the speed and duplex of the link, from the PHY whose address
// BCR33 holds: 10 Mbit/s and BCR9's duplex without link; the best technology both sides
// advertise after auto-negotiation; otherwise what the PHY's control register forces.
// Adapter: variant 6, the register window mapped. Returns nothing; sets LinkSpeed and
// DuplexMode (0 half, 1 full), which the next media programming writes into BCR9.
// Runs at DISPATCH_LEVEL.
VOID TarvoQueryLinkMode(PTARVO_ADAPTER Adapter) {
  if (!TarvoReadPhyLink(Adapter)) {
    Adapter->LinkSpeed = TARVO_LINK_SPEED_10;
    Adapter->DuplexMode =
        static_cast<USHORT>(TarvoReadBcrLowByte(Adapter, BCR9) & BCR9_FULL_DUPLEX);
    return;
  }

  TarvoSelectPhyRegister(Adapter, MII_STATUS);
  if ((TarvoReadBcrLowByte(Adapter, BCR34) & MII_STATUS_AUTONEG_COMPLETE) != 0) {
    USHORT advertised = TarvoReadSelectedPhy(Adapter, MII_ADVERTISEMENT);
    USHORT partner = TarvoReadSelectedPhy(Adapter, MII_PARTNER_ABILITY);
    UCHAR common = static_cast<UCHAR>(((partner >> MII_ABILITY_SHIFT) &
                                       (advertised >> MII_ABILITY_SHIFT) & MII_ABILITY_BYTE_MASK) &
                                      MII_ABILITY_ABOVE_10_HALF);
    // Register bits 10 to 12 are pause and reserved abilities, not technologies. Were the
    // highest common bit taken as it comes, a pause ability that both sides advertise would
    // turn a 100BASE-TX full-duplex link into 10 Mbit/s half duplex, which the next media
    // programming would force into BCR9: a duplex mismatch that loses frames. Only the
    // technology bits decide.
    common = static_cast<UCHAR>(common & MII_ABILITY_TECHNOLOGIES);
    Adapter->LinkSpeed = TARVO_LINK_SPEED_10;
    Adapter->DuplexMode = TARVO_DUPLEX_HALF;
    for (ULONG i = 0; i < TARVO_LINK_TECHNOLOGY_COUNT; i++) {
      if ((common & TarvoLinkTechnologies[i].Ability) != 0) {
        Adapter->LinkSpeed = TarvoLinkTechnologies[i].Speed;
        Adapter->DuplexMode = TarvoLinkTechnologies[i].Duplex;
        break;
      }
    }
    return;
  }

  USHORT control = TarvoReadSelectedPhy(Adapter, MII_CONTROL);
  Adapter->LinkSpeed =
      (control & MII_CONTROL_SPEED_100) != 0 ? TARVO_LINK_SPEED_100 : TARVO_LINK_SPEED_10;
  Adapter->DuplexMode =
      (control & MII_CONTROL_FULL_DUPLEX) != 0 ? TARVO_DUPLEX_FULL : TARVO_DUPLEX_HALF;
}
