// The Tarvo controller's register window and register banks, its initialization, its
// transmitter and its receiver.
//
// Window layout (offsets from the window base, memory or I/O):
//   0x00-0x0F address PROM (read only, 8 or 16 bits)
//   0x10 RDP   data port of the CSR whose number is in RAP
//   0x12 RAP   register address port (one RAP for both banks)
//   0x14 RESET a read resets the controller; the value read is meaningless
//   0x16 BDP   data port of the BCR whose number is in RAP (8-bit reads give bits 0-7)
// CSR0 follows its documented semantics: INIT, STRT, STOP and TDMD act when written as 1
// and writing 0 to them does nothing; IENA is read/write; bits 8-14 clear when written as
// 1; TXON, RXON, INTR and ERR are read only. BCR33/BCR34 reach the PHY management
// registers through the MII management interface; with no PHY attached at the selected
// address BCR34 reads 0xFFFF. BCR24 reads the board's identification word (SetBoardId; it
// stays across resets, and writes leave it). Every other CSR and BCR keeps the value last
// written.
//
// Link indications. The controller's link is the link of the PHY at the address in BCR33
// bits 9-5 when an MII is attached (no PHY there: no link), else its own port's link
// (SetPortLinkUp; the cable drives it). Its full-duplex state is BCR9 bit 0 as written. Bit
// 15 of each LED register (BCR4 to BCR7) is read only and reads the LED output: 1 while any
// status the register enables is true, of those modelled: bit 6 the link, bit 8 the link in
// full duplex. The other statuses (activity, collision, speed, wake) are not modelled and
// never light an LED.
//
// DMA. The core reaches RAM only through the bus it is attached to, and only while the
// board's DMA gate is open (on PCI: bus mastering in the command register; legacy boards
// always). DMA outside RAM is a master abort: MERR is set, the board hears of it, and the
// work that needed it stops (see below).
//
// Initialization (INIT written as 1). The controller latches the software style (CSR58
// bits 7-0, see controller/tarvo_formats.h), reads the initialization block by DMA from
// CSR1 (bits 15-0) and CSR2 (bits 31-16; in the 16-bit layout only CSR2 bits 7-0, bits
// 23-16 of a 24-bit address, and bits 15-8 are ignored), then sets IDON `InitDelay()` microseconds
// later (default 20) and only then puts the block in force: MODE, PADR, LADRF and both rings
// (RDRA/RLEN, TDRA/TLEN), the transmitter back at descriptor 0. While DMA is not possible (bus
// mastering off, no bus attached) the INIT waits and reads the block as soon as it is; the
// delay counts from the read. The block in force is kept inside the model, not copied into
// CSRs: every CSR keeps what the driver wrote. An INIT written while one is pending starts
// it over; an INIT while the transmitter runs abandons the frame in flight.
//
// Running. TXON and RXON follow one rule: STRT set, a block in force, no initialization
// pending, and MODE's DTX (for TXON) or DRX (for RXON) clear; TXON also drops after a
// transmit underflow or buffer error unless CSR3 DXSUFLO (0x0040) is set, until the next
// STRT or initialization. So STRT written together with INIT (0x0043, 0x0003) takes effect
// when IDON comes: the block is read first, the start follows. STRT alone starts at once
// with the block already in force (after a STOP the block stays in force; after a
// software reset there is none, and STRT then starts nothing). STOP (it wins over INIT,
// STRT and TDMD written with it) cancels a pending initialization and the frame in flight
// (its descriptor stays with the controller) and puts the transmitter back at descriptor 0.
// A software reset cancels the same and forgets the block in force.
//
// Transmit. TDMD asks the transmitter to look at the ring; a demand made while TXON is off
// is kept until it comes on (or until STOP or a reset). The transmitter takes descriptors
// in ring order from its position while their OWN bit is 1: it reads the byte count and
// the slot, reads the frame by DMA, appends the FCS (unless MODE's DXMTFCS is set and the
// descriptor's ADD_FCS is clear) and hands the frame to the transmit callback at once: the
// wire times its arrival itself. The descriptor is handed back when the frame's time on the
// wire is over: (bytes + 8 preamble + 12 interframe gap) * 8 bit times, a bit time 100 ns at
// 10 Mbit/s or 10 ns at 100 Mbit/s, kept exactly in nanoseconds and rounded up to the
// microsecond for the event. Handing back writes the retry count (32-bit layout) and the
// error word, then the status byte last with OWN clear (ADD_FCS, STP and ENP kept; ERR,
// MORE, ONE and DEF by the outcome), moves to the next descriptor (wrapping at the ring's
// end), sets TINT and takes the next descriptor if it is owned. With no demand and nothing
// owned the transmitter idles; there is no periodic poll.
//
// Transmit outcomes come from a queue the test fills (one per frame taken; an empty queue
// means a clean send). ONE, MORE and DEF frames reach the wire; the ERR outcomes (UFLO,
// LCOL, LCAR, RTRY, BUFF) do not, though they take the same time, and UFLO and BUFF also
// stop the transmitter (TXON cleared) unless DXSUFLO is set. A BUFF outcome sets BUFF alone in the
// error word (real parts set UFLO with it), so that a test can tell the driver's two paths apart.
//
// Receive. A frame from the wire (FCS included) is taken only while RXON is on, only when it
// is 64 bytes or longer (shorter ones are runts, dropped as the real parts drop them), and
// only when the address filter takes its destination (controller/address_filter.h); anything
// else is dropped silently. A frame taken goes by DMA into the next receive descriptor in ring
// order from the receiver's position (RDRA, RLEN of the block in force; the receiver is back
// at descriptor 0 after STOP, a reset and each initialization). The descriptor there must be
// the controller's (OWN set); if it is not, or DMA is not possible, the frame is lost and
// MISS is set. Otherwise the frame fills the slot (its size is the descriptor's BCNT) and,
// when longer, spills over into the following descriptors as chained receive does: STP only
// in the first, ENP only in the last, each handed back as it is filled. The last gets MCNT
// (bits 11-0, the whole frame's length with its FCS; the others get 0) and, in the 32-bit
// layout, the filter match bits (PAM, LAFM, BAM) in the status extension; its status byte
// is written last. When the next descriptor of a chain is not the controller's (or the chain
// would come round to its own start) the frame is cut there: the descriptor filled last gets
// ERR and BUFF without ENP, and the position moves past it. A frame whose FCS is wrong gets
// ERR and CRC. RINT is set once the frame is stored, errors or not. A descriptor or slot
// outside RAM loses the frame (MERR, a complaint); what could not be written stays the
// controller's.
//
// Receive outcomes come from a queue the test fills (one per frame stored; an empty queue
// means the FCS decides): CRC (ERR, CRC, STP, ENP), framing (ERR, FRAM and CRC, as real parts
// report FRAM only with a CRC error), and overflow and buffer error (ERR with OFLO or BUFF,
// STP, no ENP, MCNT 0: the frame ends in its first descriptor).
//
// Wake-up packet mode. CSR5 bit 1 set (the arming writes CSR5 = 0x0022) while STRT is set
// (written since the last STOP or reset) puts the receiver in wake-up packet mode: it stores
// nothing, whether or not a block is in force, DMA is possible or RXON is on; it watches
// every frame from the wire for the wake-up packet of the station address in CSR12 to CSR14
// as the driver wrote them (CSR12 bits 7-0 the first byte; see controller/wake_packet.h).
// Each one seen is counted and told to the wake listener (the PCI board sets PME status).
// The other bits of CSR5 and CSR116 change nothing in the model.
//
// Error events. RaiseCsr0Flags sets BABL, CERR or MERR (or any flag) as the hardware would;
// INTR and ERR follow. StopOnItsOwn stops the controller as a STOP would (TXON and RXON off,
// work in flight dropped) and raises the flags given with it: a stopped controller raises
// INTR only through its flags.
//
// What the driver does wrong is a complaint for the test, never a crash: an access width
// the window does not have, a write to the PROM, a software style that is not modelled,
// a transmit descriptor without STP and ENP, with
// a byte count of 0 or above 1540, below 60, or without the ones in bits 15-12, DMA outside
// RAM, a descriptor changed while the controller owned it, and a receive descriptor it gave
// with a byte count of 0 or without the ones in bits 15-12. A transmit descriptor whose byte
// count is 0 or too large, or that lacks STP or ENP, is handed back unsent (OWN cleared,
// the rest of its status kept, error word 0) with TINT, so the ring goes on.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/physical_memory.h"
#include "clock/virtual_clock.h"
#include "controller/address_prom.h"
#include "controller/recent_records.h"
#include "controller/tarvo_formats.h"

namespace vr::hw {

// The management side of the MII: a PHY model implements it (phy/mii_bus.h).
class MiiManagement {
 public:
  virtual ~MiiManagement() = default;
  // Returns 0xFFFF when no PHY answers at `phy_address`.
  virtual std::uint16_t MiiRead(std::uint8_t phy_address, std::uint8_t reg) = 0;
  virtual void MiiWrite(std::uint8_t phy_address, std::uint8_t reg, std::uint16_t value) = 0;
  // The link of the PHY at `phy_address` as the controller watches it (no side effect on the
  // PHY's registers); false where no PHY answers.
  virtual bool MiiLinkUp(std::uint8_t phy_address) const = 0;
};

// What the board between the core and the bus says about DMA. An empty `allowed` means
// DMA is always possible (legacy boards); `master_abort` hears of a DMA access outside RAM.
struct DmaGate {
  std::function<bool()> allowed;
  std::function<void()> master_abort;
};

// The outcome the controller reports for one frame it takes (see the file comment).
enum class TransmitOutcome {
  kOk,
  kOneRetry,       // ONE, on the wire
  kMoreRetries,    // MORE, on the wire
  kDeferred,       // DEF, on the wire
  kUnderflow,      // ERR, UFLO; not on the wire; stops the transmitter unless DXSUFLO
  kLateCollision,  // ERR, LCOL; not on the wire
  kLostCarrier,    // ERR, LCAR; not on the wire
  kRetryError,     // ERR, RTRY; not on the wire
  kBufferError,    // ERR, BUFF; not on the wire; stops the transmitter unless DXSUFLO
};

// One frame the transmitter took, kept when its descriptor was handed back.
struct TransmitRecord {
  Microseconds taken = 0;      // descriptor taken, frame handed to the wire (if it went)
  Microseconds returned = 0;   // descriptor handed back
  unsigned descriptor = 0;     // ring index
  std::size_t wire_bytes = 0;  // frame length with its FCS (when one was appended)
  TransmitOutcome outcome = TransmitOutcome::kOk;
  bool on_wire = false;
};

// The outcome the controller reports for one frame it stores (see the file comment).
enum class ReceiveOutcome {
  kOk,            // the FCS decides: a wrong one gives CRC
  kCrcError,      // ERR, CRC
  kFramingError,  // ERR, FRAM, CRC
  kOverflow,      // ERR, OFLO; no ENP
  kBufferError,   // ERR, BUFF; no ENP
};

// What became of one frame that reached the controller.
enum class ReceiveResult {
  kStored,       // in one or more descriptors, RINT
  kMissed,       // no descriptor of the controller's (or no DMA): MISS
  kFiltered,     // not for this station
  kReceiverOff,  // RXON off
  kRunt,         // shorter than 64 bytes with its FCS
  kBusError,     // DMA outside RAM: MERR
  kWatched,      // wake-up packet mode: watched for the wake-up packet, not stored
};

struct ReceiveRecord {
  Microseconds time = 0;
  std::size_t wire_bytes = 0;  // FCS included
  ReceiveResult result = ReceiveResult::kStored;
  ReceiveOutcome outcome = ReceiveOutcome::kOk;  // for a frame stored
  unsigned first_descriptor = 0;                 // ring index, for a frame stored
  unsigned descriptors = 0;                      // how many it took
};

class TarvoCore {
 public:
  static constexpr unsigned kCsrCount = 128;
  static constexpr unsigned kBcrCount = 128;
  static constexpr std::uint32_t kWindowLength = 0x20;

  // Window offsets.
  static constexpr std::uint32_t kRdp = 0x10;
  static constexpr std::uint32_t kRap = 0x12;
  static constexpr std::uint32_t kReset = 0x14;
  static constexpr std::uint32_t kBdp = 0x16;

  // CSR0 bits.
  static constexpr std::uint16_t kCsr0Init = 0x0001;
  static constexpr std::uint16_t kCsr0Strt = 0x0002;
  static constexpr std::uint16_t kCsr0Stop = 0x0004;
  static constexpr std::uint16_t kCsr0Tdmd = 0x0008;
  static constexpr std::uint16_t kCsr0Txon = 0x0010;
  static constexpr std::uint16_t kCsr0Rxon = 0x0020;
  static constexpr std::uint16_t kCsr0Iena = 0x0040;
  static constexpr std::uint16_t kCsr0Intr = 0x0080;
  static constexpr std::uint16_t kCsr0Idon = 0x0100;
  static constexpr std::uint16_t kCsr0Tint = 0x0200;
  static constexpr std::uint16_t kCsr0Rint = 0x0400;
  static constexpr std::uint16_t kCsr0Merr = 0x0800;
  static constexpr std::uint16_t kCsr0Miss = 0x1000;
  static constexpr std::uint16_t kCsr0Cerr = 0x2000;
  static constexpr std::uint16_t kCsr0Babl = 0x4000;
  static constexpr std::uint16_t kCsr0Err = 0x8000;
  static constexpr std::uint16_t kCsr0Flags = 0x7F00;       // bits 8-14, write one to clear
  static constexpr std::uint16_t kCsr0ErrorFlags = 0x7800;  // BABL, CERR, MISS, MERR: ERR
  // CSR3 masks sit at the positions of the CSR0 flags they mask (IDONM 0x0100, TINTM
  // 0x0200, RINTM 0x0400, MERRM 0x0800, MISSM 0x1000, BABLM 0x4000); CERR has no mask.
  static constexpr std::uint16_t kCsr3FlagMasks = 0x5F00;
  // CSR3 bit 6: the transmitter does not stop on an underflow or buffer error.
  static constexpr std::uint16_t kCsr3Dxsuflo = 0x0040;
  static constexpr std::uint16_t kCsr5WakePacketMode = 0x0002;
  static constexpr unsigned kCsrPhysicalAddress = 12;  // CSR12 to CSR14
  static constexpr std::uint16_t kRapMask = 0x007F;
  static constexpr std::uint16_t kBcr33Mask = 0x03FF;  // PHY address 9-5, register 4-0
  static constexpr unsigned kBcrLed0 = 4;              // BCR4 to BCR7: LED0 to LED3
  static constexpr unsigned kBcrLed3 = 7;
  static constexpr std::uint16_t kLedOut = 0x8000;             // LED registers: the LED's output
  static constexpr std::uint16_t kLedLink = 0x0040;            // lights on link
  static constexpr std::uint16_t kLedFullDuplexLink = 0x0100;  // lights on a full-duplex link
  static constexpr std::uint16_t kBcr9FullDuplex = 0x0001;
  static constexpr unsigned kBcrBoardId = 24;

  static constexpr Microseconds kDefaultInitDelay = 20;
  static constexpr unsigned kDefaultLinkSpeedMbps = 10;
  // The most recent transmit records kept (older ones are dropped).
  static constexpr std::size_t kTransmitRecordsKept = 4096;
  static constexpr std::size_t kReceiveRecordsKept = 4096;
  // Frames shorter than this, FCS included, are runts.
  static constexpr std::size_t kMinimumReceiveBytes = 64;

  // Starts with the reset values (not counted as a reset), with no bus: no DMA until
  // AttachBus.
  TarvoCore(VirtualClock& clock, const AddressProm& prom);
  ~TarvoCore();
  TarvoCore(const TarvoCore&) = delete;
  TarvoCore& operator=(const TarvoCore&) = delete;

  // DMA: the bus whose RAM the controller reaches, and the board's gate. Either may change
  // what the controller can do: work waiting for DMA resumes (DmaGateChanged is what the
  // board calls when its gate may have opened).
  void AttachBus(Bus& bus);
  void SetDmaGate(DmaGate gate);
  void DmaGateChanged();
  bool DmaPossible() const;
  // Hears of every DMA access before it is made (address, length, direction, what for), so
  // that a test can audit where the controller reaches.
  using DmaListener = std::function<void(std::uint64_t address, std::size_t length, bool write,
                                         const std::string& what)>;
  void OnDma(DmaListener listener) { dma_listener_ = std::move(listener); }

  // Window access, width 1 or 2 (4 is a complaint and reads all ones). Byte reads of RDP,
  // RAP and BDP give the byte of the register at that address (bits 0-7 at the even
  // offset); the registers are written 16 bits wide only, anything else is a complaint.
  //
  // The driver's own accesses, 16 bits wide to the data and address ports, go straight to
  // their register, inline; everything else (the PROM, RESET, byte reads, what the window
  // does not have) takes the checked way with its complaints.
  // The ports are tested in the order the driver uses them most: a read is nearly always
  // of RDP, a write of RAP or RDP.
  std::uint32_t WindowRead(std::uint32_t offset, unsigned width) {
    if (width == 2) {
      if (offset == kRdp) [[likely]]
        return csr_[rap_];  // rap_ never exceeds kRapMask
      if (offset == kRap) return rap_;
      if (offset == kBdp) return ReadBcr(rap_);
    }
    return CheckedWindowRead(offset, width);
  }
  void WindowWrite(std::uint32_t offset, unsigned width, std::uint32_t value) {
    if (width == 2 && WriteWordRegister(offset, static_cast<std::uint16_t>(value))) return;
    CheckedWindowWrite(offset, width, value);
  }

  // The state a test or the host inspects (no side effects).
  std::uint16_t Csr(unsigned number) const { return csr_.at(number); }
  std::uint16_t Bcr(unsigned number) const { return bcr_.at(number); }
  std::uint16_t Rap() const { return rap_; }
  const AddressProm& Prom() const { return prom_; }
  std::uint64_t ResetCount() const { return resets_; }

  // Fault and event injection: sets CSR0 flags of bits 8-14 as the hardware would.
  void RaiseCsr0Flags(std::uint16_t flags);

  void AttachMii(MiiManagement* mii) { mii_ = mii; }

  // Link (see the file comment). The board's identification word in BCR24 (0 unless set);
  // its own port's link (up until set); the link the LEDs show now.
  void SetBoardId(std::uint16_t id);
  void SetPortLinkUp(bool up) { port_link_up_ = up; }
  bool PortLinkUp() const { return port_link_up_; }
  bool LinkUp() const;

  // Initialization. The delay from reading the block to IDON; a fault switch that keeps
  // IDON from ever coming (it acts at the next INIT, which then hangs until STOP or a reset
  // and loads nothing).
  void SetInitDelay(Microseconds delay) { init_delay_ = delay; }
  Microseconds InitDelay() const { return init_delay_; }
  void SetInitNeverCompletes(bool never) { init_never_completes_ = never; }
  // The block of the last completed initialization (kept across STOP and reset), the
  // number of initializations completed, and whether a block is in force now.
  const std::optional<LoadedInitBlock>& LastInitBlock() const { return last_init_block_; }
  std::uint64_t InitCount() const { return init_count_; }
  bool Initialized() const { return in_force_.has_value(); }
  bool InitPending() const { return init_phase_ != InitPhase::kIdle; }

  // Transmit. The callback gets each frame that goes on the wire, FCS included, at the
  // moment the controller starts sending it; without one the frames go nowhere. The link
  // speed is 10 or 100 (anything else throws std::invalid_argument).
  void ConnectTransmit(std::function<void(std::vector<std::uint8_t> frame_with_fcs)> transmit);
  // The same for a callback that copies what it keeps (the wire): the bytes are valid only
  // during the call, and no vector is made for each frame. Replaces ConnectTransmit's.
  using TransmitView = std::function<void(std::span<const std::uint8_t> frame_with_fcs)>;
  void ConnectTransmitView(TransmitView transmit) { transmit_ = std::move(transmit); }
  void SetLinkSpeedMbps(unsigned mbps);
  unsigned LinkSpeedMbps() const { return link_mbps_; }
  // Outcomes for the next frames taken, in order.
  void QueueTransmitOutcome(TransmitOutcome outcome) { outcomes_.push_back(outcome); }
  std::size_t QueuedTransmitOutcomes() const { return outcomes_.size(); }
  // The ring index the transmitter takes next.
  unsigned TransmitPosition() const { return tx_next_; }
  bool TransmitInFlight() const { return tx_in_flight_.has_value(); }
  const RecentRecords<TransmitRecord>& TransmitRecords() const { return tx_records_; }
  void ClearTransmitRecords() { tx_records_.clear(); }
  std::uint64_t FramesTransmitted() const { return frames_transmitted_; }  // records ever made

  // Receive (tarvo_receive.cc): a frame arriving from the wire, FCS included.
  void Receive(std::span<const std::uint8_t> frame_with_fcs);
  // Outcomes for the next frames stored, in order.
  void QueueReceiveOutcome(ReceiveOutcome outcome) { rx_outcomes_.push_back(outcome); }
  void ClearReceiveOutcomes() { rx_outcomes_.clear(); }
  std::size_t QueuedReceiveOutcomes() const { return rx_outcomes_.size(); }
  // The ring index the receiver fills next.
  unsigned ReceivePosition() const { return rx_next_; }
  const RecentRecords<ReceiveRecord>& ReceiveRecords() const { return rx_records_; }
  void ClearReceiveRecords() { rx_records_.clear(); }

  // Wake-up packet mode (see the file comment): whether it is on, the address it watches
  // for, the wake-up packets seen since construction, and the listener told of each.
  bool WakePacketMode() const;
  MacAddress WakeAddress() const;
  std::uint64_t WakePacketsSeen() const { return wake_packets_seen_; }
  void OnWakePacket(std::function<void()> listener) { wake_listener_ = std::move(listener); }

  // The controller stops by itself, as if STOP were written, and raises `flags` (bits 8-14
  // only; anything else throws std::invalid_argument).
  void StopOnItsOwn(std::uint16_t flags);

  // The interrupt request: INTR and IENA both set. The listener hears every change; the
  // board that carries the core drives its interrupt line from it. A plain function with
  // its context, as the request changes twice per interrupt; any callable can listen
  // through the second form instead. Either replaces the listener set before.
  bool InterruptRequest() const { return (csr_[0] & kCsr0Intr) != 0 && (csr_[0] & kCsr0Iena) != 0; }
  using InterruptListener = void (*)(void* context, bool asserted);
  void OnInterruptRequestChange(InterruptListener listener, void* context);
  void OnInterruptRequestChange(std::function<void(bool asserted)> listener);

  // Software reset (a read of RESET): CSRs, BCRs and RAP return to their reset values,
  // pending initialization and transmit work is cancelled and no block is in force. The
  // test settings (delays, faults, outcomes, link speed) and the records stay.
  void Reset();

  const std::vector<std::string>& Complaints() const { return complaints_; }

 private:
  std::uint32_t CheckedWindowRead(std::uint32_t offset, unsigned width);
  void CheckedWindowWrite(std::uint32_t offset, unsigned width, std::uint32_t value);
  // A 16-bit write at an even offset: true when the offset is RDP, RAP or BDP and the word
  // went to its register.
  bool WriteWordRegister(std::uint32_t offset, std::uint16_t word) {
    if (offset == kRap) {
      WriteRap(word);
      return true;
    }
    if (offset == kRdp) {
      WriteCsr(rap_, word);
      return true;
    }
    if (offset == kBdp) {
      WriteBcr(rap_, word);
      return true;
    }
    return false;
  }
  std::uint16_t ReadCsr(unsigned number);
  // CSR0 acts on what is written and CSR3's masks decide INTR; every other CSR keeps the
  // value written (`number` below kCsrCount, as RAP's mask keeps it).
  void WriteCsr(unsigned number, std::uint16_t value) {
    if (number == 0) {
      WriteCsr0(value);
    } else if (number == 3) {
      WriteCsr3(value);
    } else {
      csr_[number] = value;
    }
  }
  // Flags clear where written as 1, IENA takes the written value, and the commands act only
  // where written as 1. Inline, the other commands out of line, for the two writes the
  // driver makes all the time:
  // - one that commands nothing (the interrupt path's acknowledgements and its IENA
  //   changes) only brings INTR, ERR and the request up to date, when it changed anything;
  // - one that clears no flag, leaves IENA as it was and commands a transmit demand alone
  //   (the transmit path's every write) leaves INTR, ERR and the request as they are: they
  //   follow the flags, IENA and CSR3's masks alone, every other change of those brings them
  //   up to date itself, and the ring walk a demand starts raises its flags through
  //   RaiseFlags.
  void WriteCsr0(std::uint16_t value) {
    constexpr std::uint16_t kCommands = kCsr0Stop | kCsr0Init | kCsr0Strt | kCsr0Tdmd;
    std::uint16_t& csr0 = csr_[0];
    const std::uint16_t before = csr0;
    csr0 &= static_cast<std::uint16_t>(~(value & kCsr0Flags));
    csr0 = static_cast<std::uint16_t>((csr0 & ~kCsr0Iena) | (value & kCsr0Iena));
    if ((value & kCommands) == 0) {
      if (csr0 != before) UpdateCsr0Summary();
      return;
    }
    if ((value & kCommands) == kCsr0Tdmd && csr0 == before) {
      OnTransmitDemand();
      return;
    }
    Csr0Commands(value);
  }
  // Every other CSR0 write's commands, its flags and IENA already applied.
  [[gnu::noinline]] void Csr0Commands(std::uint16_t value);
  void WriteCsr3(std::uint16_t value);
  std::uint16_t ReadBcr(unsigned number);
  std::uint16_t ReadLed(unsigned number) const;
  void WriteBcr(unsigned number, std::uint16_t value);
  void WriteRap(std::uint16_t value) {
    rap_ = value & kRapMask;
    if ((value & ~kRapMask) != 0) [[unlikely]]
      ComplainOfRap(value);
  }
  [[gnu::cold]] void ComplainOfRap(std::uint16_t value);
  std::uint16_t ReadReset(unsigned width);
  // The CSR0 commands (tarvo_core.cc).
  void OnStop();
  void OnInit();
  void OnStart();
  void OnTransmitDemand() {
    tx_demand_ = true;
    if ((csr_[0] & kCsr0Txon) != 0 && !tx_in_flight_) PollTransmitRing();
  }
  void ApplyResetValues();
  void CancelWork();      // pending initialization and the frame in flight
  void UpdateRunState();  // TXON and RXON follow their rule; a kept demand is served
  // INTR and ERR follow the flags; the interrupt request follows. Inline, with the
  // listener's call apart: CSR0 is written several times per frame.
  void UpdateCsr0Summary() {
    std::uint16_t& csr0 = csr_[0];
    const auto unmasked = static_cast<std::uint16_t>(csr0 & unmasked_flags_);
    csr0 = static_cast<std::uint16_t>(csr0 & ~(kCsr0Intr | kCsr0Err));
    if (unmasked != 0) csr0 |= kCsr0Intr;
    if ((csr0 & kCsr0ErrorFlags) != 0) csr0 |= kCsr0Err;
    if (InterruptRequest() != interrupt_request_) InterruptRequestChanged();
  }
  [[gnu::noinline]] void InterruptRequestChanged();
  void RaiseFlags(std::uint16_t flags);
  void Complain(std::string what);

  // What a DMA access is for. It is put into words only for a complaint: the controller
  // makes several accesses per frame, and naming each one would cost more than the access.
  struct DmaSubject {
    enum class Kind {
      kInitBlock,
      kTransmitDescriptor,
      kTransmitFrame,  // the frame of a transmit descriptor
      kReceiveDescriptor,
      kReceiveFrame,  // the frame for a receive descriptor
    };
    Kind kind = Kind::kInitBlock;
    unsigned index = 0;  // the descriptor's
    std::uint64_t descriptor_address = 0;
  };
  std::string Describe(const DmaSubject& subject) const;

  // DMA. False, with MERR and a complaint, outside RAM. Inline: the controller makes about a
  // dozen accesses per frame, and with no listener and the range in RAM one is a bounds
  // check and a copy; the listener's call and the report of an access outside RAM take the
  // audited way (tarvo_core.cc).
  bool DmaRead(std::uint64_t address, std::span<std::uint8_t> into, const DmaSubject& what) {
    if (!dma_listener_) [[likely]] {
      if (const std::uint8_t* ram = ram_->HostPointerOrNull(address, into.size())) [[likely]] {
        CopyForDma(into.data(), ram, into.size());
        return true;
      }
    }
    return AuditedDmaRead(address, into, what);
  }
  bool DmaWrite(std::uint64_t address, std::span<const std::uint8_t> from, const DmaSubject& what) {
    if (!dma_listener_) [[likely]] {
      if (std::uint8_t* ram = ram_->HostPointerOrNull(address, from.size())) [[likely]] {
        CopyForDma(ram, from.data(), from.size());
        return true;
      }
    }
    return AuditedDmaWrite(address, from, what);
  }
  // Most accesses are a descriptor (8 or 16 bytes) or a word or byte of one: copies of those
  // sizes are inline moves; anything else (a frame) goes to memcpy.
  static void CopyForDma(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
    switch (length) {
      case 1:
        *to = *from;
        return;
      case 2:
        std::memcpy(to, from, 2);
        return;
      case 8:
        std::memcpy(to, from, 8);
        return;
      case 16:
        std::memcpy(to, from, 16);
        return;
      default:
        if (length != 0) std::memcpy(to, from, length);
    }
  }
  // The listener hears of the access first; then it is made, or reported outside RAM.
  [[gnu::noinline]] bool AuditedDmaRead(std::uint64_t address, std::span<std::uint8_t> into,
                                        const DmaSubject& what);
  [[gnu::noinline]] bool AuditedDmaWrite(std::uint64_t address, std::span<const std::uint8_t> from,
                                         const DmaSubject& what);
  // The listener's call and the complaint, master abort and MERR of an access outside RAM
  // ("read" or "write"): apart, so that the accesses themselves stay small.
  [[gnu::noinline]] void TellDmaListener(std::uint64_t address, std::size_t length, bool write,
                                         const DmaSubject& what);
  [[gnu::cold]] void DmaOutsideRam(const char* direction, std::uint64_t address, std::size_t length,
                                   const DmaSubject& what);

  // Initialization (tarvo_init.cc).
  enum class InitPhase {
    kIdle,
    kWaitingForDma,  // INIT written, the block not read yet
    kLoading,        // block read, IDON scheduled
    kHung,           // never completes (fault switch, unmodelled style, bus error)
  };
  void BeginInit();
  void ReadInitBlock();
  void CompleteInit(const LoadedInitBlock& block);

  // Transmit (tarvo_transmit.cc).
  using TxImage = std::array<std::uint8_t, kTxDescriptor32.size>;
  struct InFlight {
    unsigned descriptor = 0;
    std::uint64_t descriptor_address = 0;
    TxImage image{};  // the descriptor as taken (its layout's size of it)
    TransmitOutcome outcome = TransmitOutcome::kOk;
    bool sent = false;  // a frame was taken (not a descriptor handed back unsent)
    bool on_wire = false;
    std::size_t wire_bytes = 0;
    Microseconds taken = 0;
    std::optional<VirtualClock::EventId> event;
    bool waiting_for_dma = false;  // the hand-back waits for the gate
  };
  void PollTransmitRing();
  void TakeDescriptor(std::uint64_t address, const TxImage& image);
  void HandBack();
  std::string DescriptorName(unsigned index, std::uint64_t address) const;

  // Receive (tarvo_receive.cc).
  struct RxDescriptor {
    unsigned index = 0;
    std::uint64_t address = 0;
    std::uint64_t slot = 0;
    unsigned size = 0;  // BCNT: bytes the slot holds
    std::uint8_t status = 0;
  };
  std::optional<RxDescriptor> ReadReceiveDescriptor(unsigned index);
  // Stores a frame the filter took; returns how many descriptors were handed back.
  unsigned StoreFrame(std::span<const std::uint8_t> frame, std::uint8_t match_bits,
                      ReceiveRecord& record);
  unsigned NextReceiveIndex(unsigned index) const;
  std::string ReceiveDescriptorName(unsigned index, std::uint64_t address) const;
  bool HandBackReceive(const RxDescriptor& descriptor, std::uint16_t mcnt, std::uint8_t extension,
                       std::uint8_t status);
  void Record(const ReceiveRecord& record);

  VirtualClock& clock_;
  AddressProm prom_;
  std::array<std::uint16_t, kCsrCount> csr_{};
  std::array<std::uint16_t, kBcrCount> bcr_{};
  std::uint16_t rap_ = 0;
  std::uint64_t resets_ = 0;
  MiiManagement* mii_ = nullptr;
  std::uint16_t board_id_ = 0;
  bool port_link_up_ = true;
  bool interrupt_request_ = false;
  // The CSR0 flags CSR3 does not mask (they set INTR): follows every change of CSR3.
  std::uint16_t unmasked_flags_ = kCsr0Flags;
  void UpdateUnmaskedFlags() {
    unmasked_flags_ = static_cast<std::uint16_t>(kCsr0Flags & ~(csr_[3] & kCsr3FlagMasks));
  }
  InterruptListener interrupt_listener_ = nullptr;
  void* interrupt_listener_context_ = nullptr;
  std::function<void(bool)> interrupt_callable_;  // the listener of the second form
  std::vector<std::string> complaints_;

  Bus* bus_ = nullptr;
  PhysicalMemory* ram_ = nullptr;  // the bus's RAM, which DMA reaches
  DmaGate gate_;
  DmaListener dma_listener_;

  Microseconds init_delay_ = kDefaultInitDelay;
  bool init_never_completes_ = false;
  InitPhase init_phase_ = InitPhase::kIdle;
  std::optional<VirtualClock::EventId> init_event_;
  std::optional<LoadedInitBlock> in_force_;
  std::optional<LoadedInitBlock> last_init_block_;
  std::uint64_t init_count_ = 0;

  unsigned link_mbps_ = kDefaultLinkSpeedMbps;
  TransmitView transmit_;
  std::vector<std::uint8_t> tx_frame_;  // the frame being sent, its storage kept for the next
  std::deque<TransmitOutcome> outcomes_;
  bool tx_demand_ = false;  // look at the ring when TXON is (or comes) on
  bool tx_stopped_by_error_ = false;
  unsigned tx_next_ = 0;
  std::uint64_t wire_free_ns_ = 0;  // when the frame on the wire and its gap end
  std::optional<InFlight> tx_in_flight_;
  RecentRecords<TransmitRecord> tx_records_{kTransmitRecordsKept};
  std::uint64_t frames_transmitted_ = 0;

  unsigned rx_next_ = 0;
  std::deque<ReceiveOutcome> rx_outcomes_;
  RecentRecords<ReceiveRecord> rx_records_{kReceiveRecordsKept};

  std::uint64_t wake_packets_seen_ = 0;
  std::function<void()> wake_listener_;
};

}  // namespace vr::hw
