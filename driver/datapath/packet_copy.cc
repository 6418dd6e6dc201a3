// The packet copy: moves bytes between an NDIS packet's buffer chain and one contiguous
// buffer. Every frame the driver sends or hands up is copied (no packet buffer is ever
// mapped for DMA), so the transmit path copies frames into their slots with it and the
// transfer-data handler copies received bytes out of a slot into a protocol's packet.
//
// The walk itself (datapath/packet_copy.h) is compiled into the send path too, which copies
// every frame with it.
#include <ndis.h>

#include "tarvo.h"
#include "datapath/packet_copy.h"

// TarvoCopyPacketData: copies up to ByteCount bytes between a packet's buffer chain, from
// its first byte, and a contiguous buffer.
// Adapter: the adapter the packet belongs to (not needed by the copy itself). Packet: its
// counts are brought up to date. Buffer: the contiguous buffer, room for ByteCount bytes.
// BytesCopied: receives the bytes moved, fewer than ByteCount when the chain is shorter.
// Direction: TARVO_COPY_FROM_PACKET (nonzero) copies packet -> Buffer,
// TARVO_COPY_TO_PACKET (zero) Buffer -> packet.
// Returns nothing.
// Runs at IRQL <= DISPATCH_LEVEL.
VOID TarvoCopyPacketData(PTARVO_ADAPTER /*Adapter*/, PNDIS_PACKET Packet, UINT ByteCount,
                         PUCHAR Buffer, PUINT BytesCopied, UINT Direction) {
  // The out parameter reads 0 from the start, while the bytes move too.
  *BytesCopied = 0;
  *BytesCopied =
      TarvoCopyChain(Packet, ByteCount, Buffer, Direction != TARVO_COPY_TO_PACKET ? TRUE : FALSE);
}

// TarvoCopyPacketDataTagged: copies a packet's frame into a contiguous buffer with an
// 802.1Q tag inserted after its two addresses: the first 12 packet bytes (fewer if the
// chain ends), then the 4 tag bytes, then the rest of the packet.
// Adapter: as for TarvoCopyPacketData. ByteCount: the packet bytes to copy. Buffer: room
// for ByteCount + TARVO_TAG_LENGTH bytes. Tag: the TARVO_TAG_LENGTH tag bytes, in wire
// order. BytesCopied: receives the packet bytes moved plus TARVO_TAG_LENGTH (0 when
// ByteCount is 0 or the packet has no buffer: then no tag is written either).
// Returns nothing.
// Runs at IRQL <= DISPATCH_LEVEL.
VOID TarvoCopyPacketDataTagged(PTARVO_ADAPTER /*Adapter*/, PNDIS_PACKET Packet, UINT ByteCount,
                               PUCHAR Buffer, PUINT BytesCopied, const UCHAR* Tag) {
  // As for TarvoCopyPacketData: 0 from the start.
  *BytesCopied = 0;
  *BytesCopied = TarvoCopyChainTagged(Packet, ByteCount, Buffer, Tag);
}
