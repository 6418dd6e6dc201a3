// The walk through an NDIS packet's buffer chain behind the packet copy routines, compiled
// into every caller. The send path copies every frame it queues with it, once or twice per
// packet; as calls, with the walk's position kept in memory between them, the walk cost
// more than the copy of a short frame. TarvoCopyPacketData and TarvoCopyPacketDataTagged
// (packet_copy.cc) are this walk with their out parameter.
//
// A chain may have any shape: one buffer, many small ones, buffers of length zero between
// them. The walk takes each buffer as NDIS describes it and skips the empty ones.
#ifndef VRNIC_DRIVER_DATAPATH_PACKET_COPY_H
#define VRNIC_DRIVER_DATAPATH_PACKET_COPY_H

#include <ndis.h>

#include "tarvo.h"

// Where a walk through a buffer chain stands: the current buffer, the next byte in it and
// the bytes of it not yet moved.
typedef struct _TARVO_CHAIN_POSITION {
  PNDIS_BUFFER Buffer;
  PUCHAR Next;
  UINT Left;
} TARVO_CHAIN_POSITION, *PTARVO_CHAIN_POSITION;

// TarvoStartChain: places Position at the first byte of the chain that begins with First.
// Returns FALSE when there is no buffer at all (First is NULL).
// Runs at IRQL <= DISPATCH_LEVEL.
static inline BOOLEAN TarvoStartChain(PNDIS_BUFFER First, PTARVO_CHAIN_POSITION Position) {
  if (First == NULL) {
    return FALSE;
  }
  PVOID address = NULL;
  UINT length = 0;
  NdisQueryBuffer(First, &address, &length);
  Position->Buffer = First;
  Position->Next = static_cast<PUCHAR>(address);
  Position->Left = length;
  return TRUE;
}

// TarvoMoveChainBytes: moves up to Count bytes between the chain, from Position on, and
// Flat, and advances Position past them.
// FromPacket: TRUE copies chain -> Flat, FALSE Flat -> chain.
// Returns the bytes moved: Count, or fewer when the chain ended first.
// Runs at IRQL <= DISPATCH_LEVEL.
static inline UINT TarvoMoveChainBytes(PTARVO_CHAIN_POSITION Position, UINT Count, PUCHAR Flat,
                                       BOOLEAN FromPacket) {
  UINT moved = 0;
  while (moved < Count) {
    if (Position->Left == 0) {
      PNDIS_BUFFER next = NULL;
      NdisGetNextBuffer(Position->Buffer, &next);
      if (!TarvoStartChain(next, Position)) {
        break;
      }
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

// TarvoCopyChainWalk: TarvoCopyChainFrom for any chain, by the walk.
// Runs at IRQL <= DISPATCH_LEVEL.
static inline TARVO_NOINLINE UINT TarvoCopyChainWalk(PNDIS_BUFFER First, UINT ByteCount,
                                                     PUCHAR Flat, BOOLEAN FromPacket) {
  if (ByteCount == 0) {
    return 0;
  }
  TARVO_CHAIN_POSITION position;
  if (!TarvoStartChain(First, &position)) {
    return 0;
  }
  return TarvoMoveChainBytes(&position, ByteCount, Flat, FromPacket);
}

// TarvoCopyChainFrom: up to ByteCount bytes between the chain that begins with First and
// Flat (FromPacket as for TarvoMoveChainBytes).
// Returns the bytes moved; 0 when ByteCount is 0 or there is no buffer.
// Runs at IRQL <= DISPATCH_LEVEL.
static inline UINT TarvoCopyChainFrom(PNDIS_BUFFER First, UINT ByteCount, PUCHAR Flat,
                                      BOOLEAN FromPacket) {
  if (ByteCount == 0) {
    return 0;
  }
  if (First != NULL) {
    PVOID address = NULL;
    UINT length = 0;
    NdisQueryBuffer(First, &address, &length);
    if (length >= ByteCount) {
      // All of it from the first buffer, as the walk would move it, in one piece: the
      // frames the send path copies mostly come in one buffer.
      if (FromPacket) {
        NdisMoveMemory(Flat, address, ByteCount);
      } else {
        NdisMoveMemory(address, Flat, ByteCount);
      }
      return ByteCount;
    }
  }
  return TarvoCopyChainWalk(First, ByteCount, Flat, FromPacket);
}

// TarvoCopyChainTaggedWalk: TarvoCopyChainTaggedFrom for any chain, by the walk.
// Runs at IRQL <= DISPATCH_LEVEL.
static inline TARVO_NOINLINE UINT TarvoCopyChainTaggedWalk(PNDIS_BUFFER First, UINT ByteCount,
                                                           PUCHAR Flat, const UCHAR* Tag) {
  if (ByteCount == 0) {
    return 0;
  }
  TARVO_CHAIN_POSITION position;
  if (!TarvoStartChain(First, &position)) {
    return 0;
  }
  UINT head = ByteCount < TARVO_ETHERNET_TYPE_OFFSET ? ByteCount : TARVO_ETHERNET_TYPE_OFFSET;
  UINT copied = TarvoMoveChainBytes(&position, head, Flat, TRUE);
  // The tag follows what was copied, so that a chain shorter than the addresses still
  // gives a contiguous frame.
  NdisMoveMemory(Flat + copied, Tag, TARVO_TAG_LENGTH);
  copied +=
      TarvoMoveChainBytes(&position, ByteCount - copied, Flat + copied + TARVO_TAG_LENGTH, TRUE);
  return copied + TARVO_TAG_LENGTH;
}

// The two addresses a tag goes after, moved as two pieces of fixed size that the compiler
// moves in place.
#define TARVO_ADDRESSES_FIRST_PIECE 8
static_assert(TARVO_ETHERNET_TYPE_OFFSET > TARVO_ADDRESSES_FIRST_PIECE &&
                  TARVO_ETHERNET_TYPE_OFFSET - TARVO_ADDRESSES_FIRST_PIECE <= 8,
              "the addresses are two pieces of at most 8 bytes");

// TarvoCopyChainTaggedFrom: the first 12 bytes of the chain that begins with First (fewer if
// the chain ends), the TARVO_TAG_LENGTH bytes of Tag, then the rest of ByteCount chain bytes,
// into Flat.
// Returns the chain bytes moved plus TARVO_TAG_LENGTH; 0 when ByteCount is 0 or there is no
// buffer, and then no tag is written either.
// Runs at IRQL <= DISPATCH_LEVEL.
static inline UINT TarvoCopyChainTaggedFrom(PNDIS_BUFFER First, UINT ByteCount, PUCHAR Flat,
                                            const UCHAR* Tag) {
  if (First != NULL && ByteCount >= TARVO_ETHERNET_TYPE_OFFSET) {
    PVOID address = NULL;
    UINT length = 0;
    NdisQueryBuffer(First, &address, &length);
    if (length >= ByteCount) {
      // All of it from the first buffer, the addresses and the rest each in one piece, as
      // the walk would move them: the frames the send path tags mostly come in one buffer.
      const UCHAR* frame = static_cast<const UCHAR*>(address);
      NdisMoveMemory(Flat, frame, TARVO_ADDRESSES_FIRST_PIECE);
      NdisMoveMemory(Flat + TARVO_ADDRESSES_FIRST_PIECE, frame + TARVO_ADDRESSES_FIRST_PIECE,
                     TARVO_ETHERNET_TYPE_OFFSET - TARVO_ADDRESSES_FIRST_PIECE);
      NdisMoveMemory(Flat + TARVO_ETHERNET_TYPE_OFFSET, Tag, TARVO_TAG_LENGTH);
      NdisMoveMemory(Flat + TARVO_ETHERNET_TYPE_OFFSET + TARVO_TAG_LENGTH,
                     frame + TARVO_ETHERNET_TYPE_OFFSET, ByteCount - TARVO_ETHERNET_TYPE_OFFSET);
      return ByteCount + TARVO_TAG_LENGTH;
    }
  }
  return TarvoCopyChainTaggedWalk(First, ByteCount, Flat, Tag);
}

// TarvoFirstBuffer: brings the packet's counts up to date, as NdisQueryPacket does, and
// returns the first buffer of its chain (NULL when it has none).
// Runs at IRQL <= DISPATCH_LEVEL.
static inline PNDIS_BUFFER TarvoFirstBuffer(PNDIS_PACKET Packet) {
  PNDIS_BUFFER first = NULL;
  NdisQueryPacket(Packet, NULL, NULL, &first, NULL);
  return first;
}

// TarvoCopyChain: the copy of TarvoCopyPacketData: up to ByteCount bytes between the
// packet's chain, from its first byte, and Flat. The packet's counts are brought up to date
// first, unless ByteCount is 0: then the packet is not looked at.
// Runs at IRQL <= DISPATCH_LEVEL.
static inline UINT TarvoCopyChain(PNDIS_PACKET Packet, UINT ByteCount, PUCHAR Flat,
                                  BOOLEAN FromPacket) {
  if (ByteCount == 0) {
    return 0;
  }
  return TarvoCopyChainFrom(TarvoFirstBuffer(Packet), ByteCount, Flat, FromPacket);
}

// TarvoCopyChainTagged: the copy of TarvoCopyPacketDataTagged, as TarvoCopyChainTaggedFrom
// from the packet's first buffer, its counts brought up to date unless ByteCount is 0.
// Runs at IRQL <= DISPATCH_LEVEL.
static inline UINT TarvoCopyChainTagged(PNDIS_PACKET Packet, UINT ByteCount, PUCHAR Flat,
                                        const UCHAR* Tag) {
  if (ByteCount == 0) {
    return 0;
  }
  return TarvoCopyChainTaggedFrom(TarvoFirstBuffer(Packet), ByteCount, Flat, Tag);
}

#endif  // VRNIC_DRIVER_DATAPATH_PACKET_COPY_H
