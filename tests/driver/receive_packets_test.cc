// Receive packets: the 32 packets an initialized adapter holds, each describing its slot;
// their allocation failing at each point and giving everything back; the recycling after an
// indication; and the return-packet and transfer-data handlers as NDIS calls them.
//
// Adapters are brought up by the initialize handler and taken down by the halt handler,
// through TakeDown (initialized_adapter.h).
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "initialized_adapter.h"

namespace vr::test {
namespace {

constexpr std::uint8_t kRevisionVariant4 = 0x12;
// Written as numbers and cast because NDIS_STATUS is signed. In these tests kPending marks a
// packet a protocol kept, and kResources one that stays in the driver's hands.
const NDIS_STATUS kPending = static_cast<NDIS_STATUS>(0x00000103);
const NDIS_STATUS kResources = static_cast<NDIS_STATUS>(0xC000009A);

// The address a receive packet keeps in the first bytes of MiniportReserved.
PUCHAR StatusBytePointer(PNDIS_PACKET packet) {
  // The reserved area is a plain byte array, so the pointer is copied out and not read through a
  // cast, which would assume alignment and type.
  PUCHAR pointer = nullptr;
  std::memcpy(&pointer, packet->MiniportReserved, sizeof pointer);
  return pointer;
}

// The status byte of receive descriptor `slot` in the 32-bit layout (offset 7 of 16 bytes).
volatile UCHAR& RxStatus(TARVO_ADAPTER& adapter, unsigned slot) {
  // Slot 5, for example, has its status byte at 5 * 16 + 7 = 87. The reference lets a test set the
  // byte as well as read it, and volatile keeps each access a real one, as the controller shares
  // this memory.
  return static_cast<volatile UCHAR*>(adapter.RxRing)[slot * 16 + 7];
}

// Gives each test a booted machine with one initialized adapter, so the packets and the ring are
// those the driver's own initialization made.
class ReceivePackets : public testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, but TearDown still runs.
  void SetUp() override {
    machine_ = BootMachine(PciMachine({kRevisionVariant4}));
    block_ = &machine_->AddAdapterInstance("VRNICm41", PciAt(1));
    ASSERT_EQ(Initialize(*machine_, *block_), NDIS_STATUS_SUCCESS);
  }
  // Must cope with a SetUp that stopped early: without an initialized block there is nothing to
  // halt. The halt comes before the final check, so that check also covers what the halt handler
  // did.
  void TearDown() override {
    if (block_ != nullptr && block_->Initialized()) TakeDown(*machine_, *block_);
    ExpectCleanRun(*machine_);
  }

  TARVO_ADAPTER& Adapter() { return RecordOf(*block_); }
  Machine& Host() { return *machine_; }

  // What the receive path leaves on a packet it hands up: a frame length, a status.
  void AsIndicated(unsigned slot, UINT length, NDIS_STATUS status) {
    // The values set here differ from those a reset leaves: header size 0 against 14, media info
    // size 8 against 0. A field the driver forgets to reset therefore shows. Both halves of
    // TimeToSend are nonzero, to tell a cleared low half from a cleared whole.
    PNDIS_PACKET packet = Adapter().RxPackets[slot];
    NdisAdjustBufferLength(Adapter().RxBuffers[slot], length);
    NDIS_SET_PACKET_STATUS(packet, status);
    NDIS_SET_PACKET_HEADER_SIZE(packet, 0);
    NDIS_OOB_DATA_FROM_PACKET(packet)->SizeMediaSpecificInfo = 8;
    NDIS_OOB_DATA_FROM_PACKET(packet)->TimeToSend = 0x1122334455667788ULL;
    RxStatus(Adapter(), slot) = 0x03;  // taken by the driver: STP and ENP, OWN clear
  }

  void ReturnPacket(PNDIS_PACKET packet) {
    // Lives until the method returns, so the handler below runs inside a driver call at dispatch
    // level.
    ndis::NdisLibrary::DriverCall call(Host().Ndis(), kernel::Irql::Dispatch);
    Host().Ndis().Registered()->ReturnPacketHandler(&Adapter(), packet);
  }

  std::unique_ptr<Machine> machine_;
  // Points to an instance the machine holds; it stays null if SetUp fails before adding one.
  ndis::MiniportBlock* block_ = nullptr;
};

// Checks the state that initialization leaves, which is also the state recycling and returning
// must restore.
TEST_F(ReceivePackets, EachDescribesItsSlotFromByte4AndPointsAtItsDescriptor) {
  TARVO_ADAPTER& adapter = Adapter();
  EXPECT_NE(adapter.RxPacketPool, nullptr);
  EXPECT_NE(adapter.RxBufferPool, nullptr);
  for (unsigned i = 0; i < 32; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    PNDIS_PACKET packet = adapter.RxPackets[i];
    ASSERT_NE(packet, nullptr);
    // Confirmed to be a packet of the pools before its fields are read.
    ASSERT_TRUE(Host().Ndis().Pools().IsPacket(packet));
    PNDIS_BUFFER buffer = packet->Private.Head;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer, adapter.RxBuffers[i]);
    EXPECT_EQ(buffer->Next, nullptr) << "the only buffer of the packet";
    // Slot 5, for example, starts at 5 * 1536 + 4 = 7684 bytes from the base.
    EXPECT_EQ(buffer->VirtualAddress, adapter.RxBufferBase + i * 1536 + 4);
    EXPECT_EQ(buffer->ByteCount, 1536u);
    EXPECT_FALSE(packet->Private.ValidCounts) << "chaining marks the counts not valid";

    const NDIS_PACKET_OOB_DATA* oob = NDIS_OOB_DATA_FROM_PACKET(packet);
    EXPECT_EQ(oob->HeaderSize, 14u);
    EXPECT_EQ(oob->SizeMediaSpecificInfo, 0u);
    EXPECT_EQ(oob->MediaSpecificInformation, nullptr);
    // Only the low 32 bits are checked, since a reset of the packet clears that half alone.
    EXPECT_EQ(oob->TimeToSend & 0xFFFFFFFFu, 0u);

    // Stored by the ring reset of the start; the controller owns the slot.
    EXPECT_EQ(StatusBytePointer(packet), static_cast<PUCHAR>(adapter.RxRing) + i * 16 + 7);
    // 0x80 is the OWN bit with the other status bits clear.
    EXPECT_EQ(RxStatus(adapter, i), 0x80);
  }
}

struct AllocationFailureCase {
  std::string name;
  // The name of the NDIS service whose call is made to fail.
  const char* service;
  // Counted from 1 while slots count from 0, so the call for slot 10 is the eleventh.
  unsigned nth;
};
void PrintTo(const AllocationFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class ReceivePacketAllocation : public ReceivePackets,
                                public testing::WithParamInterface<AllocationFailureCase> {};

// The packets made by SetUp are freed first, which lets the allocation run again by itself with a
// fault in it. The pool counts taken in between are the baseline that a failed attempt must return
// to.
TEST_P(ReceivePacketAllocation, FailingGivesBackEverythingAndLeavesTheArrayNull) {
  TARVO_ADAPTER& adapter = Adapter();
  auto& pools = Host().Ndis().Pools();
  DRIVER_ROUTINE(Host(), TarvoFreeReceivePackets)(&adapter);
  DRIVER_ROUTINE(Host(), TarvoFreeReceivePackets)(&adapter);  // a second call frees nothing
  EXPECT_EQ(adapter.RxPacketPool, nullptr);
  EXPECT_EQ(adapter.RxBufferPool, nullptr);
  const std::size_t packet_pools = pools.PacketPoolsOpen();  // the protocol's own
  const std::size_t buffer_pools = pools.BufferPoolsOpen();

  // Armed after initialization has already made the same calls, so the count starts here: 1 is the
  // first call of the attempt below.
  Host().Faults().FailCall(GetParam().service, GetParam().nth);
  EXPECT_FALSE(DRIVER_ROUTINE(Host(), TarvoAllocateReceivePackets)(&adapter));
  // Slots filled before the failure must be cleared as well. In the BufferOfSlot31 case 31 buffers
  // had already been allocated.
  for (PNDIS_PACKET packet : adapter.RxPackets) EXPECT_EQ(packet, nullptr);
  EXPECT_EQ(adapter.RxPacketPool, nullptr);
  EXPECT_EQ(adapter.RxBufferPool, nullptr);
  EXPECT_EQ(pools.PacketPoolsOpen(), packet_pools) << "both pools freed";
  EXPECT_EQ(pools.BufferPoolsOpen(), buffer_pools);
  EXPECT_TRUE(Host().Checks().Clean()) << Host().Checks().Report();

  // Nothing of the failed attempt stands in the way of the next one.
  ASSERT_TRUE(DRIVER_ROUTINE(Host(), TarvoAllocateReceivePackets)(&adapter));
  // The adapter is complete again, so TearDown can halt it in the usual way.
  for (PNDIS_PACKET packet : adapter.RxPackets) EXPECT_NE(packet, nullptr);
}

// The cases cover both pools, the first slot, one in the middle and the last. Slots 10 and 31
// leave a partly filled array behind to be undone.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceivePacketAllocation,
    testing::Values(AllocationFailureCase{"PacketPool", "NdisAllocatePacketPool", 1},
                    AllocationFailureCase{"BufferPool", "NdisAllocateBufferPool", 1},
                    AllocationFailureCase{"FirstPacket", "NdisAllocatePacket", 1},
                    AllocationFailureCase{"PacketOfSlot10", "NdisAllocatePacket", 11},
                    AllocationFailureCase{"BufferOfSlot10", "NdisAllocateBuffer", 11},
                    AllocationFailureCase{"BufferOfSlot31", "NdisAllocateBuffer", 32}),
    CaseName<AllocationFailureCase>);

// The packet's status decides: kResources means the driver still has the packet and may reset it
// now, kPending means a protocol holds it and it must stay as it is.
TEST_F(ReceivePackets, RecyclingResetsEveryPacketBackInTheDriversHandsAndGivesItsSlotBack) {
  TARVO_ADAPTER& adapter = Adapter();
  // A batch of four as the receive path builds it, in slots 5 to 8; a protocol kept slot 7.
  PNDIS_PACKET packets[4];
  PNDIS_BUFFER buffers[4];
  for (unsigned k = 0; k < 4; ++k) {
    // Slot 7 is k = 2, so it gets a length of 62 and the pending status. The different lengths
    // tell the slots apart.
    AsIndicated(5 + k, 60 + k, 5 + k == 7 ? kPending : kResources);
    // The two arrays run in parallel: entry k of each belongs to the same slot.
    packets[k] = adapter.RxPackets[5 + k];
    buffers[k] = adapter.RxBuffers[5 + k];
  }

  // The call takes no adapter. Each packet carries the address of its descriptor's status byte in
  // MiniportReserved, as StatusBytePointer reads it.
  DRIVER_ROUTINE(Host(), TarvoRecycleIndicated)(packets, buffers, 4);

  for (unsigned slot : {5u, 6u, 8u}) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const NDIS_PACKET_OOB_DATA* oob = NDIS_OOB_DATA_FROM_PACKET(adapter.RxPackets[slot]);
    EXPECT_EQ(oob->HeaderSize, 14u);
    EXPECT_EQ(oob->SizeMediaSpecificInfo, 0u);
    EXPECT_EQ(oob->TimeToSend, 0x1122334400000000ULL) << "only the low half is cleared";
    EXPECT_EQ(adapter.RxBuffers[slot]->ByteCount, 1536u);
    EXPECT_EQ(RxStatus(adapter, slot), 0x80) << "OWN and no other status bit";
  }
  // The packet a protocol kept keeps its slot until it comes back.
  EXPECT_EQ(NDIS_OOB_DATA_FROM_PACKET(adapter.RxPackets[7])->HeaderSize, 0u);
  // Still 60 + 2, the length of the frame the protocol is reading. Resetting it now would change a
  // buffer in use.
  EXPECT_EQ(adapter.RxBuffers[7]->ByteCount, 62u);
  EXPECT_EQ(RxStatus(adapter, 7), 0x03);
  // Packets outside the batch are not touched.
  EXPECT_EQ(RxStatus(adapter, 4), 0x80);
  // Slots 4 and 9 border the batch on either side, so an index that runs one too far would show
  // here.
  EXPECT_EQ(adapter.RxBuffers[9]->ByteCount, 1536u);
}

// With a success status the return handler does the full reset that recycling does, and brings the
// packet's counts up to date as well.
TEST_F(ReceivePackets, ReturnedWithSuccessIsResetAndGivesItsSlotBack) {
  TARVO_ADAPTER& adapter = Adapter();
  AsIndicated(12, 100, NDIS_STATUS_SUCCESS);
  PNDIS_PACKET packet = adapter.RxPackets[12];

  ReturnPacket(packet);

  const NDIS_PACKET_OOB_DATA* oob = NDIS_OOB_DATA_FROM_PACKET(packet);
  EXPECT_EQ(oob->HeaderSize, 14u);
  EXPECT_EQ(oob->SizeMediaSpecificInfo, 0u);
  EXPECT_EQ(oob->MediaSpecificInformation, nullptr);
  EXPECT_EQ(oob->TimeToSend, 0x1122334400000000ULL);
  // The opposite of the state after allocation, where chaining the buffer left the counts marked
  // not valid.
  EXPECT_TRUE(packet->Private.ValidCounts) << "counts brought up to date";
  EXPECT_EQ(packet->Private.Count, 1u);
  EXPECT_EQ(adapter.RxBuffers[12]->ByteCount, 1536u);
  EXPECT_EQ(RxStatus(adapter, 12), 0x80);
}

// With a status other than success the handler skips the reset: the packet keeps the header size,
// media info size and length that AsIndicated gave it, and just the descriptor goes back to the
// controller.
TEST_F(ReceivePackets, ReturnedWithAnotherStatusOnlyGivesItsSlotBack) {
  TARVO_ADAPTER& adapter = Adapter();
  AsIndicated(3, 100, kPending);
  PNDIS_PACKET packet = adapter.RxPackets[3];

  ReturnPacket(packet);

  EXPECT_EQ(NDIS_OOB_DATA_FROM_PACKET(packet)->HeaderSize, 0u);
  EXPECT_EQ(NDIS_OOB_DATA_FROM_PACKET(packet)->SizeMediaSpecificInfo, 8u);
  EXPECT_EQ(adapter.RxBuffers[3]->ByteCount, 100u);
  EXPECT_FALSE(packet->Private.ValidCounts);
  EXPECT_EQ(RxStatus(adapter, 3), 0x80);
}

// A protocol's packet to be filled: buffers of the given lengths over memory of its own,
// all set to 0xEE.
class ProtocolPacket {
 public:
  // For lengths {50, 80} this makes 130 bytes of memory with one buffer over bytes 0 to 49 and one
  // over bytes 50 to 129.
  ProtocolPacket(ndis::NdisLibrary& ndis, std::vector<UINT> lengths) : ndis_(ndis) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ndis_.AllocatePacketPool(&status, &packet_pool_, 1, 16);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    ndis_.AllocateBufferPool(&status, &buffer_pool_, static_cast<UINT>(lengths.size()));
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    ndis_.AllocatePacket(&status, &packet_, packet_pool_);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    // Filled to its final size before a buffer points into it, because a later growth could move
    // the memory away from under the buffers.
    memory_.assign(std::accumulate(lengths.begin(), lengths.end(), 0u), 0xEE);
    std::uint8_t* at = memory_.data();
    for (UINT length : lengths) {
      PNDIS_BUFFER buffer = nullptr;
      ndis_.AllocateBuffer(&status, &buffer, buffer_pool_, at, length);
      EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
      // Added at the back to keep the order of the lengths, so the packet's contents read in
      // sequence are exactly memory_.
      NdisChainBufferAtBack(packet_, buffer);
      at += length;
    }
  }
  // Takes things down in the reverse order: the buffers leave the packet and are freed, then the
  // packet, then the pools they came from. Unchaining from an empty packet yields null, which ends
  // the loop.
  ~ProtocolPacket() {
    PNDIS_BUFFER buffer = nullptr;
    for (NdisUnchainBufferAtFront(packet_, &buffer); buffer != nullptr;
         NdisUnchainBufferAtFront(packet_, &buffer)) {
      ndis_.FreeBuffer(buffer);
    }
    ndis_.FreePacket(packet_);
    ndis_.FreeBufferPool(buffer_pool_);
    ndis_.FreePacketPool(packet_pool_);
  }
  // A copy would free the same pools, packet and buffers a second time.
  ProtocolPacket(const ProtocolPacket&) = delete;
  ProtocolPacket& operator=(const ProtocolPacket&) = delete;

  PNDIS_PACKET Get() { return packet_; }
  // Bytes a transfer did not reach still hold 0xEE.
  const std::vector<std::uint8_t>& Bytes() const { return memory_; }

 private:
  // The destructor uses it, so the library has to outlive the packet. A packet local to a test
  // body is gone before the fixture's TearDown.
  ndis::NdisLibrary& ndis_;
  NDIS_HANDLE packet_pool_ = nullptr;
  NDIS_HANDLE buffer_pool_ = nullptr;
  PNDIS_PACKET packet_ = nullptr;
  std::vector<std::uint8_t> memory_;
};

// A received frame of 200 bytes: byte i holds i.
std::vector<std::uint8_t> Frame() {
  // 200 values fit in a byte without repeating, so a copied byte tells which offset it came from.
  std::vector<std::uint8_t> frame(200);
  std::iota(frame.begin(), frame.end(), std::uint8_t{0});
  return frame;
}

struct TransferCase {
  std::string name;
  std::vector<UINT> buffers;  // lengths of the packet's buffers
  UINT offset;
  // What the caller asks for, which may be more than the packet has room for.
  UINT count;
  UINT transferred;  // frame bytes offset .. offset + transferred - 1 land in the packet
};
void PrintTo(const TransferCase& c, std::ostream* os) {
  *os << c.name;
}

class TransferData : public ReceivePackets, public testing::WithParamInterface<TransferCase> {
 protected:
  NDIS_STATUS Transfer(PNDIS_PACKET packet, UINT* transferred, std::vector<std::uint8_t>& frame,
                       UINT offset, UINT count) {
    ndis::NdisLibrary::DriverCall call(Host().Ndis(), kernel::Irql::Dispatch);
    // The start of the frame is passed as the receive context, and the offset counts from there.
    return Host().Ndis().Registered()->TransferDataHandler(packet, transferred, &Adapter(),
                                                           frame.data(), offset, count);
  }
};

// From14For100 puts frame bytes 14 to 113 into buffers of 50 and 80 bytes: 50 fill the first, 50
// go into the second, and its last 30 keep 0xEE.
TEST_P(TransferData, CopiesFromTheFrameAtTheContextIntoThePacket) {
  const TransferCase& c = GetParam();
  ProtocolPacket packet(Host().Ndis(), c.buffers);
  std::vector<std::uint8_t> frame = Frame();
  // A value no case expects, so a handler that leaves the count unwritten fails, even where the
  // answer is 0.
  UINT transferred = 12345;

  EXPECT_EQ(Transfer(packet.Get(), &transferred, frame, c.offset, c.count), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(transferred, c.transferred);
  std::vector<std::uint8_t> expected(packet.Bytes().size(), 0xEE);
  for (UINT i = 0; i < c.transferred; ++i) expected[i] = static_cast<std::uint8_t>(c.offset + i);
  EXPECT_EQ(packet.Bytes(), expected);
}

// PacketShorterThanAsked asks for 100 bytes with room for 50: the transfer is cut to 50 and still
// succeeds. NothingAsked succeeds with a count of 0.
INSTANTIATE_TEST_SUITE_P(
    Table, TransferData,
    testing::Values(TransferCase{"From14For100", {50, 80}, 14, 100, 100},
                    TransferCase{"WholeFrameIntoOneBuffer", {200}, 0, 200, 200},
                    TransferCase{"PacketShorterThanAsked", {30, 20}, 0, 100, 50},
                    TransferCase{"NothingAsked", {64}, 14, 0, 0}),
    CaseName<TransferCase>);

TEST_F(TransferData, DuringARestartIsRefusedWithoutTouchingThePacket) {
  ProtocolPacket packet(Host().Ndis(), {128});
  std::vector<std::uint8_t> frame = Frame();
  UINT transferred = 12345;
  Adapter().AdapterFlags |= 0x0001;  // controller stopped or restarting

  EXPECT_EQ(Transfer(packet.Get(), &transferred, frame, 14, 100),
            static_cast<NDIS_STATUS>(0xC001000D));
  // A refused transfer leaves the caller's count as it was instead of setting it to 0.
  EXPECT_EQ(transferred, 12345u);
  EXPECT_EQ(packet.Bytes(), std::vector<std::uint8_t>(128, 0xEE));
  // Still not valid after chaining, so the handler did not bring the packet's counts up to date
  // before refusing.
  EXPECT_EQ(packet.Get()->Private.ValidCounts, FALSE);

  // Cleared so that the halt in TearDown does not meet an adapter marked as restarting. The
  // complement is an int, and the cast brings it back to the field's 16 bits, 0xFFFE.
  Adapter().AdapterFlags &= static_cast<USHORT>(~0x0001);
}

}  // namespace
}  // namespace vr::test
