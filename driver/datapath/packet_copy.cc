// The packet copy: moves bytes between an NDIS packet's buffer chain and one contiguous
// buffer. Every frame the driver sends or hands up is copied (no packet buffer is ever
// mapped for DMA), so the transmit path copies frames into their slots with it and the
// transfer-data handler copies received bytes out of a slot into a protocol's packet.
//
// A chain may have any shape: one buffer, many small ones, buffers of length zero between
// them. The walk takes each buffer as NDIS describes it and skips the empty ones.
#include <ndis.h>

#include "tarvo.h"

// Where a walk through a buffer chain stands: the current buffer, the next byte in it and
// the bytes of it not yet moved.
typedef struct _TARVO_CHAIN_POSITION {
  PNDIS_BUFFER Buffer;
  PUCHAR Next;
  UINT Left;
} TARVO_CHAIN_POSITION, *PTARVO_CHAIN_POSITION;

// TarvoStartChain: brings the packet's counts up to date, as NdisQueryPacket does, and
// places Position at the first byte of its chain.
// Returns FALSE when the packet has no buffer at all.
// Runs at IRQL <= DISPATCH_LEVEL.
static BOOLEAN TarvoStartChain(PNDIS_PACKET Packet, PTARVO_CHAIN_POSITION Position) {
  PNDIS_BUFFER first = NULL;
  NdisQueryPacket(Packet, NULL, NULL, &first, NULL);
  if (first == NULL) {
    return FALSE;
  }
  PVOID address = NULL;
  UINT length = 0;
  NdisQueryBuffer(first, &address, &length);
  Position->Buffer = first;
  Position->Next = static_cast<PUCHAR>(address);
  Position->Left = length;
  return TRUE;
}

// TarvoMoveChainBytes: moves up to Count bytes between the chain, from Position on, and
// Flat, and advances Position past them.
// FromPacket: TRUE copies chain -> Flat, FALSE Flat -> chain.
// Returns the bytes moved: Count, or fewer when the chain ended first.
// Runs at IRQL <= DISPATCH_LEVEL.
static UINT TarvoMoveChainBytes(PTARVO_CHAIN_POSITION Position, UINT Count, PUCHAR Flat,
                                BOOLEAN FromPacket) {
  UINT moved = 0;
  while (moved < Count) {
    if (Position->Left == 0) {
      PNDIS_BUFFER next = NULL;
      NdisGetNextBuffer(Position->Buffer, &next);
      if (next == NULL) {
        break;
      }
      PVOID address = NULL;
      UINT length = 0;
      NdisQueryBuffer(next, &address, &length);
      Position->Buffer = next;
      Position->Next = static_cast<PUCHAR>(address);
      Position->Left = length;
      continue;
    }
    UINT piece = Position->Left;
    if (piece > Count - moved) {
      piece = Count - moved;
    }
    if (FromPacket) {
      NdisMoveMemory(Flat + moved, Position->Next, piece);
    } else {
      NdisMoveMemory(Position->Next, Flat + moved, piece);
    }
    Position->Next += piece;
    Position->Left -= piece;
    moved += piece;
  }
  return moved;
}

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
  *BytesCopied = 0;
  if (ByteCount == 0) {
    return;
  }
  TARVO_CHAIN_POSITION position;
  if (!TarvoStartChain(Packet, &position)) {
    return;
  }
  *BytesCopied = TarvoMoveChainBytes(&position, ByteCount, Buffer,
                                     Direction != TARVO_COPY_TO_PACKET ? TRUE : FALSE);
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
  *BytesCopied = 0;
  if (ByteCount == 0) {
    return;
  }
  TARVO_CHAIN_POSITION position;
  if (!TarvoStartChain(Packet, &position)) {
    return;
  }
  UINT head = ByteCount < TARVO_ETHERNET_TYPE_OFFSET ? ByteCount : TARVO_ETHERNET_TYPE_OFFSET;
  UINT copied = TarvoMoveChainBytes(&position, head, Buffer, TRUE);
  // The tag follows what was copied, so that a chain shorter than the addresses still
  // gives a contiguous frame.
  NdisMoveMemory(Buffer + copied, Tag, TARVO_TAG_LENGTH);
  copied +=
      TarvoMoveChainBytes(&position, ByteCount - copied, Buffer + copied + TARVO_TAG_LENGTH, TRUE);
  *BytesCopied = copied + TARVO_TAG_LENGTH;
}
