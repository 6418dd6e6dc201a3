// The receive path, run by the deferred interrupt handler: the walk of the receive ring from
// RxNext, bad and over-long frames dropped and their slots given back at once, good frames
// moved 4 bytes up in their slots so that each slot's preallocated packet describes its
// frame, and indicated to NDIS up to 16 packets at a time. Every packet goes up marked
// NDIS_STATUS_RESOURCES, so the protocols copy the data during the indication and the
// packets, with their slots, come back when the call returns. Nothing is allocated here.
//
// A received 802.1Q tag is removed when tagging is on: the tag's 4 bytes are overwritten by
// moving only the two addresses up. With tagging off a tagged frame is indicated as it came,
// tag included, with its true length: the whole frame moves up like any other, and nothing
// of the FCS is indicated.
//
// The deferred handler (interrupt.cc) is the path's one caller, and takes it for nearly
// every frame received: the path is compiled into it rather than called, which spares the
// call and a second set of saved registers per interrupt.
#ifndef VRNIC_DRIVER_DATAPATH_RECEIVE_H
#define VRNIC_DRIVER_DATAPATH_RECEIVE_H

#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"
#include "datapath/receive_packets.h"
#include "hw/registers.h"

// What the receive loop needs of the record, read once and again after each indication (the
// only call out of the loop that could come back into the driver): the ring, the receive
// slots and the tagging setting with the length limit it gives; and the ring's layout,
// which the bus chose at initialization and every ring reset sets again as it was.
typedef struct _TARVO_RX_VIEW {
  PVOID Ring;
  PUCHAR SlotBase;
  BOOLEAN Wide;
  BOOLEAN Tagging;
  ULONG Limit;
} TARVO_RX_VIEW, *PTARVO_RX_VIEW;

// TarvoReadRxView: fills View from the adapter record, with the layout Wide says (TRUE: the
// 32-bit layout).
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoReadRxView(PTARVO_ADAPTER Adapter, BOOLEAN Wide,
                                              PTARVO_RX_VIEW View) {
  View->Ring = Adapter->RxRing;
  View->SlotBase = Adapter->RxBufferBase;
  View->Wide = Wide;
  View->Tagging = Adapter->Priority8021pEnabled != 0 ? TRUE : FALSE;
  View->Limit = View->Tagging ? TARVO_MAX_TAGGED_FRAME_LENGTH : TARVO_MAX_FRAME_LENGTH;
}

// TarvoRxStatusByte: the status byte of receive descriptor Slot.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE volatile UCHAR* TarvoRxStatusByte(const TARVO_RX_VIEW* View, ULONG Slot) {
  if (View->Wide) {
    return &(static_cast<PTARVO_RX_DESCRIPTOR_32>(View->Ring) + Slot)->Status;
  }
  return &(static_cast<PTARVO_RX_DESCRIPTOR_16>(View->Ring) + Slot)->Status;
}

// TarvoReadRxLength: the received length of the frame in receive descriptor Slot (MCNT),
// its FCS included.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE ULONG TarvoReadRxLength(const TARVO_RX_VIEW* View, ULONG Slot) {
  USHORT count;
  if (View->Wide) {
    volatile TARVO_RX_DESCRIPTOR_32* descriptor =
        static_cast<PTARVO_RX_DESCRIPTOR_32>(View->Ring) + Slot;
    count = descriptor->MessageCount;
  } else {
    volatile TARVO_RX_DESCRIPTOR_16* descriptor =
        static_cast<PTARVO_RX_DESCRIPTOR_16>(View->Ring) + Slot;
    count = descriptor->MessageCount;
  }
  return static_cast<ULONG>(count & TARVO_RX_MCNT_MASK);
}

// TarvoTakeRxDescriptor: readies receive descriptor Slot, which the driver has taken, for
// the controller's next frame: the slot's byte count, and in the 32-bit layout a clear
// status extension. A dropped frame's descriptor goes back to the controller at once, by its
// status byte, stored last; one whose frame is being indicated stays with the driver until
// the indication has returned.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoTakeRxDescriptor(const TARVO_RX_VIEW* View, ULONG Slot,
                                                    BOOLEAN GiveBack) {
  if (View->Wide) {
    volatile TARVO_RX_DESCRIPTOR_32* descriptor =
        static_cast<PTARVO_RX_DESCRIPTOR_32>(View->Ring) + Slot;
    descriptor->OnesAndCount = TARVO_RX_COUNT_SLOT;
    descriptor->StatusExtension = 0;
    if (GiveBack) {
      descriptor->Status = TARVO_RX_STATUS_GIVE;
    }
  } else {
    volatile TARVO_RX_DESCRIPTOR_16* descriptor =
        static_cast<PTARVO_RX_DESCRIPTOR_16>(View->Ring) + Slot;
    descriptor->OnesAndCount = TARVO_RX_COUNT_SLOT;
    if (GiveBack) {
      descriptor->Status = TARVO_RX_STATUS_GIVE;
    }
  }
}

// TarvoMoveFrameUp: moves the first Count bytes of a receive slot up to where the slot's
// packet buffer begins. The two areas overlap; NdisMoveMemory moves overlapping areas as if
// the highest byte went first, so every byte lands where a byte-by-byte move from the top
// would put it, at the speed of a block copy.
// Runs at DISPATCH_LEVEL.
static inline VOID TarvoMoveFrameUp(PUCHAR Slot, ULONG Count) {
  NdisMoveMemory(Slot + TARVO_RX_PACKET_BUFFER_OFFSET, Slot, Count);
}

// TarvoIndicateBatch: hands the batch of Count packets to NDIS and, as soon as the call has
// returned, gives their slots back to the controller.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoIndicateBatch(PTARVO_ADAPTER Adapter, UINT Count) {
  NdisMIndicateReceivePacket(Adapter->MiniportAdapterHandle, Adapter->IndicatePackets, Count);
  TarvoRecyclePackets(Adapter->IndicatePackets, Adapter->IndicateBuffers, Count);
}

// TarvoFrameIsTagged: whether the frame at Frame, Length bytes long without its FCS, is
// taken for an 802.1Q-tagged one whose tag comes off: tagging is on and the frame is long
// enough to carry a type field, which reads 0x8100. A shorter frame's type bytes would be
// left over from an earlier frame.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE BOOLEAN TarvoFrameIsTagged(const TARVO_RX_VIEW* View, const UCHAR* Frame,
                                                    ULONG Length) {
  if (!View->Tagging || Length < TARVO_RX_PACKET_HEADER_SIZE) {
    return FALSE;
  }
  USHORT type = static_cast<USHORT>(Frame[TARVO_ETHERNET_TYPE_OFFSET] << 8 |
                                    Frame[TARVO_ETHERNET_TYPE_OFFSET + 1]);
  return type == TARVO_ETHERTYPE_VLAN ? TRUE : FALSE;
}

// TarvoAcceptFrame: prepares the good frame in receive slot Slot, at Frame, for its
// indication: the byte counts, the tag removed when RemoveTag says so, the frame moved up
// under its packet's buffer, and the packet appended to the batch at index Batch.
// Length: the frame's length without its FCS. Returns its destination class.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE UCHAR TarvoAcceptFrame(PTARVO_ADAPTER Adapter, ULONG Slot, PUCHAR Frame,
                                                ULONG Length, BOOLEAN RemoveTag, UINT Batch) {
  TarvoAddToCounter64(&Adapter->RxOkBytes, Length);
  UCHAR frameClass = TarvoDestinationClass(Frame);

  PNDIS_PACKET packet = Adapter->RxPackets[Slot];
  PNDIS_BUFFER buffer = Adapter->RxBuffers[Slot];
  NdisAdjustBufferLength(buffer, RemoveTag ? Length - TARVO_TAG_LENGTH : Length);
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_RESOURCES);
  // Moving the addresses over the tag leaves the frame without it, the type field that
  // followed the tag now right after the addresses.
  TarvoMoveFrameUp(Frame, RemoveTag ? TARVO_ETHERNET_TYPE_OFFSET : Length);

  Adapter->IndicatePackets[Batch] = packet;
  Adapter->IndicateBuffers[Batch] = buffer;
  return frameClass;
}

// TarvoCountAccepted: the statistics of a frame taken for an indication: a good frame, in
// its destination class with Length bytes (its length without FCS, its tag included).
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoCountAccepted(PTARVO_ADAPTER Adapter, UCHAR FrameClass,
                                                 ULONG Length) {
  Adapter->RxOkFrames++;
  if (FrameClass == TARVO_CLASS_DIRECTED) {
    Adapter->RxDirectedFrames++;
    TarvoAddToCounter64(&Adapter->RxDirectedBytes, Length);
  } else if (FrameClass == TARVO_CLASS_MULTICAST) {
    Adapter->RxMulticastFrames++;
    TarvoAddToCounter64(&Adapter->RxMulticastBytes, Length);
  } else if (FrameClass == TARVO_CLASS_BROADCAST) {
    Adapter->RxBroadcastFrames++;
    TarvoAddToCounter64(&Adapter->RxBroadcastBytes, Length);
  }
}

// TarvoCountDropped: the statistics of a frame dropped. One with ERR is counted as an error
// of its first kind, CRC before FRAM before BUFF; any other (too long, too short, spread
// over slots) as a good frame only.
// Runs at DISPATCH_LEVEL.
static inline VOID TarvoCountDropped(PTARVO_ADAPTER Adapter, UCHAR Status) {
  if ((Status & TARVO_RX_ERR) != 0) {
    Adapter->RxErrorFrames++;
    if ((Status & TARVO_RX_CRC) != 0) {
      Adapter->RxCrcErrors++;
    } else if ((Status & TARVO_RX_FRAM) != 0) {
      Adapter->RxFramingErrors++;
    } else if ((Status & TARVO_RX_BUFF) != 0) {
      Adapter->RxBufferErrors++;
    }
    return;
  }
  Adapter->RxOkFrames++;
}

// TarvoReceiveFrames: the work of TarvoReceiveInterrupt for the ring layout Wide says (TRUE:
// the 32-bit layout), told once per call instead of looked up per descriptor field.
// Runs at DISPATCH_LEVEL, inside TarvoHandleInterrupt.
static TARVO_FORCEINLINE VOID TarvoReceiveFrames(PTARVO_ADAPTER Adapter, BOOLEAN Wide) {
  UINT batch = 0;  // packets in the batch not yet indicated
  BOOLEAN indicated = FALSE;

  TARVO_RX_VIEW view;
  TarvoReadRxView(Adapter, Wide, &view);
  // RxNext is stored at the end of every pass, and only this loop moves it.
  ULONG slot = Adapter->RxNext;
  for (;;) {
    volatile UCHAR* statusByte = TarvoRxStatusByte(&view, slot);
    UCHAR status = *statusByte;
    if ((status & TARVO_RX_BUFF) != 0) {
      TarvoAddToCounter64(&Adapter->RxBuffStatusFrames, 1);
    }
    if ((status & TARVO_RX_OWN) != 0) {
      // Acknowledge first and look again: a frame stored after the look above but before
      // the acknowledgement would otherwise wait, its RINT cleared, for the next interrupt.
      PUCHAR registers = Adapter->RegisterBase;
      TarvoWriteCsrAt(registers, CSR0, CSR0_RX_ACK);
      static_cast<VOID>(TarvoReadCsrAt(registers, CSR0));
      status = *statusByte;
      if ((status & TARVO_RX_OWN) != 0) {
        break;
      }
    }

    if (batch == TARVO_INDICATE_BATCH) {
      TarvoIndicateBatch(Adapter, batch);
      batch = 0;
      indicated = TRUE;
      TarvoReadRxView(Adapter, Wide, &view);
    }

    BOOLEAN accepted = FALSE;
    UCHAR frameClass = 0;
    ULONG length = 0;
    if ((status & TARVO_RX_ERR) == 0 &&
        (status & (TARVO_RX_STP | TARVO_RX_ENP)) == (TARVO_RX_STP | TARVO_RX_ENP)) {
      // A count below the FCS length wraps round and fails the limit with the long ones.
      length = TarvoReadRxLength(&view, slot) - TARVO_FCS_LENGTH;
      PUCHAR frame = view.SlotBase + slot * TARVO_SLOT_LENGTH;
      // Every packet goes up with a header size of 14 bytes; a controller that reports a
      // frame shorter than that (no real one stores less than 64 bytes) gets it dropped, as
      // an over-long one is, rather than indicated with a header it does not have.
      BOOLEAN removeTag = TarvoFrameIsTagged(&view, frame, length);
      ULONG indicatedLength = removeTag ? length - TARVO_TAG_LENGTH : length;
      if (length <= view.Limit && indicatedLength >= TARVO_RX_PACKET_HEADER_SIZE) {
        frameClass = TarvoAcceptFrame(Adapter, slot, frame, length, removeTag, batch);
        batch++;
        accepted = TRUE;
      }
    }

    TarvoTakeRxDescriptor(&view, slot, accepted ? FALSE : TRUE);
    slot = slot + 1 == TARVO_RX_RING_SIZE ? 0 : slot + 1;
    Adapter->RxNext = static_cast<USHORT>(slot);
    Adapter->RxActivity = 1;
    if (accepted) {
      TarvoCountAccepted(Adapter, frameClass, length);
    } else {
      TarvoCountDropped(Adapter, status);
    }
  }

  if (batch != 0) {
    TarvoIndicateBatch(Adapter, batch);
    indicated = TRUE;
  }
  if (indicated && Adapter->MediaDisconnected == 1) {
    Adapter->MediaDisconnected = 0;
    NdisMIndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_MEDIA_CONNECT, NULL, 0);
  }
}

// TarvoReceiveInterrupt: takes every frame the controller has stored from RxNext on,
// indicates the good ones in batches of up to TARVO_INDICATE_BATCH packets, and reports the
// medium connected when frames went up while NDIS was told it was not.
// Runs at DISPATCH_LEVEL, inside TarvoHandleInterrupt.
static TARVO_FORCEINLINE VOID TarvoReceiveInterrupt(PTARVO_ADAPTER Adapter) {
  if (Adapter->DescriptorStyle == TARVO_STYLE_32BIT) {
    TarvoReceiveFrames(Adapter, TRUE);
  } else {
    TarvoReceiveFrames(Adapter, FALSE);
  }
}

#endif  // VRNIC_DRIVER_DATAPATH_RECEIVE_H
