// Shared memory, map registers and packet pools, as a bus-master miniport meets them.
#include <gtest/gtest.h>

#include "machine/machine.h"

namespace vr {
namespace {

// Drives the simulated NDIS library as a miniport would and compares both its answers and the
// violations it records. This helper registers one bus-master adapter on a machine and wraps
// shared memory calls for it. The shared memory tests obtain map registers first, then allocate
// and free blocks, and give the registers back at the end. Later tests cover packet and buffer
// pools and the resource lists an adapter receives. Where FinalChecks is called, it adds a
// violation for what is still held, so its place among the frees matters.
struct Adapter {
  Adapter(Machine& m, NDIS_INTERFACE_TYPE type)
      : machine(m), block(m.AddAdapterInstance("VRNICm41", {})) {
    machine.Ndis().SetAttributesEx(block.Handle(), &context, 0, NDIS_ATTRIBUTE_BUS_MASTER, type);
  }
  // Returns the virtual and the physical address together, because freeing the block needs both.
  std::pair<PVOID, std::uint64_t> Allocate(ULONG length, bool cached) {
    PVOID address = nullptr;
    NDIS_PHYSICAL_ADDRESS physical;
    machine.Ndis().AllocateSharedMemory(block.Handle(), length, cached, &address, &physical);
    return {address, static_cast<std::uint64_t>(physical.QuadPart)};
  }
  // Takes the length and the cached flag from the caller instead of remembering them, which lets a
  // test pass values that don't match the allocation.
  void Free(ULONG length, bool cached, std::pair<PVOID, std::uint64_t> b) {
    NDIS_PHYSICAL_ADDRESS physical;
    physical.QuadPart = static_cast<LONGLONG>(b.second);
    machine.Ndis().FreeSharedMemory(block.Handle(), length, cached, b.first, physical);
  }
  Machine& machine;
  ndis::MiniportBlock& block;
  int context = 0;
};

TEST(SharedMemory, IsaAdaptersGetMemoryBelow16MbOthersAbove) {
  MachineSpec spec;
  // 64 MB leaves RAM on both sides of the 16 MB line, so either kind of adapter could be given the
  // wrong side.
  spec.ram_bytes = std::size_t{64} << 20;
  Machine machine(spec);
  Adapter isa(machine, NdisInterfaceIsa);
  // The ISA adapter names DMA channel 5, while the PCI one below passes 0. Both ask for 16 map
  // registers for transfers of up to 1536 bytes.
  ASSERT_EQ(machine.Ndis().AllocateMapRegisters(isa.block.Handle(), 5, TRUE, 16, 1536),
            NDIS_STATUS_SUCCESS);
  auto low = isa.Allocate(0x558, false);
  ASSERT_NE(low.first, nullptr);
  // ISA has 24 address lines, so the end of the block, not just its start, has to lie below 16 MB.
  EXPECT_LT(low.second + 0x558, std::uint64_t{16} << 20);
  EXPECT_EQ(machine.Ram().PhysicalOf(low.first), low.second) << "the virtual address is that RAM";

  auto& pci_block = machine.AddAdapterInstance("VRNICm42", {});
  int context = 0;
  // The interface type given here is what sets this adapter apart from the ISA one.
  machine.Ndis().SetAttributesEx(pci_block.Handle(), &context, 0, NDIS_ATTRIBUTE_BUS_MASTER,
                                 NdisInterfacePci);
  ASSERT_EQ(machine.Ndis().AllocateMapRegisters(pci_block.Handle(), 0, TRUE, 16, 1536),
            NDIS_STATUS_SUCCESS);
  PVOID address = nullptr;
  NDIS_PHYSICAL_ADDRESS physical;
  machine.Ndis().AllocateSharedMemory(pci_block.Handle(), 0x3C050, TRUE, &address, &physical);
  ASSERT_NE(address, nullptr);
  // Checking the start is enough, as the rest of the block lies higher.
  EXPECT_GE(static_cast<std::uint64_t>(physical.QuadPart), std::uint64_t{16} << 20);

  isa.Free(0x558, false, low);
  machine.Ndis().FreeSharedMemory(pci_block.Handle(), 0x3C050, TRUE, address, physical);
  machine.Ndis().FreeMapRegisters(isa.block.Handle());
  machine.Ndis().FreeMapRegisters(pci_block.Handle());
  // Runs after both blocks and both sets of map registers are returned, so a clean report also
  // shows that nothing was left allocated.
  machine.FinalChecks();
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

TEST(SharedMemory, BlocksStartWhereTheAlignmentSettingSays) {
  Machine machine(MachineSpec{});
  Adapter adapter(machine, NdisInterfacePci);
  ASSERT_EQ(machine.Ndis().AllocateMapRegisters(adapter.block.Handle(), 0, TRUE, 8, 1536),
            NDIS_STATUS_SUCCESS);
  // The offset is the physical address modulo 64. The values include an odd address and the last
  // byte of a 64-byte unit, and end with full alignment.
  for (unsigned offset : {1u, 8u, 63u, 0u}) {
    machine.Ndis().SetSharedMemoryAlignmentOffset(offset);
    auto block = adapter.Allocate(100, true);
    ASSERT_NE(block.first, nullptr);
    EXPECT_EQ(block.second % 64, offset);
    EXPECT_EQ(*static_cast<std::uint8_t*>(block.first), 0xCD) << "fresh memory is not zeroed";
    adapter.Free(100, true, block);
  }
  machine.Ndis().FreeMapRegisters(adapter.block.Handle());
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

TEST(SharedMemory, AFreeMustMatchItsAllocation) {
  Machine machine(MachineSpec{});
  Adapter adapter(machine, NdisInterfacePci);
  ASSERT_EQ(machine.Ndis().AllocateMapRegisters(adapter.block.Handle(), 0, TRUE, 8, 1536),
            NDIS_STATUS_SUCCESS);
  auto block = adapter.Allocate(0xA5C, false);
  // The wrong cached flag is one violation and the wrong length (0xA58 for 0xA5C) is another.
  // Neither releases the block, so the matching free further down still succeeds.
  adapter.Free(0xA5C, true, block);
  adapter.Free(0xA58, false, block);
  EXPECT_EQ(machine.Checks().Violations().size(), 2u) << machine.Checks().Report();
  adapter.Free(0xA5C, false, block);
  // Only this repeat raises the count from two to three; the correct free before it adds nothing.
  adapter.Free(0xA5C, false, block);
  EXPECT_EQ(machine.Checks().Violations().size(), 3u) << "a second free is reported";
  machine.Ndis().FreeMapRegisters(adapter.block.Handle());
}

TEST(MapRegisters, RequestsAboveTheMachinesLimitAreRefused) {
  MachineSpec spec;
  spec.map_register_limit = 100;
  Machine machine(spec);
  Adapter adapter(machine, NdisInterfacePci);
  // 128 is over the limit of 100 and is refused outright, not cut down. The next request takes
  // exactly 100, which shows that the limit itself is allowed and that the refusal used up
  // nothing.
  EXPECT_EQ(machine.Ndis().AllocateMapRegisters(adapter.block.Handle(), 0, TRUE, 128, 1536),
            NDIS_STATUS_RESOURCES);
  EXPECT_EQ(machine.Ndis().AllocateMapRegisters(adapter.block.Handle(), 0, TRUE, 100, 1536),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adapter.block.MapRegisters(), 100u);
  // Called while the 100 registers are still held, to provoke the one violation; they are returned
  // afterwards.
  machine.FinalChecks();
  EXPECT_EQ(machine.Checks().Violations().size(), 1u) << "held map registers are reported";
  machine.Ndis().FreeMapRegisters(adapter.block.Handle());
}

TEST(PacketPools, HoldAFixedNumberOfDescriptors) {
  Machine machine(MachineSpec{});
  auto& ndis = machine.Ndis();
  NDIS_STATUS status;
  NDIS_HANDLE pool = nullptr;
  // Two descriptors, each with 16 bytes reserved for the protocol.
  ndis.AllocatePacketPool(&status, &pool, 2, 16);
  ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  PNDIS_PACKET packets[3] = {};
  // Each call overwrites status, so what remains after the loop belongs to the third packet, the
  // one that finds the pool empty.
  for (auto& packet : packets) ndis.AllocatePacket(&status, &packet, pool);
  EXPECT_NE(packets[0], nullptr);
  EXPECT_NE(packets[1], nullptr);
  EXPECT_EQ(packets[2], nullptr);
  EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
  NDIS_SET_PACKET_STATUS(packets[0], NDIS_STATUS_RESOURCES);
  EXPECT_EQ(NDIS_GET_PACKET_STATUS(packets[0]), NDIS_STATUS_RESOURCES);
  // The packet status lives in the out-of-band block. It has to begin after the 16 reserved bytes,
  // or setting a status would overwrite the protocol's data.
  EXPECT_GE(packets[0]->Private.NdisPacketOobOffset, offsetof(NDIS_PACKET, ProtocolReserved) + 16);

  // The refused free leaves the pool and its packets usable, so the packets can be returned below
  // and the pool freed properly.
  ndis.FreePacketPool(pool);
  EXPECT_EQ(machine.Checks().Violations().size(), 1u) << "a pool with packets out cannot go";
  ndis.FreePacket(packets[0]);
  ndis.FreePacket(packets[1]);
  ndis.FreePacket(packets[1]);
  EXPECT_EQ(machine.Checks().Violations().size(), 2u) << "a second free is reported";
  ndis.FreePacketPool(pool);
  machine.FinalChecks();
  EXPECT_EQ(machine.Checks().Violations().size(), 2u) << machine.Checks().Report();
}

TEST(Buffers, DescribeTheirMemoryAndChainIntoPackets) {
  Machine machine(MachineSpec{});
  auto& ndis = machine.Ndis();
  NDIS_STATUS status;
  NDIS_HANDLE packets = nullptr, buffers = nullptr;
  ndis.AllocatePacketPool(&status, &packets, 1, 0);
  ndis.AllocateBufferPool(&status, &buffers, 2);
  // Page alignment makes the offsets below exact: a buffer at memory + 4000 starts 4000 bytes into
  // its page.
  alignas(4096) static std::uint8_t memory[2 * 4096];
  PNDIS_PACKET packet = nullptr;
  PNDIS_BUFFER first = nullptr, second = nullptr;
  ndis.AllocatePacket(&status, &packet, packets);
  // 96 bytes fit before the page ends at 4096 and the other 104 fall on the next page, hence two
  // physical pieces.
  ndis.AllocateBuffer(&status, &first, buffers, memory + 4000, 200);  // crosses a page
  // An empty buffer still counts as a buffer in the chain but adds no physical piece and no
  // length: the packet has 2 buffers, 2 pieces and 200 bytes.
  ndis.AllocateBuffer(&status, &second, buffers, memory, 0);
  NdisChainBufferAtBack(packet, first);
  NdisChainBufferAtBack(packet, second);
  UINT physical = 0, count = 0, total = 0;
  PNDIS_BUFFER head = nullptr;
  NdisQueryPacket(packet, &physical, &count, &head, &total);
  EXPECT_EQ(physical, 2u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(total, 200u);
  EXPECT_EQ(head, first);
  UINT offset = 0, length = 0;
  NdisQueryBufferOffset(first, &offset, &length);
  EXPECT_EQ(offset, 4000u);
  // The first two calls take off the two buffers; the third finds an empty chain and sets the
  // result to null.
  PNDIS_BUFFER taken = nullptr;
  NdisUnchainBufferAtFront(packet, &taken);
  NdisUnchainBufferAtFront(packet, &taken);
  NdisUnchainBufferAtFront(packet, &taken);
  EXPECT_EQ(taken, nullptr);
  // Unchaining does not free, so both buffers go back here. Buffers and packet come before their
  // pools, since a pool with packets out cannot be freed.
  ndis.FreeBuffer(first);
  ndis.FreeBuffer(second);
  ndis.FreePacket(packet);
  ndis.FreeBufferPool(buffers);
  ndis.FreePacketPool(packets);
  machine.FinalChecks();
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

}  // namespace
}  // namespace vr

namespace vr {
namespace {

// The port is stored as the text "300" and read as hexadecimal 0x300, while the interrupt and the
// memory base are plain numbers. The list comes back in the order port, interrupt, memory.
TEST(AdapterResources, AnAdapterOffPciIsGivenWhatItsConfigurationNames) {
  Machine machine(MachineSpec{});
  auto& block = machine.AddAdapterInstance(
      "VRNICm41",
      ndis::ParameterSet{{"IOAddress", ndis::RegistryValue::String("300")},
                         {"Interrupt", ndis::RegistryValue::Dword(10)},
                         {"MemoryMappedBaseAddress", ndis::RegistryValue::Dword(0xD0000)}});
  // The resource list ends in an array of varying length, so it is laid over raw storage that is
  // large enough and suitably aligned.
  alignas(8) std::uint8_t storage[256] = {};
  auto* list = reinterpret_cast<PNDIS_RESOURCE_LIST>(storage);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  // Eight bytes are too few for three descriptors. The first call fails and puts the needed size
  // here, and the second passes that size back.
  UINT size = 8;
  machine.Ndis().QueryAdapterResources(&status, block.ConfigurationContext(), list, &size);
  EXPECT_EQ(status, NDIS_STATUS_RESOURCES) << "too small a buffer says how much is needed";
  ASSERT_LE(size, sizeof storage);
  machine.Ndis().QueryAdapterResources(&status, block.ConfigurationContext(), list, &size);
  ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(list->Count, 3u);
  EXPECT_EQ(list->PartialDescriptors[0].Type, CmResourceTypePort);
  EXPECT_EQ(list->PartialDescriptors[0].u.Port.Start.LowPart, 0x300u);
  EXPECT_EQ(list->PartialDescriptors[1].Type, CmResourceTypeInterrupt);
  EXPECT_EQ(list->PartialDescriptors[1].u.Interrupt.Level, 10u);
  EXPECT_EQ(list->PartialDescriptors[2].Type, CmResourceTypeMemory);
  EXPECT_EQ(list->PartialDescriptors[2].u.Memory.Start.LowPart, 0xD0000u);
  EXPECT_EQ(list->PartialDescriptors[2].u.Memory.Length, 0x20u);
}

TEST(AdapterResources, PciResourcesComeFromConfigurationSpace) {
  MachineSpec spec;
  spec.pci.push_back(PciSlot{.device = 2});
  Machine machine(spec);
  auto& block = machine.AddAdapterInstance("VRNICm41", {});
  PNDIS_RESOURCE_LIST list = nullptr;
  ASSERT_EQ(machine.Ndis().PciAssignResources(block.Handle(), 2, &list), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(list->Count, 3u);
  EXPECT_EQ(list->PartialDescriptors[0].Type, CmResourceTypePort);
  EXPECT_EQ(list->PartialDescriptors[0].Flags, CM_RESOURCE_PORT_IO);
  // The index 0 means the first entry in spec.pci, whereas the 2 passed to PciAssignResources is
  // the device number of that slot.
  EXPECT_EQ(list->PartialDescriptors[0].u.Port.Start.LowPart, machine.PciResources(0).io_base);
  EXPECT_EQ(list->PartialDescriptors[1].u.Interrupt.Level, machine.PciResources(0).interrupt_line);
  EXPECT_EQ(list->PartialDescriptors[2].u.Memory.Start.LowPart,
            machine.PciResources(0).memory_base);
  // Withholding shows only in a list assigned afterwards, so the resources are requested again and
  // the memory descriptor is gone.
  block.WithholdPciResource(CmResourceTypeMemory);
  ASSERT_EQ(machine.Ndis().PciAssignResources(block.Handle(), 2, &list), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list->Count, 2u);
  // No device sits in slot 9, which gives its own status and not an empty list.
  EXPECT_EQ(machine.Ndis().PciAssignResources(block.Handle(), 9, &list),
            NDIS_STATUS_ADAPTER_NOT_FOUND);
}

}  // namespace
}  // namespace vr
