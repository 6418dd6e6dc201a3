/*
 * Builds the described machine, loads the driver into it and reports its registration, the boards'
 * resources, and what each adapter instance configures and discovers. RunProbe picks the output
 * form, while Probe writes its findings to both the text stream and the JSON document. The order
 * is fixed: the driver loads before instances are added, sessions are released before the
 * driver-wide tables are freed, and the final checks come last. Exceptions pass through to the
 * caller.
 */
#include "vrnic/probe.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "debugger/adapter_session.h"
#include "vrnic/load_machine.h"
#include "vrnic/names.h"

namespace vr::tool {

namespace {

// Two uppercase digits per byte, so 0, 0, 0xE8, 1, 0x26, 1 prints as 00-00-E8-01-26-01, the form
// machine files use.
std::string Address(const std::array<UCHAR, 6>& a) {
  return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", a[0], a[1], a[2], a[3], a[4],
                     a[5]);
}

// Gives text in both cases, so "duplex" in the JSON document is a string even when the mode is a
// number.
std::string Duplex(USHORT mode) {
  return mode == TARVO_DUPLEX_NOT_FORCED ? std::string("auto") : fmt::format("{}", mode);
}

// Reports the DriverEntry status and the registration separately, since each is read from its own
// source. The status is cast to unsigned so that a negative NTSTATUS prints as its usual
// 0xC....... pattern.
void PrintRegistration(Machine& machine, NTSTATUS status, std::ostream& out,
                       nlohmann::json& document) {
  fmt::print(out, "driver {}: DriverEntry returned 0x{:08X}\n",
             machine.Driver().Path().filename().string(), static_cast<ULONG>(status));
  nlohmann::json& driver = document["driver"];
  driver["file"] = machine.Driver().Path().filename().string();
  driver["driver_entry"] = fmt::format("0x{:08X}", static_cast<ULONG>(status));
  const auto& registered = machine.Ndis().Registered();
  driver["registered"] = registered.has_value();
  // Without a registration there are no characteristics to read, so "ndis_version" and
  // "absent_handlers" stay out of the document.
  if (!registered) {
    fmt::print(out, "  registration refused; no wrapper left: {}\n",
               machine.Ndis().OpenWrappers() == 0 ? "yes" : "no");
    return;
  }
  const auto& c = *registered;
  std::vector<std::string> absent;
  if (c.CheckForHangHandler == nullptr) absent.push_back("CheckForHang");
  if (c.ReconfigureHandler == nullptr) absent.push_back("Reconfigure");
  if (c.SendHandler == nullptr) absent.push_back("Send");
  if (c.AllocateCompleteHandler == nullptr) absent.push_back("AllocateComplete");
  fmt::print(out, "  registered: NDIS {}.{} miniport; absent handlers: {}\n", c.MajorNdisVersion,
             c.MinorNdisVersion, fmt::join(absent, ", "));
  driver["ndis_version"] = fmt::format("{}.{}", c.MajorNdisVersion, c.MinorNdisVersion);
  driver["absent_handlers"] = absent;
}

}  // namespace

// The probe proper; prints to `out` and fills `document` with the same findings.
static int Probe(const ProbeOptions& options, std::ostream& out, nlohmann::json& document) {
  MachineDescription description =
      LoadMachineDescription(options.machine_file, options.registry_files, options.windows9x);
  Machine machine(description.spec);
  document["title"] = description.title;
  fmt::print(out, "vrnic probe: {}\n", description.title);
  // The index ties the two sources together: the revision comes from the description, the assigned
  // resources from the machine.
  for (std::size_t i = 0; i < description.spec.pci.size(); ++i) {
    const PciAssignment& r = machine.PciResources(i);
    fmt::print(
        out, "  PCI slot {}: controller revision 0x{:02X}, I/O 0x{:04X}, memory 0x{:08X}, IRQ {}\n",
        r.device, description.spec.pci[i].board.revision, r.io_base, r.memory_base,
        r.interrupt_line);
    // Appending turns the missing entry into an array, so a machine without PCI controllers has no
    // "pci" key at all.
    document["pci"].push_back({{"slot", r.device},
                               {"revision", description.spec.pci[i].board.revision},
                               {"io_base", r.io_base},
                               {"memory_base", r.memory_base},
                               {"interrupt", r.interrupt_line}});
  }
  for (const hw::LegacyBoard& board : description.spec.legacy) {
    fmt::print(out, "  legacy board at I/O 0x{:03X}\n", board.io_base);
    document["legacy"].push_back({{"io_base", board.io_base}});
  }
  NTSTATUS status = machine.LoadDriver(options.driver_image);
  PrintRegistration(machine, status, out, document);
  // The document then has neither "instances" nor "verifier", so its readers must allow for their
  // absence.
  if (status != STATUS_SUCCESS) return 1;

  fmt::print(out, "\n{:<9} {:>4} {:>4} {:>7} {:>7} {:>3} {:>3} {:>6} {:>8}  {:<17}  {}\n",
             "adapter", "slot", "bus", "variant", "I/O", "IRQ", "DMA", "duplex", "bustimer",
             "configured addr", "discovery");
  // Sessions stay open until the end, so each claim holds while the next instance looks,
  // as running adapters' claims do.
  std::vector<std::unique_ptr<debugger::AdapterSession>> sessions;
  for (const AdapterInstance& instance : description.adapters) {
    auto& block = machine.AddAdapterInstance(instance.name, instance.parameters);
    auto& session =
        *sessions.emplace_back(std::make_unique<debugger::AdapterSession>(machine, block));
    // An empty result means no address was configured; it shows as "(PROM)" in the table and as
    // null in the document.
    auto configured = session.ReadConfiguration();
    ULONG code = session.FindAdapter();
    const TARVO_ADAPTER& a = session.Record();
    // The table shows "-" for a zero variant, and for the I/O base when no bus was found; the
    // document keeps the raw numbers.
    fmt::print(out, "{:<9} {:>4} {:>4} {:>7} {:>7} {:>3} {:>3} {:>6} {:>8}  {:<17}  {} {}\n",
               instance.name, a.SlotNumber, BusName(a.BusFound),
               a.ChipVariant == 0 ? std::string("-") : fmt::format("{}", a.ChipVariant),
               a.BusFound == 0 ? std::string("-") : fmt::format("0x{:X}", a.IoBaseAddress),
               a.InterruptLevel, a.DmaChannel, Duplex(a.DuplexMode), a.BusTimer,
               configured ? Address(*configured) : std::string("(PROM)"), code,
               debugger::DescribeDiscoveryCode(code));
    document["instances"].push_back(
        {{"adapter", instance.name},
         {"slot", a.SlotNumber},
         {"bus", BusName(a.BusFound)},
         {"variant", a.ChipVariant},
         {"io_base", a.IoBaseAddress},
         {"interrupt", a.InterruptLevel},
         {"dma", a.DmaChannel},
         {"duplex", Duplex(a.DuplexMode)},
         {"bus_timer", a.BusTimer},
         {"configured_address",
          configured ? nlohmann::json(Address(*configured)) : nlohmann::json(nullptr)},
         {"discovery", code},
         {"discovery_meaning", debugger::DescribeDiscoveryCode(code)}});
  }
  // Every session gives up its resources before the first one is destroyed.
  for (auto& session : sessions) session->ReleaseResources();
  sessions.clear();
  // Nothing was halted, so what the configuration reading keeps driver-wide (the 802.1p rules
  // of an instance with "Priority8021p" on) is given back here, as the last halt gives it.
  DRIVER_ROUTINE(machine, TarvoFreePriorityRuleTable)();
  DRIVER_ROUTINE(machine, TarvoFreeRuleScratchKey)();

  // Runs after the releases above, so it judges the state they leave behind.
  machine.FinalChecks("end of probe");
  document["verifier"] = machine.Checks().Clean() ? "clean" : machine.Checks().Report();
  // Only the verifier decides the result here: an instance whose discovery failed still leaves the
  // status at 0 if the checks are clean.
  if (!machine.Checks().Clean()) {
    fmt::print(out, "\nverifier:\n{}", machine.Checks().Report());
    return 1;
  }
  fmt::print(out, "\nverifier: clean\n");
  return 0;
}

// With JSON output, the document is written only after Probe returns, so an exception leaves `out`
// untouched, whereas the table may already be partly printed.
int RunProbe(const ProbeOptions& options, std::ostream& out) {
  nlohmann::json document = nlohmann::json::object();
  if (!options.json) return Probe(options, out, document);
  // A stream without a buffer is in a failed state and drops what is written, so Probe needs no
  // separate path for JSON.
  std::ostream discard(nullptr);
  const int status = Probe(options, discard, document);
  document["exit_status"] = status;
  out << document.dump(2) << '\n';
  return status;
}

}  // namespace vr::tool
