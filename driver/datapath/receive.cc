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
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// TarvoReadRxStatus: the status byte of receive descriptor Slot.
// Runs at DISPATCH_LEVEL.
static UCHAR TarvoReadRxStatus(PTARVO_ADAPTER Adapter, ULONG Slot) {
  if (Adapter->DescriptorStyle == TARVO_STYLE_32BIT) {
    volatile TARVO_RX_DESCRIPTOR_32* descriptor =
        static_cast<PTARVO_RX_DESCRIPTOR_32>(Adapter->RxRing) + Slot;
    return descriptor->Status;
  }
  volatile TARVO_RX_DESCRIPTOR_16* descriptor =
      static_cast<PTARVO_RX_DESCRIPTOR_16>(Adapter->RxRing) + Slot;
  return descriptor->Status;
}

// TarvoReadRxLength: the received length of the frame in receive descriptor Slot (MCNT),
// its FCS included.
// Runs at DISPATCH_LEVEL.
static ULONG TarvoReadRxLength(PTARVO_ADAPTER Adapter, ULONG Slot) {
  USHORT count;
  if (Adapter->DescriptorStyle == TARVO_STYLE_32BIT) {
    volatile TARVO_RX_DESCRIPTOR_32* descriptor =
        static_cast<PTARVO_RX_DESCRIPTOR_32>(Adapter->RxRing) + Slot;
    count = descriptor->MessageCount;
  } else {
    volatile TARVO_RX_DESCRIPTOR_16* descriptor =
        static_cast<PTARVO_RX_DESCRIPTOR_16>(Adapter->RxRing) + Slot;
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
static VOID TarvoTakeRxDescriptor(PTARVO_ADAPTER Adapter, ULONG Slot, BOOLEAN GiveBack) {
  if (Adapter->DescriptorStyle == TARVO_STYLE_32BIT) {
    volatile TARVO_RX_DESCRIPTOR_32* descriptor =
        static_cast<PTARVO_RX_DESCRIPTOR_32>(Adapter->RxRing) + Slot;
    descriptor->OnesAndCount = TARVO_RX_COUNT_SLOT;
    descriptor->StatusExtension = 0;
    if (GiveBack) {
      descriptor->Status = TARVO_RX_STATUS_GIVE;
    }
  } else {
    volatile TARVO_RX_DESCRIPTOR_16* descriptor =
        static_cast<PTARVO_RX_DESCRIPTOR_16>(Adapter->RxRing) + Slot;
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
static VOID TarvoMoveFrameUp(PUCHAR Slot, ULONG Count) {
  NdisMoveMemory(Slot + TARVO_RX_PACKET_BUFFER_OFFSET, Slot, Count);
}

// TarvoIndicateBatch: hands the batch of Count packets to NDIS and, as soon as the call has
// returned, gives their slots back to the controller.
// Runs at DISPATCH_LEVEL.
static VOID TarvoIndicateBatch(PTARVO_ADAPTER Adapter, UINT Count) {
  NdisMIndicateReceivePacket(Adapter->MiniportAdapterHandle, Adapter->IndicatePackets, Count);
  TarvoRecycleIndicated(Adapter->IndicatePackets, Adapter->IndicateBuffers, Count);
}

// TarvoFrameIsTagged: whether the frame in receive slot Slot, Length bytes long without its
// FCS, is taken for an 802.1Q-tagged one whose tag comes off: tagging is on and the frame is
// long enough to carry a type field, which reads 0x8100. A shorter frame's type bytes would
// be left over from an earlier frame.
// Runs at DISPATCH_LEVEL.
static BOOLEAN TarvoFrameIsTagged(PTARVO_ADAPTER Adapter, ULONG Slot, ULONG Length) {
  if (Adapter->Priority8021pEnabled == 0 || Length < TARVO_RX_PACKET_HEADER_SIZE) {
    return FALSE;
  }
  PUCHAR frame = Adapter->RxBufferBase + Slot * TARVO_SLOT_LENGTH;
  USHORT type = static_cast<USHORT>(frame[TARVO_ETHERNET_TYPE_OFFSET] << 8 |
                                    frame[TARVO_ETHERNET_TYPE_OFFSET + 1]);
  return type == TARVO_ETHERTYPE_VLAN ? TRUE : FALSE;
}

// TarvoAcceptFrame: prepares the good frame in receive slot Slot for its indication: the
// byte counts, the tag removed when tagging is on, the frame moved up under its packet's
// buffer, and the packet appended to the batch at index Batch.
// Length: the frame's length without its FCS. Returns its destination class.
// Runs at DISPATCH_LEVEL.
static UCHAR TarvoAcceptFrame(PTARVO_ADAPTER Adapter, ULONG Slot, ULONG Length, UINT Batch) {
  PUCHAR frame = Adapter->RxBufferBase + Slot * TARVO_SLOT_LENGTH;
  TarvoAddToCounter64(&Adapter->RxOkBytes, Length);
  UCHAR frameClass = TarvoDestinationClass(frame);

  BOOLEAN removeTag = TarvoFrameIsTagged(Adapter, Slot, Length);
  ULONG indicated = removeTag ? Length - TARVO_TAG_LENGTH : Length;

  NdisAdjustBufferLength(Adapter->RxBuffers[Slot], indicated);
  NDIS_SET_PACKET_STATUS(Adapter->RxPackets[Slot], NDIS_STATUS_RESOURCES);
  // Moving the addresses over the tag leaves the frame without it, the type field that
  // followed the tag now right after the addresses.
  TarvoMoveFrameUp(frame, removeTag ? TARVO_ETHERNET_TYPE_OFFSET : Length);

  Adapter->IndicatePackets[Batch] = Adapter->RxPackets[Slot];
  Adapter->IndicateBuffers[Batch] = Adapter->RxBuffers[Slot];
  return frameClass;
}

// TarvoCountReceived: the statistics of one receive descriptor taken. A frame with ERR is
// counted as an error of its first kind, CRC before FRAM before BUFF; any other as a good
// frame, and, when it was indicated, in its destination class with Length bytes (its
// length without FCS, its tag included).
// Runs at DISPATCH_LEVEL.
static VOID TarvoCountReceived(PTARVO_ADAPTER Adapter, UCHAR Status, BOOLEAN Accepted,
                               UCHAR FrameClass, ULONG Length) {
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
  if (!Accepted) {
    return;
  }
  switch (FrameClass) {
    case TARVO_CLASS_DIRECTED:
      Adapter->RxDirectedFrames++;
      TarvoAddToCounter64(&Adapter->RxDirectedBytes, Length);
      break;
    case TARVO_CLASS_MULTICAST:
      Adapter->RxMulticastFrames++;
      TarvoAddToCounter64(&Adapter->RxMulticastBytes, Length);
      break;
    case TARVO_CLASS_BROADCAST:
      Adapter->RxBroadcastFrames++;
      TarvoAddToCounter64(&Adapter->RxBroadcastBytes, Length);
      break;
    default:
      break;
  }
}

// TarvoReceiveInterrupt: takes every frame the controller has stored from RxNext on,
// indicates the good ones in batches of up to TARVO_INDICATE_BATCH packets, and reports the
// medium connected when frames went up while NDIS was told it was not.
// Runs at DISPATCH_LEVEL, inside TarvoHandleInterrupt.
VOID TarvoReceiveInterrupt(PTARVO_ADAPTER Adapter) {
  UINT batch = 0;
  BOOLEAN batchPending = FALSE;
  BOOLEAN indicated = FALSE;

  for (;;) {
    ULONG slot = Adapter->RxNext;
    UCHAR status = TarvoReadRxStatus(Adapter, slot);
    if ((status & TARVO_RX_BUFF) != 0) {
      TarvoAddToCounter64(&Adapter->RxBuffStatusFrames, 1);
    }
    if ((status & TARVO_RX_OWN) != 0) {
      // Acknowledge first and look again: a frame stored after the look above but before
      // the acknowledgement would otherwise wait, its RINT cleared, for the next interrupt.
      TarvoWriteCsr(Adapter, CSR0, CSR0_RX_ACK);
      static_cast<VOID>(TarvoReadCsr(Adapter, CSR0));
      status = TarvoReadRxStatus(Adapter, slot);
      if ((status & TARVO_RX_OWN) != 0) {
        break;
      }
    }

    if (batch == TARVO_INDICATE_BATCH) {
      TarvoIndicateBatch(Adapter, batch);
      batch = 0;
      batchPending = FALSE;
      indicated = TRUE;
    }

    BOOLEAN accepted = FALSE;
    UCHAR frameClass = 0;
    ULONG length = 0;
    if ((status & TARVO_RX_ERR) == 0 &&
        (status & (TARVO_RX_STP | TARVO_RX_ENP)) == (TARVO_RX_STP | TARVO_RX_ENP)) {
      // A count below the FCS length wraps round and fails the limit with the long ones.
      length = TarvoReadRxLength(Adapter, slot) - TARVO_FCS_LENGTH;
      ULONG limit = Adapter->Priority8021pEnabled != 0 ? TARVO_MAX_TAGGED_FRAME_LENGTH
                                                       : TARVO_MAX_FRAME_LENGTH;
      // Every packet goes up with a header size of 14 bytes; a controller that reports a
      // frame shorter than that (no real one stores less than 64 bytes) gets it dropped, as
      // an over-long one is, rather than indicated with a header it does not have.
      ULONG indicatedLength =
          TarvoFrameIsTagged(Adapter, slot, length) ? length - TARVO_TAG_LENGTH : length;
      if (length <= limit && indicatedLength >= TARVO_RX_PACKET_HEADER_SIZE) {
        frameClass = TarvoAcceptFrame(Adapter, slot, length, batch);
        batch++;
        batchPending = TRUE;
        accepted = TRUE;
      }
    }

    TarvoTakeRxDescriptor(Adapter, slot, accepted ? FALSE : TRUE);
    Adapter->RxNext = static_cast<USHORT>(slot + 1 == TARVO_RX_RING_SIZE ? 0 : slot + 1);
    Adapter->RxActivity = 1;
    TarvoCountReceived(Adapter, status, accepted, frameClass, length);
  }

  if (batchPending) {
    TarvoIndicateBatch(Adapter, batch);
    indicated = TRUE;
  }
  if (indicated && Adapter->MediaDisconnected == 1) {
    Adapter->MediaDisconnected = 0;
    NdisMIndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_MEDIA_CONNECT, NULL, 0);
  }
}
