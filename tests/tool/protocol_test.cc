// The command protocol over a session on the built-in machine, request by request as a
// client sends them: answers with the values NDIS, the driver and the hardware give; every
// kind of bad request answered with an error that says what, after which the dispatcher
// still answers; requests from words; hex; and the client's errors for a server that does
// not answer or goes away.
#include "vrnic/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/driver_harness.h"
#include "vrnic/client.h"

namespace vr::tool {
namespace {

// GoogleTest builds a new fixture for each test, so every test starts with a freshly built
// machine, and counts such as the index of the first new receive begin from nothing. A test can
// therefore halt adapters or inject faults without disturbing the next one.
class Protocol : public testing::Test {
 protected:
  // The false picks the Windows NT host: the vxd-call case below is refused for that reason, while
  // the Windows 9x test passes true.
  Protocol() : session_(BuiltinMachine(false), {.driver_image = test::DriverImagePath()}) {}

  // Answers `request`, which must succeed.
  Json Ok(const Json& request) {
    // The dispatcher reports a failure inside the answer, and a missing "ok" counts as failure
    // here. A status from the driver is a different matter: a query that ends in
    // NDIS_STATUS_INVALID_LENGTH still has ok set to true and passes, so tests must check "status"
    // themselves. The check is an EXPECT because the ASSERT macros cannot be used in a function
    // that returns a value.
    Json answer = dispatcher_.Handle(request);
    EXPECT_TRUE(answer.value("ok", false)) << request.dump() << " -> " << answer.dump();
    return answer;
  }
  // RequestFromLine gives no value for a blank or comment line, so `line` must hold a request
  // before the result is dereferenced. Malformed words throw ProtocolError instead and end the
  // test.
  Json Words(const std::string& line) { return Ok(*RequestFromLine(line)); }

  // This runs after the test body, even when an ASSERT has cut the body short. Tests that provoke
  // faults must also leave the session with nothing to report.
  void TearDown() override { EXPECT_EQ(session_.Finish(), std::vector<std::string>{}); }

  // The session must be declared before the dispatcher, because members are built in declaration
  // order and the dispatcher is made from the session. Destruction runs the other way, so the
  // dispatcher goes first.
  Session session_;
  Dispatcher dispatcher_{session_};
};

// The dots are a wildcard at the end of the text alone, which suits messages that go on with a
// long list or with words from the operating system.
struct BadRequest {
  const char* request;
  const char* error;  // the whole message, or its start when it ends in "..."
};

TEST_F(Protocol, BadRequestsAreAnsweredWithErrorsThatSayWhat) {
  // Apart from its one mistake a request is kept valid, so that it reaches the check it is meant
  // for. The limits are tried just outside or well past their edge: register 128 of a bank
  // numbered 0 to 127, flag value 1, which is bit 0 and so outside bits 8 to 14, and two frames
  // sent 600000 times, which makes 1200000 against a limit of 1000000. Adapter VRNICm43 serves as
  // the one that is not up, and adapter 0 is VRNICm41.
  const BadRequest cases[] = {
      {R"([1,2])", "a request must be a JSON object"},
      {R"({"id":7})", "a request names its command in \"cmd\""},
      {R"({"cmd":"frobnicate"})", "unknown command \"frobnicate\" (the commands are help, ..."},
      {R"({"cmd":"query","adapter":"0","oid":"OID_GEN_XMIT_OK","lenght":4})",
       "query: unknown argument \"lenght\" (it takes adapter, oid, length, data, value)"},
      {R"({"cmd":"query","adapter":"VRNICm9","oid":"OID_GEN_XMIT_OK"})",
       "unknown adapter \"VRNICm9\" (the machine has VRNICm41, VRNICm42, VRNICm43, VRNICm44)"},
      {R"({"cmd":"query","adapter":"0","oid":"OID_GEN_NOTHING"})",
       "query: unknown OID \"OID_GEN_NOTHING\" ..."},
      {R"({"cmd":"query","adapter":"0"})", "query: \"oid\" is missing"},
      {R"({"cmd":"query","adapter":"VRNICm43","oid":"OID_GEN_XMIT_OK"})",
       "query: adapter VRNICm43 is not up"},
      {R"({"cmd":"query","adapter":"0","oid":"OID_GEN_XMIT_OK","length":-1})",
       "query: \"length\" must be a number (decimal or 0x hex), not -1"},
      {R"({"cmd":"send","adapter":"0","frame":"0011zz"})",
       "send: \"frame\": malformed hex \"0011zz\": 'z' at offset 4 is not a hex digit"},
      {R"({"cmd":"send","adapter":"0","frame":"00112"})",
       "send: \"frame\": malformed hex \"00112\": an odd number of digits"},
      {R"({"cmd":"send","adapter":"0","frame":"0011"})",
       "send: a frame of 2 bytes has no room for the addresses and type (14 bytes)"},
      {R"({"cmd":"inject","frame":""})", "inject: an empty frame"},
      {R"({"cmd":"send","adapter":"0","frames":["02e80000004202000000000108004500","02e80000004202000000000108004500"],"count":600000})",
       "send: 1200000 frames in one send; at most 1000000"},
      {R"({"cmd":"private","adapter":"0","code":"tx-everything"})",
       "private: unknown private request code \"tx-everything\" (see `private-codes`)"},
      {R"({"cmd":"registers","adapter":"0","bank":"csr","numbers":[128]})",
       "registers: register 128 is beyond the bank's 128"},
      {R"({"cmd":"registers","controller":"pci:7"})",
       "no PCI controller number 7 (the machine has 2)"},
      {R"({"cmd":"registers","controller":"usb:0"})",
       "registers: controller \"usb:0\" is not pci:N or legacy:N"},
      {R"({"cmd":"registers","adapter":"VRNICm43"})",
       "adapter VRNICm43 has not been up, so its controller is not known; name the controller"},
      {R"({"cmd":"pci-config","controller":"legacy:0"})",
       "the legacy board at I/O 0x300 has no PCI configuration space"},
      {R"({"cmd":"chipset"})", "the machine has no chipset power-management function"},
      {R"({"cmd":"fault","adapter":"0","kind":"meltdown"})",
       "fault: fault kind \"meltdown\" is not transmit, receive, csr0, stop, init-hangs, "
       "no-partner or partner"},
      {R"({"cmd":"fault","adapter":"0","kind":"transmit","outcome":"smoke"})",
       "fault: transmit outcome \"smoke\" is not one of ok, one-retry, ..."},
      {R"({"cmd":"fault","adapter":"0","kind":"csr0","flags":"babl,fire"})",
       "fault: CSR0 flag \"fire\" is not idon, tint, rint, merr, miss, cerr, babl or a number"},
      {R"({"cmd":"fault","adapter":"0","kind":"csr0","flags":1})",
       "fault: CSR0 flags 0x0001 outside the event bits 8-14 (mask 0x7F00)"},
      {R"({"cmd":"fault","adapter":"1","kind":"no-partner"})", "fault: the PCI slot 2 has no PHY"},
      {R"({"cmd":"fail-call","service":"NdisAllocateMemroy"})",
       "fail-call: \"NdisAllocateMemroy\" is not a service that can fail; those are ..."},
      {R"({"cmd":"fail-call","service":"NdisAllocateMemory","nth":0})",
       "fail-call: calls are counted from 1"},
      {R"({"cmd":"advance","ms":5,"s":1})",
       "advance: give the time in exactly one of \"us\", \"ms\" or \"s\""},
      {R"({"cmd":"interrupts","mode":"random","chance":2})",
       "interrupts: a chance of 2 is not between 0 and 1"},
      {R"({"cmd":"initialize","adapter":"0"})",
       "initialize: adapter VRNICm41 is up already; halt it first"},
      {R"({"cmd":"initialize","adapter":"3","parameters":{"FDUP":[1]}})",
       "initialize: parameter FDUP must be a number (REG_DWORD), text (REG_SZ) or null (removed), "
       "not [1]"},
      {R"({"cmd":"vxd-call","service":0})",
       "a Windows NT host has no virtual machine manager to call"},
      {R"({"cmd":"capture","path":"/nonexistent/dir/x.pcap"})", "capture: ..."},
  };
  for (const BadRequest& c : cases) {
    Json request = Json::parse(c.request);
    // The array case has no place for an id, and indexing an array by a string key would throw.
    // For the object {"id":7} the 7 is overwritten, so the answer is expected to carry "x" there
    // too.
    if (request.is_object()) request["id"] = "x";
    const Json answer = dispatcher_.Handle(request);
    SCOPED_TRACE(c.request);
    // The default is true, so an answer without "ok" fails as well. It is an ASSERT because an
    // accepted request has no error text worth comparing, and it may have changed the machine for
    // the cases after it.
    ASSERT_FALSE(answer.value("ok", true));
    const std::string error = answer.value("error", "");
    const std::string expected = c.error;
    if (expected.ends_with("...")) {
      // The three dots are cut off before the comparison. For "capture: ..." the answer has to
      // start with "capture: " and the rest, which depends on the system, is left open.
      EXPECT_TRUE(error.starts_with(expected.substr(0, expected.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, expected);
    }
    // The failure text for a bad request has to stay on one line even where it quotes the caller's
    // own input.
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    if (request.is_object()) {
      // The id comes back with errors too, which lets a client match a refusal to the request that
      // caused it.
      EXPECT_EQ(answer["id"], "x");
    }
  }
  // HandleLine takes the raw text, so this covers JSON that breaks off before there is a request
  // to handle. The parse error has to come back as an answer and not escape as an exception.
  EXPECT_FALSE(dispatcher_.HandleLine("{\"cmd\": ").value("ok", true));
  // Still serving.
  EXPECT_EQ(Words("adapters")["adapters"].size(), 4u);
}

// A buffer of the wrong size is the driver's business and not a protocol error: the request is
// answered with ok, and the driver's status and byte counts tell the outcome.
TEST_F(Protocol, QueriesWithAnyBufferLength) {
  // The list holds 43 OIDs of 4 bytes, which makes 172 bytes, so 171 is the largest length that
  // must still fail.
  Json shorter = Words("query VRNICm41 OID_GEN_SUPPORTED_LIST length=171");
  EXPECT_EQ(shorter["status"]["name"], "NDIS_STATUS_INVALID_LENGTH");
  EXPECT_EQ(shorter["bytes_needed"], 172);
  // After the short query the count of written bytes is null, which keeps "nothing reported" apart
  // from a count of zero.
  EXPECT_TRUE(shorter["bytes_written"].is_null());
  Json whole = Words("query VRNICm41 OID_GEN_SUPPORTED_LIST length=172");
  // This is an ASSERT because the next lines index up to 42, and reading past the end of a const
  // JSON array is undefined.
  ASSERT_EQ(whole["answer"]["oids"].size(), 43u);
  EXPECT_EQ(whole["answer"]["oids"][41], "OID_TARVO_SIGNATURE");
  EXPECT_EQ(whole["answer"]["oids"][42], "OID_TARVO_PRIVATE_REQUEST");
  // Without a length argument the buffer is large enough for the answer, and "0" picks the adapter
  // by its place in the list.
  EXPECT_EQ(Words("query 0 OID_GEN_VENDOR_DESCRIPTION")["answer"]["text"],
            "Corvantel VR-5180/5300 Series PCI Ethernet Adapter");
  EXPECT_EQ(Words("query 0 OID_GEN_VENDOR_DRIVER_VERSION")["data"], "1104");
  // A length of zero is a legal way to ask for the size: the answer names the 4 bytes needed.
  EXPECT_EQ(Words("query 0 0x00010115 length=0")["bytes_needed"], 4) << "by number";
  EXPECT_EQ(Words("query 0 OID_802_3_PERMANENT_ADDRESS")["answer"]["address"], "00-00-E8-01-26-01");

  // A set can be refused after its data was taken in, so bytes_read is 4 here although the status
  // is a failure.
  Json smt = Words("set 0 OID_GEN_CURRENT_PACKET_FILTER value=0x40");
  EXPECT_EQ(smt["status"]["name"], "NDIS_STATUS_NOT_SUPPORTED");
  EXPECT_EQ(smt["bytes_read"], 4);
  // Fourteen hex digits are 7 bytes, one more than a single 6-byte address, and a multicast list
  // must be a whole number of addresses.
  Json seven = Words("set 0 OID_802_3_MULTICAST_LIST data=01005e00000100");
  EXPECT_EQ(seven["status"]["name"], "NDIS_STATUS_INVALID_LENGTH");
  // The addresses may be written with dashes or colons. Two of them make the 12 bytes that the
  // driver reports as read.
  Json list = Ok({{"cmd", "set"},
                  {"adapter", "0"},
                  {"oid", "OID_802_3_MULTICAST_LIST"},
                  {"addresses", {"01-00-5E-00-00-01", "33:33:00:00:00:01"}}});
  EXPECT_EQ(list["status"]["name"], "NDIS_STATUS_SUCCESS");
  EXPECT_EQ(list["bytes_read"], 12);
}

// The host sends requests of its own while it binds to an adapter, and the log has to keep them
// apart from those that came through the protocol.
TEST_F(Protocol, HostRequestsAtBindTimeAreToldApart) {
  // This goes first so that a request from the caller is already in the log when the host's list
  // is counted. If the filter let it through, the count would be 10 and not 9.
  Words("query 0 OID_GEN_XMIT_OK");
  Json host = Words("requests by=host adapter=VRNICm41");
  ASSERT_EQ(host["requests"].size(), 9u);
  EXPECT_EQ(host["requests"][0]["oid"], "OID_GEN_MEDIA_IN_USE");
  Json caller = Words("requests by=caller");
  // No adapter is named, so the single entry also shows that no other adapter's host requests are
  // counted as the caller's.
  ASSERT_EQ(caller["requests"].size(), 1u);
  EXPECT_EQ(caller["requests"][0]["oid"], "OID_GEN_XMIT_OK");
}

TEST_F(Protocol, PrivateRequestByCodeName) {
  EXPECT_EQ(Words("private 0 permanent-address")["answer"]["address"], "00-00-E8-01-26-01");
  // The second adapter has a configured address, which is why its current address differs in form
  // from the permanent one read on the line above.
  EXPECT_EQ(Words("private 1 current-address")["answer"]["address"], "02-E8-00-00-00-42");
  EXPECT_EQ(Words("private 0 driver-name")["answer"]["text"], "KVRAN4M");
  EXPECT_EQ(Words("private 0 driver-version")["answer"]["bytes"], "001104");
  // Reading a CSR takes two requests in this order: the first stores the register number, and the
  // second, which carries no number, reads the register chosen before.
  Words("private 0 select-csr value=15");
  const Json csr15 = Words("private 0 read-csr");
  // The same register is fetched by the tool's own command, so the driver's answer is checked
  // against the hardware's value and not against a constant.
  const Json held = Words("registers 0 csr numbers=15");
  EXPECT_EQ(csr15["answer"]["value"], held["registers"][0]["value"]);
  // This test has set no multicast list, so even entry 0 is absent. Absence is told by a field in
  // a successful answer, not by an error.
  EXPECT_EQ(Words("private 0 multicast-entry value=0")["answer"]["present"], false);
  // Codes can be given as bare numbers, which lets the test send ones the driver does not define.
  // The NDIS status is still success and 24 bytes are written; the refusal stands in the record,
  // as status 0xFFFF. A caller who looks at the NDIS status alone would take the request as
  // carried out.
  for (const char* undefined : {"26", "0", "65"}) {
    const Json refused = Words(std::string("private 0 ") + undefined);
    EXPECT_EQ(refused["status"]["name"], "NDIS_STATUS_SUCCESS");
    EXPECT_EQ(refused["bytes_written"], 24);
    EXPECT_EQ(refused["record_status"], 0xFFFF);
    EXPECT_TRUE(refused["refused"].get<bool>());
  }
  // Tagging is off on this adapter: adding a rule is refused, even a clear.
  EXPECT_TRUE(Words("private 0 add-rule clear=true")["refused"].get<bool>());
}

TEST_F(Protocol, FramesThroughTheProtocolOntoTheWireAndLanded) {
  // To the second adapter, whose configured address is 02-E8-00-00-00-42.
  const std::string frame =
      "02e800000042"
      "020000000001"
      "0800" +
      std::string(92, 'a');
  // The header is 28 hex digits and the payload 92, together 120 digits or 60 bytes, the shortest
  // Ethernet frame before its FCS.
  const Json sent = Words("send VRNICm41 " + frame + " count=3");
  EXPECT_EQ(sent["completed"]["NDIS_STATUS_SUCCESS"], 3);
  // The machine's clock has to move on for the frames to cross the wire and reach the second
  // adapter, so this comes before the wire and the receives are read.
  Words("advance ms=10");
  const Json wire = Words("wire data=false");
  ASSERT_EQ(wire["crossings"].size(), 3u);
  EXPECT_EQ(wire["crossings"][0]["source"], "slot 1");
  // The wire counts the 4 bytes of the FCS, 60 + 4 = 64, while the receive compared below holds
  // the 60 bytes of the frame without them.
  EXPECT_EQ(wire["crossings"][0]["length"], 64) << "60 bytes and the FCS";
  const Json received = Words("receives VRNICm42");
  ASSERT_EQ(received["receives"].size(), 3u);
  EXPECT_EQ(received["receives"][0]["data"], frame);

  const Json landed =
      Ok({{"cmd", "land"}, {"adapter", "VRNICm42"}, {"frames", {frame, frame, frame, frame}}});
  // These four frames follow the three received above, which brings the receives of this test to
  // seven. The last check of the test depends on that total.
  EXPECT_EQ(landed["indicated"], 4);
  EXPECT_EQ(landed["interrupts"], 1) << "one interrupt for the four";

  // An ARP request padded to 60 bytes; the FCS makes it 64.
  const Json injected =
      Words("inject ffffffffffff02000000000108060001080006040001" + std::string(76, '0'));
  // The text has 44 hex digits before the 76 zeros, 120 in all, so 60 bytes.
  EXPECT_TRUE(injected["sent"].get<bool>());
  Words("advance ms=1");
  // since=7 skips the 3 sent and 4 landed frames, so changing either number above means changing
  // this one. The two entries left are the one broadcast as received by two adapters.
  EXPECT_EQ(Words("receives since=7 data=false")["receives"].size(), 2u) << "a broadcast, twice";
}

TEST_F(Protocol, LifecycleFaultsAndEvents) {
  // The halt is needed first, because initialize refuses an adapter that is already up.
  Words("halt VRNICm42");
  // This arms a failure for a later call and does nothing by itself. The next initialize runs into
  // it and uses it up, which is why the second attempt below succeeds without anything being
  // disarmed.
  Words("fail-call NdisMRegisterInterrupt");
  const Json failed = Words("initialize VRNICm42");
  EXPECT_EQ(failed["status"]["name"], "NDIS_STATUS_RESOURCES") << "the registration's status";
  ASSERT_EQ(failed["event_log"].size(), 1u);
  EXPECT_EQ(failed["event_log"][0]["code"], "NDIS_ERROR_CODE_INTERRUPT_CONNECT");
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(failed["event_log"][0]["values"], (Json{0, 1}));
  const Json again = Words("initialize VRNICm42 parameters.NetworkAddress=02E8000000AB");
  EXPECT_EQ(again["status"]["name"], "NDIS_STATUS_SUCCESS");
  // The instance keeps its place in the list through halt, failed start and new start, so index 1
  // is still VRNICm42, now with the address given at initialize.
  EXPECT_EQ(Words("adapters")["adapters"][1]["current_address"], "02-E8-00-00-00-AB");

  EXPECT_EQ(Words("reset VRNICm41")["status"]["name"], "NDIS_STATUS_SUCCESS");
  // The count is 1 for the single reset asked for above; the halt and restart of the other adapter
  // do not show up in it.
  EXPECT_EQ(Words("private VRNICm41 reset-count")["answer"]["value"], 1);

  // CERR has no mask: its interrupt comes at once and the handler counts it.
  Words("fault VRNICm41 csr0 flags=cerr");
  EXPECT_EQ(Words("private VRNICm41 collision-errors")["answer"]["value"], 1);

  EXPECT_FALSE(Words("cable VRNICm42 pull")["plugged"].get<bool>());
  // The driver does not report a lost link at the moment the cable is pulled, so time has to pass
  // before the events are read.
  Words("advance s=11");
  const Json events = Words("events");
  bool disconnect = false;
  // The whole list is searched, since indications from other adapters or with another status may
  // stand before the one wanted.
  for (const Json& s : events["status_indications"]) {
    disconnect |=
        s["adapter"] == "VRNICm42" && s["status"]["name"] == "NDIS_STATUS_MEDIA_DISCONNECT";
  }
  EXPECT_TRUE(disconnect);
  // The same cable is named here by its controller, pci:1 being the board of VRNICm42, which shows
  // the second way of addressing it.
  Words("cable controller=pci:1 action=plug");

  const Json config = Words("pci-config VRNICm41");
  EXPECT_EQ(config["vendor_id"], 0x1022);
  EXPECT_EQ(config["device_id"], 0x2000);
  EXPECT_EQ(config["revision"], 0x26);
  EXPECT_EQ(Words("interrupts random seed=7 chance=0.25")["mode"], "random");
  // This comes last so that the verdict covers the failed start, the reset and the injected fault
  // as well.
  EXPECT_TRUE(Words("verifier")["clean"].get<bool>());
}

// On a Windows 9x host: the driver's device block among the VMM's, its services called as
// another virtual device calls them, and the companion device called at halt.
TEST(ProtocolWindows9x, TheDriversServicesAsAnotherVirtualDeviceCallsThem) {
  MachineDescription description = BuiltinMachine(true);
  // The companion has to be in the description before the session is built from it; the call it
  // receives at the halt is checked at the end.
  description.spec.companion_9625 = true;
  Session session(description, {.driver_image = test::DriverImagePath()});
  Dispatcher dispatcher(session);
  auto ok = [&](const std::string& line) {
    Json answer = dispatcher.Handle(*RequestFromLine(line));
    EXPECT_TRUE(answer.value("ok", false)) << line << " -> " << answer.dump();
    return answer;
  };
  const Json blocks = ok("vxd-blocks")["blocks"];
  // The driver's block is expected first, and others may follow it, so the size is a lower bound
  // that just protects the index.
  ASSERT_GE(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["device"], 0x9624);
  // The name fills a field of eight characters, so the seven letters are followed by one space.
  EXPECT_EQ(blocks[0]["name"], "KVRAN4M ");
  EXPECT_EQ(blocks[0]["services"], 2);
  EXPECT_TRUE(blocks[0]["registered"].get<bool>());

  // The registers get distinct values so that a service which changed or swapped them would show
  // in the comparison of entry and exit.
  const Json service0 = ok("vxd-call service=0 eax=0x1234 ebx=5 esi=6");
  EXPECT_EQ(service0["exit"], service0["entry"]) << "no register changed";
  EXPECT_FALSE(service0["exit"]["carry"].get<bool>());

  const Json address = ok("vxd-request permanent-address");
  EXPECT_EQ(address["status"]["name"], "NDIS_STATUS_SUCCESS");
  // The count is the size of the whole 24-byte record, as with the private requests over NDIS, and
  // not the 6 bytes of the address.
  EXPECT_EQ(address["count"], 24);
  EXPECT_EQ(address["answer"]["address"], "00-00-E8-01-26-01") << "the adapter in slot 0";
  const Json signature = ok("vxd-request oid=OID_TARVO_SIGNATURE");
  EXPECT_EQ(signature["answer"]["signature"], "444d4910");
  EXPECT_EQ(signature["count"], 24);
  // The signature is eight hex digits, or 4 bytes, so a buffer of 3 is one byte too short.
  const Json short_signature = ok("vxd-request oid=OID_TARVO_SIGNATURE buffer_length=3");
  EXPECT_EQ(short_signature["status"]["name"], "NDIS_STATUS_INVALID_LENGTH");
  // This OID is a valid one for an NDIS query, but the driver's service does not take it: it
  // answers with a status and a count of zero.
  const Json other = ok("vxd-request oid=OID_GEN_LINK_SPEED");
  EXPECT_EQ(other["status"]["name"], "NDIS_STATUS_NOT_SUPPORTED");
  EXPECT_EQ(other["count"], 0);

  // The request names no adapter and is served by the one in slot 0. After this halt the service
  // can still be called, but it finds nobody there.
  ok("halt VRNICm41");
  const Json gone = ok("vxd-request permanent-address");
  EXPECT_EQ(gone["status"]["name"], "NDIS_STATUS_NOT_SUPPORTED") << "slot 0 is empty";
  EXPECT_FALSE(gone.contains("answer"));
  const Json calls = ok("vxd-calls");
  ASSERT_EQ(calls["companion_calls"].size(), 1u) << "called at the halt";
  EXPECT_EQ(calls["companion_calls"][0]["service"], 0);
  // There is no fixture here to do this in TearDown, so the test has to finish the session itself.
  EXPECT_EQ(session.Finish(), std::vector<std::string>{});
}

// Two wires, one adapter on each: each wire shows its own frames, and the host's station on
// the second wire reaches only the adapter there.
TEST(ProtocolWires, EachWireByItsNumber) {
  MachineDescription description = BuiltinMachine(false);
  description.spec.wires = {WireSpec{.mbps = 10}, WireSpec{.mbps = 100}};
  // Wires are numbered from 0, so this moves the second PCI board to the 100 Mbps wire and leaves
  // the first where it was.
  description.spec.pci[1].wire = 1;
  Session session(description, {.driver_image = test::DriverImagePath()});
  Dispatcher dispatcher(session);
  auto ok = [&](const std::string& line) {
    Json answer = dispatcher.Handle(*RequestFromLine(line));
    EXPECT_TRUE(answer.value("ok", false)) << line << " -> " << answer.dump();
    return answer;
  };
  const Json machine = ok("machine");
  ASSERT_EQ(machine["wires"].size(), 2u);
  EXPECT_EQ(machine["wires"][1]["mbps"], 100);
  EXPECT_EQ(machine["pci"][1]["wire"], 1);
  // A broadcast ARP request, 60 bytes, onto the second wire.
  ok("inject ffffffffffff02000000000108060001080006040001" + std::string(76, '0') + " wire=1");
  ok("advance ms=1");
  // An empty list from wire 0 shows that the broadcast did not leak across, which the count on
  // wire 1 alone would not prove.
  EXPECT_EQ(ok("wire 0")["crossings"].size(), 0u);
  ASSERT_EQ(ok("wire 1")["crossings"].size(), 1u);
  const Json received = ok("receives")["receives"];
  // On the built-in single wire the same broadcast is received twice; here just one adapter is in
  // reach.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["adapter"], "VRNICm42");
  // With two wires the numbers are 0 and 1, so 2 is the first one out of range. The request goes
  // straight to the dispatcher because the helper expects success.
  EXPECT_EQ(dispatcher.Handle(*RequestFromLine("wire 2"))["error"],
            "no wire number 2 (the machine has 2)");
  EXPECT_EQ(session.Finish(), std::vector<std::string>{});
}

TEST(ProtocolWords, RequestsFromWords) {
  // Words without = fill the command's arguments in their fixed order, here adapter and then oid.
  // The length becomes a JSON number, not text.
  EXPECT_EQ(
      RequestFromWords({"query", "VRNICm41", "OID_GEN_LINK_SPEED", "length=4"}),
      Json::parse(R"({"cmd":"query","adapter":"VRNICm41","oid":"OID_GEN_LINK_SPEED","length":4})"));
  // A dot in the name nests the value in an object, and several such words gather in the same one.
  // The quotes are stripped, and the bare 1 becomes a number.
  EXPECT_EQ(*RequestFromLine(R"(initialize 1 parameters.FDUP=1 parameters.BUS_TO_SCAN="PCI")"),
            Json::parse(
                R"({"cmd":"initialize","adapter":1,"parameters":{"FDUP":1,"BUS_TO_SCAN":"PCI"}})"));
  // A line that starts with a brace, after leading blanks, is taken as JSON and not split into
  // words.
  EXPECT_EQ(*RequestFromLine(R"(  {"cmd":"time"}  )"), Json::parse(R"({"cmd":"time"})"));
  // A value in brackets is read as JSON, so "00" and "11" stay text and keep their leading zero.
  EXPECT_EQ(*RequestFromLine("land 0 frames=[\"00\",\"11\"]"),
            Json::parse(R"({"cmd":"land","adapter":0,"frames":["00","11"]})"));
  // Blank and comment lines give no request and no error, so a script can contain them.
  EXPECT_FALSE(RequestFromLine("   # a comment").has_value());
  EXPECT_FALSE(RequestFromLine("").has_value());
  // The errors are, in turn, a word too many for a command that takes none, an unknown command, a
  // quote left open and JSON that breaks off. Here they are exceptions; HandleLine turns such a
  // failure into an answer.
  EXPECT_THROW(RequestFromWords({"time", "now"}), ProtocolError);
  EXPECT_THROW(RequestFromWords({"teleport"}), ProtocolError);
  EXPECT_THROW(RequestFromLine("query \"0"), ProtocolError);
  EXPECT_THROW(RequestFromLine("{\"cmd\""), ProtocolError);
}

TEST(ProtocolHex, PairsWithSeparators) {
  using Bytes = std::vector<std::uint8_t>;
  // Separators may stand between bytes and may be mixed, and the case of the digits does not
  // matter.
  EXPECT_EQ(ParseHex("00:11-22.33_44 aB"), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0xAB}));
  // Empty text is valid hex for no bytes. Refusing it is left to commands that need data, as
  // inject does with an empty frame.
  EXPECT_EQ(ParseHex(""), Bytes{});
  // A separator inside a pair is an error: a lone 0 before the colon is not read as 00.
  EXPECT_THROW(ParseHex("0:11"), ProtocolError);
  EXPECT_THROW(ParseHex("0g"), ProtocolError);
  EXPECT_EQ(Hex(Bytes{0x0A, 0xFF}), "0aff");
}

// A socket that accepts and then does what `behave` says with the connection.
class FakeServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client can connect at
  // once, even if the thread has not reached accept yet. A client must connect, or the thread
  // stays in accept and the destructor waits for it forever.
  FakeServer(std::filesystem::path path, bool answer_nothing) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and the copy stops one byte short of the array, so the path stays
    // terminated. A longer path would be cut off.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::unlink(path_.c_str());
    // Binding fails if the path already exists, so a socket file left by an earlier run is removed
    // just before.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    // The thread starts last because it uses fd_ through `this`, which has to be a listening
    // socket by then.
    thread_ = std::thread([this, answer_nothing] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[256];
      (void)::recv(client, buffer, sizeof buffer, 0);
      // In the silent case a second recv holds the connection open until the client closes its
      // end. Otherwise the connection is closed right after the request was read, which the client
      // sees as end of stream.
      if (answer_nothing) {
        (void)::recv(client, buffer, sizeof buffer, 0);  // until the client gives up
      }
      ::close(client);
    });
  }
  ~FakeServer() {
    // The thread is joined before the descriptor is closed, since it may still be using it.
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(ProtocolClientErrors, ServerThatGoesAwayOrStaysSilent) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process number in the name keeps test runs at the same time from taking each other's
  // socket.
  const auto path = dir / ("vrnic-client-test-" + std::to_string(::getpid()) + ".sock");
  {
    FakeServer server(path, false);
    // The wait is long on purpose, so that the error comes from the closed connection and not from
    // the time limit.
    ProtocolClient client(path, std::chrono::milliseconds(5000));
    try {
      client.Request({{"cmd", "time"}});
      ADD_FAILURE() << "no error";
    } catch (const ClientError& error) {
      EXPECT_EQ(std::string(error.what()),
                "the server at " + path.string() + " closed the connection before answering");
    }
  }
  {
    FakeServer server(path, true);
    // The client is declared after the server and so destroyed before it. That closes the
    // connection and ends the server's second recv; in the other order the join would not return.
    ProtocolClient client(path, std::chrono::milliseconds(200));
    try {
      client.Request({{"cmd", "time"}});
      ADD_FAILURE() << "no error";
    } catch (const ClientError& error) {
      EXPECT_EQ(std::string(error.what()), "no answer from " + path.string() + " within 200 ms");
    }
  }
  // Here the constructor itself throws: it connects, and there is no socket at that path. No
  // request is needed to find out.
  EXPECT_THROW(ProtocolClient(dir / "vrnic-no-such.sock", std::chrono::milliseconds(200)),
               ClientError);
}

}  // namespace
}  // namespace vr::tool
