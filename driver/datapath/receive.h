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
// slots and the tagging setting; and the ring's layout, which the bus chose at
// initialization and every ring reset sets again as it was.
typedef struct _TARVO_RX_VIEW {
  PVOID Ring;
  PUCHAR SlotBase;
  BOOLEAN Wide;
  BOOLEAN Tagging;
} TARVO_RX_VIEW, *PTARVO_RX_VIEW;

// Where the receive loop stands: a slot's number, its descriptor and its first byte. The
// loop steps all three from one slot to the next, instead of working the two addresses out
// from the number for every frame.
typedef struct _TARVO_RX_POSITION {
  ULONG_PTR Slot;  // pointer-wide: it indexes the arrays of the record
  PUCHAR Descriptor;
  PUCHAR Frame;
} TARVO_RX_POSITION, *PTARVO_RX_POSITION;

// TarvoReadRxView: fills View from the adapter record, with the layout Wide says (TRUE: the
// 32-bit layout).
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoReadRxView(PTARVO_ADAPTER Adapter, BOOLEAN Wide,
                                              PTARVO_RX_VIEW View) {
  View->Ring = Adapter->RxRing;
  View->SlotBase = Adapter->RxBufferBase;
  View->Wide = Wide;
  View->Tagging = Adapter->Priority8021pEnabled != 0 ? TRUE : FALSE;
}

// TarvoRxDescriptorSize: the bytes of one receive descriptor in the layout of View.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE ULONG TarvoRxDescriptorSize(const TARVO_RX_VIEW* View) {
  return View->Wide ? sizeof(TARVO_RX_DESCRIPTOR_32) : sizeof(TARVO_RX_DESCRIPTOR_16);
}

// TarvoSeekRx: sets Position to receive slot Slot of View.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoSeekRx(const TARVO_RX_VIEW* View, ULONG_PTR Slot,
                                          PTARVO_RX_POSITION Position) {
  Position->Slot = Slot;
  Position->Descriptor = static_cast<PUCHAR>(View->Ring) + Slot * TarvoRxDescriptorSize(View);
  Position->Frame = View->SlotBase + Slot * TARVO_SLOT_LENGTH;
}

// TarvoStepRx: moves Position on to the next receive slot, back to slot 0 after the last.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoStepRx(const TARVO_RX_VIEW* View, PTARVO_RX_POSITION Position) {
  if (Position->Slot + 1 == TARVO_RX_RING_SIZE) {
    TarvoSeekRx(View, 0, Position);
    return;
  }
  Position->Slot++;
  Position->Descriptor += TarvoRxDescriptorSize(View);
  Position->Frame += TARVO_SLOT_LENGTH;
}

// TarvoRxDescriptor32, TarvoRxDescriptor16: the descriptor at Position in either layout.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE volatile TARVO_RX_DESCRIPTOR_32* TarvoRxDescriptor32(
    const TARVO_RX_POSITION* Position) {
  return reinterpret_cast<PTARVO_RX_DESCRIPTOR_32>(Position->Descriptor);
}
static TARVO_FORCEINLINE volatile TARVO_RX_DESCRIPTOR_16* TarvoRxDescriptor16(
    const TARVO_RX_POSITION* Position) {
  return reinterpret_cast<PTARVO_RX_DESCRIPTOR_16>(Position->Descriptor);
}

// TarvoRxStatusByte: the status byte of the receive descriptor at Position.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE volatile UCHAR* TarvoRxStatusByte(const TARVO_RX_VIEW* View,
                                                           const TARVO_RX_POSITION* Position) {
  if (View->Wide) {
    return &TarvoRxDescriptor32(Position)->Status;
  }
  return &TarvoRxDescriptor16(Position)->Status;
}

// TarvoReadRxLength: the received length of the frame at Position (MCNT), its FCS included.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE ULONG TarvoReadRxLength(const TARVO_RX_VIEW* View,
                                                 const TARVO_RX_POSITION* Position) {
  USHORT count;
  if (View->Wide) {
    count = TarvoRxDescriptor32(Position)->MessageCount;
  } else {
    count = TarvoRxDescriptor16(Position)->MessageCount;
  }
  return static_cast<ULONG>(count & TARVO_RX_MCNT_MASK);
}

// TarvoTakeRxDescriptor: readies the receive descriptor at Position, which the driver has
// taken, for the controller's next frame: the slot's byte count, and in the 32-bit layout a
// clear status extension. A dropped frame's descriptor goes back to the controller at once,
// by its status byte, stored last; one whose frame is being indicated stays with the driver
// until the indication has returned.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoTakeRxDescriptor(const TARVO_RX_VIEW* View,
                                                    const TARVO_RX_POSITION* Position,
                                                    BOOLEAN GiveBack) {
  if (View->Wide) {
    volatile TARVO_RX_DESCRIPTOR_32* descriptor = TarvoRxDescriptor32(Position);
    descriptor->OnesAndCount = TARVO_RX_COUNT_SLOT;
    descriptor->StatusExtension = 0;
    if (GiveBack) {
      descriptor->Status = TARVO_RX_STATUS_GIVE;
    }
  } else {
    volatile TARVO_RX_DESCRIPTOR_16* descriptor = TarvoRxDescriptor16(Position);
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
// taken for an 802.1Q-tagged one whose tag comes off: tagging is on (Tagging) and the frame
// is long enough to carry a type field, which reads 0x8100. A shorter frame's type bytes
// would be left over from an earlier frame.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE BOOLEAN TarvoFrameIsTagged(BOOLEAN Tagging, const UCHAR* Frame,
                                                    ULONG Length) {
  if (!Tagging || Length < TARVO_RX_PACKET_HEADER_SIZE) {
    return FALSE;
  }
  USHORT type = static_cast<USHORT>(Frame[TARVO_ETHERNET_TYPE_OFFSET] << 8 |
                                    Frame[TARVO_ETHERNET_TYPE_OFFSET + 1]);
  return type == TARVO_ETHERTYPE_VLAN ? TRUE : FALSE;
}

// TarvoFrameFits: whether a frame of Length bytes without its FCS, its tag removed when
// RemoveTag says so, is indicated: with its tag at most 1514 bytes long, or 1518 when
// tagging is on (Tagging), and as it goes up at least a header long. Every packet goes up
// with a header size of 14 bytes; a controller that reports a frame shorter than that (no
// real one stores less than 64 bytes) gets it dropped, as an over-long one is, rather than
// indicated with a header it does not have. Both bounds are one unsigned comparison: a
// length below the shortest wraps round and fails it with the long ones, as does a count
// below the FCS length.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE BOOLEAN TarvoFrameFits(BOOLEAN Tagging, ULONG Length, BOOLEAN RemoveTag) {
  if (!Tagging) {
    return Length - TARVO_RX_PACKET_HEADER_SIZE <=
                   TARVO_MAX_FRAME_LENGTH - TARVO_RX_PACKET_HEADER_SIZE
               ? TRUE
               : FALSE;
  }
  ULONG shortest =
      RemoveTag ? TARVO_RX_PACKET_HEADER_SIZE + TARVO_TAG_LENGTH : TARVO_RX_PACKET_HEADER_SIZE;
  return Length - shortest <= TARVO_MAX_TAGGED_FRAME_LENGTH - shortest ? TRUE : FALSE;
}

// TarvoCountAccepted: the statistics of a frame taken for an indication: a good frame, in
// the destination class of the frame at Frame, with Length bytes (its length without FCS,
// its tag included).
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoCountAccepted(PTARVO_ADAPTER Adapter, const UCHAR* Frame,
                                                 ULONG Length) {
  Adapter->RxOkFrames++;
  TarvoAddToCounter64(&Adapter->RxOkBytes, Length);
  UCHAR frameClass = TarvoDestinationClass(Frame);
  if (frameClass == TARVO_CLASS_DIRECTED) {
    Adapter->RxDirectedFrames++;
    TarvoAddToCounter64(&Adapter->RxDirectedBytes, Length);
  } else if (frameClass == TARVO_CLASS_MULTICAST) {
    Adapter->RxMulticastFrames++;
    TarvoAddToCounter64(&Adapter->RxMulticastBytes, Length);
  } else if (frameClass == TARVO_CLASS_BROADCAST) {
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

// TarvoAcceptFrameAs: the work of TarvoAcceptFrame with the tagging setting Tagging, told
// as a constant: with tagging off the frame's type is never looked at and the tag never
// comes off, so that case is compiled without either test.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE BOOLEAN TarvoAcceptFrameAs(PTARVO_ADAPTER Adapter,
                                                    const TARVO_RX_VIEW* View,
                                                    const TARVO_RX_POSITION* Position,
                                                    ULONG_PTR Batch, BOOLEAN Tagging) {
  ULONG length = TarvoReadRxLength(View, Position) - TARVO_FCS_LENGTH;
  PUCHAR frame = Position->Frame;
  BOOLEAN removeTag = TarvoFrameIsTagged(Tagging, frame, length);
  if (!TarvoFrameFits(Tagging, length, removeTag)) {
    return FALSE;
  }
  TarvoCountAccepted(Adapter, frame, length);

  PNDIS_PACKET packet = Adapter->RxPackets[Position->Slot];
  PNDIS_BUFFER buffer = Adapter->RxBuffers[Position->Slot];
  NdisAdjustBufferLength(buffer, removeTag ? length - TARVO_TAG_LENGTH : length);
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_RESOURCES);
  Adapter->IndicatePackets[Batch] = packet;
  Adapter->IndicateBuffers[Batch] = buffer;
  TarvoTakeRxDescriptor(View, Position, FALSE);

  // Moving the addresses over the tag leaves the frame without it, the type field that
  // followed the tag now right after the addresses.
  TarvoMoveFrameUp(frame, removeTag ? TARVO_ETHERNET_TYPE_OFFSET : length);
  return TRUE;
}

// TarvoAcceptFrame: takes the whole, error-free frame at Position when its length lets it
// go up: counts it, sets its packet's byte count and status, appends the packet to the
// batch at index Batch, readies the descriptor (which stays with the driver), and moves the
// frame up under its packet's buffer, its tag removed when tagging is on and it carries
// one. Returns FALSE, having done nothing, for a frame to drop.
// The move comes last: it is a call, and the less the loop keeps across it, the fewer of the
// loop's values wait on the stack.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE BOOLEAN TarvoAcceptFrame(PTARVO_ADAPTER Adapter, const TARVO_RX_VIEW* View,
                                                  const TARVO_RX_POSITION* Position,
                                                  ULONG_PTR Batch) {
  if (View->Tagging) {
    return TarvoAcceptFrameAs(Adapter, View, Position, Batch, TRUE);
  }
  return TarvoAcceptFrameAs(Adapter, View, Position, Batch, FALSE);
}

// The status bits that mark the common descriptor: the driver's (OWN clear), a whole frame
// (STP and ENP) without ERR or BUFF. A descriptor with this pattern needs none of the checks
// before the frame's own: nothing to count for BUFF, and no acknowledgement to make.
#define TARVO_RX_PLAIN_MASK \
  (TARVO_RX_OWN | TARVO_RX_ERR | TARVO_RX_BUFF | TARVO_RX_STP | TARVO_RX_ENP)
#define TARVO_RX_PLAIN_FRAME (TARVO_RX_STP | TARVO_RX_ENP)

// TarvoReceiveFrames: the work of TarvoReceiveInterrupt for the ring layout Wide says (TRUE:
// the 32-bit layout), told once per call instead of looked up per descriptor field.
//
// The slot reached is stored into RxNext before every call that leaves the loop (the
// register accesses of the acknowledgement, the indications) and at its end, rather than
// after every frame: whatever runs in those calls finds RxNext as a store per frame would
// have left it.
// Runs at DISPATCH_LEVEL, inside TarvoHandleInterrupt.
static TARVO_FORCEINLINE VOID TarvoReceiveFrames(PTARVO_ADAPTER Adapter, BOOLEAN Wide) {
  ULONG_PTR batch = 0;  // packets in the batch not yet indicated; indexes the batch arrays
  BOOLEAN indicated = FALSE;

  TARVO_RX_VIEW view;
  TarvoReadRxView(Adapter, Wide, &view);
  // Only this loop moves RxNext.
  TARVO_RX_POSITION position;
  TarvoSeekRx(&view, Adapter->RxNext, &position);
  for (;;) {
    volatile UCHAR* statusByte = TarvoRxStatusByte(&view, &position);
    UCHAR status = *statusByte;
    BOOLEAN whole = TRUE;  // STP and ENP without ERR
    if ((status & TARVO_RX_PLAIN_MASK) != TARVO_RX_PLAIN_FRAME) {
      if ((status & TARVO_RX_BUFF) != 0) {
        TarvoAddToCounter64(&Adapter->RxBuffStatusFrames, 1);
      }
      if ((status & TARVO_RX_OWN) != 0) {
        // Acknowledge first and look again: a frame stored after the look above but before
        // the acknowledgement would otherwise wait, its RINT cleared, for the next interrupt.
        Adapter->RxNext = static_cast<USHORT>(position.Slot);
        PUCHAR registers = Adapter->RegisterBase;
        TarvoWriteCsrAt(registers, CSR0, CSR0_RX_ACK);
        static_cast<VOID>(TarvoReadCsrAt(registers, CSR0));
        status = *statusByte;
        if ((status & TARVO_RX_OWN) != 0) {
          break;
        }
      }
      whole = (status & (TARVO_RX_ERR | TARVO_RX_STP | TARVO_RX_ENP)) == TARVO_RX_PLAIN_FRAME
                  ? TRUE
                  : FALSE;
    }

    if (batch == TARVO_INDICATE_BATCH) {
      Adapter->RxNext = static_cast<USHORT>(position.Slot);
      TarvoIndicateBatch(Adapter, static_cast<UINT>(batch));
      batch = 0;
      indicated = TRUE;
      TarvoReadRxView(Adapter, Wide, &view);
      TarvoSeekRx(&view, position.Slot, &position);
    }

    if (whole && TarvoAcceptFrame(Adapter, &view, &position, batch)) {
      batch++;
    } else {
      TarvoTakeRxDescriptor(&view, &position, TRUE);
      TarvoCountDropped(Adapter, status);
    }
    TarvoStepRx(&view, &position);
    Adapter->RxActivity = 1;
  }
  Adapter->RxNext = static_cast<USHORT>(position.Slot);

  if (batch != 0) {
    TarvoIndicateBatch(Adapter, static_cast<UINT>(batch));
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
