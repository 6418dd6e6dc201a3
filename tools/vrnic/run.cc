#include "vrnic/run.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstring>
#include <vector>

#include "debugger/adapter_session.h"
#include "machine/machine.h"
#include "vrnic/load_machine.h"
#include "vrnic/frames.h"
#include "wire/crossing.h"

namespace vr::tool {

namespace {

constexpr Ipv4 kThisHost = {10, 0, 0, 1};
constexpr Ipv4 kMediaServer = {10, 0, 0, 2};
constexpr Ipv4 kWebServer = {10, 0, 0, 7};
constexpr Mac kMediaServerMac = {0x00, 0x00, 0xE8, 0x00, 0x00, 0x02};
constexpr Mac kWebServerMac = {0x00, 0x00, 0xE8, 0x00, 0x00, 0x07};
constexpr Mac kAllHosts = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kTcp = 6;
constexpr hw::Microseconds kSendTime = 50'000;
constexpr hw::Microseconds kCableOutTime = 11'000'000;

MachineSpec RunMachine() {
  MachineSpec spec;
  spec.pci = {
      PciSlot{.device = 1,
              .board = {.revision = 0x26, .station_address = {0x00, 0x00, 0xE8, 0x01, 0x26, 0x01}}},
      PciSlot{.device = 2,
              .board = {.revision = 0x10, .station_address = {0x00, 0x00, 0xE8, 0x02, 0x10, 0x02}}},
  };
  return spec;
}

std::vector<AdapterInstance> RunInstances() {
  using ndis::RegistryValue;
  return {
      {"VRNICm41", ndis::ParameterSet{{"SlotNumber", RegistryValue::Dword(1)},
                                      {"BusType", RegistryValue::Dword(5)},
                                      {"Priority8021p", RegistryValue::Dword(1)}}},
      {"VRNICm42", ndis::ParameterSet{{"SlotNumber", RegistryValue::Dword(2)},
                                      {"BusType", RegistryValue::Dword(5)}}},
  };
}

// The rules the diagnostic tool would add through the private request: media to one host
// at priority 5, web traffic to any host of the subnet at 3, ARP broadcasts at 6.
void AddRules(Machine& machine, std::ostream& out) {
  if (DRIVER_ROUTINE(machine, TarvoCreatePriorityRuleTable)() != NDIS_STATUS_SUCCESS) {
    fmt::print(out, "  no memory for the 802.1p rule table\n");
    return;
  }
  auto add = DRIVER_ROUTINE(machine, TarvoAddPriorityRule);
  PRIORITY_KEY media{};
  media.Protocol = kUdp;
  media.DestinationPort = 5004;
  std::memcpy(media.IpAddress, kMediaServer.data(), 4);
  media.Priority = 5;
  add(&media, TRUE, TARVO_RULE_KIND_IP);  // open source port: any sender port
  PRIORITY_KEY web{};
  web.Protocol = kTcp;
  web.DestinationPort = 80;
  std::memcpy(web.IpAddress, kWebServer.data(), 3);  // 10.0.0.0: any host
  web.Priority = 3;
  add(&web, TRUE, TARVO_RULE_KIND_IP);
  PRIORITY_KEY arp{};
  std::memcpy(arp.DestinationAddress, kBroadcast.data(), 6);
  arp.EtherType = 0x0806;
  arp.Priority = 6;
  add(&arp, FALSE, TARVO_RULE_KIND_ADDRESS);
  fmt::print(out,
             "802.1p rules: UDP to 10.0.0.2:5004 from any port -> 5; TCP to 10.0.0.*:80 -> 3; ARP "
             "broadcast -> 6\n");
}

std::string Address(const UCHAR* a) {
  return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", a[0], a[1], a[2], a[3], a[4],
                     a[5]);
}

const char* StatusText(NDIS_STATUS status) {
  switch (status) {
    case NDIS_STATUS_SUCCESS:
      return "success";
    case NDIS_STATUS_RESOURCES:
      return "resources";
    case NDIS_STATUS_FAILURE:
      return "failure";
    case NDIS_STATUS_INVALID_LENGTH:
      return "invalid length";
    default:
      return "other";
  }
}

// The cable of the board an initialized adapter drives: its PCI slot, or its legacy board's
// I/O base.
hw::Cable& CableOf(Machine& machine, const TARVO_ADAPTER& adapter) {
  const MachineSpec& spec = machine.Spec();
  for (std::size_t i = 0; adapter.BusFound == TARVO_BUS_PCI && i < spec.pci.size(); ++i) {
    if (spec.pci[i].device == adapter.SlotNumber) return machine.PciCable(i);
  }
  for (std::size_t i = 0; adapter.BusFound != TARVO_BUS_PCI && i < spec.legacy.size(); ++i) {
    if (spec.legacy[i].io_base == adapter.IoBaseAddress) return machine.LegacyCable(i);
  }
  throw std::logic_error("no board in the machine for the adapter at I/O " +
                         std::to_string(adapter.IoBaseAddress));
}

// The run's own machine, or the machine file; the registry files over either.
MachineDescription RunDescription(const RunOptions& options) {
  if (options.machine_file) {
    return LoadMachineDescription(options.machine_file, options.registry_files, false);
  }
  MachineDescription description{"built-in machine, two PCI adapters on one 10 Mbit/s segment",
                                 RunMachine(), RunInstances()};
  ApplyRegistryFiles(description, options.registry_files);
  return description;
}

}  // namespace

int RunBuiltin(const RunOptions& options, std::ostream& out) {
  MachineDescription description = RunDescription(options);
  Machine machine(description.spec);
  NTSTATUS loaded = machine.LoadDriver(options.driver_image);
  fmt::print(out, "vrnic run: {}\n", description.title);
  if (loaded != STATUS_SUCCESS) {
    fmt::print(out, "driver failed to load: 0x{:08X}\n", static_cast<ULONG>(loaded));
    return 1;
  }
  if (options.capture) machine.Wire().StartCapture(options.capture->string());

  std::vector<ndis::MiniportBlock*> up;
  fmt::print(out, "\n{:<9} {:>4} {:>4} {:>7}  {:<17}  {:>6} {:>3}  {}\n", "adapter", "slot", "bus",
             "variant", "station address", "I/O", "IRQ", "initialize");
  for (const AdapterInstance& instance : description.adapters) {
    auto& block = machine.AddAdapterInstance(instance.name, instance.parameters);
    NDIS_STATUS status = machine.Ndis().InitializeMiniport(block, {NdisMedium802_3});
    if (status != NDIS_STATUS_SUCCESS) {
      fmt::print(out, "{:<9} {:>4} {:>4} {:>7}  {:<17}  {:>6} {:>3}  0x{:08X}\n", instance.name,
                 "-", "-", "-", "-", "-", "-", static_cast<ULONG>(status));
      continue;
    }
    const auto& a = *static_cast<const TARVO_ADAPTER*>(block.Context());
    fmt::print(out, "{:<9} {:>4} {:>4} {:>7}  {:<17}  0x{:04X} {:>3}  success\n", instance.name,
               a.SlotNumber, a.BusFound == TARVO_BUS_PCI ? "PCI" : "?", a.ChipVariant,
               Address(a.CurrentAddress), a.IoBaseAddress, a.InterruptLevel);
    up.push_back(&block);
  }
  fmt::print(out, "\n");
  if (up.empty()) return 1;
  AddRules(machine, out);

  const auto& first = *static_cast<const TARVO_ADAPTER*>(up.front()->Context());
  Mac source;
  std::memcpy(source.data(), first.CurrentAddress, 6);
  std::vector<NamedFrame> frames = {
      ArpRequest(source, kThisHost, kMediaServer),
      Ipv4Datagram("UDP media", kMediaServerMac, source, kThisHost, kMediaServer, kUdp, 40000, 5004,
                   160),
      Ipv4Datagram("TCP web", kWebServerMac, source, kThisHost, kWebServer, kTcp, 40001, 80, 512),
      Ipv4Datagram("UDP other port", kMediaServerMac, source, kThisHost, kMediaServer, kUdp, 40002,
                   53, 30),
      Ipv4Datagram("UDP multicast", kAllHosts, source, kThisHost, {224, 0, 0, 1}, kUdp, 40003, 9,
                   18),
      Ipv4Datagram("UDP full size", kMediaServerMac, source, kThisHost, kMediaServer, kUdp, 40004,
                   5004, 1472),
  };
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& frame : frames) bytes.push_back(frame.bytes);
  up.front()->Protocol().Send(bytes);
  // The second adapter answers: a directed frame back to the first one.
  if (up.size() > 1) {
    const auto& second = *static_cast<const TARVO_ADAPTER*>(up[1]->Context());
    Mac back;
    std::memcpy(back.data(), second.CurrentAddress, 6);
    up[1]->Protocol().Send(
        {Ipv4Datagram("UDP reply", source, back, kMediaServer, kThisHost, kUdp, 5004, 40000, 64)
             .bytes});
  }
  machine.Clock().AdvanceBy(kSendTime);

  fmt::print(out, "sent through {}:\n", up.front()->Name());
  const auto& results = up.front()->Protocol().Results();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto result =
        std::find_if(results.begin(), results.end(), [i](const auto& r) { return r.id == i; });
    fmt::print(out, "  {:<16} {:>5} bytes  {}\n", frames[i].what, frames[i].bytes.size(),
               result == results.end() ? "still queued" : StatusText(result->status));
  }
  fmt::print(out, "\nwire:\n");
  for (const hw::Crossing& crossing : machine.Wire().Crossings()) {
    fmt::print(out, "  {}\n", hw::FormatCrossing(crossing));
  }
  // The second adapter's cable is pulled for a while: the link timer (every 5 s) reports it.
  if (up.size() > 1) {
    hw::Cable& cable = CableOf(machine, *static_cast<const TARVO_ADAPTER*>(up[1]->Context()));
    cable.Pull();
    machine.Clock().AdvanceBy(kCableOutTime);
    cable.Plug();
    machine.Clock().AdvanceBy(kCableOutTime);
  }

  fmt::print(out, "\nreceived:\n");
  for (const auto& received : machine.Ndis().Receives()) {
    fmt::print(out, "  {} us {}: {} bytes\n", received.time, received.adapter,
               received.data.size());
  }
  fmt::print(out, "\nlink events:\n");
  for (const auto& status : machine.Ndis().StatusIndications()) {
    const char* what = status.status == NDIS_STATUS_MEDIA_CONNECT      ? "media connect"
                       : status.status == NDIS_STATUS_MEDIA_DISCONNECT ? "media disconnect"
                                                                       : "other status";
    fmt::print(out, "  {} us {}: {}\n", status.time, status.adapter, what);
  }
  fmt::print(out, "\n{:<9} {:>8} {:>8} {:>9} {:>9} {:>9} {:>9}\n", "counters", "tx ok", "rx ok",
             "tx error", "rx error", "missed", "rx crc");
  for (const ndis::MiniportBlock* block : up) {
    const auto& a = *static_cast<const TARVO_ADAPTER*>(block->Context());
    fmt::print(out, "{:<9} {:>8} {:>8} {:>9} {:>9} {:>9} {:>9}\n", block->Name(), a.TxOkFrames,
               a.RxOkFrames, a.TxErrorFrames, a.RxErrorFrames, a.MissedFrames, a.RxCrcErrors);
  }
  fmt::print(out, "(the driver counts a sent frame when its transmit slot is used again)\n");

  // The same statistics as NDIS reports them to the protocols.
  fmt::print(out, "\n{:<9} {:>8} {:>8} {:>9} {:>9} {:>9} {:>10} {:>6}\n", "OIDs", "xmit ok",
             "rcv ok", "xmit err", "rcv err", "no buffer", "link Mbit", "media");
  for (ndis::MiniportBlock* block : up) {
    auto query = [&](NDIS_OID oid) -> std::string {
      const std::uint8_t room[sizeof(ULONG)] = {};
      ndis::InformationRequest r = machine.Ndis().QueryInformation(*block, oid, room);
      if (r.status != NDIS_STATUS_SUCCESS || r.buffer.size() < sizeof(ULONG)) return "-";
      ULONG value = 0;
      std::memcpy(&value, r.buffer.data(), sizeof value);
      return std::to_string(value);
    };
    std::string speed = query(OID_GEN_LINK_SPEED);  // in units of 100 bit/s
    if (speed != "-") speed = std::to_string(std::stoul(speed) / 10000);
    std::string media = query(OID_GEN_MEDIA_CONNECT_STATUS);
    fmt::print(out, "{:<9} {:>8} {:>8} {:>9} {:>9} {:>9} {:>10} {:>6}\n", block->Name(),
               query(OID_GEN_XMIT_OK), query(OID_GEN_RCV_OK), query(OID_GEN_XMIT_ERROR),
               query(OID_GEN_RCV_ERROR), query(OID_GEN_RCV_NO_BUFFER), speed,
               media == "0"   ? "up"
               : media == "1" ? "down"
                              : media);
  }
  fmt::print(out, "\nevent log: {}\n", machine.Ndis().EventLog().empty() ? "empty" : "");
  for (const auto& entry : machine.Ndis().EventLog()) {
    fmt::print(out, "  {} us {}: 0x{:08X} {}\n", entry.time, entry.adapter, entry.code,
               fmt::join(entry.values, " "));
  }
  if (options.capture) {
    machine.Wire().StopCapture();
    fmt::print(out, "capture written to {}\n", options.capture->string());
  }
  bool all_sent = results.size() == frames.size() &&
                  std::all_of(results.begin(), results.end(),
                              [](const auto& r) { return r.status == NDIS_STATUS_SUCCESS; });
  for (ndis::MiniportBlock* block : up) machine.Ndis().HaltMiniport(*block);
  machine.FinalChecks("after halt");
  if (!machine.Checks().Clean()) {
    fmt::print(out, "\nverifier:\n{}", machine.Checks().Report());
    return 1;
  }
  fmt::print(out, "adapters halted; verifier: clean\n");
  return all_sent ? 0 : 1;
}

}  // namespace vr::tool
