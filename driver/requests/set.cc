// Set information: the packet filter, the multicast list and the lookahead.
//
// The controller filters received frames by its station address, the promiscuous bit of
// MODE and the 64-bit logical address filter (LADRF), and reads MODE and LADRF only from
// the initialization block when it is initialized. So every accepted change is written
// into the block and the controller is restarted, without media programming.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// TarvoLadrf: the logical address filter inside the initialization block, in the layout
// of the bus the controller was found on.
// Runs at any level.
static PUCHAR TarvoLadrf(PTARVO_ADAPTER Adapter) {
  if (Adapter->BusFound == TARVO_BUS_PCI || Adapter->BusFound == TARVO_BUS_VESA) {
    return static_cast<PTARVO_INIT_BLOCK_32>(Adapter->InitBlock)->Ladrf;
  }
  return static_cast<PTARVO_INIT_BLOCK_16>(Adapter->InitBlock)->Ladrf;
}

// TarvoMulticastCrc: the Ethernet CRC-32 of Length bytes, in a register kept most
// significant bit first and fed each byte least significant bit first, as the controller
// computes it over a destination address. No final complement, no reflection.
// Returns the register.
// Runs at any level.
ULONG TarvoMulticastCrc(ULONG Length, const UCHAR* Bytes) {
  ULONG crc = TARVO_CRC_INITIAL;
  for (ULONG i = 0; i < Length; i++) {
    UCHAR data = Bytes[i];
    for (ULONG bit = 0; bit < TARVO_BITS_PER_BYTE; bit++) {
      ULONG dataBit = (data >> bit) & 1;
      ULONG topBit = (crc >> TARVO_CRC_TOP_BIT) & 1;
      crc <<= 1;
      if (dataBit != topBit) {
        crc ^= TARVO_CRC_POLYNOMIAL;
      }
    }
  }
  return crc;
}

// TarvoBuildMulticastFilter: clears LADRF and sets the bit that each address of
// MulticastList hashes to. Neither looks at PacketFilter nor restarts the controller.
// Runs at DISPATCH_LEVEL.
VOID TarvoBuildMulticastFilter(PTARVO_ADAPTER Adapter) {
  PUCHAR ladrf = TarvoLadrf(Adapter);
  NdisZeroMemory(ladrf, TARVO_LADRF_LENGTH);
  for (ULONG i = 0; i < Adapter->MulticastCount; i++) {
    ULONG crc = TarvoMulticastCrc(TARVO_ADDRESS_LENGTH, Adapter->MulticastList[i]);
    // The controller indexes the filter with the low six bits of the register read in
    // reverse order: bit 0 is the index's most significant bit.
    ULONG index = 0;
    for (ULONG bit = 0; bit < TARVO_LADRF_INDEX_BITS; bit++) {
      index = (index << 1) | ((crc >> bit) & 1);
    }
    ladrf[index / TARVO_BITS_PER_BYTE] = static_cast<UCHAR>(ladrf[index / TARVO_BITS_PER_BYTE] |
                                                            (1U << (index % TARVO_BITS_PER_BYTE)));
  }
}

// TarvoApplyPacketFilter: writes MODE, and LADRF as PacketFilter asks, into the
// initialization block. Does not restart the controller.
// Runs at DISPATCH_LEVEL.
VOID TarvoApplyPacketFilter(PTARVO_ADAPTER Adapter) {
  // MODE is the first word of the block in both layouts.
  volatile USHORT* mode = static_cast<PUSHORT>(Adapter->InitBlock);
  USHORT tpBits = Adapter->TpMode != 0 ? TARVO_MODE_FORCE_TP : 0;

  if ((Adapter->PacketFilter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0) {
    // Every frame arrives anyway; LADRF keeps what it holds for the filter after this one.
    *mode = static_cast<USHORT>(TARVO_MODE_PROMISCUOUS | tpBits);
    return;
  }
  *mode = tpBits;
  if ((Adapter->PacketFilter & NDIS_PACKET_TYPE_ALL_MULTICAST) != 0) {
    NdisFillMemory(TarvoLadrf(Adapter), TARVO_LADRF_LENGTH, TARVO_LADRF_ALL_ONES);
  } else if ((Adapter->PacketFilter & NDIS_PACKET_TYPE_MULTICAST) != 0) {
    TarvoBuildMulticastFilter(Adapter);
  }
}

// TarvoSetPacketFilter: accepts a packet filter of exactly 4 bytes without a refused bit,
// stores it and puts it in force. Returns the request's status.
// Runs at DISPATCH_LEVEL.
static NDIS_STATUS TarvoSetPacketFilter(PTARVO_ADAPTER Adapter, PVOID InformationBuffer,
                                        ULONG InformationBufferLength, PULONG BytesRead,
                                        PULONG BytesNeeded) {
  if (InformationBufferLength != sizeof(ULONG)) {
    *BytesNeeded = sizeof(ULONG);
    *BytesRead = 0;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG filter;
  NdisMoveMemory(&filter, InformationBuffer, sizeof(filter));
  if ((filter & TARVO_PACKET_FILTER_REFUSED) != 0) {
    *BytesRead = sizeof(ULONG);
    *BytesNeeded = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  // Applied even when unchanged: a restart is what NDIS asked for as much as the filter.
  Adapter->PacketFilter = filter;
  TarvoApplyPacketFilter(Adapter);
  TarvoRestart(Adapter, FALSE);
  *BytesRead = sizeof(ULONG);
  return NDIS_STATUS_SUCCESS;
}

// TarvoSetMulticastList: accepts up to TARVO_MULTICAST_MAX whole addresses, stores them in
// the order given and, unless the filter passes every multicast frame already, puts them
// in force. Returns the request's status.
// Runs at DISPATCH_LEVEL.
static NDIS_STATUS TarvoSetMulticastList(PTARVO_ADAPTER Adapter, PVOID InformationBuffer,
                                         ULONG InformationBufferLength, PULONG BytesRead,
                                         PULONG BytesNeeded) {
  if (InformationBufferLength % TARVO_ADDRESS_LENGTH != 0) {
    *BytesRead = 0;
    *BytesNeeded = 0;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG count = InformationBufferLength / TARVO_ADDRESS_LENGTH;
  if (count > TARVO_MULTICAST_MAX) {
    *BytesRead = 0;
    *BytesNeeded = 0;
    return NDIS_STATUS_MULTICAST_FULL;
  }
  Adapter->MulticastCount = static_cast<UCHAR>(count);
  if (count != 0) {
    NdisMoveMemory(Adapter->MulticastList, InformationBuffer, InformationBufferLength);
  }
  // With promiscuous or all-multicast in force the list waits for the next filter change;
  // otherwise it goes in even when the filter has no multicast bit.
  if ((Adapter->PacketFilter & TARVO_PACKET_FILTER_PASSES_MULTICAST) == 0) {
    TarvoBuildMulticastFilter(Adapter);
    TarvoRestart(Adapter, FALSE);
  }
  *BytesRead = InformationBufferLength;
  return NDIS_STATUS_SUCCESS;
}

// TarvoCarryOutSet: carries out one set request. Oid: the object to set.
// InformationBuffer, InformationBufferLength: the value and its length. BytesRead: how
// much of the value was taken. BytesNeeded: the length wanted, when it was wrong.
// Returns NDIS_STATUS_SUCCESS, NDIS_STATUS_INVALID_LENGTH, NDIS_STATUS_NOT_SUPPORTED,
// NDIS_STATUS_MULTICAST_FULL or NDIS_STATUS_INVALID_OID; never pends.
// Runs at DISPATCH_LEVEL, with ServiceLock held.
static NDIS_STATUS TarvoCarryOutSet(PTARVO_ADAPTER adapter, NDIS_OID Oid, PVOID InformationBuffer,
                                    ULONG InformationBufferLength, PULONG BytesRead,
                                    PULONG BytesNeeded) {
  switch (Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
      return TarvoSetPacketFilter(adapter, InformationBuffer, InformationBufferLength, BytesRead,
                                  BytesNeeded);
    case OID_GEN_CURRENT_LOOKAHEAD:
      // Every frame is copied whole into the slot; the lookahead stays the full frame.
      *BytesRead = sizeof(ULONG);
      return NDIS_STATUS_SUCCESS;
    case OID_802_3_MULTICAST_LIST:
      return TarvoSetMulticastList(adapter, InformationBuffer, InformationBufferLength, BytesRead,
                                   BytesNeeded);
    default:
      *BytesRead = 0;
      *BytesNeeded = 0;
      return NDIS_STATUS_INVALID_OID;
  }
}

// TarvoSetInformation: the NDIS set handler. Carries the request out (TarvoCarryOutSet)
// under ServiceLock, so that the Windows 9x service, which runs outside NDIS's
// serialization, never works on the adapter at the same time.
// Runs at DISPATCH_LEVEL.
NDIS_STATUS TarvoSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                PVOID InformationBuffer, ULONG InformationBufferLength,
                                PULONG BytesRead, PULONG BytesNeeded) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(MiniportAdapterContext);
  NdisAcquireSpinLock(&ServiceLock);
  NDIS_STATUS status = TarvoCarryOutSet(adapter, Oid, InformationBuffer, InformationBufferLength,
                                        BytesRead, BytesNeeded);
  NdisReleaseSpinLock(&ServiceLock);
  return status;
}
