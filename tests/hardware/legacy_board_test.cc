/*
 * Exercises the legacy controller as software on the bus meets it. A clock, RAM and a bus are set
 * up, a controller is built from a LegacyBoard description, and its register window is attached at
 * the board's base before any access. The parameterized test compares the sixteen address PROM
 * bytes with hand-worked tables. The register tests select a CSR by writing offset 0x12, then use
 * the data port at offset 0x10. One board's window is attached in memory space as well, and both
 * views must reach the same state.
 */
#include "controller/legacy_board.h"

#include <array>
#include <cstdint>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vr::hw {
namespace {

using ::testing::ElementsAre;

TEST(LegacyBoard, DefaultBoardTypeByKind) {
  EXPECT_EQ(DefaultBoardType(LegacyBoardKind::Pnp), 0x01);
  EXPECT_EQ(DefaultBoardType(LegacyBoardKind::Vesa), 0x10);
  EXPECT_EQ(DefaultBoardType(LegacyBoardKind::Isa), 0x00);
}

// In prom, bytes 0-5 are the station address, 8 the interrupt line, 9 the board type, and 12-13
// the 16-bit checksum with its low byte first.
struct BoardCase {
  LegacyBoard board;
  std::array<std::uint8_t, 16> prom;
};

class LegacyBoardProm : public ::testing::TestWithParam<BoardCase> {};

TEST_P(LegacyBoardProm, AnswersAtItsIoBase) {
  const BoardCase& c = GetParam();
  VirtualClock clock;
  PhysicalMemory ram(4096);
  SimBus bus(ram);
  TarvoLegacyController controller(clock, c.board);
  bus.AttachPorts(c.board.io_base, TarvoLegacyController::kPortCount, controller);
  std::array<std::uint8_t, 16> read{};
  for (std::uint16_t i = 0; i < 16; ++i) {
    read[i] = static_cast<std::uint8_t>(bus.PortRead(c.board.io_base + i, 1));
  }
  EXPECT_EQ(read, c.prom);
}

constexpr MacAddress kMac{0x00, 0x00, 0xE8, 0x40, 0x50, 0x60};

// A case that names no interrupt line expects 10 (0x0A) in byte 8, and one that names no board
// type expects its kind's default in byte 9: 0x10 for Vesa, 0x01 for Pnp. The Isa case sets 0xFF,
// which replaces its default of 0x00.
INSTANTIATE_TEST_SUITE_P(
    Boards, LegacyBoardProm,
    ::testing::Values(
        // 0xE8+0x40+0x50+0x60 = 0x1D8, + 0x0A + 0x10 + 0xAE = 0x2A0
        BoardCase{
            {.kind = LegacyBoardKind::Vesa, .io_base = 0x300, .station_address = kMac},
            {0x00, 0x00, 0xE8, 0x40, 0x50, 0x60, 0, 0, 0x0A, 0x10, 0, 0, 0xA0, 0x02, 0x57, 0x57}},
        // byte 8 left out at 0x8800: 0x296
        BoardCase{
            {.kind = LegacyBoardKind::Vesa, .io_base = 0x8800, .station_address = kMac},
            {0x00, 0x00, 0xE8, 0x40, 0x50, 0x60, 0, 0, 0x0A, 0x10, 0, 0, 0x96, 0x02, 0x57, 0x57}},
        // 0x1D8 + 0x05 + 0x01 + 0xAE = 0x28C
        BoardCase{
            {.kind = LegacyBoardKind::Pnp,
             .io_base = 0x220,
             .station_address = kMac,
             .interrupt_line = 5},
            {0x00, 0x00, 0xE8, 0x40, 0x50, 0x60, 0, 0, 0x05, 0x01, 0, 0, 0x8C, 0x02, 0x57, 0x57}},
        // board type 0xFF, wrong checksum by 2: 0x1D8 + 0x0A + 0xFF + 0xAE + 2 = 0x391
        BoardCase{
            {.kind = LegacyBoardKind::Isa,
             .io_base = 0x340,
             .station_address = kMac,
             .board_type = 0xFF,
             .checksum_error = 2},
            {0x00, 0x00, 0xE8, 0x40, 0x50, 0x60, 0, 0, 0x0A, 0xFF, 0, 0, 0x91, 0x03, 0x57, 0x57}}));

TEST(LegacyBoard, RegistersAnswerThroughThePorts) {
  VirtualClock clock;
  PhysicalMemory ram(4096);
  SimBus bus(ram);
  TarvoLegacyController controller(clock, LegacyBoard{.io_base = 0x300});
  bus.AttachPorts(0x300, TarvoLegacyController::kPortCount, controller);
  bus.PortWrite(0x312, 2, 0);
  EXPECT_EQ(bus.PortRead(0x310, 2), 0x0004u);
  bus.PortWrite(0x310, 2, 0x0002);
  EXPECT_EQ(controller.Core().Csr(0), 0x0002);
  // The read itself is what resets the controller, so its value is dropped.
  bus.PortRead(0x314, 2);
  EXPECT_EQ(controller.Core().ResetCount(), 1u);
  bus.PortWrite(0x305, 1, 0);
  EXPECT_THAT(controller.Core().Complaints(), ElementsAre("write to address PROM offset 0x05"));
}

}  // namespace
}  // namespace vr::hw

namespace vr::hw {
namespace {

TEST(LegacyBoardMemory, TheRegisterWindowAnswersAtTheMemoryBaseToo) {
  VirtualClock clock;
  PhysicalMemory ram(1 << 20);
  SimBus bus(ram);
  LegacyBoard board{.kind = LegacyBoardKind::Isa, .io_base = 0x300, .memory_base = 0xD8000};
  TarvoLegacyController controller(clock, board);
  bus.AttachPorts(board.io_base, TarvoLegacyController::kPortCount, controller);
  bus.AttachMemory(board.memory_base, TarvoLegacyController::kPortCount, controller);
  EXPECT_EQ(bus.MemoryRead(0xD8000, 1), bus.PortRead(0x300, 1)) << "the PROM in both spaces";
  bus.MemoryWrite(0xD8012, 2, 4);  // RAP = 4 through memory
  EXPECT_EQ(bus.PortRead(0x310, 2), 0x0115u) << "CSR4 through the ports";
  EXPECT_EQ(bus.MemoryRead(0xD8020, 2), 0xFFFFu) << "nothing past the window";
  // 0xD801F is still inside the window (offset 0x1F), so a four-byte range starting there overlaps
  // it and is refused.
  EXPECT_THROW(bus.AttachMemory(0xD801F, 4, controller), std::invalid_argument);
}

}  // namespace
}  // namespace vr::hw
