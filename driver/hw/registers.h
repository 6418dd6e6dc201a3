// The CSR access sequences, compiled into each caller. The interrupt handlers and the send
// and receive loops reach CSR0 several times per frame; as calls of TarvoReadCsr and
// TarvoWriteCsr, each access also paid for the call, the saved registers and a fresh load of
// RegisterBase after every register macro. Here the caller reads RegisterBase once and hands
// it in. TarvoReadCsr, TarvoWriteCsr, TarvoReadRap and TarvoWriteRap (registers.cc) are these
// sequences with the adapter record as their argument.
//
// Each sequence is the same accesses in the same order as the routine of that name: the
// register number to RAP, then the data access at RDP.
#ifndef VRNIC_DRIVER_HW_REGISTERS_H
#define VRNIC_DRIVER_HW_REGISTERS_H

#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// TarvoWindowWordAt: the 16-bit register of the window at RegisterBase + Offset.
static inline PUSHORT TarvoWindowWordAt(PUCHAR RegisterBase, ULONG Offset) {
  return reinterpret_cast<PUSHORT>(RegisterBase + Offset);
}

// TarvoReadRapAt: reads RAP, the number of the register the next data-port access reaches.
// RegisterBase: the adapter's mapped window. Runs at the caller's level.
static TARVO_FORCEINLINE USHORT TarvoReadRapAt(PUCHAR RegisterBase) {
  return READ_REGISTER_USHORT(TarvoWindowWordAt(RegisterBase, TARVO_WINDOW_RAP));
}

// TarvoWriteRapAt: selects register Register for the next RDP or BDP access.
// RegisterBase: the adapter's mapped window. Runs at the caller's level.
static TARVO_FORCEINLINE VOID TarvoWriteRapAt(PUCHAR RegisterBase, USHORT Register) {
  WRITE_REGISTER_USHORT(TarvoWindowWordAt(RegisterBase, TARVO_WINDOW_RAP), Register);
}

// TarvoReadCsrAt: reads control and status register Register.
// RegisterBase: the adapter's mapped window. Returns the 16-bit value.
// Runs at the caller's level.
static TARVO_FORCEINLINE USHORT TarvoReadCsrAt(PUCHAR RegisterBase, USHORT Register) {
  TarvoWriteRapAt(RegisterBase, Register);
  return READ_REGISTER_USHORT(TarvoWindowWordAt(RegisterBase, TARVO_WINDOW_RDP));
}

// TarvoWriteCsrAt: writes Value into control and status register Register.
// RegisterBase: the adapter's mapped window. Runs at the caller's level.
static TARVO_FORCEINLINE VOID TarvoWriteCsrAt(PUCHAR RegisterBase, USHORT Register, USHORT Value) {
  TarvoWriteRapAt(RegisterBase, Register);
  WRITE_REGISTER_USHORT(TarvoWindowWordAt(RegisterBase, TARVO_WINDOW_RDP), Value);
}

#endif  // VRNIC_DRIVER_HW_REGISTERS_H
