// The transmit path. TarvoSendPackets copies each frame of an NDIS packet array into the
// fixed slot of the next transmit descriptor, inserting an 802.1Q tag when tagging is on
// and a priority rule gives the frame a priority, pads short frames, hands the descriptor
// to the controller and completes the packet at once: the frame is copied, so the packet
// is free as soon as the call returns. One transmit demand ends every call.
//
// The transmit statistics are taken here too, not at the transmit interrupt: when a slot
// is reused, the status the controller left in its descriptor tells how the frame that
// last used it went. So a frame is counted only once its slot comes round again.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"
#include "datapath/health_check.h"
#include "datapath/packet_copy.h"
#include "hw/registers.h"
#include "priority/rule_lookup.h"

// What the transmit path reads of a descriptor before it reuses it.
typedef struct _TARVO_TX_STATE {
  UCHAR Status;
  USHORT ErrorWord;
  USHORT OnesAndCount;
} TARVO_TX_STATE, *PTARVO_TX_STATE;

// TarvoRestartIfIdle: restarts the controller (TarvoRestart without media programming)
// unless the interrupt service routine has claimed an interrupt whose handler has not run:
// that handler may be about to touch the rings, and restarts itself when it must.
// Runs at DISPATCH_LEVEL.
VOID TarvoRestartIfIdle(PTARVO_ADAPTER Adapter) {
  if ((Adapter->AdapterFlags & TARVO_FLAG_INTERRUPT_CLAIMED) == 0) {
    TarvoRestart(Adapter, FALSE);
  }
}

// TarvoRestartsOnTxError: whether an underflow or buffer error of the variant needs a
// restart (its transmitter stays off after one).
// Runs at any level.
static BOOLEAN TarvoRestartsOnTxError(UCHAR Variant) {
  return Variant != TARVO_VARIANT_3 && Variant != TARVO_VARIANT_5 && Variant != TARVO_VARIANT_6
             ? TRUE
             : FALSE;
}

// TarvoBigEndian16: the 16-bit number at Bytes, most significant byte first.
// Runs at any level.
static USHORT TarvoBigEndian16(const UCHAR* Bytes) {
  return static_cast<USHORT>(Bytes[0] << 8 | Bytes[1]);
}

// TarvoBigEndian32: the 32-bit number at Bytes, most significant byte first.
// Runs at any level.
static ULONG TarvoBigEndian32(const UCHAR* Bytes) {
  return static_cast<ULONG>(Bytes[0]) << 24 | static_cast<ULONG>(Bytes[1]) << 16 |
         static_cast<ULONG>(Bytes[2]) << 8 | Bytes[3];
}

// The key's first eight bytes (the address, then the EtherType: rule_lookup.h states that
// layout) and the tag are made as numbers whose bytes, lowest first, are their bytes in
// memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the driver runs on little-endian hosts");
#define TARVO_KEY_ADDRESS_BITS 0x0000FFFFFFFFFFFFull  // the six address bytes of the piece
#define TARVO_KEY_ETHERTYPE_SHIFT 48                  // the EtherType above them

// TarvoClassifyFrame: the 802.1p priority of an outgoing frame: its classification key,
// looked up in the driver's rule table.
// Frame: the frame's first bytes; TARVO_CLASSIFY_BYTES of them must be readable, and the
// key is taken at fixed offsets whatever the frame holds. BytesAvailable: how many of
// them are the frame's; the ports are used only when all TARVO_CLASSIFY_BYTES are.
// RuleLockHeld: whether the caller holds PriorityRuleLock. The lock is taken here, and this
// set to TRUE, when a key is to be looked up and it is not held yet; the caller gives it
// back. So a send call takes it once for all the frames it classifies.
// Returns the matching rule's Priority (the caller keeps the tag's bits of it), or 0 when
// no table exists, the frame gives no key, or no rule matches.
// Inline: a frame in one buffer is classified in the send loop itself (TarvoTxPriority),
// any other through TarvoChainPriority.
// Runs at IRQL <= DISPATCH_LEVEL.
static TARVO_FORCEINLINE USHORT TarvoClassifyFrame(const UCHAR* Frame, UINT BytesAvailable,
                                                   PBOOLEAN RuleLockHeld) {
  if (PriorityRuleTable == NULL) {
    return 0;
  }
  PRIORITY_KEY key;
  NdisZeroMemory(&key, sizeof(key));
  BOOLEAN filled = FALSE;

  USHORT type = TarvoBigEndian16(Frame + TARVO_ETHERNET_TYPE_OFFSET);
  if (type == TARVO_ETHERTYPE_IP || type == TARVO_ETHERTYPE_ARP || type == TARVO_ETHERTYPE_RARP) {
    // The destination address and the EtherType go into the key as the one piece of eight
    // bytes that an exact address rule is compared with (TarvoExactAddressMatch), in one
    // store: a read of eight bytes that smaller stores wrote waits until they reach the
    // cache, a read of what one store wrote does not. The frame's first eight bytes are
    // the address and two bytes that the EtherType replaces.
    ULONGLONG addressAndType = 0;
    NdisMoveMemory(&addressAndType, Frame, sizeof(addressAndType));
    addressAndType = (addressAndType & TARVO_KEY_ADDRESS_BITS) | static_cast<ULONGLONG>(type)
                                                                     << TARVO_KEY_ETHERTYPE_SHIFT;
    NdisMoveMemory(key.DestinationAddress, &addressAndType, sizeof(addressAndType));
    filled = TRUE;
  }

  UCHAR protocol = Frame[TARVO_KEY_PROTOCOL_OFFSET];
  switch (protocol) {
    case TARVO_IP_PROTOCOL_TCP:
    case TARVO_IP_PROTOCOL_UDP:
      if (BytesAvailable >= TARVO_CLASSIFY_BYTES) {
        // The two ports are adjacent, the source first: read as one big-endian number.
        static_assert(TARVO_KEY_DESTINATION_PORT_OFFSET == TARVO_KEY_SOURCE_PORT_OFFSET + 2,
                      "the destination port follows the source port");
        ULONG ports = TarvoBigEndian32(Frame + TARVO_KEY_SOURCE_PORT_OFFSET);
        key.DestinationPort = static_cast<USHORT>(ports);
        key.SourcePort = static_cast<USHORT>(ports >> 16);
      }
      [[fallthrough]];
    case TARVO_IP_PROTOCOL_ICMP:
    case TARVO_IP_PROTOCOL_IGMP:
    case TARVO_IP_PROTOCOL_EGP:
    case TARVO_IP_PROTOCOL_OSPF:
      key.Protocol = protocol;
      NdisMoveMemory(key.IpAddress, Frame + TARVO_KEY_IP_ADDRESS_OFFSET, TARVO_IP_ADDRESS_LENGTH);
      filled = TRUE;
      break;
    default:
      break;
  }

  if (!filled) {
    return 0;
  }
  // TarvoFindPriorityRule's search, in place: the table is read again under the lock, as
  // that lookup reads it.
  if (!*RuleLockHeld) {
    NdisDprAcquireSpinLock(&PriorityRuleLock);
    *RuleLockHeld = TRUE;
  }
  PPRIORITY_RULE* table = PriorityRuleTable;
  PPRIORITY_RULE rule = table != NULL ? TarvoLookUpPriorityRule(table, &key) : NULL;
  return rule != NULL ? rule->Priority : 0;
}

// TarvoFramePriority: the priority of an outgoing frame, as TarvoClassifyFrame finds it,
// the rule table's lock taken and given back for it.
// Runs at IRQL <= DISPATCH_LEVEL.
USHORT TarvoFramePriority(const UCHAR* Frame, UINT BytesAvailable) {
  BOOLEAN ruleLockHeld = FALSE;
  USHORT priority = TarvoClassifyFrame(Frame, BytesAvailable, &ruleLockHeld);
  if (ruleLockHeld) {
    NdisDprReleaseSpinLock(&PriorityRuleLock);
  }
  return priority;
}

// TarvoReadTxState: reads the status byte of transmit descriptor Slot and, after it, the
// words the accounting needs. Once OWN reads clear the controller writes the descriptor no
// more, so the words read after it belong to the same outcome.
// Ring, Wide: the transmit ring and whether the 32-bit layout is in force.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoReadTxState(PVOID Ring, BOOLEAN Wide, ULONG Slot,
                                               PTARVO_TX_STATE State) {
  if (Wide) {
    volatile TARVO_TX_DESCRIPTOR_32* descriptor = static_cast<PTARVO_TX_DESCRIPTOR_32>(Ring) + Slot;
    State->Status = descriptor->Status;
    State->ErrorWord = descriptor->ErrorWord;
    State->OnesAndCount = descriptor->OnesAndCount;
  } else {
    volatile TARVO_TX_DESCRIPTOR_16* descriptor = static_cast<PTARVO_TX_DESCRIPTOR_16>(Ring) + Slot;
    State->Status = descriptor->Status;
    State->ErrorWord = descriptor->ErrorWord;
    State->OnesAndCount = descriptor->OnesAndCount;
  }
}

// TarvoGiveTxDescriptor: fills transmit descriptor Slot for a frame of ByteCount bytes in
// its slot, whose physical address is SlotPhysical, and hands it to the controller. The
// status byte, with OWN, is the last store; its ADD_FCS bit is kept as it was.
// Ring, Wide: as for TarvoReadTxState.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoGiveTxDescriptor(PVOID Ring, BOOLEAN Wide, ULONG Slot,
                                                    ULONG SlotPhysical, UINT ByteCount) {
  // BCNT is the negated count; for counts below 4096 the negation sets the four ones of
  // bits 15-12 by itself.
  USHORT count = static_cast<USHORT>(0 - ByteCount);
  if (Wide) {
    volatile TARVO_TX_DESCRIPTOR_32* descriptor = static_cast<PTARVO_TX_DESCRIPTOR_32>(Ring) + Slot;
    descriptor->SlotAddress = SlotPhysical;
    descriptor->OnesAndCount = count;
    descriptor->ErrorWord = 0;
    descriptor->Status =
        static_cast<UCHAR>((descriptor->Status & TARVO_TX_ADD_FCS) | TARVO_TX_STATUS_GIVE);
  } else {
    volatile TARVO_TX_DESCRIPTOR_16* descriptor = static_cast<PTARVO_TX_DESCRIPTOR_16>(Ring) + Slot;
    ULONG address = SlotPhysical & TARVO_ADDRESS_24BIT_MASK;
    descriptor->SlotAddressLow = static_cast<USHORT>(address);
    descriptor->SlotAddressHigh =
        static_cast<UCHAR>((address >> TARVO_ADDRESS_BITS_23_16_SHIFT) & TARVO_ADDRESS_BYTE_MASK);
    descriptor->OnesAndCount = count;
    descriptor->ErrorWord = 0;
    descriptor->Status =
        static_cast<UCHAR>((descriptor->Status & TARVO_TX_ADD_FCS) | TARVO_TX_STATUS_GIVE);
  }
}

// TarvoAccountTxError: the accounting of TarvoAccountTxSlot for a frame whose status has
// ERR or DEF: counts it by its error bits and restarts the controller after an underflow
// or buffer error on the variants whose transmitter stays off after one.
// Status, ErrorWord: as read from the descriptor of the slot about to be reused; TxNext
// holds that slot, as TarvoRestart may leave it.
// Returns TRUE when it called TarvoRestart (the rings may have been reset).
// Runs at DISPATCH_LEVEL.
static TARVO_NOINLINE BOOLEAN TarvoAccountTxError(PTARVO_ADAPTER Adapter, UCHAR Status,
                                                  USHORT ErrorWord) {
  Adapter->TxErrorFrames++;
  if ((Status & TARVO_TX_DEF) != 0) {
    Adapter->TxDeferredFrames++;
  }
  if ((Status & TARVO_TX_ERR) == 0) {
    return FALSE;
  }
  USHORT error = ErrorWord;
  if ((error & TARVO_TX_UFLO) != 0) {
    Adapter->TxUnderflows++;
  }
  if ((error & TARVO_TX_LCAR) != 0) {
    Adapter->TxLostCarrier++;
  }
  if ((error & TARVO_TX_LCOL) != 0) {
    Adapter->TxLateCollisions++;
  }
  if ((error & TARVO_TX_RTRY) != 0) {
    Adapter->TxRetryErrors++;
  }
  if ((error & TARVO_TX_BUFF) != 0) {
    TarvoAddToCounter64(&Adapter->TxStatusBit15Frames, 1);
  }
  if ((error & TARVO_TX_EXDEF) != 0) {
    TarvoAddToCounter64(&Adapter->TxStatusBit13Frames, 1);
  }
  if (TarvoRestartsOnTxError(Adapter->ChipVariant) &&
      (error & (TARVO_TX_UFLO | TARVO_TX_BUFF)) != 0 &&
      (Adapter->AdapterFlags & TARVO_FLAG_INTERRUPT_CLAIMED) == 0) {
    TarvoRestart(Adapter, FALSE);
    return TRUE;
  }
  return FALSE;
}

// TarvoAccountTxSlot: counts how the frame that last used a slot went, from the state its
// descriptor was left in; a frame with ERR or DEF is TarvoAccountTxError's.
// A descriptor with the count of a ring reset carried no frame since that reset (or since
// the driver started): there is nothing to count, so nothing is, and the frames queued
// before a restart are not counted as sent.
// Slot: the slot about to be reused; TxNext holds it. State: its descriptor, OWN clear.
// Returns TRUE when it called TarvoRestart (the rings may have been reset).
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE BOOLEAN TarvoAccountTxSlot(PTARVO_ADAPTER Adapter, ULONG Slot,
                                                    const TARVO_TX_STATE* State) {
  if (State->OnesAndCount == TARVO_TX_COUNT_EMPTY) {
    return FALSE;
  }
  if ((State->Status & TARVO_TX_ERR_OR_DEF) != 0) {
    return TarvoAccountTxError(Adapter, State->Status, State->ErrorWord);
  }

  ULONG length = Adapter->TxSlotLength[Slot];
  Adapter->TxOkFrames++;
  // Most frames go out at the first try: one test for both retry counts.
  if ((State->Status & (TARVO_TX_ONE | TARVO_TX_MORE)) != 0) {
    if ((State->Status & TARVO_TX_ONE) != 0) {
      Adapter->TxOneRetryFrames++;
    }
    if ((State->Status & TARVO_TX_MORE) != 0) {
      Adapter->TxMoreRetryFrames++;
    }
  }
  TarvoAddToCounter64(&Adapter->TxOkBytes, length);
  UCHAR frameClass = Adapter->TxSlotClass[Slot];
  if (frameClass == TARVO_CLASS_DIRECTED) {
    Adapter->TxDirectedFrames++;
    TarvoAddToCounter64(&Adapter->TxDirectedBytes, length);
  } else if (frameClass == TARVO_CLASS_MULTICAST) {
    Adapter->TxMulticastFrames++;
    TarvoAddToCounter64(&Adapter->TxMulticastBytes, length);
  } else if (frameClass == TARVO_CLASS_BROADCAST) {
    Adapter->TxBroadcastFrames++;
    TarvoAddToCounter64(&Adapter->TxBroadcastBytes, length);
  }
  return FALSE;
}

// TarvoKickTransmitter: asks the controller to look at the transmit ring now. CSR0 is
// written with TDMD and with IENA as it reads, every other bit 0: the write must neither
// acknowledge an event nor change what the interrupt routines left in IENA.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE VOID TarvoKickTransmitter(PTARVO_ADAPTER Adapter) {
  PUCHAR registers = Adapter->RegisterBase;
  USHORT csr0 = TarvoReadCsrAt(registers, CSR0);
  TarvoWriteCsrAt(registers, CSR0, static_cast<USHORT>((csr0 & CSR0_IENA) | CSR0_TDMD));
}

// TarvoChainPriority: TarvoTxPriority for a chain whose first buffer is shorter than
// TARVO_CLASSIFY_BYTES (or for no chain): its first bytes are copied together, those it does
// not have reading as zero, never as what an earlier frame left in a slot.
// RuleLockHeld: as for TarvoClassifyFrame.
// Runs at DISPATCH_LEVEL.
static TARVO_NOINLINE UCHAR TarvoChainPriority(PNDIS_BUFFER First, PBOOLEAN RuleLockHeld) {
  UCHAR head[TARVO_CLASSIFY_BYTES];
  NdisZeroMemory(head, sizeof(head));
  UINT headBytes = TarvoCopyChainFrom(First, TARVO_CLASSIFY_BYTES, head, TRUE);
  return static_cast<UCHAR>(TarvoClassifyFrame(head, headBytes, RuleLockHeld) &
                            TARVO_PRIORITY_MASK);
}

// TarvoTxPriority: the priority of the frame in the chain that begins with First, for
// the tag (0: no tag): from its first TARVO_CLASSIFY_BYTES chain bytes.
// RuleLockHeld: as for TarvoClassifyFrame.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE UCHAR TarvoTxPriority(PNDIS_BUFFER First, PBOOLEAN RuleLockHeld) {
  if (First != NULL) {
    PVOID address = NULL;
    UINT length = 0;
    NdisQueryBuffer(First, &address, &length);
    if (length >= TARVO_CLASSIFY_BYTES) {
      // The first buffer holds them all: they are classified where they are, as their copy
      // would be.
      return static_cast<UCHAR>(TarvoClassifyFrame(static_cast<const UCHAR*>(address),
                                                   TARVO_CLASSIFY_BYTES, RuleLockHeld) &
                                TARVO_PRIORITY_MASK);
    }
  }
  return TarvoChainPriority(First, RuleLockHeld);
}

// TarvoCopyTaggedFrame: copies the Length bytes of the chain that begins with First into
// SlotBuffer with the tag of Priority after the two addresses, as
// TarvoCopyPacketDataTagged copies (packet_copy.h).
// Returns the bytes in the slot, tag included.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE UINT TarvoCopyTaggedFrame(PNDIS_BUFFER First, UINT Length,
                                                   PUCHAR SlotBuffer, UCHAR Priority) {
  // The four bytes are made as one number and stored at once, for the same reason as the
  // key's address piece: the copy reads them as one.
  ULONG tagBytes = TARVO_TAG_TPID_HIGH | TARVO_TAG_TPID_LOW << 8 |
                   static_cast<ULONG>(static_cast<UCHAR>(Priority << TARVO_TAG_PRIORITY_SHIFT))
                       << 16 |
                   static_cast<ULONG>(TARVO_TAG_TCI_LOW) << 24;
  UCHAR tag[TARVO_TAG_LENGTH];
  NdisMoveMemory(tag, &tagBytes, sizeof(tagBytes));
  return TarvoCopyChainTaggedFrom(First, Length, SlotBuffer, tag);
}

// TarvoRefuseLongFrame: refuses a frame longer than its slot, which would be copied over
// the next slot, or past the last one. It is refused for good with
// NDIS_STATUS_INVALID_LENGTH, which names the fault (the frame's length, not the adapter)
// where NDIS_STATUS_FAILURE would not; being a failure, it is not offered again as a packet
// refused for resources is. The slot stays free and its last frame uncounted, for the next
// packet.
// Runs at DISPATCH_LEVEL.
static TARVO_NOINLINE VOID TarvoRefuseLongFrame(PTARVO_ADAPTER Adapter, PNDIS_PACKET Packet) {
  Adapter->TxErrorFrames++;
  NDIS_SET_PACKET_STATUS(Packet, NDIS_STATUS_INVALID_LENGTH);
}

// TarvoQueuePackets: the queueing of TarvoSendPackets, in array order, for the descriptor
// layout Wide says (TRUE: the 32-bit layout), classifying and tagging frames when Tagging
// is TRUE. The layout is chosen by the bus at initialization and stays for the adapter's
// life (a restart sets the same one again), and tagging changes only by a request, never
// during a send: both are told once per call, as constants, so that the loop of an
// untagged send carries nothing of the tag.
// The rule table's lock, taken for the first frame that is looked up, is held until the
// loop ends, so that the frames of one call are classified against one state of the
// table; it is given back early only before the accounting of a slot whose last frame
// failed, which may restart the controller.
// Queued: receives the packets queued.
// Returns the index of the packet that found the ring full, or NumberOfPackets when none did.
// Runs at DISPATCH_LEVEL.
static TARVO_FORCEINLINE UINT TarvoQueuePackets(PTARVO_ADAPTER Adapter, PPNDIS_PACKET PacketArray,
                                                UINT NumberOfPackets, BOOLEAN Wide, BOOLEAN Tagging,
                                                PUINT Queued) {
  // What the loop needs of the record, read once: only a restart moves the ring position,
  // and the loop reads it again after one.
  PVOID ring = Adapter->TxRing;
  PUCHAR slotBase = Adapter->TxBufferBase;
  ULONG slotBasePhysical = Adapter->TxBufferBasePhysical.LowPart;
  ULONG slot = Adapter->TxNext;

  UINT queued = 0;
  BOOLEAN ruleLockHeld = FALSE;
  PPNDIS_PACKET next = PacketArray;
  PPNDIS_PACKET end = PacketArray + NumberOfPackets;
  for (; next != end; next++) {
    PNDIS_PACKET packet = *next;
    TARVO_TX_STATE state;
    TarvoReadTxState(ring, Wide, slot, &state);
    if ((state.Status & TARVO_TX_OWN) != 0) {
      break;
    }

    // The counts brought up to date, as NdisQueryPacket does, once for the length and the
    // copies below.
    PNDIS_BUFFER first = NULL;
    UINT length = 0;
    NdisQueryPacket(packet, NULL, NULL, &first, &length);

    // The priority decides whether the frame grows by a tag, and so whether it fits its
    // slot; it is taken before the slot is touched.
    UCHAR priority = Tagging ? TarvoTxPriority(first, &ruleLockHeld) : 0;
    UINT wireLength = priority != 0 ? length + TARVO_TAG_LENGTH : length;
    if (wireLength > TARVO_SLOT_LENGTH) {
      TarvoRefuseLongFrame(Adapter, packet);
      continue;
    }

    // The slot's last frame failed: its accounting may restart the controller, which is
    // not done with the rule lock held.
    if (Tagging && ruleLockHeld && (state.Status & TARVO_TX_ERR_OR_DEF) != 0) {
      NdisDprReleaseSpinLock(&PriorityRuleLock);
      ruleLockHeld = FALSE;
    }
    if (TarvoAccountTxSlot(Adapter, slot, &state)) {
      // A restart reset the rings (slot 0 now) or, while one was already under way, did
      // nothing (the same slot); either way the slot is free and needs no accounting.
      slot = Adapter->TxNext;
    }

    Adapter->TxSlotLength[slot] = wireLength;

    // The copy goes straight into the slot, as TarvoCopyPacketData and
    // TarvoCopyPacketDataTagged copy (packet_copy.h).
    PUCHAR slotBuffer = slotBase + slot * TARVO_SLOT_LENGTH;
    UINT byteCount = priority != 0 ? TarvoCopyTaggedFrame(first, length, slotBuffer, priority)
                                   : TarvoCopyChainFrom(first, length, slotBuffer, TRUE);
    if (byteCount < TARVO_MIN_FRAME_LENGTH) {
      NdisZeroMemory(slotBuffer + byteCount, TARVO_MIN_FRAME_LENGTH - byteCount);
      byteCount = TARVO_MIN_FRAME_LENGTH;
    }
    // The slot now starts with the packet's first bytes (a tag goes in only after the two
    // addresses), and a packet shorter than an address is followed by the padding's zeros:
    // the class is read there, as from a zeroed copy of the first TARVO_ADDRESS_LENGTH
    // packet bytes, without a second walk of the chain.
    Adapter->TxSlotClass[slot] = TarvoDestinationClass(slotBuffer);

    NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_SUCCESS);
    TarvoGiveTxDescriptor(ring, Wide, slot, slotBasePhysical + slot * TARVO_SLOT_LENGTH, byteCount);
    queued++;
    slot = (slot + 1) % TARVO_TX_RING_SIZE;
    Adapter->TxNext = static_cast<UCHAR>(slot);
  }
  if (Tagging && ruleLockHeld) {
    NdisDprReleaseSpinLock(&PriorityRuleLock);
  }
  *Queued = queued;
  return static_cast<UINT>(next - PacketArray);
}

// TarvoSendPackets: the send-packets handler. Queues each packet's frame, in array order,
// into the next transmit slot and completes it at once.
// MiniportAdapterContext: the adapter. PacketArray, NumberOfPackets: the packets (at most
// the maximum send packet count; 0 still kicks the transmitter).
// Returns nothing; each packet carries its status: NDIS_STATUS_SUCCESS when queued;
// NDIS_STATUS_RESOURCES from the first packet that found the ring full on (the ring-full
// flag then owes NDIS a NdisMSendResourcesAvailable); NDIS_STATUS_INVALID_LENGTH for a frame
// longer than its slot, which is counted as a transmit error and not sent.
// Runs at DISPATCH_LEVEL.
VOID TarvoSendPackets(NDIS_HANDLE MiniportAdapterContext, PPNDIS_PACKET PacketArray,
                      UINT NumberOfPackets) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(MiniportAdapterContext);

  // Variants that do not restart themselves are restarted here when the transmitter or
  // the receiver has stopped, before frames are queued for a ring nobody reads.
  if (TarvoIsHealthChecked(adapter->ChipVariant)) {
    USHORT csr0 = TarvoReadCsrAt(adapter->RegisterBase, CSR0);
    if (TarvoNeedsRestart(csr0)) {
      TarvoRestartIfIdle(adapter);
    }
  }

  UINT queued = 0;
  BOOLEAN wide = adapter->DescriptorStyle == TARVO_STYLE_32BIT ? TRUE : FALSE;
  UINT full = 0;
  if (adapter->Priority8021pEnabled != 0) {
    full = wide ? TarvoQueuePackets(adapter, PacketArray, NumberOfPackets, TRUE, TRUE, &queued)
                : TarvoQueuePackets(adapter, PacketArray, NumberOfPackets, FALSE, TRUE, &queued);
  } else {
    full = wide ? TarvoQueuePackets(adapter, PacketArray, NumberOfPackets, TRUE, FALSE, &queued)
                : TarvoQueuePackets(adapter, PacketArray, NumberOfPackets, FALSE, FALSE, &queued);
  }
  if (full < NumberOfPackets) {
    if (queued != 0) {
      TarvoKickTransmitter(adapter);
    }
    for (UINT k = full; k < NumberOfPackets; k++) {
      NDIS_SET_PACKET_STATUS(PacketArray[k], NDIS_STATUS_RESOURCES);
    }
    adapter->AdapterFlags = static_cast<USHORT>(adapter->AdapterFlags | TARVO_FLAG_TX_RING_FULL);
    return;
  }

  TarvoKickTransmitter(adapter);
}
