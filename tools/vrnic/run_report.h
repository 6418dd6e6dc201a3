// The tables `vrnic run` prints about a session: the adapters, the 802.1p rules, link and
// status events with their virtual time, the event log, each adapter's statistics as NDIS
// reports them (information requests) and as the private request reports them, what the
// bound protocols sent and received, and what crossed each wire with its 802.1Q priority.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/virtual_clock.h"
#include "vrnic/table.h"
#include "vrnic/session.h"
#include "wire/crossing.h"

namespace vr::tool {

// Something the run itself did to the machine, shown among the events (a cable pulled).
struct RunAction {
  hw::Microseconds time;
  std::string adapter;
  std::string what;
};

// Virtual time as a person reads it: seconds with six decimals, "12.000431 s".
std::string Seconds(hw::Microseconds time);

// The wire an adapter's controller is plugged into (0 when it has not been up).
std::size_t WireOf(const Session& session, std::size_t adapter);

class RunReport {
 public:
  // Prints the tables to `out`; with `document`, puts each into it instead, under its title
  // in "sections", and prints nothing.
  RunReport(Session& session, std::ostream& out, nlohmann::json* document = nullptr)
      : session_(session), out_(out), document_(document) {}

  void Adapters();
  void Rules();
  void Events(const std::vector<RunAction>& actions);
  void EventLog();
  void OidStatistics();
  void PrivateCounters();
  void Protocols();
  // Every frame that crossed the machine's wires, in time order.
  void Crossings(const std::vector<std::pair<std::size_t, hw::Crossing>>& crossings);

  // A count of frames by wire, sender and priority, for runs too long to list every frame.
  struct TallyKey {
    std::size_t wire;
    std::string source;
    int priority;  // -1: untagged
    auto operator<=>(const TallyKey&) const = default;
  };
  struct TallyCount {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
  };
  using Tally = std::map<TallyKey, TallyCount>;
  static void Count(Tally& tally, std::size_t wire, const hw::Crossing& crossing);
  void WireTally(const Tally& tally);

  // The name a person knows a wire port by: the adapter driving the controller on it, or
  // the port's own name (a TAP interface, a replay, the host's station).
  std::string PortName(const std::string& port) const;

  // A table of the run's own under its title, with a note below it for the reader.
  void Section(const std::string& title, const Table& table, const std::string& note = "");

 private:
  void Title(const std::string& title);
  // The current section's table, printed or kept.
  void Emit(const Table& table);
  // A line for the reader of the printed report (an empty section, a legend).
  void Note(const std::string& text);
  std::string Query32(std::size_t adapter, NDIS_OID oid);

  Session& session_;
  std::ostream& out_;
  nlohmann::json* document_;
  std::string section_;
};

}  // namespace vr::tool
