// The NDIS library's own checks: PCI slot access, the memory verifier, fault injection, the
// Windows 9x configuration keyword and the packets and buffers a receive indication is given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace vr {
namespace {

// Device 3 holds the only board, so device 4 stands for an empty slot in the tests below; a board
// added there would break them.
MachineSpec OnePciAdapter() {
  MachineSpec spec;
  spec.pci.push_back(PciSlot{.device = 3, .board = {.revision = 0x10}});
  return spec;
}

// A signed -1 sets all 64 bits, which read as an unsigned address is the largest there is, so
// allocations made with it have no upper limit to fail on.
NDIS_PHYSICAL_ADDRESS Highest() {
  NDIS_PHYSICAL_ADDRESS highest;
  highest.QuadPart = -1;
  return highest;
}

TEST(PciSlotAccess, AnEmptySlotMovesNoBytes) {
  Machine machine(OnePciAdapter());
  auto& block = machine.AddAdapterInstance("VRNICm41", {});
  ULONG value = 0x12345678;
  // The count returned is of bytes moved, so 0 is the whole report of an empty slot. The pattern
  // put in value beforehand shows that the buffer was left alone, not filled with zeros or ones.
  EXPECT_EQ(machine.Ndis().ReadPciSlot(block.Handle(), 4, 0x00, &value, 4), 0u);
  EXPECT_EQ(value, 0x12345678u) << "nothing is written for an empty slot";
  EXPECT_EQ(machine.Ndis().ReadPciSlot(block.Handle(), 3, 0x00, &value, 4), 4u);
  // Offset 0 of configuration space holds the vendor ID in its low word and the device ID in its
  // high word: 0x1022 and 0x2000, read as one little-endian dword.
  EXPECT_EQ(value, 0x20001022u);
  EXPECT_EQ(machine.Ndis().WritePciSlot(block.Handle(), 4, 0x04, &value, 4), 0u);
}

TEST(PciSlotAccess, AReadIsClippedAtTheEndOfConfigurationSpace) {
  Machine machine(OnePciAdapter());
  auto& block = machine.AddAdapterInstance("VRNICm41", {});
  std::uint8_t bytes[8] = {};
  // The space is 0x100 bytes long. A read of 8 at 0xFC would end at 0x104, so only the 4 bytes up
  // to 0xFF are moved; one that starts at 0x100 has none left and returns 0.
  EXPECT_EQ(machine.Ndis().ReadPciSlot(block.Handle(), 3, 0xFC, bytes, 8), 4u);
  EXPECT_EQ(machine.Ndis().ReadPciSlot(block.Handle(), 3, 0x100, bytes, 4), 0u);
}

TEST(PciSlotAccess, AnUnknownAdapterHandleIsAViolation) {
  Machine machine(OnePciAdapter());
  ULONG value = 0;
  int not_a_handle = 0;
  // The address of a local int is a valid pointer but no adapter's handle, so the library has to
  // tell by the handle's identity. It both moves nothing and records the violation.
  EXPECT_EQ(machine.Ndis().ReadPciSlot(&not_a_handle, 3, 0, &value, 4), 0u);
  ASSERT_EQ(machine.Checks().Violations().size(), 1u);
  EXPECT_NE(machine.Checks().Violations()[0].find("not a miniport adapter handle"),
            std::string::npos);
}

TEST(MemoryVerifier, ChecksEveryFreeAgainstItsAllocation) {
  Machine machine(MachineSpec{});
  auto& ndis = machine.Ndis();
  PVOID block = nullptr;
  ASSERT_EQ(ndis.AllocateMemory(&block, 64, 0, Highest()), NDIS_STATUS_SUCCESS);
  // A free with the wrong length is reported but does not release the block: it is still written
  // to and freed below, and that next free complains of the bounds, not of a second free.
  ndis.FreeMemory(block, 32, 0);
  ASSERT_EQ(machine.Checks().Violations().size(), 1u);
  EXPECT_NE(machine.Checks().Violations()[0].find("allocated with 64 bytes"), std::string::npos);

  // Index 64 is the first byte after the 64 asked for. The free that follows has the right length,
  // so the overrun is all it can complain of.
  static_cast<std::uint8_t*>(block)[64] = 0;  // one byte past the end
  ndis.FreeMemory(block, 64, 0);
  ASSERT_EQ(machine.Checks().Violations().size(), 2u);
  EXPECT_NE(machine.Checks().Violations()[1].find("outside its bounds"), std::string::npos);

  // The free that reported the overrun did release the block, unlike the one with the wrong
  // length, so this one is a second free.
  ndis.FreeMemory(block, 64, 0);
  ASSERT_EQ(machine.Checks().Violations().size(), 3u);
  EXPECT_NE(machine.Checks().Violations()[2].find("freed already"), std::string::npos);
}

TEST(MemoryVerifier, ReportsWhatWasNeverFreed) {
  Machine machine(MachineSpec{});
  PVOID block = nullptr;
  ASSERT_EQ(machine.Ndis().AllocateMemory(&block, 100, 0, Highest()), NDIS_STATUS_SUCCESS);
  machine.FinalChecks("halt");
  ASSERT_EQ(machine.Checks().Violations().size(), 1u);
  EXPECT_NE(machine.Checks().Violations()[0].find("100 bytes was never freed"), std::string::npos);
  // Freed only after the violations have been looked at, so that the report is made while the
  // block is still outstanding.
  machine.Ndis().FreeMemory(block, 100, 0);
}

TEST(FaultInjection, FailsExactlyTheChosenCall) {
  Machine machine(MachineSpec{});
  // Calls are counted from 1, so the 2 picks the one made with i = 1 below; the calls before and
  // after it succeed.
  machine.Faults().FailCall("NdisAllocateMemory", 2);
  PVOID blocks[3] = {};
  NDIS_STATUS results[3];
  for (int i = 0; i < 3; ++i)
    results[i] = machine.Ndis().AllocateMemory(&blocks[i], 8, 0, Highest());
  EXPECT_EQ(results[0], NDIS_STATUS_SUCCESS);
  EXPECT_EQ(results[1], NDIS_STATUS_FAILURE);
  EXPECT_EQ(blocks[1], nullptr);
  EXPECT_EQ(results[2], NDIS_STATUS_SUCCESS);
  // The failed call gave no block, so only two are freed. The clean report then also shows that an
  // injected failure is not itself counted as a violation.
  machine.Ndis().FreeMemory(blocks[0], 8, 0);
  machine.Ndis().FreeMemory(blocks[2], 8, 0);
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

// Gives whether the read found the keyword; the value itself is not looked at. ReadConfiguration
// overwrites the status of the open, which is why that is checked first. The handle must be closed
// before FinalChecks, which reports open ones. The report must be clean for both kinds of host, so
// a missing keyword is an ordinary failure, not a violation.
bool ReadsWindowsKeyword(bool windows9x) {
  MachineSpec spec;
  spec.windows9x = windows9x;
  Machine machine(spec);
  auto& block = machine.AddAdapterInstance("VRNICm41", {});
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_HANDLE handle = nullptr;
  machine.Ndis().OpenConfiguration(&status, &handle, block.ConfigurationContext());
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  NDIS_STRING keyword = NDIS_STRING_CONST("Windows");
  PNDIS_CONFIGURATION_PARAMETER value = nullptr;
  machine.Ndis().ReadConfiguration(&status, &value, handle, &keyword, NdisParameterHexInteger);
  machine.Ndis().CloseConfiguration(handle);
  machine.FinalChecks();
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
  return status == NDIS_STATUS_SUCCESS;
}

TEST(Configuration, OnlyAWindows9xHostAnswersTheWindowsKeyword) {
  EXPECT_TRUE(ReadsWindowsKeyword(true));
  EXPECT_FALSE(ReadsWindowsKeyword(false));
}

TEST(Configuration, AHandleLeftOpenIsReported) {
  Machine machine(MachineSpec{});
  auto& block = machine.AddAdapterInstance("VRNICm41", {});
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_HANDLE handle = nullptr;
  machine.Ndis().OpenConfiguration(&status, &handle, block.ConfigurationContext());
  machine.FinalChecks();
  ASSERT_EQ(machine.Checks().Violations().size(), 1u);
  EXPECT_NE(machine.Checks().Violations()[0].find("never closed"), std::string::npos);
  // The first close is accepted although the handle was already reported; only the second adds a
  // violation, taking the total from 1 to 2.
  machine.Ndis().CloseConfiguration(handle);
  machine.Ndis().CloseConfiguration(handle);
  EXPECT_EQ(machine.Checks().Violations().size(), 2u) << "a second close is a violation";
}

// The protocol looks at an indicated packet, and at each buffer of its chain, only when it
// is one that was handed out and not freed; anything else is a violation naming it, and the
// other packets of the array still arrive.
TEST(ReceiveIndication, TakesOnlyPacketsAndBuffersHandedOutAndNotFreed) {
  Machine machine(MachineSpec{});
  auto& ndis = machine.Ndis();
  auto& block = ndis.AddAdapterInstance("VRNICm41", {});
  auto& pools = ndis.Pools();
  NDIS_HANDLE packet_pool = pools.CreatePacketPool(8, 16, "test");
  NDIS_HANDLE other_packet_pool = pools.CreatePacketPool(2, 0, "test");
  NDIS_HANDLE buffer_pool = pools.CreateBufferPool(8, "test");
  std::uint8_t first[3] = {0x11, 0x12, 0x13};
  std::uint8_t second[2] = {0x21, 0x22};
  // Builds a packet whose chain follows the order of the vector; an empty vector gives a packet
  // with no buffers. The query walks the chain, so the buffers must still be allocated when this
  // runs.
  auto packet_of = [&](NDIS_HANDLE pool, std::vector<PNDIS_BUFFER> chain) {
    PNDIS_PACKET packet = pools.AllocatePacket(pool, "test");
    for (PNDIS_BUFFER buffer : chain) NdisChainBufferAtBack(packet, buffer);
    NdisQueryPacket(packet, nullptr, nullptr, nullptr, nullptr);  // counts made valid
    NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_RESOURCES);        // stays the miniport's
    return packet;
  };
  PNDIS_BUFFER buffer_a = pools.AllocateBuffer(buffer_pool, first, 3, "test");
  PNDIS_BUFFER buffer_b = pools.AllocateBuffer(buffer_pool, second, 2, "test");
  PNDIS_BUFFER buffer_c = pools.AllocateBuffer(buffer_pool, second, 2, "test");
  PNDIS_BUFFER freed_buffer = pools.AllocateBuffer(buffer_pool, first, 3, "test");
  // Filled in with a real address and length, so that nothing in its contents gives it away: only
  // the record of what the pools handed out can.
  NDIS_BUFFER never_allocated_buffer{};
  never_allocated_buffer.VirtualAddress = first;
  never_allocated_buffer.ByteCount = 3;
  NDIS_PACKET never_allocated_packet{};

  PNDIS_PACKET good = packet_of(packet_pool, {buffer_a, buffer_b});
  PNDIS_PACKET freed = packet_of(packet_pool, {});
  PNDIS_PACKET of_other_pool = packet_of(other_packet_pool, {buffer_c});
  PNDIS_PACKET with_freed_buffer = packet_of(packet_pool, {freed_buffer});
  PNDIS_PACKET with_foreign_buffer = packet_of(packet_pool, {});
  NdisChainBufferAtBack(with_foreign_buffer, &never_allocated_buffer);
  // Chaining another buffer makes the counts taken in packet_of stale, so they are taken again.
  NdisQueryPacket(with_foreign_buffer, nullptr, nullptr, nullptr, nullptr);
  // Freed only once every packet is built. Nothing may be allocated between here and the
  // indication, or a freed address could be handed out again and count as allocated.
  pools.FreePacket(freed, "test");
  pools.FreeBuffer(freed_buffer, "test");

  PNDIS_PACKET array[] = {good,
                          freed,
                          &never_allocated_packet,
                          reinterpret_cast<PNDIS_PACKET>(buffer_c),  // a buffer, not a packet
                          of_other_pool,
                          with_freed_buffer,
                          with_foreign_buffer};
  ndis.IndicateReceivePackets(block.Handle(), array, 7);

  // Entries 1 to 3 fail as packets and are named by index. Entries 5 and 6 fail by a buffer, and
  // that message carries no index, hence the two equal lines. Entry 4 passes although its packet
  // comes from another pool.
  const std::vector<std::string> expected = {
      "NdisMIndicateReceivePacket: entry 1 is not an allocated packet",
      "NdisMIndicateReceivePacket: entry 2 is not an allocated packet",
      "NdisMIndicateReceivePacket: entry 3 is not an allocated packet",
      "NdisMIndicateReceivePacket: a packet holds an unallocated buffer",
      "NdisMIndicateReceivePacket: a packet holds an unallocated buffer",
  };
  EXPECT_EQ(machine.Checks().Violations(), expected);
  // The packets that are packets arrive, with the bytes of their buffers up to the first
  // that is not one.
  const std::vector<std::vector<std::uint8_t>> data = {
      {0x11, 0x12, 0x13, 0x21, 0x22}, {0x21, 0x22}, {}, {}};
  // The four receives are entries 0, 4, 5 and 6. The last two are empty because the bad buffer is
  // the first of their chain. All carry call 1, as they came in one indication.
  ASSERT_EQ(ndis.Receives().size(), data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(ndis.Receives()[i].data, data[i]) << "receive " << i;
    EXPECT_EQ(ndis.Receives()[i].call, 1u);
  }

  // A packet or buffer freed a second time is named as well.
  pools.FreePacket(freed, "NdisFreePacket");
  pools.FreeBuffer(freed_buffer, "NdisFreeBuffer");
  ASSERT_EQ(machine.Checks().Violations().size(), expected.size() + 2);
  EXPECT_NE(machine.Checks().Violations()[5].find("is not an allocated packet (or was freed"),
            std::string::npos);
  EXPECT_NE(machine.Checks().Violations()[6].find("is not an allocated buffer (or was freed"),
            std::string::npos);
  // What was freed above is left out here, as are the local objects, which belong to no pool. The
  // pools go last, once everything from them has been returned.
  for (PNDIS_BUFFER buffer : {buffer_a, buffer_b, buffer_c}) pools.FreeBuffer(buffer, "test");
  for (PNDIS_PACKET packet : {good, of_other_pool, with_freed_buffer, with_foreign_buffer}) {
    pools.FreePacket(packet, "test");
  }
  pools.DestroyBufferPool(buffer_pool, "test");
  pools.DestroyPacketPool(packet_pool, "test");
  pools.DestroyPacketPool(other_packet_pool, "test");
}

// The records of packets checked before hold, when cleared, addresses no packet has: null
// and address 1 are no packets, before any record, beside one, and after a free cleared them.
TEST(ReceiveIndication, TakesNeitherNullNorAddressOneForAPacket) {
  Machine machine(MachineSpec{});
  auto& ndis = machine.Ndis();
  ndis.RecordReceives(false);
  auto& block = ndis.AddAdapterInstance("VRNICm41", {});
  auto& pools = ndis.Pools();
  NDIS_HANDLE packet_pool = pools.CreatePacketPool(2, 0, "test");
  NDIS_HANDLE buffer_pool = pools.CreateBufferPool(1, "test");
  std::uint8_t bytes[1] = {0x11};
  PNDIS_PACKET good = pools.AllocatePacket(packet_pool, "test");
  // Never indicated: it exists only to be freed in round 2.
  PNDIS_PACKET freed = pools.AllocatePacket(packet_pool, "test");
  NdisChainBufferAtBack(good, pools.AllocateBuffer(buffer_pool, bytes, 1, "test"));
  NdisQueryPacket(good, nullptr, nullptr, nullptr, nullptr);  // counts made valid
  NDIS_SET_PACKET_STATUS(good, NDIS_STATUS_RESOURCES);        // stays the miniport's
  // The good packet comes last, so in round 0 the two bad addresses are checked before any packet
  // has been found good; in round 1 its record is there from the round before.
  PNDIS_PACKET array[] = {nullptr, reinterpret_cast<PNDIS_PACKET>(std::uintptr_t{1}), good};
  const std::vector<std::string> each_time = {
      "NdisMIndicateReceivePacket: entry 0 is not an allocated packet",
      "NdisMIndicateReceivePacket: entry 1 is not an allocated packet",
  };
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    // Freeing any packet clears the records, even though the good one stays allocated.
    if (round == 2) pools.FreePacket(freed, "test");
    ndis.IndicateReceivePackets(block.Handle(), array, 3);
    // Violations pile up over the rounds: 2, then 4, then 6.
    expected.insert(expected.end(), each_time.begin(), each_time.end());
    EXPECT_EQ(machine.Checks().Violations(), expected) << "round " << round;
  }
  PNDIS_BUFFER buffer = nullptr;
  // The buffer's address was not kept when it was chained, so it is taken back from the packet
  // before both are freed.
  NdisUnchainBufferAtFront(good, &buffer);
  pools.FreeBuffer(buffer, "test");
  pools.FreePacket(good, "test");
  pools.DestroyBufferPool(buffer_pool, "test");
  pools.DestroyPacketPool(packet_pool, "test");
}

}  // namespace
}  // namespace vr
