// The Windows 9x virtual machine manager and shell services, as a virtual device sees them.
//
// A virtual device describes itself with a device block (VxD_Desc_Block) that names its
// control procedure and its service table, and registers it with _VMM_Add_DDB. Services
// of the VMM and of other virtual devices are called with VMMCall and VxDCall: the 32-bit
// service identifier holds the device identifier in its upper half and the service number
// in its lower half; arguments and results travel in the registers, success in the carry
// flag.
//
// This machine has no interrupt 0x20: a service call is the import VxDCall, which takes the
// identifier and the register set the service sees, and the procedures a device block names
// take that register set. The registers are as wide as an address of this machine, so that
// a register can carry a pointer, as it does on the real system.
//
// On a Windows NT host there is no virtual machine manager: every VxDCall returns with the
// carry flag set and EAX 0, and the verifier reports the call.
#ifndef VRNIC_PLATFORM_VMM_H
#define VRNIC_PLATFORM_VMM_H

#include "ntdef.h"

// The registers a virtual device's procedure and service see, and its flags.
typedef struct _VXD_REGISTERS {
  ULONG_PTR Eax;
  ULONG_PTR Ebx;
  ULONG_PTR Ecx;
  ULONG_PTR Edx;
  ULONG_PTR Esi;
  ULONG_PTR Edi;
  ULONG_PTR Ebp;
  ULONG Flags;
} VXD_REGISTERS, *PVXD_REGISTERS;

#define VXD_FLAG_CARRY 0x00000001  // set: the service failed; clear: it succeeded

// A control procedure (EAX = system control message) or a service of a virtual device.
typedef VOID (*PVXD_PROCEDURE)(PVXD_REGISTERS Registers);

// The device block of a virtual device. DDB_Size holds the size of the block in the 32-bit
// layout of the real system (VXD_DDB_SIZE), whatever the width of this machine's pointers.
typedef struct _VxD_Desc_Block {
  struct _VxD_Desc_Block* DDB_Next;  // the VMM links registered blocks through it
  USHORT DDB_SDK_Version;
  USHORT DDB_Req_Device_Number;
  UCHAR DDB_Dev_Major_Version;
  UCHAR DDB_Dev_Minor_Version;
  USHORT DDB_Flags;
  UCHAR DDB_Name[8];  // blank-padded, not terminated
  ULONG DDB_Init_Order;
  PVXD_PROCEDURE DDB_Control_Proc;
  PVOID DDB_V86_API_Proc;
  PVOID DDB_PM_API_Proc;
  ULONG DDB_V86_API_CSIP;
  ULONG DDB_PM_API_CSIP;
  PVOID DDB_Reference_Data;
  const PVXD_PROCEDURE* DDB_Service_Table_Ptr;
  ULONG DDB_Service_Table_Size;
  PVOID DDB_Win32_Service_Table;
  ULONG DDB_Prev;
  ULONG DDB_Size;
  ULONG DDB_Reserved1;
  ULONG DDB_Reserved2;
  ULONG DDB_Reserved3;
} VxD_Desc_Block, *PVxD_Desc_Block;

#define VXD_SDK_VERSION 0x0400
#define VXD_DDB_SIZE 0x50  // DDB_Size: the block's size in the 32-bit layout
#define UNDEFINED_INIT_ORDER 0x80000000
#define VXD_DDB_PREV_MARKER 0x50726576       // 'Prev'
#define VXD_DDB_RESERVED1_MARKER 0x52737631  // 'Rsv1'
#define VXD_DDB_RESERVED2_MARKER 0x52737632  // 'Rsv2'
#define VXD_DDB_RESERVED3_MARKER 0x52737633  // 'Rsv3'

// Service identifiers: device identifier in the upper half, service number in the lower.
#define VXD_SERVICE_ID(Device, Service) ((((Device)&0xFFFFU) << 16) | ((Service)&0xFFFFU))

#define VMM_DEVICE_ID 0x0001
#define SHELL_DEVICE_ID 0x0017

// _VMM_Add_DDB: EDI = address of the device block. Carry clear: registered; carry set: the
// block was refused (its markers, size or version are wrong, or a block with its device
// identifier is registered already).
#define VMM_SERVICE_ADD_DDB 0x00F7
#define _VMM_Add_DDB VXD_SERVICE_ID(VMM_DEVICE_ID, VMM_SERVICE_ADD_DDB)

// Get_DDB: EAX = device identifier. Returns ECX = address of the device's block, 0 (and
// carry set) when no device with that identifier is loaded.
#define VMM_SERVICE_GET_DDB 0x0146
#define Get_DDB VXD_SERVICE_ID(VMM_DEVICE_ID, VMM_SERVICE_GET_DDB)

// The shell's system-broadcast hook: ESI = handler, EDX = reference data passed to it,
// ECX = call order (lower orders are called first). Returns EAX = the hook's handle, never
// 0; carry set and EAX 0 when the hook was refused.
#define SHELL_SERVICE_HOOK_SYSTEM_BROADCAST 0x0011
#define SHELL_Hook_System_Broadcast \
  VXD_SERVICE_ID(SHELL_DEVICE_ID, SHELL_SERVICE_HOOK_SYSTEM_BROADCAST)
// Its removal: EAX = the handle. Carry set when no hook has that handle.
#define SHELL_SERVICE_UNHOOK_SYSTEM_BROADCAST 0x0012
#define SHELL_Unhook_System_Broadcast \
  VXD_SERVICE_ID(SHELL_DEVICE_ID, SHELL_SERVICE_UNHOOK_SYSTEM_BROADCAST)

// A system-broadcast handler: the message, its two parameters and the hook's reference data.
typedef BOOLEAN (*PSHELL_BROADCAST_HANDLER)(ULONG Message, ULONG_PTR WParam, ULONG_PTR LParam,
                                            PVOID ReferenceData);

#define WM_ENDSESSION 0x0016
#define WM_POWERBROADCAST 0x0218
#define PBT_APMQUERYSUSPENDFAILED 2
#define PBT_APMSUSPEND 4
#define PBT_APMSTANDBY 5
#define PBT_APMRESUMECRITICAL 6
#define PBT_APMRESUMESUSPEND 7
#define PBT_APMRESUMESTANDBY 8

EXTERN_C_START

// VMMCall and VxDCall: runs service ServiceId (device identifier in the upper half, service
// number in the lower) with Registers as the registers it sees, and leaves in them what the
// service returned, the carry flag included.
VOID VxDCall(ULONG ServiceId, PVXD_REGISTERS Registers);

EXTERN_C_END

#endif  // VRNIC_PLATFORM_VMM_H
