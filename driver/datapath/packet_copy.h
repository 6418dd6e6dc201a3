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

// TarvoStartChain: brings the packet's counts up to date, as NdisQueryPacket does, and
// places Position at the first byte of its chain.
// Returns FALSE when the packet has no buffer at all.
// Runs at IRQL <= DISPATCH_LEVEL.
static inline BOOLEAN TarvoStartChain(PNDIS_PACKET Packet, PTARVO_CHAIN_POSITION Position) {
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
static inline UINT TarvoMoveChainBytes(PTARVO_CHAIN_POSITION Position, UINT Count, PUCHAR Flat,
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

// TarvoCopyChain: the copy of TarvoCopyPacketData: up to ByteCount bytes between the
// packet's chain, from its first byte, and Flat (FromPacket as for TarvoMoveChainBytes).
// Returns the bytes moved; 0 when ByteCount is 0 (the packet is then not looked at) or the
// packet has no buffer.
// Runs at IRQL <= DISPATCH_LEVEL.
static inline UINT TarvoCopyChain(PNDIS_PACKET Packet, UINT ByteCount, PUCHAR Flat,
                                  BOOLEAN FromPacket) {
  if (ByteCount == 0) {
    return 0;
  }
  TARVO_CHAIN_POSITION position;
  if (!TarvoStartChain(Packet, &position)) {
    return 0;
  }
  if (position.Left >= ByteCount) {
    // All of it from the first buffer, as the walk would move it, in one piece: the frames
    // the send path copies mostly come in one buffer.
    if (FromPacket) {
      NdisMoveMemory(Flat, position.Next, ByteCount);
    } else {
      NdisMoveMemory(position.Next, Flat, ByteCount);
    }
    return ByteCount;
  }
  return TarvoMoveChainBytes(&position, ByteCount, Flat, FromPacket);
}

// TarvoCopyChainTagged: the copy of TarvoCopyPacketDataTagged: the first 12 packet bytes
// (fewer if the chain ends), the TARVO_TAG_LENGTH bytes of Tag, then the rest of ByteCount
// packet bytes, into Flat.
// Returns the packet bytes moved plus TARVO_TAG_LENGTH; 0 when ByteCount is 0 or the packet
// has no buffer, and then no tag is written either.
// Runs at IRQL <= DISPATCH_LEVEL.
static inline UINT TarvoCopyChainTagged(PNDIS_PACKET Packet, UINT ByteCount, PUCHAR Flat,
                                        const UCHAR* Tag) {
  if (ByteCount == 0) {
    return 0;
  }
  TARVO_CHAIN_POSITION position;
  if (!TarvoStartChain(Packet, &position)) {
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

#endif  // VRNIC_DRIVER_DATAPATH_PACKET_COPY_H
