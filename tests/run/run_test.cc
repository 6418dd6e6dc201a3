// `vrnic run` as a person runs it: the built-in machine's tables, its capture played back
// into the wire, and the options it refuses.
#include "vrnic/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pcap/pcap.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/driver_harness.h"
#include "vrnic/probe.h"

namespace vr::tool {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test a directory of its own and options with the driver image already set. A test
// changes options_, calls Go and reads the tables back out of output_.
class Run : public testing::Test {
 protected:
  Run() {
    // The process id and the test name keep apart the directories of tests that run at the same
    // time.
    dir_ = std::filesystem::temp_directory_path() /
           ("vrnic-run-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    options_.driver_image = test::DriverImagePath();
  }
  ~Run() override { std::filesystem::remove_all(dir_); }

  int Go() {
    // Drops the text of an earlier run, so a second Go leaves only its own tables.
    output_.str("");
    return RunBuiltin(options_, output_);
  }
  std::string Output() const { return output_.str(); }
  // The lines of one table: from its title to the blank line after it.
  std::string Section(const std::string& title) const {
    const std::string text = Output();
    // The newline in front makes the title match only from the start of a line, and the one behind
    // it only up to the end. A missing title gives an empty string, on which a positive match
    // fails but a Not match passes.
    const std::size_t start = text.find("\n" + title + "\n");
    if (start == std::string::npos) return {};
    // With the newline before the title at 10 and the blank line found at 50, this takes 40
    // characters, 11 to 50, the last row's newline included. With no blank line it runs to the end
    // of the text.
    return text.substr(start + 1, text.find("\n\n", start + 1) - start);
  }
  std::size_t PcapFrames(const std::string& file) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), error);
    // EXPECT with a return of 0, because the ASSERT macros need a function that returns void.
    EXPECT_NE(p, nullptr) << error;
    if (p == nullptr) return 0;
    // pcap_next_ex gives 1 for a frame and a negative value at the end or on an error, so a
    // damaged file shows as too low a count.
    std::size_t n = 0;
    pcap_pkthdr* header;
    const u_char* data;
    while (pcap_next_ex(p, &header, &data) == 1) ++n;
    pcap_close(p);
    return n;
  }

  RunOptions options_;
  std::ostringstream output_;
  std::filesystem::path dir_;
};

TEST_F(Run, TheBuiltinMachineShowsItsAdaptersTrafficLinkEventsAndStatistics) {
  const std::string capture = (dir_ / "demo.pcap").string();
  // A file named without a wire number goes to the wire of its place in the list, here wire 0.
  options_.captures = {capture};
  ASSERT_EQ(Go(), 0) << Output();

  const std::string adapters = Section("adapters");
  EXPECT_THAT(adapters, ContainsRegex("VRNICm41 +PCI +1 +6 +yes +00-00-E8-01-26-01 .* 100 Mbit/s "
                                      "full +tagging +success"));
  EXPECT_THAT(adapters, ContainsRegex("VRNICm42 +PCI +2 +7 +no +00-00-E8-02-10-02 "));

  // The rules as configured, then the frames on the wire with the priorities they give.
  EXPECT_THAT(Section("802.1p rules (configuration values PriorityKeyNN)"),
              HasSubstr("PriorityKey02  \"3 17 5004 0 10.0.0.2 5\"  VRNICm41, VRNICm42"));
  const std::string wire = Section("what crossed the wire");
  // Source, destination, priority (- for an untagged frame), length and summary. Lengths include
  // the FCS: 1472 bytes of data + 8 UDP + 20 IP + 14 Ethernet + 4 tag + 4 FCS make 1522; 30 bytes
  // sent untagged make 76. Each pattern is searched for in the whole table, so the order of the
  // rows is not checked.
  for (const char* line : {
           "VRNICm41 +broadcast +6 +64 +ARP who-has 10.0.0.2 tell 10.0.0.1",
           "VRNICm42 +00:00:e8:01:26:01 +- +64 +ARP 10.0.0.2 is-at 00:00:e8:02:10:02",
           "VRNICm41 +00:00:e8:02:10:02 +2 +106 +ICMP 10.0.0.1 > 10.0.0.2 echo request seq 1",
           "VRNICm42 +00:00:e8:01:26:01 +2 +106 +ICMP 10.0.0.2 > 10.0.0.1 echo reply seq 1",
           "VRNICm41 +00:00:e8:02:10:02 +3 +64 +TCP 10.0.0.1:40001 > 10.0.0.2:80 \\[SYN\\]",
           "VRNICm42 +00:00:e8:01:26:01 +- +64 +TCP 10.0.0.2:80 > 10.0.0.1:40001 \\[SYN ACK\\]",
           "VRNICm41 +00:00:e8:02:10:02 +5 +1522 +UDP 10.0.0.1:40000 > 10.0.0.2:5004, 1472 bytes",
           "VRNICm41 +00:00:e8:02:10:02 +- +76 +UDP 10.0.0.1:40002 > 10.0.0.2:53, 30 bytes",
           "VRNICm42 +01:00:5e:00:00:fb +- +86 +UDP 10.0.0.2:5353 > 224.0.0.251:5353",
       }) {
    EXPECT_THAT(wire, ContainsRegex(line));
  }

  // The first adapter's cable out: disconnect at a link-timer tick, connect after it is back.
  const std::string events = Section("link and status events");
  // One pattern covers all four rows, so their order is checked too; .* passes over whatever
  // stands before the adapter's name.
  EXPECT_THAT(events, ContainsRegex("VRNICm41 +cable pulled +vrnic\n.*VRNICm41 +media disconnect +"
                                    "driver: NdisMIndicateStatus\n.*VRNICm41 +cable plugged in +"
                                    "vrnic\n.*VRNICm41 +media connect +driver"));
  // Only the first adapter's cable is touched. The match above has shown that the section exists;
  // on an empty one this would pass as well.
  EXPECT_THAT(events, Not(HasSubstr("VRNICm42")));
  EXPECT_THAT(Section("event log"), HasSubstr("empty"));

  // Received: the first adapter's 9 frames (the unjoined group and the ping while its cable
  // was out never came up), the second's 11; both protocols sent 11, all accepted.
  EXPECT_THAT(Section("statistics as NDIS reports them (information requests)"),
              ContainsRegex("VRNICm41 +0 +9 +0 +0 +0 +0 +100 Mbit/s +connected\n +VRNICm42 +0 +11 "
                            "+0 +0 +0 +0 +10 Mbit/s +connected"));
  // The same 9 and 11 received as in the NDIS table; the [0-9]+ column is left open to any number.
  EXPECT_THAT(Section("statistics as the private request reports them (OID 0xFF010200)"),
              ContainsRegex("VRNICm41 +0 +0 +9 +[0-9]+ +0 +0 +0 +0 +0 +on\n +VRNICm42 +0 +0 +11 "));
  EXPECT_THAT(Section("the bound protocols"),
              ContainsRegex("VRNICm41 +11 +11 +0 +0 +9 .*\n +VRNICm42 +11 +11 +0 +0 +11 "));
  EXPECT_THAT(Output(), HasSubstr("adapters halted; verifier: clean"));

  // Every frame of the wire table is in the capture.
  const std::regex row(" s +0 +");
  // Counts rows by a mark in them: an s, spaces, then a column holding 0. std::distance is signed,
  // hence the cast below.
  const auto rows =
      std::distance(std::sregex_iterator(wire.begin(), wire.end(), row), std::sregex_iterator());
  EXPECT_EQ(PcapFrames(capture), static_cast<std::size_t>(rows));
}

TEST_F(Run, ACapturePlayedBackCrossesTheWireAgainWithItsTiming) {
  const std::string capture = (dir_ / "demo.pcap").string();
  options_.captures = {capture};
  ASSERT_EQ(Go(), 0) << Output();
  const std::size_t frames = PcapFrames(capture);

  // Records into a new file, since demo.pcap is now the input; both options name wire 0 outright.
  options_.captures = {"0=" + (dir_ / "again.pcap").string()};
  options_.replays = {"0=" + capture};
  ASSERT_EQ(Go(), 0) << Output();
  EXPECT_THAT(Output(), HasSubstr(": " + std::to_string(frames) +
                                  " frames played, 0 stored cut short and 0 runts skipped"));
  // As many frames as were played, so nothing else crossed the wire in the second run.
  EXPECT_EQ(PcapFrames((dir_ / "again.pcap").string()), frames);
  // The ARP request comes from the replay now, its answer-less conversation one step later,
  // and the first adapter takes what was addressed to it: the ARP reply among them.
  const std::string wire = Section("what crossed the wire");
  EXPECT_THAT(wire, ContainsRegex("replay demo.pcap +broadcast +6 +64 +ARP who-has 10.0.0.2"));
  EXPECT_THAT(wire,
              ContainsRegex("replay demo.pcap +00:00:e8:01:26:01 +- +64 +ARP 10.0.0.2 is-at"));
  // The prefix covers both adapters: neither sent a frame while the capture played.
  EXPECT_THAT(wire, Not(HasSubstr("VRNICm4")));
  EXPECT_THAT(Section("the bound protocols"), ContainsRegex("VRNICm41 +0 +0 +0 +0 +10 "));
}

TEST_F(Run, WithJsonEveryTableComesAsOneDocumentAndNothingElseIsPrinted) {
  options_.json = true;
  ASSERT_EQ(Go(), 0) << Output();
  const nlohmann::json document = nlohmann::json::parse(Output());  // throws on anything else
  EXPECT_EQ(document["exit_status"], 0);
  EXPECT_EQ(document["verifier"], "clean");
  const nlohmann::json& adapters = document["sections"]["adapters"];
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0]["adapter"], "VRNICm41");
  EXPECT_EQ(adapters[0]["station address"], "00-00-E8-01-26-01");
  EXPECT_EQ(adapters[0]["variant"], 6);
  EXPECT_EQ(adapters[1]["variant"], 7);
  // The first frame is the tagged ARP broadcast: priority 6 by the first rule.
  const nlohmann::json& wire = document["sections"]["what crossed the wire"];
  // Checked first, because indexing into an empty const array is undefined.
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire[0]["802.1p"], 6);
  EXPECT_EQ(wire[0]["to"], "broadcast");
  EXPECT_TRUE(document["sections"].contains("event log"));
  EXPECT_TRUE(document["sections"]["link and status events"].is_array());
}

TEST_F(Run, ProbeWithJsonGivesEveryInstanceWithItsDiscovery) {
  ProbeOptions probe;
  probe.driver_image = test::DriverImagePath();
  probe.json = true;
  std::ostringstream out;
  // The exit status is 0 although the last of the four instances finds no controller: the probe
  // reports that as a result, with code 18.
  ASSERT_EQ(RunProbe(probe, out), 0) << out.str();
  const nlohmann::json document = nlohmann::json::parse(out.str());
  EXPECT_EQ(document["driver"]["ndis_version"], "4.0");
  const nlohmann::json& instances = document["instances"];
  ASSERT_EQ(instances.size(), 4u);
  EXPECT_EQ(instances[0]["discovery"], 0);
  EXPECT_EQ(instances[1]["configured_address"], "02-E8-00-00-00-42");
  EXPECT_EQ(instances[3]["discovery"], 18);
  EXPECT_EQ(instances[3]["discovery_meaning"], "no usable PCI controller");
  EXPECT_EQ(document["verifier"], "clean");
}

TEST_F(Run, BadOptionsAreRefusedWithAOneLineMessage) {
  struct Case {
    RunOptions options;
    std::string message;
  };
  auto with = [&](auto change) {
    // Each case changes a copy of the fixture's options, so no change carries over to the next and
    // the driver image stays set.
    RunOptions o = options_;
    change(o);
    return o;
  };
  const std::string missing = (dir_ / "missing.pcap").string();
  const std::vector<Case> cases = {
      {with([](RunOptions& o) { o.captures = {"3=x.pcap"}; }),
       "--capture 3=x.pcap: no wire 3 (the machine has 1, numbered from 0)"},
      {with([](RunOptions& o) {
         o.captures = {"a.pcap", "b.pcap"};
       }),
       "--capture b.pcap: no wire 1 (the machine has 1, numbered from 0)"},
      {with([&](RunOptions& o) { o.captures = {(dir_ / "no" / "such" / "dir.pcap").string()}; }),
       "--capture " + (dir_ / "no" / "such" / "dir.pcap").string() + ": capture "},
      {with([&](RunOptions& o) { o.replays = {missing}; }), "replay " + missing + ": "},
      {with([](RunOptions& o) { o.replays = {"0="}; }), "--replay 0=: no file named"},
      {with([](RunOptions& o) { o.taps = {"vrx=VRNICm49"}; }),
       "--tap vrx=VRNICm49: unknown adapter \"VRNICm49\" (the machine has VRNICm41, VRNICm42)"},
      {with([](RunOptions& o) {
         // Names without an adapter take adapters 0, 1 and 2 in turn, and the machine has only
         // two.
         o.taps = {"vrx", "vry", "vrz"};
       }),
       "--tap vrz: unknown adapter \"2\""},
      {with([](RunOptions& o) {
         o.taps = {"vrx=0", "vry=0"};
       }),
       "--tap vry=0: adapter VRNICm41 is bridged to vrx already"},
      {with([](RunOptions& o) {
         // This machine has both adapters on wire 0. The taps name different adapters, so the
         // refusal is for the shared wire and not for a repeated adapter.
         o.machine = BuiltinRunMachine(false);
         o.taps = {"vrx=0", "vry=1"};
       }),
       "--tap vry=1: adapter VRNICm42 shares wire 0 with the adapter of vrx; bridged adapters "
       "need a wire each"},
      {with([](RunOptions& o) { o.duration = 5; }), "--duration: only a run with --tap lasts"},
      {with([](RunOptions& o) {
         // The tap makes a duration allowed at all, so what is refused is the 0.
         o.taps = {"vrx"};
         o.duration = 0;
       }),
       "--duration: give a number of seconds above 0"},
      {with([](RunOptions& o) { o.taps = {"an-interface-name-too-long"}; }),
       "TAP an-interface-name-too-long: an interface name has 1 to 15 characters"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    try {
      RunBuiltin(c.options, out);
      ADD_FAILURE() << "accepted; expected: " << c.message;
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      // The expected text has to be the start of the message only; some cases stop after the file
      // name and leave the reason open.
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace vr::tool
