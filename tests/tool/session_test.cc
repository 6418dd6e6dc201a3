// The tool's session on the built-in machine: adapters brought up as the system does, with
// the queries a protocol makes when it binds; frames through the bound protocols, onto the
// wire and straight into a controller; the lifecycle with changed parameters; a failed
// resource call of the next initialization; and the errors a caller meets.
#include "vrnic/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/driver_harness.h"

namespace vr::tool {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills the whole frame with a pattern first, byte i holding seed + i cut to eight bits, and then
// writes the 14-byte Ethernet header over its start: destination, a fixed source, type 0x0800.
// With seed 1 the first payload byte, at index 14, is 0x0F, so frames with different seeds can be
// told apart. The length must be at least 14, as the header writes are not checked against it.
Bytes Frame(const UCHAR* destination, std::uint8_t seed, std::size_t length = 64) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed + i);
  std::copy_n(destination, 6, frame.begin());
  const std::uint8_t source[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
  std::copy_n(source, 6, frame.begin() + 6);
  frame[12] = 0x08;
  frame[13] = 0x00;
  return frame;
}

class SessionTest : public testing::Test {
 protected:
  // googletest builds a new fixture for each test, so a halt, a failed call or a host station in
  // one test does not reach the next.
  SessionTest() : session_(BuiltinMachine(false), {.driver_image = test::DriverImagePath()}) {}

  // Runs after each test, including those that provoke errors on purpose: a refused call or a
  // failed initialization must leave no complaint behind.
  void TearDown() override { EXPECT_EQ(session_.Complaints(), std::vector<std::string>{}); }

  Session session_;
};

TEST_F(SessionTest, BootsTheBuiltinMachineAndBindsItsAdapters) {
  ASSERT_EQ(session_.AdapterCount(), 4u);
  EXPECT_TRUE(session_.Adapter(0).up);
  EXPECT_TRUE(session_.Adapter(1).up);
  EXPECT_EQ(session_.Adapter(0).controller, (ControllerRef{ControllerRef::Kind::Pci, 0}));
  EXPECT_EQ(session_.Adapter(1).controller, (ControllerRef{ControllerRef::Kind::Pci, 1}));
  // The fourth instance points at the first adapter's slot, which is claimed already.
  EXPECT_FALSE(session_.Adapter(3).up);
  EXPECT_NE(session_.Adapter(3).last_initialize, NDIS_STATUS_SUCCESS);

  // The host's own queries at bind time, told apart from a caller's.
  std::size_t host_made = 0;
  for (std::size_t i = 0; i < session_.Requests().size(); ++i) {
    if (!session_.MadeByHost(i)) continue;
    ++host_made;
    const auto& r = session_.Requests()[i];
    if (r.oid == OID_GEN_MAXIMUM_LOOKAHEAD) {
      // The answer is a little-endian ULONG: 0x05DC is 1500.
      EXPECT_EQ(r.buffer, (Bytes{0xDC, 0x05, 0x00, 0x00})) << "1500";
    }
  }
  // Nine queries for each of the two adapters that came up. A change to the queries made at bind
  // time changes this number.
  EXPECT_EQ(host_made, 2 * 9u);
  const Bytes room(4);
  session_.Query(0, OID_GEN_MAXIMUM_SEND_PACKETS, room);
  // The log grows at its end, so the query just made is the last entry.
  EXPECT_FALSE(session_.MadeByHost(session_.Requests().size() - 1));
}

TEST_F(SessionTest, FramesCrossBetweenTheAdaptersAndFromTheHostStation) {
  const Bytes to_second = Frame(session_.Record(1).CurrentAddress, 1, 100);
  session_.Send(0, {to_second});
  session_.Advance(10'000);
  ASSERT_EQ(session_.Receives().size(), 1u);
  EXPECT_EQ(session_.Receives()[0].adapter, "VRNICm42");
  EXPECT_EQ(session_.Receives()[0].data, to_second);
  EXPECT_EQ(session_.SendResults(0).size(), 1u);
  EXPECT_TRUE(session_.HostArrivals().empty()) << "no host station before its first use";

  const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(session_.Inject(Frame(broadcast, 2), true).has_value());
  session_.Advance(10'000);
  // One receive from the first part of the test plus one for each adapter makes three.
  EXPECT_EQ(session_.Receives().size(), 3u) << "both adapters take a broadcast";
  EXPECT_EQ(session_.Crossings().size(), 2u);
  session_.Send(1, {Frame(session_.Record(0).CurrentAddress, 3)});
  session_.Advance(10'000);
  // The one arrival is the second adapter's frame, although it is addressed to the first adapter.
  // The station's own broadcast is not counted.
  EXPECT_EQ(session_.HostArrivals().size(), 1u) << "the host station hears the wire";
  EXPECT_THROW(session_.Inject(Frame(broadcast, 4), true, 1), SessionError) << "one wire";
}

TEST_F(SessionTest, FramesLandedTogetherGoUpInOneIndication) {
  const UCHAR* station = session_.Record(0).CurrentAddress;
  session_.LandFrames(0, {Frame(station, 1), Frame(station, 2), Frame(station, 3)});
  ASSERT_EQ(session_.Receives().size(), 3u);
  // Frames of one indication share its call number, so comparing the first with the last is enough
  // to show that the three were not indicated one by one.
  EXPECT_EQ(session_.Receives()[0].call, session_.Receives()[2].call);
}

TEST_F(SessionTest, HaltedAdapterComesBackWithChangedParameters) {
  session_.Halt(1);
  EXPECT_FALSE(session_.Adapter(1).up);
  // A halted adapter has no record to read, so the address is fetched again after the
  // initialization below.
  EXPECT_THROW(session_.Record(1), SessionError);
  // The twelve hex digits of the string become the six address bytes. This is an ASSERT because
  // reading the record of an adapter that failed to come up would throw.
  ASSERT_EQ(
      session_.Initialize(1, {{"NetworkAddress", ndis::RegistryValue::String("02E8000000AB")}}),
      NDIS_STATUS_SUCCESS);
  const Bytes expected = {0x02, 0xE8, 0x00, 0x00, 0x00, 0xAB};
  EXPECT_EQ(Bytes(session_.Record(1).CurrentAddress, session_.Record(1).CurrentAddress + 6),
            expected);
}

TEST_F(SessionTest, FailedResourceCallFailsTheNextInitializationOnly) {
  session_.Halt(0);
  // Armed while the adapter is down, so that it hits the initialization that follows. It is spent
  // there: the last Initialize succeeds without anything being reset.
  session_.FailCall("NdisMAllocateSharedMemory", 1);
  EXPECT_EQ(session_.Initialize(0), NDIS_STATUS_RESOURCES);
  // Calling back() on an empty log would be undefined, so the test stops here if nothing was
  // logged.
  ASSERT_FALSE(session_.Host().Ndis().EventLog().empty());
  const auto& entry = session_.Host().Ndis().EventLog().back();
  EXPECT_EQ(entry.code, 0xC0001389u);
  EXPECT_EQ(entry.values, (std::vector<ULONG>{0, 3}));
  EXPECT_EQ(session_.Initialize(0), NDIS_STATUS_SUCCESS);
}

TEST_F(SessionTest, CallerMistakesAreErrorsThatSayWhat) {
  // EXPECT_THROW would check only the type, and the text matters here: it must name the adapters
  // that do exist. FAIL leaves the test if nothing is thrown.
  try {
    session_.FindAdapter("VRNICm49");
    FAIL() << "no error";
  } catch (const SessionError& error) {
    EXPECT_STREQ(error.what(),
                 "unknown adapter \"VRNICm49\" (the machine has VRNICm41, VRNICm42, VRNICm43, "
                 "VRNICm44)");
  }
  // A name matches without regard to case, and a number in text form is taken as the adapter's
  // index.
  EXPECT_EQ(session_.FindAdapter("vrnicm42"), 1u);
  EXPECT_EQ(session_.FindAdapter("1"), 1u);
  EXPECT_THROW(session_.Initialize(0), SessionError) << "up already";
  EXPECT_THROW(session_.Query(3, OID_GEN_XMIT_OK, Bytes(4)), SessionError) << "not up";
  EXPECT_THROW(session_.Core({ControllerRef::Kind::Pci, 2}), SessionError);
  EXPECT_THROW(session_.Chipset(), SessionError);
  EXPECT_THROW(session_.CallVxd(0x9624, 0, {}), SessionError) << "a Windows NT host";
  EXPECT_THROW(session_.Send(0, {Bytes(10)}), SessionError) << "shorter than a header";
}

}  // namespace
}  // namespace vr::tool
