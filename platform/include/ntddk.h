// Kernel and HAL services a miniport uses: register and port access, busy waits and
// the run-time string routines.
//
// Register and port access are functions of the HAL here, as on x86 NT. The register
// window that NdisMMapIoSpace returns is a reserved, inaccessible address range: only
// READ_REGISTER_* and WRITE_REGISTER_* reach the device behind it, and a plain load or
// store through the mapped address faults.
#ifndef VRNIC_PLATFORM_NTDDK_H
#define VRNIC_PLATFORM_NTDDK_H

#include "ntdef.h"

EXTERN_C_START

// Memory-mapped register access (the driver's volatile loads and its stores).
UCHAR READ_REGISTER_UCHAR(PUCHAR Register);
USHORT READ_REGISTER_USHORT(PUSHORT Register);
ULONG READ_REGISTER_ULONG(PULONG Register);
VOID WRITE_REGISTER_UCHAR(PUCHAR Register, UCHAR Value);
VOID WRITE_REGISTER_USHORT(PUSHORT Register, USHORT Value);
VOID WRITE_REGISTER_ULONG(PULONG Register, ULONG Value);

// Processor port I/O. A port number is carried in a pointer-typed argument, as in NT.
UCHAR READ_PORT_UCHAR(PUCHAR Port);
USHORT READ_PORT_USHORT(PUSHORT Port);
ULONG READ_PORT_ULONG(PULONG Port);
VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value);

// Busy wait. Time passes for the whole machine: devices progress while the processor spins.
VOID KeStallExecutionProcessor(ULONG MicroSeconds);

// Compares two counted strings, character by character over their Length.
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive);

EXTERN_C_END

#endif  // VRNIC_PLATFORM_NTDDK_H
