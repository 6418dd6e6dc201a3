// The protocol side of information requests, against a miniport written for the test: the
// handler gets exactly the caller's bytes at DISPATCH_LEVEL, the counts it leaves are told
// apart from counts it never wrote, and a write past the buffer is a violation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace vr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The miniport handlers are plain functions, so they reach the machine and report what they saw
// through these globals. SetUp points library and system_kernel at the current machine and
// TearDown clears them; the values seen are overwritten by each request.
ndis::NdisLibrary* library = nullptr;
kernel::Kernel* system_kernel = nullptr;
kernel::Irql level_seen = kernel::Irql::Passive;
ULONG length_seen = 0;
// Only its address is used, as the adapter context.
int context_tag = 0;

NDIS_STATUS TestInitialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM, UINT, NDIS_HANDLE adapter,
                           NDIS_HANDLE) {
  *selected = 0;
  // Runs inside InitializeMiniport, so library must be set before that call.
  library->SetAttributesEx(adapter, &context_tag, 0, 0, NdisInterfacePci);
  return NDIS_STATUS_SUCCESS;
}
VOID TestHalt(NDIS_HANDLE) {}
NDIS_STATUS TestReset(PBOOLEAN, NDIS_HANDLE) {
  return NDIS_STATUS_SUCCESS;
}
VOID TestSendPackets(NDIS_HANDLE, PPNDIS_PACKET, UINT) {}

// Answers every query with `length + Oid` bytes of 0x11 (Oid 0: exactly the buffer), and
// writes BytesWritten only.
NDIS_STATUS TestQuery(NDIS_HANDLE, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                      PULONG) {
  level_seen = system_kernel->CurrentIrql();
  length_seen = length;
  // With OID 1 and a 4-byte buffer this writes 5 bytes, the overrun that
  // AWritePastTheBufferIsAViolation expects to be reported.
  std::memset(buffer, 0x11, length + oid);
  *written = length + oid;
  return NDIS_STATUS_SUCCESS;
}
// Reads nothing, writes BytesNeeded only, and pends when asked for OID 1.
NDIS_STATUS TestSet(NDIS_HANDLE, NDIS_OID oid, PVOID, ULONG length, PULONG, PULONG needed) {
  length_seen = length;
  *needed = 7;
  // The pending status is never followed by a completion; the test expects the library to report
  // it.
  return oid == 1 ? NDIS_STATUS_PENDING : NDIS_STATUS_INVALID_LENGTH;
}

class InformationRequests : public testing::Test {
 protected:
  void SetUp() override {
    // Both pointers are set before the miniport is initialized, because TestInitialize already
    // uses library.
    library = &machine_.Ndis();
    system_kernel = &machine_.Kernel();
    NDIS_HANDLE wrapper = nullptr;
    machine_.Ndis().InitializeWrapper(&wrapper, nullptr, nullptr, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS chars{};
    // The version, the size passed below and the SendPackets handler belong together: that handler
    // came with the NDIS 4.0 characteristics.
    chars.MajorNdisVersion = 4;
    chars.InitializeHandler = TestInitialize;
    chars.HaltHandler = TestHalt;
    chars.ResetHandler = TestReset;
    chars.QueryInformationHandler = TestQuery;
    chars.SetInformationHandler = TestSet;
    chars.SendPacketsHandler = TestSendPackets;
    ASSERT_EQ(
        machine_.Ndis().RegisterMiniport(wrapper, &chars, sizeof(NDIS40_MINIPORT_CHARACTERISTICS)),
        NDIS_STATUS_SUCCESS);
    block_ = &machine_.AddAdapterInstance("TEST1", {});
    // Ethernet is the only medium offered, so the index 0 chosen by TestInitialize selects it.
    ASSERT_EQ(machine_.Ndis().InitializeMiniport(*block_, {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    // The adapter is halted while the globals are still valid.
    machine_.Ndis().HaltMiniport(*block_);
    library = nullptr;
    system_kernel = nullptr;
  }

  Machine machine_{MachineSpec{}};
  ndis::MiniportBlock* block_ = nullptr;
};

TEST_F(InformationRequests, AQueryGetsTheBufferAndKeepsWhatWasWritten) {
  // The 0xCC filling differs from the handler's 0x11, so the buffer check shows which bytes were
  // really written.
  ndis::InformationRequest r = machine_.Ndis().QueryInformation(*block_, 0, Bytes(5, 0xCC));
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(length_seen, 5u);
  EXPECT_EQ(level_seen, kernel::Irql::Dispatch);
  EXPECT_EQ(r.buffer, Bytes(5, 0x11));
  EXPECT_EQ(r.bytes_done, 5u);
  // TestQuery leaves this count alone, and that must come back as no value instead of as zero.
  EXPECT_EQ(r.bytes_needed, std::nullopt);
  EXPECT_TRUE(machine_.Checks().Clean()) << machine_.Checks().Report();
  ASSERT_EQ(machine_.Ndis().Requests().size(), 1u);
  EXPECT_EQ(machine_.Ndis().Requests()[0].adapter, "TEST1");
}

TEST_F(InformationRequests, AWritePastTheBufferIsAViolation) {
  ndis::InformationRequest r = machine_.Ndis().QueryInformation(*block_, 1, Bytes(4, 0xCC));
  // The caller gets its four bytes and no more, although the handler wrote five.
  EXPECT_EQ(r.buffer, Bytes(4, 0x11));
  ASSERT_EQ(machine_.Checks().Violations().size(), 1u);
  EXPECT_NE(machine_.Checks().Violations()[0].find("wrote past the information buffer"),
            std::string::npos);
}

TEST_F(InformationRequests, ASetTellsTheCountsApartAndAPendIsAViolation) {
  ndis::InformationRequest r = machine_.Ndis().SetInformation(*block_, 0, Bytes(3, 0x22));
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(length_seen, 3u);
  // The mirror of the query: TestSet writes only BytesNeeded, so here the count of bytes done has
  // no value.
  EXPECT_EQ(r.bytes_done, std::nullopt);
  EXPECT_EQ(r.bytes_needed, 7u);
  EXPECT_EQ(r.kind, ndis::InformationRequest::Kind::Set);
  EXPECT_TRUE(machine_.Checks().Clean());
  // OID 1 makes TestSet pend. Checks were clean just before, so the single violation comes from
  // this call.
  machine_.Ndis().SetInformation(*block_, 1, {});
  ASSERT_EQ(machine_.Checks().Violations().size(), 1u);
  EXPECT_NE(machine_.Checks().Violations()[0].find("pended"), std::string::npos);
}

}  // namespace
}  // namespace vr
