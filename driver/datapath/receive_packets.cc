// Receive packets: one NDIS packet with one NDIS buffer per receive slot, so that a
// received frame goes up to NDIS straight from its slot, without a copy. The 32 packets are
// allocated once at initialization and freed at halt; between indications they stay with
// the driver, reset in place. This file also holds the step that recycles a batch after its
// indication (its steps in receive_packets.h) and the two NDIS handlers for received data
// afterwards: the one that gives a packet back (TarvoReturnPacket) and the one that copies
// received data (TarvoTransferData).
//
// A packet's buffer always describes its slot from byte 4 on: the controller writes the
// frame at the slot's start, and the receive path moves it 4 bytes up before indicating it.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"
#include "datapath/receive_packets.h"

static_assert(TARVO_RX_PACKET_BUFFER_OFFSET + TARVO_SLOT_LENGTH <=
                  TARVO_BUFFER_BLOCK_LENGTH - (TARVO_BUFFER_BLOCK_ALIGNMENT - 1) -
                      TARVO_RX_SLOTS_OFFSET - (TARVO_RX_RING_SIZE - 1) * TARVO_SLOT_LENGTH,
              "the buffer of the last receive slot ends inside the buffer block");

// TarvoAllocateReceivePackets: allocates the packet and buffer pools and, for each receive
// slot, a packet whose only buffer describes the slot from byte 4 on, 1536 bytes long.
// Adapter: RxBufferBase must be set (shared memory allocated).
// Returns TRUE when all 32 packets and buffers exist; FALSE when an allocation failed, with
// everything this routine obtained freed again and RxPackets all null.
// Runs at PASSIVE_LEVEL.
BOOLEAN TarvoAllocateReceivePackets(PTARVO_ADAPTER Adapter) {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_HANDLE packetPool = NULL;
  NDIS_HANDLE bufferPool = NULL;

  for (ULONG i = 0; i < TARVO_RX_RING_SIZE; i++) {
    Adapter->RxPackets[i] = NULL;
  }

  NdisAllocatePacketPool(&status, &packetPool, TARVO_RX_RING_SIZE,
                         TARVO_RX_PACKET_PROTOCOL_RESERVED);
  if (status != NDIS_STATUS_SUCCESS) {
    return FALSE;
  }
  NdisAllocateBufferPool(&status, &bufferPool, TARVO_RX_RING_SIZE);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisFreePacketPool(packetPool);
    return FALSE;
  }

  for (ULONG i = 0; i < TARVO_RX_RING_SIZE; i++) {
    PNDIS_PACKET packet = NULL;
    PNDIS_BUFFER buffer = NULL;
    NdisAllocatePacket(&status, &packet, packetPool);
    if (status != NDIS_STATUS_SUCCESS) {
      break;
    }
    // Entered at once, so that the release below frees it even when its buffer cannot be
    // had: the release frees a buffer only when one is chained.
    Adapter->RxPackets[i] = packet;
    NdisAllocateBuffer(
        &status, &buffer, bufferPool,
        Adapter->RxBufferBase + i * TARVO_SLOT_LENGTH + TARVO_RX_PACKET_BUFFER_OFFSET,
        TARVO_SLOT_LENGTH);
    if (status != NDIS_STATUS_SUCCESS) {
      break;
    }
    TarvoResetReceivePacketOob(packet);
    NdisChainBufferAtFront(packet, buffer);
    Adapter->RxBuffers[i] = buffer;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    TarvoReleaseReceivePacketArray(Adapter);
    NdisFreePacketPool(packetPool);
    NdisFreeBufferPool(bufferPool);
    return FALSE;
  }

  Adapter->RxPacketPool = packetPool;
  Adapter->RxBufferPool = bufferPool;
  return TRUE;
}

// TarvoReleaseReceivePacketArray: frees every receive packet that exists, with the buffer
// chained to it if there is one, and clears its entries.
// Runs at PASSIVE_LEVEL.
VOID TarvoReleaseReceivePacketArray(PTARVO_ADAPTER Adapter) {
  for (ULONG i = 0; i < TARVO_RX_RING_SIZE; i++) {
    PNDIS_PACKET packet = Adapter->RxPackets[i];
    if (packet == NULL) {
      continue;
    }
    PNDIS_BUFFER buffer = NULL;
    NdisUnchainBufferAtFront(packet, &buffer);
    if (buffer != NULL) {
      NdisFreeBuffer(buffer);
    }
    NdisFreePacket(packet);
    Adapter->RxPackets[i] = NULL;
    Adapter->RxBuffers[i] = NULL;
  }
}

// TarvoFreeReceivePackets: frees the receive packets with their buffers, then both pools.
// Each pool handle is cleared as it is freed, so a second call frees nothing.
// Runs at PASSIVE_LEVEL.
VOID TarvoFreeReceivePackets(PTARVO_ADAPTER Adapter) {
  TarvoReleaseReceivePacketArray(Adapter);
  if (Adapter->RxPacketPool != NULL) {
    NdisFreePacketPool(Adapter->RxPacketPool);
    Adapter->RxPacketPool = NULL;
  }
  if (Adapter->RxBufferPool != NULL) {
    NdisFreeBufferPool(Adapter->RxBufferPool);
    Adapter->RxBufferPool = NULL;
  }
}

// TarvoRecycleIndicated: to be called right after NdisMIndicateReceivePacket returns, with
// the same arrays and count (the receive path has the same steps compiled in). Every packet that
// NDIS gave back (status other than pending) is reset in place, its buffer set back to the whole
// slot, and its slot handed back to the controller. A packet a protocol kept (pending) keeps its
// slot until TarvoReturnPacket. Packets, Buffers: packet k and its buffer at index k. Count:
// entries used. Runs at DISPATCH_LEVEL.
VOID TarvoRecycleIndicated(PPNDIS_PACKET Packets, PNDIS_BUFFER* Buffers, UINT Count) {
  TarvoRecyclePackets(Packets, Buffers, Count);
}

// TarvoReturnPacket: the NDIS return-packet handler: a protocol is done with a receive
// packet it kept. When NDIS returns it with success the packet is reset in place (its
// counts brought up to date, its buffer set back to the whole slot); in every case its slot
// goes back to the controller.
// MiniportAdapterContext: the adapter record. Packet: one of its receive packets.
// Runs at DISPATCH_LEVEL.
VOID TarvoReturnPacket(NDIS_HANDLE /*MiniportAdapterContext*/, PNDIS_PACKET Packet) {
  if (NDIS_GET_PACKET_STATUS(Packet) == NDIS_STATUS_SUCCESS) {
    PNDIS_BUFFER first = NULL;
    TarvoResetReceivePacketOob(Packet);
    NdisQueryPacket(Packet, NULL, NULL, &first, NULL);
    NdisAdjustBufferLength(first, TARVO_SLOT_LENGTH);
  }
  TarvoGiveReceiveSlot(Packet);
}

// TarvoTransferData: the NDIS transfer-data handler: copies received data into a packet of
// the caller's. Every frame goes up as a packet, so the driver never hands NDIS a receive
// context of its own; a context is read as the address of a received frame's first byte in
// a contiguous buffer.
// Packet: the packet to fill, through its buffer chain. BytesTransferred: receives the
// bytes copied, fewer than BytesToTransfer when the packet's buffers are shorter.
// MiniportAdapterContext: the adapter record. MiniportReceiveContext: the frame's address.
// ByteOffset, BytesToTransfer: the part of the frame to copy.
// Returns NDIS_STATUS_RESET_IN_PROGRESS, with nothing copied or written, while the
// controller is stopped or restarting; otherwise NDIS_STATUS_SUCCESS: it never pends.
// Runs at DISPATCH_LEVEL.
NDIS_STATUS TarvoTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred,
                              NDIS_HANDLE MiniportAdapterContext,
                              NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                              UINT BytesToTransfer) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(MiniportAdapterContext);
  if ((adapter->AdapterFlags & TARVO_FLAG_STOPPED) != 0) {
    return NDIS_STATUS_RESET_IN_PROGRESS;
  }
  PUCHAR frame = static_cast<PUCHAR>(MiniportReceiveContext);
  TarvoCopyPacketData(adapter, Packet, BytesToTransfer, frame + ByteOffset, BytesTransferred,
                      TARVO_COPY_TO_PACKET);
  return NDIS_STATUS_SUCCESS;
}
