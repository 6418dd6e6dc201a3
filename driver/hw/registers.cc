// Register access: the only code that touches the controller's register window, with the
// CSR sequences of hw/registers.h that the interrupt handlers and the data path compile in.
//
// The CSRs and BCRs are reached indirectly: the register number goes to RAP, then the data
// port (RDP for a CSR, BDP for a BCR) is read or written. RAP is the access scheme's only
// state and one RAP serves both banks, so every sequence here writes RAP itself, right before
// its data access, and never relies on a number an earlier sequence left there. Writes go
// through WRITE_REGISTER_USHORT, reads through READ_REGISTER_USHORT (READ_REGISTER_UCHAR for
// the byte tests); the window is never reached with port I/O.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"
#include "hw/registers.h"

// Returns the 16-bit register of the window at Offset.
static PUSHORT TarvoWindowWord(PTARVO_ADAPTER Adapter, ULONG Offset) {
  return TarvoWindowWordAt(Adapter->RegisterBase, Offset);
}

// Selects register Register for the next RDP or BDP access.
static VOID TarvoSelectRegister(PTARVO_ADAPTER Adapter, USHORT Register) {
  TarvoWriteRapAt(Adapter->RegisterBase, Register);
}

// TarvoReadRap: reads the register address port: the number of the CSR or BCR that the next
// data-port access reaches, which is the number last written to it.
// Adapter: its RegisterBase must be mapped. Returns the register number.
// Runs at the caller's level.
USHORT TarvoReadRap(PTARVO_ADAPTER Adapter) {
  return TarvoReadRapAt(Adapter->RegisterBase);
}

// TarvoWriteRap: selects register Register for the next RDP or BDP access without making
// one; the interrupt service routine puts back with it the selection it found.
// Adapter: its RegisterBase must be mapped. Returns nothing.
// Runs at the caller's level.
VOID TarvoWriteRap(PTARVO_ADAPTER Adapter, USHORT Register) {
  TarvoSelectRegister(Adapter, Register);
}

// TarvoReadCsr: reads control and status register Register.
// Adapter: its RegisterBase must be mapped. Returns the 16-bit value.
// Runs at the caller's level.
USHORT TarvoReadCsr(PTARVO_ADAPTER Adapter, USHORT Register) {
  return TarvoReadCsrAt(Adapter->RegisterBase, Register);
}

// TarvoWriteCsr: writes Value into control and status register Register.
// Adapter: its RegisterBase must be mapped. Returns nothing.
// Runs at the caller's level.
VOID TarvoWriteCsr(PTARVO_ADAPTER Adapter, USHORT Register, USHORT Value) {
  TarvoWriteCsrAt(Adapter->RegisterBase, Register, Value);
}

// TarvoReadBcr: reads bus configuration register Register.
// Adapter: its RegisterBase must be mapped. Returns the 16-bit value.
// Runs at the caller's level.
USHORT TarvoReadBcr(PTARVO_ADAPTER Adapter, USHORT Register) {
  TarvoSelectRegister(Adapter, Register);
  return READ_REGISTER_USHORT(TarvoWindowWord(Adapter, TARVO_WINDOW_BDP));
}

// TarvoWriteBcr: writes Value into bus configuration register Register.
// Adapter: its RegisterBase must be mapped. Returns nothing.
// Runs at the caller's level.
VOID TarvoWriteBcr(PTARVO_ADAPTER Adapter, USHORT Register, USHORT Value) {
  TarvoSelectRegister(Adapter, Register);
  WRITE_REGISTER_USHORT(TarvoWindowWord(Adapter, TARVO_WINDOW_BDP), Value);
}

// TarvoReadBcrLowByte: reads bits 0 to 7 of bus configuration register Register, as the
// single byte at the BDP offset (the link, auto-negotiation and full-duplex bit tests).
// Adapter: its RegisterBase must be mapped. Returns the low byte.
// Runs at the caller's level.
UCHAR TarvoReadBcrLowByte(PTARVO_ADAPTER Adapter, USHORT Register) {
  TarvoSelectRegister(Adapter, Register);
  return READ_REGISTER_UCHAR(Adapter->RegisterBase + TARVO_WINDOW_BDP);
}

// TarvoReadMii: reads a PHY management register through BCR33 and BCR34.
// Adapter: its RegisterBase must be mapped. PhyAddressField: the PHY address already shifted
// into bits 9 to 5 (TARVO_PHY_ADDRESS_1 or _2). PhyRegister: the register number, 0 to 31.
// Returns the 16-bit value; an absent PHY reads TARVO_MII_ABSENT.
// Runs at the caller's level.
USHORT TarvoReadMii(PTARVO_ADAPTER Adapter, USHORT PhyAddressField, USHORT PhyRegister) {
  TarvoWriteBcr(Adapter, BCR33, static_cast<USHORT>(PhyAddressField | PhyRegister));
  return TarvoReadBcr(Adapter, BCR34);
}

// TarvoWriteMii: writes Value into a PHY management register through BCR33 and BCR34.
// Adapter: its RegisterBase must be mapped. PhyAddressField, PhyRegister: as TarvoReadMii.
// Returns nothing.
// Runs at the caller's level.
VOID TarvoWriteMii(PTARVO_ADAPTER Adapter, USHORT PhyAddressField, USHORT PhyRegister,
                   USHORT Value) {
  TarvoWriteBcr(Adapter, BCR33, static_cast<USHORT>(PhyAddressField | PhyRegister));
  TarvoWriteBcr(Adapter, BCR34, Value);
}

// TarvoResetController: resets the controller with one read of the RESET register. The
// caller waits for the controller to settle (TARVO_RESET_SETTLE_US at initialization).
// Adapter: its RegisterBase must be mapped. Returns nothing.
// Runs at the caller's level.
VOID TarvoResetController(PTARVO_ADAPTER Adapter) {
  // The read itself is the reset; the value means nothing.
  static_cast<VOID>(READ_REGISTER_USHORT(TarvoWindowWord(Adapter, TARVO_WINDOW_RESET)));
}

// TarvoReadStationAddress: reads the station address, the first 6 bytes of the address
// PROM at the start of the register window, one byte read each.
// Adapter: its RegisterBase must be mapped. Address: receives the 6 bytes.
// Runs at the caller's level.
VOID TarvoReadStationAddress(PTARVO_ADAPTER Adapter, PUCHAR Address) {
  for (ULONG i = 0; i < TARVO_ADDRESS_LENGTH; i++) {
    Address[i] = READ_REGISTER_UCHAR(Adapter->RegisterBase + TARVO_WINDOW_PROM + i);
  }
}

// TarvoReadPromWord: reads the 16-bit word of the address PROM at Offset from the start of
// the register window (the station address is the words at 0, 2 and 4, low byte first).
// Adapter: its RegisterBase must be mapped. Returns the word.
// Runs at the caller's level.
USHORT TarvoReadPromWord(PTARVO_ADAPTER Adapter, ULONG Offset) {
  return READ_REGISTER_USHORT(TarvoWindowWord(Adapter, Offset));
}
