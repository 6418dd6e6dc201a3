// Shared memory as NDIS and the controller see it: the map registers reserved first, the two
// blocks with their lengths and caching, where the initialization block, the rings and the
// slots fall in both layouts, what a failure leaves for the release, and the descriptors a
// ring reset leaves in RAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/bring_up.h"

namespace vr::test {
namespace {

using hw::LegacyBoard;
using hw::LegacyBoardKind;

// The kind picks both the bus the board answers on and, through it, the descriptor layout a test
// sees. Everything else in the spec keeps its default, so the legacy board is the one device added
// here.
MachineSpec LegacyMachine(LegacyBoardKind kind) {
  MachineSpec spec;
  spec.legacy.push_back(LegacyBoard{.kind = kind, .io_base = 0x300});
  return spec;
}

std::uintptr_t Address(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // The lowest address holds the least significant byte: 40 34 12 00 reads as 0x00123440. The top
  // byte is widened to unsigned before its shift, because a value such as 0xEE moved up 24 bits
  // would not fit a signed int. Indexing is unchecked, so four bytes must exist from `at` on.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
std::uint16_t Le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// ---- The two layouts --------------------------------------------------------------------

struct LayoutCase {
  std::string name;
  MachineSpec spec;
  ndis::ParameterSet parameters;
  // The rows below expect 1 for PCI, 2 for PNP, 3 for VESA and 4 for ISA. Values 1 and 3 go with
  // 16-byte descriptors, 2 and 4 with 8-byte ones.
  UCHAR bus_found;
  // Has to cover up to 15 bytes lost to alignment, 0x20 bytes ahead of the rings, then 128
  // transmit and 32 receive descriptors. With 16-byte descriptors that is 15 + 32 + 2048 + 512 =
  // 2607 of 2652 bytes; with 8-byte ones 15 + 32 + 1024 + 256 = 1327 of 1368.
  ULONG descriptor_block_length;
  std::uintptr_t rx_ring_offset;  // from the initialization block
  // Set for the two buses with 8-byte descriptors, whose address field has only 24 bits.
  bool below_16mb;
};

class Layouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, BlocksRingsAndSlotsFallWhereDocumented) {
  const LayoutCase& c = GetParam();
  auto machine = BootMachine(c.spec);
  // Every block starts 63 bytes short of a multiple of 64: the most rounding up can take.
  machine->Ndis().SetSharedMemoryAlignmentOffset(1);
  {
    BroughtUpAdapter a(*machine, c.parameters);
    ASSERT_EQ(a.DiscoveryCode(), 0u);
    ASSERT_EQ(a->BusFound, c.bus_found);
    ASSERT_TRUE(a.AllocateSharedMemory());

    EXPECT_EQ(a.Block().MapRegisters(), 128u);
    EXPECT_EQ(machine->Ndis().SharedMemory().Outstanding(&a.Block()), 2u);
    EXPECT_EQ(a->DescriptorBlockLength, c.descriptor_block_length);
    // 128 transmit slots and 32 receive slots of 1536 bytes take 0x30000 + 0xC000 = 0x3C000. The
    // other 0x50 bytes leave room for the 63 that rounding up to 64 can cost. The length is the
    // same on every bus tested.
    EXPECT_EQ(a->BufferBlockLength, 0x3C050u);

    // The initialization block: the descriptor block's start rounded up to 16, virtual and
    // physical alike.
    const std::uintptr_t descriptors = Address(a->DescriptorBlockVirtual);
    const std::uint64_t descriptors_physical = a->DescriptorBlockPhysical.QuadPart;
    // Confirms that the offset set above took effect. With a start at 1 modulo 64, rounding to 16
    // adds exactly 15 and rounding to 64 adds exactly 63; the sums below rely on this.
    EXPECT_EQ(descriptors_physical % 64, 1u);
    EXPECT_EQ(Address(a->InitBlock), descriptors + 15);
    EXPECT_EQ(a->InitBlockPhysical.QuadPart, static_cast<LONGLONG>(descriptors_physical + 15));
    // The driver derives the virtual and the physical address separately. Mapping one back to the
    // other proves that both name the same byte of RAM, which the two sums alone would not show.
    EXPECT_EQ(machine->Ram().PhysicalOf(a->InitBlock),
              std::optional<std::uint64_t>(a->InitBlockPhysical.QuadPart));

    EXPECT_EQ(Address(a->TxRing), Address(a->InitBlock) + 0x20);
    EXPECT_EQ(a->TxRingPhysical.QuadPart, a->InitBlockPhysical.QuadPart + 0x20);
    // The transmit ring lies between 0x20 and this offset, so the offset depends on the descriptor
    // size: 0x20 + 128 * 16 = 0x820, or 0x20 + 128 * 8 = 0x420.
    EXPECT_EQ(Address(a->RxRing), Address(a->InitBlock) + c.rx_ring_offset);
    EXPECT_EQ(a->RxRingPhysical.QuadPart,
              a->InitBlockPhysical.QuadPart + static_cast<LONGLONG>(c.rx_ring_offset));
    const std::size_t descriptor_size = c.bus_found == 1 || c.bus_found == 3 ? 16 : 8;
    // Measured from the unaligned start of the block, so the 15 bytes skipped by rounding count
    // against its length.
    EXPECT_LE(Address(a->RxRing) + 32 * descriptor_size, descriptors + a->DescriptorBlockLength)
        << "the receive ring ends inside the block";

    // The slots: the buffer block's start rounded up to 64, receive slots 0x30000 on.
    const std::uintptr_t buffers = Address(a->BufferBlockVirtual);
    const std::uint64_t buffers_physical = a->BufferBlockPhysical.QuadPart;
    EXPECT_EQ(Address(a->TxBufferBase), buffers + 63);
    EXPECT_EQ(a->TxBufferBasePhysical.QuadPart, static_cast<LONGLONG>(buffers_physical + 63));
    // 0x30000 is 128 * 1536, so the first receive slot starts right where the last transmit slot
    // ends.
    EXPECT_EQ(Address(a->RxBufferBase), Address(a->TxBufferBase) + 0x30000);
    EXPECT_EQ(a->RxBufferBasePhysical.QuadPart, a->TxBufferBasePhysical.QuadPart + 0x30000);
    // In numbers: 63 + 0x30000 + 0xC000 = 0x3C03F bytes from the block's start, 17 short of its
    // length.
    const std::uintptr_t slot31_end = Address(a->RxBufferBase) + 31 * 1536 + 1536;
    EXPECT_LE(slot31_end, buffers + 0x3C050) << "receive slot 31 ends inside the block";
    EXPECT_EQ(machine->Ram().PhysicalOf(a->RxBufferBase),
              std::optional<std::uint64_t>(a->RxBufferBasePhysical.QuadPart));

    // NDIS hands out fresh blocks filled with a pattern; the driver zeroes them.
    auto descriptor_bytes = a.Ram(descriptors_physical, a->DescriptorBlockLength);
    // Counting zeros against the full size covers the alignment gap and the tail too. It has to
    // come before any ring reset, which would write descriptors into this block.
    EXPECT_EQ(std::count(descriptor_bytes.begin(), descriptor_bytes.end(), 0),
              static_cast<std::ptrdiff_t>(descriptor_bytes.size()));
    auto buffer_bytes = a.Ram(buffers_physical, 0x3C050);
    EXPECT_EQ(std::count(buffer_bytes.begin(), buffer_bytes.end(), 0),
              static_cast<std::ptrdiff_t>(buffer_bytes.size()));

    if (c.below_16mb) {
      // The end of each block is compared, not just its start, since a block that began below 16
      // MB could still run across the limit.
      EXPECT_LT(descriptors_physical + a->DescriptorBlockLength, 0x1000000u);
      EXPECT_LT(buffers_physical + 0x3C050, 0x1000000u);
    }

    a.FreeSharedMemory();
    EXPECT_EQ(a.Block().MapRegisters(), 0u);
    EXPECT_EQ(machine->Ndis().SharedMemory().Outstanding(&a.Block()), 0u);
    // Cleared pointers are how the record shows that a block is no longer held.
    EXPECT_EQ(a->DescriptorBlockVirtual, nullptr);
    EXPECT_EQ(a->BufferBlockVirtual, nullptr);
    EXPECT_TRUE(machine->Checks().Clean()) << machine->Checks().Report();
  }
  // The inner scope has ended by now, so the adapter was destroyed before this last check of the
  // machine.
  ExpectCleanRun(*machine);
}

// Each row gives bus number, descriptor block length, receive ring offset and the 16 MB limit. PCI
// and VESA share one set of lengths and offsets, PNP and ISA the other.
INSTANTIATE_TEST_SUITE_P(
    Buses, Layouts,
    testing::Values(LayoutCase{"Pci", PciMachine(0x10), PciAt(1), 1, 2652, 0x820, false},
                    LayoutCase{"Vesa", LegacyMachine(LegacyBoardKind::Vesa),
                               Parameters({{"BUS_TO_SCAN", Sz("VESA")}}), 3, 2652, 0x820, false},
                    LayoutCase{"Pnp", LegacyMachine(LegacyBoardKind::Pnp),
                               Parameters({{"BUS_TO_SCAN", Sz("PNP")}}), 2, 1368, 0x420, true},
                    LayoutCase{"Isa", LegacyMachine(LegacyBoardKind::Isa),
                               Parameters({{"BUS_TO_SCAN", Sz("ISA")}}), 4, 1368, 0x420, true}),
    CaseName<LayoutCase>);

TEST(SharedMemory, TheDescriptorBlockComesFirstAndGoesBackAsItCame) {
  // The second shared-memory request is the buffer block: failing it leaves the descriptor
  // block, which NDIS checks at its release against its allocation (length and caching).
  auto machine = BootMachine(PciMachine(0x10));
  {
    BroughtUpAdapter a(*machine, PciAt(1));
    ASSERT_EQ(a.DiscoveryCode(), 0u);
    machine->Faults().FailCall("NdisMAllocateSharedMemory", 2);
    EXPECT_FALSE(a.AllocateSharedMemory());
    // Allocation does not undo its first step when the second fails: the block stays in the
    // record, and the caller has to run the release to give it back.
    ASSERT_NE(a->DescriptorBlockVirtual, nullptr);
    EXPECT_EQ(a->BufferBlockVirtual, nullptr);
    // 0xA5C is the 2652 of the PCI row above. The length must survive the failure because the
    // release hands it back to NDIS.
    EXPECT_EQ(a->DescriptorBlockLength, 0xA5Cu);
    a.FreeSharedMemory();
    EXPECT_TRUE(machine->Checks().Clean()) << machine->Checks().Report();
  }
  ExpectCleanRun(*machine);
}

// ---- Map registers ----------------------------------------------------------------------

struct MapRegisterCase {
  std::string name;
  std::uint32_t limit;  // the most NDIS grants
  bool allocated;
  ULONG held;      // map registers held afterwards
  // The request starts at 128 and drops by one after each refusal, so a grant of n takes 128 - n +
  // 1 calls.
  unsigned calls;  // NdisMAllocateMapRegisters calls made
};

class MapRegisters : public testing::TestWithParam<MapRegisterCase> {};

TEST_P(MapRegisters, AreAskedForFrom128DownTo3) {
  const MapRegisterCase& c = GetParam();
  MachineSpec spec = PciMachine(0x10);
  // The limit is part of the machine's description, so it must be set before the machine boots.
  spec.map_register_limit = c.limit;
  auto machine = BootMachine(spec);
  {
    BroughtUpAdapter a(*machine, PciAt(1));
    ASSERT_EQ(a.DiscoveryCode(), 0u);
    EXPECT_EQ(a.AllocateSharedMemory(), c.allocated);
    EXPECT_EQ(a.Block().MapRegisters(), c.held);
    EXPECT_EQ(machine->Faults().Calls("NdisMAllocateMapRegisters"), c.calls);
    // Map registers are a precondition for the blocks: once they are refused altogether, neither
    // block is taken.
    EXPECT_EQ(machine->Ndis().SharedMemory().Outstanding(&a.Block()), c.allocated ? 2u : 0u);
    if (!c.allocated) {
      EXPECT_EQ(a->DescriptorBlockLength, 0u) << "nothing marked as held";
    }
    a.FreeSharedMemory();
    EXPECT_EQ(a.Block().MapRegisters(), 0u);
    EXPECT_TRUE(machine->Checks().Clean()) << machine->Checks().Report();
  }
  ExpectCleanRun(*machine);
}

// Worked counts: a limit of 100 is met on call 128 - 100 + 1 = 29, a limit of 3 on call 126. A
// limit of 2 also makes 126 calls, the last of them asking for 3, and then gives up; only the
// result tells these two cases apart.
INSTANTIATE_TEST_SUITE_P(Limits, MapRegisters,
                         testing::Values(MapRegisterCase{"All128", 128, true, 128, 1},
                                         MapRegisterCase{"RefusedAt128GrantedAt100", 100, true, 100,
                                                         29},
                                         MapRegisterCase{"Only3", 3, true, 3, 126},
                                         MapRegisterCase{"Only2GivesUp", 2, false, 0, 126}),
                         CaseName<MapRegisterCase>);

// ---- Failures ---------------------------------------------------------------------------

struct FailureCase {
  std::string name;
  std::string service;
  unsigned nth;          // 0: every call fails
  unsigned blocks_held;  // shared-memory blocks held after the failure
  ULONG map_registers_held;
};

class AllocationFailures : public testing::TestWithParam<FailureCase> {};

// Fails one allocation step at a time and checks what is still held, then that one release returns
// all of it. Steps completed before the failure stay in place; cleaning up is left to
// FreeSharedMemory.
TEST_P(AllocationFailures, LeaveOnlyWhatTheReleaseFrees) {
  const FailureCase& c = GetParam();
  for (const char* bus : {"PCI", "ISA"}) {
    SCOPED_TRACE(bus);
    const bool pci = std::string(bus) == "PCI";
    // A new machine for each bus, so a fault set up for one pass cannot reach the next.
    auto machine = BootMachine(pci ? PciMachine(0x10) : LegacyMachine(LegacyBoardKind::Isa));
    {
      BroughtUpAdapter a(*machine, pci ? PciAt(1) : Parameters({{"BUS_TO_SCAN", Sz("ISA")}}));
      ASSERT_EQ(a.DiscoveryCode(), 0u);
      // Map registers need the permanent fault: a single refusal would only make the driver ask
      // again for 127.
      if (c.nth == 0) {
        machine->Faults().FailAlways(c.service);
      } else {
        machine->Faults().FailCall(c.service, c.nth);
      }
      EXPECT_FALSE(a.AllocateSharedMemory());
      EXPECT_EQ(machine->Ndis().SharedMemory().Outstanding(&a.Block()), c.blocks_held);
      EXPECT_EQ(a.Block().MapRegisters(), c.map_registers_held);

      a.FreeSharedMemory();
      EXPECT_EQ(machine->Ndis().SharedMemory().Outstanding(&a.Block()), 0u);
      EXPECT_EQ(a.Block().MapRegisters(), 0u);
      a.FreeSharedMemory();  // a second release finds nothing left to free
      EXPECT_TRUE(machine->Checks().Clean()) << machine->Checks().Report();
    }
    ExpectCleanRun(*machine);
  }
}

// The held amounts follow the order of allocation: nothing when map registers fail, 128 registers
// when the first block fails, and 128 registers with one block when the second fails.
INSTANTIATE_TEST_SUITE_P(
    EachStep, AllocationFailures,
    testing::Values(FailureCase{"MapRegisters", "NdisMAllocateMapRegisters", 0, 0, 0},
                    FailureCase{"DescriptorBlock", "NdisMAllocateSharedMemory", 1, 0, 128},
                    FailureCase{"BufferBlock", "NdisMAllocateSharedMemory", 2, 1, 128}),
    CaseName<FailureCase>);

TEST(SharedMemory, MapRegistersRefusedEverywhereTakeNothingElse) {
  auto machine = BootMachine(PciMachine(0x10));
  {
    BroughtUpAdapter a(*machine, PciAt(1));
    ASSERT_EQ(a.DiscoveryCode(), 0u);
    machine->Faults().FailAlways("NdisMAllocateMapRegisters");
    EXPECT_FALSE(a.AllocateSharedMemory());
    EXPECT_EQ(machine->Faults().Calls("NdisMAllocateMapRegisters"), 126u) << "128 down to 3";
    // Goes beyond the outstanding count in the cases above: a block that was requested and then
    // given back would show up here.
    EXPECT_EQ(machine->Faults().Calls("NdisMAllocateSharedMemory"), 0u);
    a.FreeSharedMemory();
    EXPECT_TRUE(machine->Checks().Clean()) << machine->Checks().Report();
  }
  ExpectCleanRun(*machine);
}

// ---- Ring reset -------------------------------------------------------------------------

// Fills the rings with a pattern, as a controller that used them would leave them.
void Scribble(BroughtUpAdapter& a, std::size_t descriptor_size) {
  auto* tx = static_cast<std::uint8_t*>(a->TxRing);
  auto* rx = static_cast<std::uint8_t*>(a->RxRing);
  // Any byte that still reads 0xEE after a reset was not written by it. The size passed in must
  // match the bus: 16 on an 8-byte layout would run past the end of the descriptor block.
  std::fill(tx, tx + 128 * descriptor_size, 0xEE);
  std::fill(rx, rx + 32 * descriptor_size, 0xEE);
}

TEST(RingReset, ThirtyTwoBitLayoutInRam) {
  auto machine = BootMachine(PciMachine(0x10));
  {
    BroughtUpAdapter a(*machine, PciAt(1));
    ASSERT_EQ(a.DiscoveryCode(), 0u);
    ASSERT_TRUE(a.AllocateSharedMemory());
    Scribble(a, 16);
    a->TxNext = 77;
    a->RxNext = 12;
    // 0x0409 is 0x0400 + 0x0008 + 0x0001. The reset drops the first two and keeps 0x0001, so
    // resetting the rings does not by itself mark the adapter as running.
    a->AdapterFlags = 0x0409;  // stopped, restart requested, transmit ring full
    a.ResetRings();

    EXPECT_EQ(a->DescriptorStyle, 3);
    EXPECT_EQ(a->TxNext, 0);
    EXPECT_EQ(a->RxNext, 0);
    EXPECT_EQ(a->AdapterFlags, 0x0001);

    // Descriptors carry physical addresses, so the expected values are built from the physical
    // base, not the virtual pointer.
    const std::uint32_t tx_slots = a->TxBufferBasePhysical.LowPart;
    auto tx = a.Ram(a->TxRingPhysical.QuadPart, 128 * 16);
    for (std::size_t i = 0; i < 128; ++i) {
      SCOPED_TRACE("transmit descriptor " + std::to_string(i));
      const std::size_t d = i * 16;
      EXPECT_EQ(Le16(tx, d + 0), 0xEEEE) << "the controller's word is left alone";
      EXPECT_EQ(Le16(tx, d + 2), 0x0000) << "error word";
      EXPECT_EQ(tx[d + 4], 0x00);
      // Together with the byte before it this is the word 0xF000: the top four bits set and a
      // twelve-bit count of zero.
      EXPECT_EQ(tx[d + 5], 0xF0) << "ones, count 0";
      EXPECT_EQ(tx[d + 6], 0xEE) << "not touched";
      // With OWN clear the descriptor belongs to the driver, so an empty transmit ring offers the
      // controller nothing to send.
      EXPECT_EQ(tx[d + 7], 0x03) << "STP and ENP, OWN clear";
      EXPECT_EQ(Le32(tx, d + 8), tx_slots + i * 1536);
      EXPECT_EQ(Le32(tx, d + 12), 0xEEEEEEEEu) << "not touched";
    }
    const std::uint32_t rx_slots = a->RxBufferBasePhysical.LowPart;
    auto rx = a.Ram(a->RxRingPhysical.QuadPart, 32 * 16);
    for (std::size_t i = 0; i < 32; ++i) {
      SCOPED_TRACE("receive descriptor " + std::to_string(i));
      const std::size_t d = i * 16;
      EXPECT_EQ(Le16(rx, d + 0), 0x0000) << "MCNT";
      EXPECT_EQ(Le16(rx, d + 2), 0xEEEE) << "the controller's word is left alone";
      EXPECT_EQ(rx[d + 4], 0x00);
      // The count is stored negated: 0x10000 - 1536 = 0xFA00, the full length of a slot.
      EXPECT_EQ(rx[d + 5], 0xFA) << "BCNT 0xFA00";
      EXPECT_EQ(rx[d + 6], 0x00) << "status extension";
      // The opposite of the transmit side: receive descriptors go to the controller at once, so
      // that it has slots to fill.
      EXPECT_EQ(rx[d + 7], 0x80) << "OWN alone";
      EXPECT_EQ(Le32(rx, d + 8), rx_slots + i * 1536);
      EXPECT_EQ(Le32(rx, d + 12), 0xEEEEEEEEu) << "not touched";
    }
  }
  ExpectCleanRun(*machine);
}

TEST(RingReset, SixteenBitLayoutInRam) {
  auto machine = BootMachine(LegacyMachine(LegacyBoardKind::Isa));
  {
    BroughtUpAdapter a(*machine, Parameters({{"BUS_TO_SCAN", Sz("ISA")}}));
    ASSERT_EQ(a.DiscoveryCode(), 0u);
    ASSERT_TRUE(a.AllocateSharedMemory());
    Scribble(a, 8);
    // The wrong style is planted on purpose, so the 0 expected below can only come from the reset
    // choosing it for this bus.
    a->DescriptorStyle = 3;
    a->TxNext = 127;
    a.ResetRings();
    EXPECT_EQ(a->DescriptorStyle, 0);
    EXPECT_EQ(a->TxNext, 0);

    const std::uint32_t tx_slots = a->TxBufferBasePhysical.LowPart;
    // Eight bytes more than the transmit ring, to take in the first receive descriptor as well.
    auto tx = a.Ram(a->TxRingPhysical.QuadPart, 128 * 8 + 8);
    for (std::size_t i = 0; i < 128; ++i) {
      SCOPED_TRACE("transmit descriptor " + std::to_string(i));
      const std::size_t d = i * 8;
      const std::uint32_t slot = tx_slots + static_cast<std::uint32_t>(i) * 1536;
      // The address is split around the flags: bits 0-15 here, bits 16-23 in byte 2, while byte 3
      // holds status. A slot at 0x123440 gives 0x3440 and then 0x12.
      EXPECT_EQ(Le16(tx, d + 0), slot & 0xFFFF);
      EXPECT_EQ(tx[d + 2], (slot >> 16) & 0xFF);
      EXPECT_EQ(tx[d + 3], 0x03) << "STP and ENP, OWN clear";
      EXPECT_EQ(tx[d + 4], 0x00);
      EXPECT_EQ(tx[d + 5], 0xF0) << "ones, count 0";
      EXPECT_EQ(Le16(tx, d + 6), 0x0000) << "error word";
    }
    // The receive ring follows at once: its first descriptor is where the 129th would be.
    EXPECT_EQ(tx[128 * 8 + 3], 0x80);

    const std::uint32_t rx_slots = a->RxBufferBasePhysical.LowPart;
    auto rx = a.Ram(a->RxRingPhysical.QuadPart, 32 * 8);
    for (std::size_t i = 0; i < 32; ++i) {
      SCOPED_TRACE("receive descriptor " + std::to_string(i));
      const std::size_t d = i * 8;
      const std::uint32_t slot = rx_slots + static_cast<std::uint32_t>(i) * 1536;
      EXPECT_EQ(Le16(rx, d + 0), slot & 0xFFFF);
      EXPECT_EQ(rx[d + 2], (slot >> 16) & 0xFF);
      EXPECT_EQ(rx[d + 3], 0x80) << "OWN alone";
      EXPECT_EQ(rx[d + 4], 0x00);
      EXPECT_EQ(rx[d + 5], 0xFA) << "BCNT 0xFA00";
      EXPECT_EQ(Le16(rx, d + 6), 0x0000) << "MCNT";
    }
  }
  ExpectCleanRun(*machine);
}

// A reset stores in each receive packet's MiniportReserved area a pointer to the status byte of
// the descriptor with the same index. The pointer is virtual, so the owner bit can be read through
// it directly.
TEST(RingReset, ReceivePacketsLearnTheirStatusByte) {
  for (const char* bus : {"PCI", "ISA"}) {
    SCOPED_TRACE(bus);
    const bool pci = std::string(bus) == "PCI";
    auto machine = BootMachine(pci ? PciMachine(0x10) : LegacyMachine(LegacyBoardKind::Isa));
    {
      BroughtUpAdapter a(*machine, pci ? PciAt(1) : Parameters({{"BUS_TO_SCAN", Sz("ISA")}}));
      ASSERT_EQ(a.DiscoveryCode(), 0u);
      ASSERT_TRUE(a.AllocateSharedMemory());
      // Packets for the even slots only; the odd entries stay NULL, as before the receive
      // packets exist.
      NDIS_STATUS status = NDIS_STATUS_FAILURE;
      NDIS_HANDLE pool = nullptr;
      // Sixteen packets are exactly enough for the even entries among the 32 slots.
      machine->Ndis().AllocatePacketPool(&status, &pool, 16, 16);
      ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
      for (std::size_t i = 0; i < 32; i += 2) {
        machine->Ndis().AllocatePacket(&status, &a->RxPackets[i], pool);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
      }
      // The packets must be in RxPackets before this call, since the reset is what fills in their
      // pointers. It also has to pass over the NULL entries between them.
      a.ResetRings();
      const std::size_t size = pci ? 16 : 8;
      const std::size_t status_offset = pci ? 7 : 3;
      for (std::size_t i = 0; i < 32; i += 2) {
        std::uint8_t* stored = nullptr;
        // The reserved area is raw bytes, so the pointer is copied out instead of being read
        // through a cast.
        std::memcpy(&stored, a->RxPackets[i]->MiniportReserved, sizeof stored);
        // For packet 4 this is 4 * 16 + 7 = 71 bytes into the ring on PCI, and 4 * 8 + 3 = 35 on
        // ISA.
        EXPECT_EQ(stored, static_cast<std::uint8_t*>(a->RxRing) + i * size + status_offset)
            << "packet " << i;
        EXPECT_EQ(*stored, 0x80);
      }
      // Packets go back before the pool they were allocated from is freed.
      for (std::size_t i = 0; i < 32; i += 2) machine->Ndis().FreePacket(a->RxPackets[i]);
      machine->Ndis().FreePacketPool(pool);
    }
    ExpectCleanRun(*machine);
  }
}

}  // namespace
}  // namespace vr::test
