/*
 * Carries out one run of a virtual machine with network adapters and turns the outcome into an
 * exit status. RunBuiltin settles the machine description, builds the Session, opens the endpoints
 * the options name, then takes one of two paths: virtual time, with replays or a scripted
 * conversation, or real time, with adapters bridged to TAP interfaces. Both paths share the
 * Session and its Machine, write a RunReport while the adapters are still up, and end in
 * HaltAndJudge, whose verdict feeds the status. The order matters: option errors throw before the
 * first line is printed, and the endpoints are destroyed before the session whose wires they use.
 */
#include "vrnic/run.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "vrnic/frames.h"
#include "vrnic/host_bridge.h"
#include "vrnic/load_machine.h"
#include "vrnic/real_time.h"
#include "vrnic/replay.h"
#include "vrnic/run_report.h"
#include "vrnic/session.h"
#include "vrnic/table.h"
#include "vrnic/tap_endpoint.h"

namespace vr::tool {

namespace {

constexpr Ipv4 kFirstHost = {10, 0, 0, 1};
constexpr Ipv4 kSecondHost = {10, 0, 0, 2};
constexpr Ipv4 kSubnetBroadcast = {10, 0, 0, 255};
constexpr Ipv4 kJoinedGroup = {224, 0, 0, 251};  // the first adapter's protocol joins it
// Under the standard IPv4 mapping the two groups get different Ethernet addresses,
// 01:00:5E:00:00:FB and 01:00:5E:01:01:01, so a filter that sees only the Ethernet address can
// still tell them apart.
constexpr Ipv4 kOtherGroup = {239, 1, 1, 1};     // nobody joined it: the filter drops it

// Time between the steps of the traffic mix, so that every answer follows its question.
constexpr hw::Microseconds kStep = 2'000;
// How long the cable stays out: two ticks of the 5-second link timer, one of them without
// received frames.
constexpr hw::Microseconds kCableOut = 11'000'000;
// After the cable is back: the PHY negotiates and the link timer reports.
constexpr hw::Microseconds kCableBack = 8'000'000;
// Time for the last frames of a replay to cross and go up.
constexpr hw::Microseconds kSettle = 100'000;

// Builds the exception without throwing it; callers write the throw themselves, which keeps the
// end of the control path visible where the check is made.
std::runtime_error Refused(const std::string& option, const std::string& value,
                           const std::string& why) {
  return std::runtime_error(fmt::format("{} {}: {}", option, value, why));
}

// ---- the endpoints the options name ------------------------------------------------

struct WireFile {
  // Index of the wire, from 0; WireFiles has checked it against the machine's wire count.
  std::size_t wire;
  std::string file;
};

// "[WIRE=]FILE" options: a wire of the machine for each file.
std::vector<WireFile> WireFiles(const std::vector<std::string>& values, const char* option,
                                std::size_t wires) {
  std::vector<WireFile> files;
  // The wire for the next value without a prefix. A value that names its wire does not advance it:
  // "a.pcap", "0=b.pcap", "c.pcap" go to wires 0, 0 and 1.
  std::size_t next = 0;
  for (const std::string& value : values) {
    WireFile f{next, value};
    const std::size_t equals = value.find('=');
    const std::string prefix = value.substr(0, equals);
    // Only a nonempty, all-digit prefix is a wire number, so a file name may itself contain an
    // equals sign: "1=x.pcap" is x.pcap on wire 1, while "run=x.pcap" and "=x.pcap" are whole file
    // names. Without an equals sign the prefix is the entire value, hence the test for npos first.
    if (equals != std::string::npos && !prefix.empty() &&
        std::all_of(prefix.begin(), prefix.end(),
                    [](unsigned char c) { return std::isdigit(c); })) {
      f.wire = std::stoul(prefix);
      f.file = value.substr(equals + 1);
    } else {
      ++next;
    }
    // Catches both an empty value and a bare prefix such as "1=". This also covers wires given by
    // position: on a machine with one wire, a second value without a prefix gets wire 1 and is
    // refused below.
    if (f.file.empty()) throw Refused(option, value, "no file named");
    if (f.wire >= wires) {
      throw Refused(option, value,
                    fmt::format("no wire {} (the machine has {}, numbered from 0)", f.wire, wires));
    }
    files.push_back(std::move(f));
  }
  return files;
}

// A parsed --tap option, with the adapter already resolved to its index in the session.
struct TapChoice {
  std::string name;
  std::size_t adapter;
};

// Parses "NAME[=ADAPTER]" values and refuses combinations that cannot be bridged. The result keeps
// the order of the options, which RunBridged relies on to pair names, devices and totals by index.
std::vector<TapChoice> TapChoices(const std::vector<std::string>& values, Session& session) {
  std::vector<TapChoice> taps;
  for (std::size_t n = 0; n < values.size(); ++n) {
    const std::string& value = values[n];
    const std::size_t equals = value.find('=');
    // The adapter starts as the option's position and is replaced by the lookup below. Without an
    // equals sign, substr up to npos gives the whole value as the name.
    TapChoice tap{value.substr(0, equals), n};
    try {
      // The default adapter follows the option's position among all --tap values, not a count of
      // the unprefixed ones as in WireFiles. With "tap0=1" and then "tap1", the second also looks
      // up "1", and is refused below as a double use of that adapter.
      tap.adapter = equals == std::string::npos ? session.FindAdapter(fmt::format("{}", n))
                                                : session.FindAdapter(value.substr(equals + 1));
    } catch (const SessionError& error) {
      throw Refused("--tap", value, error.what());
    }
    if (tap.name.empty()) throw Refused("--tap", value, "no interface named");
    if (!session.Adapter(tap.adapter).up) {
      throw Refused("--tap", value,
                    fmt::format("adapter {} is not up", session.Adapter(tap.adapter).name));
    }
    // Compares the new choice with those already accepted, so the later option of a clashing pair
    // is the one refused. The adapter test comes before the wire test because one adapter named
    // twice would also share its wire, and the first message is the more exact one.
    for (const TapChoice& other : taps) {
      if (other.name == tap.name) throw Refused("--tap", value, "the interface is named twice");
      if (other.adapter == tap.adapter) {
        throw Refused("--tap", value,
                      fmt::format("adapter {} is bridged to {} already",
                                  session.Adapter(tap.adapter).name, other.name));
      }
      if (WireOf(session, other.adapter) == WireOf(session, tap.adapter)) {
        throw Refused("--tap", value,
                      fmt::format("adapter {} shares wire {} with the adapter of {}; bridged "
                                  "adapters need a wire each",
                                  session.Adapter(tap.adapter).name, WireOf(session, tap.adapter),
                                  other.name));
      }
    }
    taps.push_back(std::move(tap));
  }
  return taps;
}

// Holds the running captures and stops them either through Report, at the normal end of a run, or
// through the destructor when an exception ends it early. It keeps a reference to the machine,
// which must outlive it.
class Captures {
 public:
  Captures(Machine& machine, const std::vector<WireFile>& files) : machine_(machine) {
    for (const WireFile& f : files) {
      try {
        machine_.Wire(f.wire).StartCapture(f.file);
      } catch (const std::exception& error) {
        throw Refused("--capture", f.file, error.what());
      }
      // Recorded only once StartCapture has returned, so the list names started captures and
      // nothing else.
      files_.push_back(f);
    }
  }
  ~Captures() {
    for (const WireFile& f : files_) machine_.Wire(f.wire).StopCapture();
  }
  Captures(const Captures&) = delete;
  Captures& operator=(const Captures&) = delete;

  void Report(std::ostream& out) {
    // Stops the captures in a loop of their own, before the first line claims that a file was
    // written.
    for (const WireFile& f : files_) machine_.Wire(f.wire).StopCapture();
    for (const WireFile& f : files_)
      fmt::print(out, "capture of wire {} written to {}\n", f.wire, f.file);
    // Leaves the destructor nothing to stop a second time; another call to Report would print
    // nothing.
    files_.clear();
  }

 private:
  Machine& machine_;
  std::vector<WireFile> files_;
};

// The replays are held by pointer because a PcapReplay cannot be copied and its scheduled callback
// captures its own address, which must not change as the vector grows. A file that cannot be
// opened throws from the constructor, with the file's name already in the message.
std::vector<std::unique_ptr<PcapReplay>> OpenReplays(Machine& machine,
                                                     const std::vector<WireFile>& files) {
  std::vector<std::unique_ptr<PcapReplay>> replays;
  for (const WireFile& f : files) {
    replays.push_back(std::make_unique<PcapReplay>(machine.Wire(f.wire), f.file));
  }
  return replays;
}

// Everything the options ask for, opened before the run prints anything: a bad option ends
// the run with its one-line message alone.
struct Endpoints {
  // Parallel to devices: the device at an index was opened for the choice at the same index.
  std::vector<TapChoice> taps;
  std::vector<std::unique_ptr<TapDevice>> devices;
  std::unique_ptr<Captures> captures;
  // Declared last and so destroyed first: a replay cancels its pending event and detaches from its
  // wire while the captures still exist.
  std::vector<std::unique_ptr<PcapReplay>> replays;
};

Endpoints OpenEndpoints(Session& session, const RunOptions& options) {
  Machine& machine = session.Host();
  Endpoints e;
  e.taps = TapChoices(options.taps, session);
  for (const TapChoice& tap : e.taps) e.devices.push_back(std::make_unique<TapDevice>(tap.name));
  // Both option lists are parsed before any of their files is opened, so a wrong wire number in
  // --capture is reported before a replay is touched. The replays are then opened ahead of the
  // captures, so an unreadable replay file ends the run before a capture has started.
  const auto replays = WireFiles(options.replays, "--replay", machine.WireCount());
  const auto captures = WireFiles(options.captures, "--capture", machine.WireCount());
  e.replays = OpenReplays(machine, replays);
  e.captures = std::make_unique<Captures>(machine, captures);
  return e;
}

// ---- the traffic mix ---------------------------------------------------------------

Mac StationOf(Session& session, std::size_t adapter) {
  Mac mac;
  std::memcpy(mac.data(), session.Record(adapter).CurrentAddress, mac.size());
  return mac;
}

// The bound protocols of the first two adapters talk: 10.0.0.1 on the first, 10.0.0.2 on
// the second. The run plays both stacks, each answer a step after its question.
class TrafficMix {
 public:
  // The second route is built from the first with the ends swapped, so a_ must stay declared
  // before b_: members are initialized in declaration order, whatever the order written here.
  TrafficMix(Session& session, std::size_t first, std::size_t second)
      : session_(session),
        first_(first),
        second_(second),
        a_{StationOf(session, second), StationOf(session, first), kFirstHost, kSecondHost},
        b_{a_.source, a_.destination, kSecondHost, kFirstHost} {}

  // Sends 19 frames in 13 steps, each frame scripted in advance rather than produced in response
  // to what arrived. The order of the steps is therefore the only thing that makes the exchange a
  // plausible conversation.
  void Play() {
    // The filter changes restart the controllers: a frame arriving within microseconds of
    // a restart is not taken, so the conversation begins a step later.
    JoinGroup();
    session_.Advance(kStep);
    Step(first_, {ArpRequest(a_.source, kFirstHost, kSecondHost)});
    Step(second_, {ArpReply(a_.source, b_.source, kSecondHost, kFirstHost)});
    Step(first_, {IcmpEcho("ping", a_, false, 1, 56)});
    Step(second_, {IcmpEcho("pong", b_, true, 1, 56)});
    // A web request and its answer.
    Step(first_, {Tcp("SYN", a_, 40001, 80, kTcpSyn, 0)});
    Step(second_, {Tcp("SYN ACK", b_, 80, 40001, kTcpSyn | kTcpAck, 0)});
    Step(first_, {Tcp("ACK", a_, 40001, 80, kTcpAck, 0),
                  Tcp("GET", a_, 40001, 80, kTcpPsh | kTcpAck, 320)});
    // Both segments go down in one Send call, which exercises a batch. With 20-byte IPv4 and TCP
    // headers, 1460 bytes of data fill a 1500-byte Ethernet payload.
    Step(second_, {Tcp("data", b_, 80, 40001, kTcpAck, 1460),
                   Tcp("data", b_, 80, 40001, kTcpPsh | kTcpAck, 700)});
    Step(first_, {Tcp("ACK", a_, 40001, 80, kTcpAck, 0)});
    // Media to the second host's port 5004, a full-size datagram among them.
    Step(first_, {Udp("media", a_, 40000, 5004, 172), Udp("media", a_, 40000, 5004, 172),
                  Udp("media", a_, 40000, 5004, 1472)});
    // A name query no rule tags, and its answer.
    Step(first_, {Udp("query", a_, 40002, 53, 30)});
    Step(second_, {Udp("answer", b_, 53, 40002, 46)});
    // Broadcast and multicast from the second host: the joined group comes up at the first
    // adapter, the other group does not pass its filter.
    Route broadcast = b_;
    // The three copies keep the second host as source. The Ethernet and IP destinations have to be
    // changed together, or the frame would be filtered by one address and read by the other.
    broadcast.destination = kBroadcast;
    broadcast.to = kSubnetBroadcast;
    Route joined = b_;
    joined.destination = MulticastMac(kJoinedGroup);
    joined.to = kJoinedGroup;
    Route other = b_;
    other.destination = MulticastMac(kOtherGroup);
    other.to = kOtherGroup;
    Step(second_, {Udp("broadcast", broadcast, 137, 137, 50), Udp("mDNS", joined, 5353, 5353, 40),
                   Udp("group", other, 5000, 5000, 20)});
  }

  // The first adapter's cable is pulled for a while; a ping from the second host while it
  // is out gets no answer, one after it is back does.
  void FlapLink(std::vector<RunAction>& actions) {
    hw::Cable& cable = session_.CableOf(session_.ControllerOfAdapter(first_));
    const std::string name = session_.Adapter(first_).name;
    actions.push_back({session_.Now(), name, "cable pulled"});
    cable.Pull();
    // Each half is 5.5 s, longer than the 5-second link timer, so at least one tick falls before
    // the ping and another after it. With the step's 2 ms the cable is out for 11.002 s.
    session_.Advance(kCableOut / 2);
    Step(second_, {IcmpEcho("ping", b_, false, 2, 56)});
    session_.Advance(kCableOut / 2);
    actions.push_back({session_.Now(), name, "cable plugged in"});
    cable.Plug();
    session_.Advance(kCableBack);
    // A new sequence number, 3, keeps this exchange apart from the unanswered 2. The three pings
    // and pongs here bring the total sent to 22 frames.
    Step(second_, {IcmpEcho("ping", b_, false, 3, 56)});
    Step(first_, {IcmpEcho("pong", a_, true, 3, 56)});
    session_.Advance(kStep);
  }

  std::size_t Sent() const { return sent_; }

 private:
  void JoinGroup() {
    const Mac group = MulticastMac(kJoinedGroup);
    // Only the first adapter gets the group list, although both get the multicast bit in the
    // filter below. That difference is what the multicast frames at the end of Play rely on.
    session_.Set(first_, OID_802_3_MULTICAST_LIST, group);
    ULONG filter =
        NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
    // The filter is passed as the raw bytes of a ULONG, as this OID expects. Directed 1, multicast
    // 2 and broadcast 8 combine to 0x0B, laid out as 0B 00 00 00 on a little-endian machine.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&filter);
    for (std::size_t adapter : {first_, second_}) {
      session_.Set(adapter, OID_GEN_CURRENT_PACKET_FILTER,
                   std::span<const std::uint8_t>(bytes, sizeof filter));
    }
  }

  // Hands the frames to the adapter as one batch, then lets the clock run so they can arrive
  // before the next step.
  void Step(std::size_t adapter, const std::vector<NamedFrame>& frames) {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const NamedFrame& frame : frames) bytes.push_back(frame.bytes);
    session_.Send(adapter, bytes);
    // Counts frames handed over, whatever became of them; AllSentOk judges the results later.
    sent_ += bytes.size();
    session_.Advance(kStep);
  }

  Session& session_;
  std::size_t first_;
  std::size_t second_;
  Route a_;  // from the first host to the second
  Route b_;  // back
  std::size_t sent_ = 0;
};

// ---- the end of a run --------------------------------------------------------------

std::vector<std::pair<std::size_t, hw::Crossing>> AllCrossings(Machine& machine) {
  std::vector<std::pair<std::size_t, hw::Crossing>> all;
  for (std::size_t w = 0; w < machine.WireCount(); ++w) {
    for (const hw::Crossing& crossing : machine.Wire(w).Crossings()) all.emplace_back(w, crossing);
  }
  // The sort is stable, so frames with equal times stay in wire order, and within a wire in the
  // order its record lists them.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.second.time < b.second.time; });
  return all;
}

// A packet still queued counts as a failure just as a bad status does, since it has no result yet
// to look at. Adapters that are not up are skipped, and one that sent nothing passes.
bool AllSentOk(Session& session) {
  for (std::size_t i = 0; i < session.AdapterCount(); ++i) {
    if (!session.Adapter(i).up) continue;
    if (session.Block(i).Protocol().Queued() != 0) return false;
    for (const ndis::SendResult& result : session.SendResults(i)) {
      if (result.status != NDIS_STATUS_SUCCESS) return false;
    }
  }
  return true;
}

// Halts every adapter, runs the final checks and prints the verdict. True when clean.
bool HaltAndJudge(Session& session, std::ostream& out, nlohmann::json* document) {
  // Halting comes before the final checks, which are meant to see the state the adapters leave
  // behind.
  for (std::size_t i = 0; i < session.AdapterCount(); ++i) {
    if (session.Adapter(i).up) session.Halt(i);
  }
  Machine& machine = session.Host();
  machine.FinalChecks("after halt");
  const bool clean = machine.Checks().Clean();
  if (document != nullptr) (*document)["verifier"] = clean ? "clean" : machine.Checks().Report();
  if (!clean) {
    fmt::print(out, "\nadapters halted; verifier:\n{}", machine.Checks().Report());
    return false;
  }
  fmt::print(out, "\nadapters halted; verifier: clean\n");
  return true;
}

std::string WireSummary(const Machine& machine) {
  const MachineSpec& spec = machine.Spec();
  std::vector<std::string> speeds;
  // A machine without a list of wires has a single one at the common speed: with wire_mbps at 100
  // the text is "1 wire (100 Mbit/s)". With a list, that common speed is ignored.
  if (spec.wires.empty()) speeds.push_back(fmt::format("{} Mbit/s", spec.wire_mbps));
  for (const WireSpec& wire : spec.wires) speeds.push_back(fmt::format("{} Mbit/s", wire.mbps));
  return fmt::format("{} wire{} ({})", speeds.size(), speeds.size() == 1 ? "" : "s",
                     fmt::join(speeds, ", "));
}

// ---- the two kinds of run ----------------------------------------------------------

int RunInVirtualTime(Session& session, Endpoints& endpoints, std::ostream& out,
                     nlohmann::json* document) {
  Machine& machine = session.Host();
  Captures& captures = *endpoints.captures;
  auto& replays = endpoints.replays;
  std::vector<std::size_t> up;
  for (std::size_t i = 0; i < session.AdapterCount(); ++i) {
    if (session.Adapter(i).up) up.push_back(i);
  }
  std::vector<RunAction> actions;
  std::size_t sent = 0;
  // Replays take the place of the traffic mix. They are all started before the clock moves, so
  // their first frames share one start time and the files play side by side.
  if (!replays.empty()) {
    for (auto& replay : replays) replay->Start();
    // The limit is so far off that in practice only the replays end the wait. A file with no
    // playable frame is finished as soon as it starts.
    machine.Clock().RunUntil(
        [&] {
          return std::all_of(replays.begin(), replays.end(),
                             [](const auto& r) { return r->Finished(); });
        },
        std::numeric_limits<hw::Microseconds>::max() / 2);
    // A replay turns finished in the same callback that sends its last frame, so that frame may
    // still be on its way and needs this time before the report.
    session.Advance(kSettle);
  } else if (up.size() >= 2) {
    TrafficMix mix(session, up[0], up[1]);
    mix.Play();
    mix.FlapLink(actions);
    sent = mix.Sent();
  }

  // The report is written before the halt, while the session still has its adapters up.
  RunReport report(session, out, document);
  report.Adapters();
  report.Rules();
  report.Events(actions);
  report.EventLog();
  report.OidStatistics();
  report.PrivateCounters();
  report.Protocols();
  report.Crossings(AllCrossings(machine));
  for (const auto& replay : replays) {
    const auto& t = replay->Totals();
    fmt::print(out, "\nreplay of {}: {} frames played, {} stored cut short and {} runts skipped\n",
               replay->File().string(), t.played, t.cut_short, t.runts);
    // Indexing a missing key yields null, which push_back turns into an array; the "replays" key
    // therefore appears only when there was a replay.
    if (document != nullptr) {
      (*document)["replays"].push_back({{"file", replay->File().string()},
                                        {"played", t.played},
                                        {"cut_short", t.cut_short},
                                        {"runts", t.runts}});
    }
  }
  fmt::print(out, "\n");
  captures.Report(out);
  // Worked out before the halt, while the queues and send results still describe the run. One
  // adapter of two failing to come up gives 1 against 2 and so exit status 1. A single healthy
  // adapter without replays passes although nothing was sent, because the mix needs two.
  const bool ok = AllSentOk(session) && !up.empty() && up.size() == session.AdapterCount() &&
                  (sent > 0 || !replays.empty() || up.size() < 2);
  // HaltAndJudge stands first so that the adapters are halted and the verdict printed even when ok
  // is already false.
  return HaltAndJudge(session, out, document) && ok ? 0 : 1;
}

int RunBridged(Session& session, Endpoints& opened, const RunOptions& options, std::ostream& out,
               nlohmann::json* document) {
  Machine& machine = session.Host();
  // Held to the end, so that the report comes out whatever signals follow the first.
  StopSignals signals;
  const std::vector<TapChoice>& choices = opened.taps;
  auto& devices = opened.devices;
  Captures& captures = *opened.captures;
  auto& replays = opened.replays;

  // Held by pointer so that the address captured by each Watch callback stays valid when the
  // vector grows. Declared before the runner, the endpoints also outlive it.
  std::vector<std::unique_ptr<TapEndpoint>> endpoints;
  std::vector<std::size_t> bridged;
  RealTimeRunner runner(machine.Clock());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    TapEndpoint* endpoint = endpoints
                                .emplace_back(std::make_unique<TapEndpoint>(
                                    machine.Wire(WireOf(session, choices[i].adapter)), *devices[i]))
                                .get();
    runner.Watch(devices[i]->Descriptor(), [endpoint] { endpoint->Pump(); });
    // Filled in the order of the choices, so the bridge's totals can be read with the same index.
    bridged.push_back(choices[i].adapter);
  }
  HostBridge bridge(session, bridged);
  runner.SetWork([&bridge] { return bridge.Pending(); }, [&bridge] { bridge.Flush(); });
  // A long run keeps no list of frames: they are counted as they cross.
  RunReport::Tally tally;
  // Adds the recorded crossings to the tally and empties the wires' records, so a crossing is
  // counted once however often this runs.
  auto count = [&] {
    for (std::size_t w = 0; w < machine.WireCount(); ++w) {
      for (const hw::Crossing& crossing : machine.Wire(w).Crossings())
        RunReport::Count(tally, w, crossing);
      machine.Wire(w).ClearCrossings();
    }
  };
  // Takes in whatever crossed while the session was coming up, so the tally covers those frames
  // too.
  count();

  for (std::size_t i = 0; i < choices.size(); ++i) {
    fmt::print(out, "bridging TAP {} to adapter {} on wire {}\n", choices[i].name,
               session.Adapter(choices[i].adapter).name, WireOf(session, choices[i].adapter));
  }
  if (options.duration) {
    fmt::print(out, "running in real time for {} s\n", *options.duration);
  } else {
    fmt::print(out, "running in real time until interrupted (Ctrl-C)\n");
  }
  // The run may now last indefinitely; without the flush these lines could sit in the buffer until
  // it ends.
  out.flush();

  // The replays do not decide when a bridged run stops; the duration or a stop signal can end it
  // with frames still unplayed.
  for (auto& replay : replays) replay->Start();
  std::optional<std::chrono::microseconds> limit;
  if (options.duration) {
    // 2.5 s becomes 2,500,000 microseconds, and any smaller fraction is cut off. Without a
    // duration the limit stays empty.
    limit = std::chrono::microseconds(static_cast<std::int64_t>(*options.duration * 1e6));
  }
  // The crossings are counted at every turn, so that the record stays small.
  runner.EveryTurn(count);
  RealTimeRunner::Stop stop = runner.Run(signals, limit);
  // Picks up crossings left since the last counted turn, before the tally is reported.
  count();
  fmt::print(out, "\nstopped: {} at {}\n", StopText(stop), Seconds(machine.Clock().Now()));
  if (document != nullptr) {
    (*document)["stopped"] = {{"by", StopText(stop)}, {"at", Seconds(machine.Clock().Now())}};
  }

  RunReport report(session, out, document);
  report.Adapters();
  report.Rules();
  report.Events({});
  report.EventLog();
  report.OidStatistics();
  report.PrivateCounters();
  {
    Table table({{"TAP"},
                 {"adapter"},
                 {"from Linux", Table::Align::kRight},
                 {"to Linux", Table::Align::kRight},
                 {"dropped", Table::Align::kRight},
                 {"received", Table::Align::kRight},
                 {"sent out", Table::Align::kRight}});
    // One index reads three lists built in the same order: the choices, their endpoints and the
    // bridge's totals.
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const auto& t = endpoints[i]->Totals();
      const auto& b = bridge.Totals()[i];
      table.Add({choices[i].name, session.Adapter(choices[i].adapter).name,
                 fmt::format("{}", t.from_linux), fmt::format("{}", t.to_linux),
                 fmt::format("{}", t.dropped), fmt::format("{}", b.received),
                 fmt::format("{}", b.forwarded)});
    }
    report.Section("the host bridge", table,
                   "  (received: frames the host protocol received on the adapter; sent out: "
                   "frames the bridge sent through it)\n");
  }
  report.WireTally(tally);
  fmt::print(out, "\n");
  captures.Report(out);
  // Here the verifier alone decides the status; send results and adapters that stayed down do not
  // enter into it, unlike in a virtual-time run.
  return HaltAndJudge(session, out, document) ? 0 : 1;
}

// The machine given, or the machine file's, or the built-in one; the registry files over the
// last two.
MachineDescription RunDescription(const RunOptions& options) {
  // A machine passed in by the caller wins over a machine file, and is copied as it stands.
  if (options.machine) return *options.machine;
  if (options.machine_file) {
    return LoadMachineDescription(options.machine_file, options.registry_files, false);
  }
  MachineDescription description = BuiltinRunMachine(!options.taps.empty());
  ApplyRegistryFiles(description, options.registry_files);
  return description;
}

}  // namespace

int RunBuiltin(const RunOptions& options, std::ostream& out) {
  MachineDescription description = RunDescription(options);
  // The missing --tap is reported first: a duration of -5 without --tap gets the message about
  // --tap, not the one about the number.
  if (options.duration && (*options.duration <= 0 || options.taps.empty())) {
    throw std::runtime_error(options.taps.empty()
                                 ? "--duration: only a run with --tap lasts a while"
                                 : "--duration: give a number of seconds above 0");
  }
  SessionOptions session_options;
  session_options.driver_image = options.driver_image;
  Session session(std::move(description), session_options);
  // Declared after the session and so destroyed before it, which the replays and captures need
  // because their destructors still use the machine's wires.
  Endpoints endpoints = OpenEndpoints(session, options);

  // With --json the tables go into one document and the printed lines nowhere.
  nlohmann::json document = nlohmann::json::object();
  // A null sink tells the run functions to record nothing for JSON; they test it before writing.
  nlohmann::json* sink = options.json ? &document : nullptr;
  // A stream without a buffer drops what is written to it, so the report code can print without
  // knowing about --json.
  std::ostream discard(nullptr);
  std::ostream& text = options.json ? discard : out;
  fmt::print(text, "vrnic run: {}, {} adapter{} on {}\n", session.Description().title,
             session.AdapterCount(), session.AdapterCount() == 1 ? "" : "s",
             WireSummary(session.Host()));
  document["title"] = session.Description().title;
  document["wires"] = WireSummary(session.Host());
  const int status = options.taps.empty() ? RunInVirtualTime(session, endpoints, text, sink)
                                          : RunBridged(session, endpoints, options, text, sink);
  if (options.json) {
    document["exit_status"] = status;
    // The only output in JSON mode, written once the status is known, so a run that throws leaves
    // no partial document.
    out << document.dump(2) << '\n';
  }
  return status;
}

}  // namespace vr::tool
