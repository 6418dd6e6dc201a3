// The adapter record keeps every field in its order and at its width.
#include <gtest/gtest.h>

#include <cstddef>

#include "tarvo.h"

namespace {

// What the compiler made of one member, beside the width it is expected to have.
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
  std::size_t expected_size;
};

// Takes the offset and size from the record's declaration, so only `bytes` is stated by hand.
// FIELD(BusType, 2) yields "BusType", its offset, its size and 2; a member that is renamed or
// removed stops the test from compiling.
#define FIELD(name, bytes)                                                   \
  Field {                                                                    \
#name, offsetof(TARVO_ADAPTER, name), sizeof(TARVO_ADAPTER::name), bytes \
  }

// Compares each field with the one before it instead of with fixed offsets, so the same list holds
// where pointers are 4 or 8 bytes wide and the padding differs.
TEST(AdapterRecord, FieldsAreInTheirOrderAtTheirWidths) {
  const std::size_t handle = sizeof(NDIS_HANDLE);
  const std::size_t pointer = sizeof(void*);
  // Must follow the order of the declaration; a new member goes into the list at the same place as
  // in the record. An array counts as one field with its whole size: TxSlotLength is 128 * 4 = 512
  // bytes, MulticastList 32 * 6 = 192.
  const Field fields[] = {
      FIELD(MiniportAdapterHandle, handle),
      FIELD(PrivateSignature, 4),
      FIELD(MediaDisconnected, 1),
      FIELD(LinkTimer, sizeof(NDIS_MINIPORT_TIMER)),
      FIELD(Interrupt, sizeof(NDIS_MINIPORT_INTERRUPT)),
      FIELD(DiscoveryWarning, 4),
      FIELD(BusType, 2),
      FIELD(ChipVariant, 1),
      FIELD(SlotNumber, 4),
      FIELD(IoBaseAddress, 4),
      FIELD(RegisterBase, pointer),
      FIELD(InterruptLevel, 1),
      FIELD(DmaChannel, 1),
      FIELD(BusTimer, 2),
      FIELD(BusToScan, 4),
      FIELD(TpMode, 4),
      FIELD(WakePacketMode, 4),
      FIELD(ExternalPhy, 4),
      FIELD(LedSettings, 16),
      FIELD(DuplexMode, 2),
      FIELD(LinkSpeed, 2),
      FIELD(BusFound, 1),
      FIELD(DescriptorBlockLength, 4),
      FIELD(BufferBlockLength, 4),
      FIELD(DescriptorBlockPhysical, 8),
      FIELD(DescriptorBlockVirtual, pointer),
      FIELD(BufferBlockPhysical, 8),
      FIELD(BufferBlockVirtual, pointer),
      FIELD(TxBufferBase, pointer),
      FIELD(TxBufferBasePhysical, 8),
      FIELD(TxRing, pointer),
      FIELD(TxRingPhysical, 8),
      FIELD(TxNext, 1),
      FIELD(TxSlotClass, 128),
      FIELD(TxSlotLength, 128 * 4),
      FIELD(RxBufferBase, pointer),
      FIELD(RxBufferBasePhysical, 8),
      FIELD(RxRing, pointer),
      FIELD(RxRingPhysical, 8),
      FIELD(RxNext, 2),
      FIELD(InitBlock, pointer),
      FIELD(InitBlockPhysical, 8),
      FIELD(AdapterFlags, 2),
      FIELD(TxOkFrames, 4),
      FIELD(RxOkFrames, 4),
      FIELD(TxErrorFrames, 4),
      FIELD(RxErrorFrames, 4),
      FIELD(MissedFrames, 4),
      FIELD(TxDirectedBytes, 8),
      FIELD(TxMulticastBytes, 8),
      FIELD(TxBroadcastBytes, 8),
      FIELD(RxDirectedBytes, 8),
      FIELD(RxMulticastBytes, 8),
      FIELD(RxBroadcastBytes, 8),
      FIELD(TxDirectedFrames, 4),
      FIELD(TxMulticastFrames, 4),
      FIELD(TxBroadcastFrames, 4),
      FIELD(RxDirectedFrames, 4),
      FIELD(RxMulticastFrames, 4),
      FIELD(RxBroadcastFrames, 4),
      FIELD(RxCrcErrors, 4),
      FIELD(RxFramingErrors, 4),
      FIELD(TxOneRetryFrames, 4),
      FIELD(TxMoreRetryFrames, 4),
      FIELD(TxDeferredFrames, 4),
      FIELD(TxRetryErrors, 4),
      FIELD(RxBufferErrors, 4),
      FIELD(TxUnderflows, 4),
      FIELD(CollisionErrors, 4),
      FIELD(TxLostCarrier, 4),
      FIELD(TxLateCollisions, 4),
      FIELD(TxStatusBit13Frames, 8),
      FIELD(TxOkBytes, 8),
      FIELD(RxOkBytes, 8),
      FIELD(BabbleErrors, 8),
      FIELD(MemoryErrors, 8),
      FIELD(ErrorInterrupts, 8),
      FIELD(RxBuffStatusFrames, 8),
      FIELD(TxStatusBit15Frames, 8),
      FIELD(ResetCount, 8),
      FIELD(PacketFilter, 4),
      FIELD(MulticastCount, 1),
      FIELD(MulticastList, 32 * 6),
      FIELD(PermanentAddress, 6),
      FIELD(CurrentAddress, 6),
      FIELD(RxPackets, 32 * pointer),
      FIELD(IndicatePackets, 32 * pointer),
      FIELD(RxBuffers, 32 * pointer),
      FIELD(IndicateBuffers, 32 * pointer),
      FIELD(RxPacketPool, handle),
      FIELD(RxBufferPool, handle),
      FIELD(ApmMode, 4),
      FIELD(BroadcastHook, 4),
      FIELD(PowerEvent, 2),
      FIELD(ChipsetPmBase, 2),
      FIELD(Priority8021pEnabled, 1),
      FIELD(DescriptorStyle, 2),
      FIELD(RxActivity, 1),
      FIELD(NoSram, 4),
      FIELD(SelectedCsr, 4),
      FIELD(SelectedBcr, 4),
      FIELD(RegisterWindowLength, 4),
  };
  // The loop only compares neighbours, so the start of the record needs a check of its own.
  EXPECT_EQ(fields[0].offset, 0u) << "MiniportAdapterHandle is the first field";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    // EXPECT lets the loop go on, so one run names every field of the wrong width.
    EXPECT_EQ(fields[i].size, fields[i].expected_size) << fields[i].name;
    // The first field has no predecessor, and i - 1 would wrap around to a huge index.
    if (i > 0) {
      // At least, not exactly, because alignment may leave a gap. A 1-byte field at offset 8 ends
      // at 9, and a 4-byte field after it starts at 12, which passes; two fields in swapped order
      // fail.
      EXPECT_GE(fields[i].offset, fields[i - 1].offset + fields[i - 1].size)
          << fields[i].name << " does not follow " << fields[i - 1].name;
    }
  }
  const Field& last = fields[std::size(fields) - 1];
  // Behind the last field there may be only the padding that rounds the record up to its
  // alignment. With an alignment of 8, 4 bytes left over pass, while 12 mean that members follow
  // which the list does not name.
  EXPECT_LE(sizeof(TARVO_ADAPTER) - (last.offset + last.size), alignof(TARVO_ADAPTER))
      << "a field is missing from this list";
}

// Low before High is also how a little-endian 64-bit number lies in memory: 0x100000002 has 2 in
// Low and 1 in High.
TEST(AdapterRecord, A64BitCounterIsALowAndAHighHalf) {
  EXPECT_EQ(offsetof(TARVO_COUNTER64, Low), 0u);
  EXPECT_EQ(offsetof(TARVO_COUNTER64, High), 4u);
}

}  // namespace
