// The steps that give receive packets back after an indication, compiled into the receive
// path: every indication is followed by a recycle of its batch, and as a call the recycle
// of a one-packet batch cost about as much as its own work. TarvoRecycleIndicated and
// TarvoReturnPacket (receive_packets.cc) are made of the same steps.
//
// The first bytes of a receive packet's MiniportReserved hold the address of the status
// byte of its receive descriptor (stored by every ring reset); storing OWN through it gives
// the slot back to the controller.
#ifndef VRNIC_DRIVER_DATAPATH_RECEIVE_PACKETS_H
#define VRNIC_DRIVER_DATAPATH_RECEIVE_PACKETS_H

#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// TarvoResetReceivePacketOob: sets a receive packet's out-of-band data as the receive path
// expects it between indications: an Ethernet header of 14 bytes, no media-specific
// information, and the low half of the time-to-send field zero.
// Runs at any level up to DISPATCH_LEVEL.
static inline VOID TarvoResetReceivePacketOob(PNDIS_PACKET Packet) {
  PNDIS_PACKET_OOB_DATA oob = NDIS_OOB_DATA_FROM_PACKET(Packet);
  NDIS_SET_PACKET_HEADER_SIZE(Packet, TARVO_RX_PACKET_HEADER_SIZE);
  oob->SizeMediaSpecificInfo = 0;
  oob->MediaSpecificInformation = NULL;
  oob->TimeToSend &= TARVO_TIME_TO_SEND_HIGH_HALF;
}

// TarvoGiveReceiveSlot: hands the receive slot of Packet back to the controller: OWN set
// and every other status bit clear, in the one store that ends the driver's use of it.
// Runs at DISPATCH_LEVEL.
static inline VOID TarvoGiveReceiveSlot(PNDIS_PACKET Packet) {
  PUCHAR statusByte = NULL;
  NdisMoveMemory(&statusByte, Packet->MiniportReserved, sizeof(statusByte));
  *static_cast<volatile UCHAR*>(statusByte) = TARVO_RX_STATUS_GIVE;
}

// TarvoRecyclePackets: the work of TarvoRecycleIndicated, right after
// NdisMIndicateReceivePacket returns, with the same arrays and count. Every packet that NDIS
// gave back (status other than pending) is reset in place, its buffer set back to the whole
// slot, and its slot handed back to the controller. A packet a protocol kept (pending)
// keeps its slot until TarvoReturnPacket.
// Packets, Buffers: packet k and its buffer at index k. Count: entries used.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoRecyclePackets(PPNDIS_PACKET Packets, PNDIS_BUFFER* Buffers,
                                                  UINT Count) {
  for (UINT k = 0; k < Count; k++) {
    PNDIS_PACKET packet = Packets[k];
    if (NDIS_GET_PACKET_STATUS(packet) == NDIS_STATUS_PENDING) {
      continue;
    }
    TarvoResetReceivePacketOob(packet);
    NdisAdjustBufferLength(Buffers[k], TARVO_SLOT_LENGTH);
    TarvoGiveReceiveSlot(packet);
  }
}

#endif  // VRNIC_DRIVER_DATAPATH_RECEIVE_PACKETS_H
