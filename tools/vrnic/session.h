// A running machine with the driver loaded and its adapters, as the tool's commands drive
// it: `vrnic serve` keeps one alive between requests, `vrnic script` runs a file of
// commands against a fresh one, and `vrnic run` builds its traffic on it.
//
// The session plays the system around the driver: it boots the machine of a description,
// loads the driver image, adds each adapter instance and (unless told not to) brings it up
// through the initialize handler, then makes the queries a protocol makes when it binds.
// From then on every operation is one a person chasing a fault would want: the adapter's
// lifecycle (halt, reset, shutdown, initialize again with changed parameters), information
// requests with any buffer, frames through the bound protocol or onto the wire, virtual
// time, the cable, the hardware as it holds its state, faults, and on a Windows 9x host the
// driver's virtual-device services.
//
// Errors in what the caller asks (an unknown adapter, an adapter that is not up, a
// controller that does not exist) throw SessionError with a message that says what and
// where; nothing the caller asks crashes the session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"
#include "tarvo.h"
#include "vrnic/builtin_machine.h"
#include "win9x/private_service.h"
#include "wire/endpoint.h"

namespace vr::tool {

class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SessionOptions {
  std::filesystem::path driver_image;
  // Initialize every adapter instance at boot, in the order the description lists them.
  bool bring_up = true;
  // After each successful initialization, make the queries a bound protocol makes.
  bool bind_queries = true;
};

// Which controller of the machine: its index in the description's PCI or legacy list.
struct ControllerRef {
  enum class Kind { Pci, Legacy };
  Kind kind = Kind::Pci;
  std::size_t index = 0;
  bool operator==(const ControllerRef&) const = default;
};

// One adapter instance as the session knows it.
struct AdapterState {
  std::string name;
  bool up = false;
  // The status of the last initialization, when there was one.
  std::optional<NDIS_STATUS> last_initialize;
  // The controller the driver found for it at its last successful initialization.
  std::optional<ControllerRef> controller;
};

// A hardware fault, injected into the model of one controller.
struct HardwareFault {
  enum class Kind {
    kTransmitOutcome,  // the next frame taken ends with `transmit`
    kReceiveOutcome,   // the next frame stored ends with `receive`
    kCsr0Flags,        // `flags` (bits 8-14 of CSR0) raised as the hardware raises them
    kStop,             // the controller stops by itself, raising `flags`
    kInitHangs,        // the next initialization of the controller never completes
    kPhyNoPartner,     // nothing at the far end of every PHY: no link
    kPhyPartner,       // a partner again, with `abilities`
  };
  Kind kind = Kind::kCsr0Flags;
  hw::TransmitOutcome transmit = hw::TransmitOutcome::kOk;
  hw::ReceiveOutcome receive = hw::ReceiveOutcome::kOk;
  std::uint16_t flags = 0;
  std::uint16_t abilities = 0;
};

// What a Windows 9x service call returned: the registers after the call.
struct VxdCallResult {
  VXD_REGISTERS registers{};
  bool carry() const { return (registers.Flags & VXD_FLAG_CARRY) != 0; }
};

// Service 1 of the driver's device block, as another virtual device calls it with a
// request block: the status in EAX, the count written, and the caller's buffer after it.
struct ServiceRequestResult {
  VxdCallResult call;
  ULONG bytes_written = 0;
  std::vector<std::uint8_t> buffer;
};

class Session {
 public:
  // Boots the machine, loads the driver and adds the adapters. Throws SessionError when the
  // image cannot be loaded or its DriverEntry fails.
  Session(MachineDescription description, SessionOptions options);
  // Halts every adapter still up.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Machine& Host() { return *machine_; }
  const MachineDescription& Description() const { return description_; }
  NTSTATUS DriverEntryStatus() const { return driver_entry_; }

  // ---- adapters ------------------------------------------------------------------
  std::size_t AdapterCount() const { return adapters_.size(); }
  // The adapter named `name` (its instance name, case-insensitive) or numbered so
  // (from 0). Throws SessionError naming what was asked.
  std::size_t FindAdapter(std::string_view name) const;
  const AdapterState& Adapter(std::size_t adapter) const;
  ndis::MiniportBlock& Block(std::size_t adapter);
  // The driver's adapter record of an adapter that is up; throws when it is not.
  const TARVO_ADAPTER& Record(std::size_t adapter);

  // ---- lifecycle -----------------------------------------------------------------
  // Initializes an adapter that is not up; `changes` are set into (or, when the value is
  // empty, removed from) its parameters first. Returns the initialize handler's status.
  NDIS_STATUS Initialize(
      std::size_t adapter,
      const std::vector<std::pair<std::string, std::optional<ndis::RegistryValue>>>& changes = {});
  void Halt(std::size_t adapter);
  NDIS_STATUS Reset(std::size_t adapter);
  // The adapter's shutdown handler, as the system runs it.
  void Shutdown(std::size_t adapter);
  // The system shuts down: every registered shutdown handler runs.
  void ShutDownSystem();

  // ---- requests ------------------------------------------------------------------
  // A query or set with exactly `buffer` as the information buffer (any length).
  ndis::InformationRequest Query(std::size_t adapter, NDIS_OID oid,
                                 std::span<const std::uint8_t> buffer);
  ndis::InformationRequest Set(std::size_t adapter, NDIS_OID oid,
                               std::span<const std::uint8_t> buffer);
  // The private request through its object: `record` goes in (24 bytes, or 52 for the rule
  // codes, or any other length to see how the driver refuses it), the result holds the
  // record as the driver left it.
  ndis::InformationRequest PrivateRequest(std::size_t adapter,
                                          std::span<const std::uint8_t> record);
  // Every request so far, and whether the session made it as the host itself (bind time)
  // rather than on a caller's behalf.
  const std::vector<ndis::InformationRequest>& Requests() const;
  bool MadeByHost(std::size_t request_index) const;

  // ---- traffic -------------------------------------------------------------------
  // Frames (without FCS) through the adapter's bound protocol; returns their send ids.
  std::vector<std::uint64_t> Send(std::size_t adapter,
                                  const std::vector<std::vector<std::uint8_t>>& frames,
                                  ndis::BufferShape shape = {});
  const std::vector<ndis::SendResult>& SendResults(std::size_t adapter);
  // The machine's wires, numbered from 0 as the description lists them.
  std::size_t WireCount() const { return machine_->WireCount(); }
  // A frame onto wire `wire` from the host's own station there, "host" (attached at its
  // first use). With `append_fcs` the bytes end before the FCS and a correct one is added;
  // otherwise they go as they are. Returns the arrival time, or nothing when the station's
  // link is down.
  std::optional<hw::Microseconds> Inject(std::span<const std::uint8_t> frame, bool append_fcs,
                                         std::size_t wire = 0);
  // What reached the host's station on `wire` since it was attached (nothing before).
  std::vector<hw::Endpoint::Arrival> HostArrivals(std::size_t wire = 0) const;
  // Frames (without FCS; a correct one is added) land in the adapter's controller one after
  // another while a handler of the driver runs, so that the interrupt they raise is serviced
  // only when all have landed.
  void LandFrames(std::size_t adapter, const std::vector<std::vector<std::uint8_t>>& frames);
  const std::vector<ndis::ReceiveIndication>& Receives() const;
  const std::vector<hw::Crossing>& Crossings(std::size_t wire = 0) const;

  // ---- time ----------------------------------------------------------------------
  hw::Microseconds Now() const;
  // Moves virtual time on by `span`, in steps; `progress` (if given) hears the time done
  // after each step.
  void Advance(hw::Microseconds span,
               const std::function<void(hw::Microseconds done)>& progress = {});

  // ---- the cable -----------------------------------------------------------------
  hw::Cable& CableOf(ControllerRef controller);

  // ---- hardware, as it holds its state -----------------------------------------
  // The controller an adapter drives (known once it has been up); throws otherwise.
  ControllerRef ControllerOfAdapter(std::size_t adapter) const;
  // Checks that the machine has the controller; throws otherwise.
  ControllerRef CheckController(ControllerRef controller) const;
  std::string ControllerName(ControllerRef controller) const;
  hw::TarvoCore& Core(ControllerRef controller);
  // The PCI function of a PCI controller; throws for a legacy board.
  hw::TarvoPciController& PciFunctionOf(ControllerRef controller);
  // The chipset's power-management function; throws when the machine has none.
  hw::PmFunction& Chipset();

  // ---- faults and interrupt delivery -----------------------------------------------
  void InjectFault(ControllerRef controller, const HardwareFault& fault);
  // The `nth` call of the platform service from now on fails.
  void FailCall(std::string_view service, unsigned nth);
  void SetInterruptDelivery(const ndis::InterruptDelivery& delivery);
  const ndis::InterruptDelivery& InterruptDeliveryInForce() const { return delivery_; }

  // ---- Windows 9x ----------------------------------------------------------------
  bool Windows9x() const { return machine_->HasVmm(); }
  // A VxDCall of service `service` of device `device_id`, as another virtual device makes
  // it. Throws on a Windows NT host.
  VxdCallResult CallVxd(std::uint16_t device_id, std::uint16_t service, VXD_REGISTERS registers);
  // Service 1 of the driver's device block, as another virtual device calls it with a
  // request block in linear memory. Throws on a Windows NT host.
  win9x::PrivateServiceAnswer CallPrivateService(const win9x::PrivateServiceCall& call);
  // Every device block the VMM can find: the registered ones (newest first) and the host's.
  std::vector<const VxD_Desc_Block*> DeviceBlocks() const;

  // ---- the verdict ---------------------------------------------------------------
  // What the verifier and the models have reported so far.
  std::vector<std::string> Complaints() const;
  // The end of the session: every adapter still up is halted, the machine's final checks
  // run, and everything reported is returned.
  std::vector<std::string> Finish();

 private:
  void Boot();
  void BindQueries(std::size_t adapter);
  std::optional<ControllerRef> LocateController(const TARVO_ADAPTER& record) const;
  AdapterState& State(std::size_t adapter);
  hw::Segment& WireAt(std::size_t wire) const;
  ndis::MiniportBlock& UpBlock(std::size_t adapter, std::string_view what);

  MachineDescription description_;
  SessionOptions options_;
  std::unique_ptr<Machine> machine_;
  std::vector<std::unique_ptr<hw::Endpoint>> host_stations_;  // by wire, attached at first use
  NTSTATUS driver_entry_ = STATUS_SUCCESS;
  std::vector<AdapterState> adapters_;
  std::vector<ndis::MiniportBlock*> blocks_;
  std::vector<bool> host_requests_;  // by request index: made by the session as the host
  ndis::InterruptDelivery delivery_;
  bool finished_ = false;
};

// The station name the host's own endpoint has on the wire.
inline constexpr const char* kHostStationName = "host";

}  // namespace vr::tool
