// The Windows 9x device block: how other Windows 9x virtual devices reach the private
// request of the adapter in slot 0 of AdapterTable.
//
// The driver describes itself to the virtual machine manager as device 0x9624 with two
// services: 0 answers that the device is there, 1 runs a private request (or answers the
// signature) from a request block. The first initialization on a Windows 9x host registers
// the block; it stays registered for the life of the driver. At every halt on such a host
// the driver also calls service 0 of the companion device 0x9625, when it is loaded.
//
// Service 1 runs in its caller's context, outside the serialization NDIS gives the adapter's
// handlers: it takes ServiceLock, which the information requests, the initialization's entry
// into AdapterTable and the halt's removal from it take too, so that it never meets an
// adapter half built, half taken down, or in the middle of another request.
#include <ndis.h>
#include <vmm.h>

#include "tarvo.h"

NDIS_SPIN_LOCK ServiceLock;

constinit static const PVXD_PROCEDURE TarvoServiceTable[TARVO_VXD_SERVICE_COUNT] = {
    TarvoVxdGetVersion,
    TarvoVxdRequest,
};

// The device block. Constant but for DDB_Next, which the VMM links registered blocks through.
constinit static VxD_Desc_Block TarvoDeviceBlock = {
    .DDB_Next = NULL,
    .DDB_SDK_Version = VXD_SDK_VERSION,
    .DDB_Req_Device_Number = TARVO_VXD_DEVICE_ID,
    .DDB_Dev_Major_Version = TARVO_VXD_MAJOR_VERSION,
    .DDB_Dev_Minor_Version = TARVO_VXD_MINOR_VERSION,
    .DDB_Flags = 0,
    .DDB_Name = {'K', 'V', 'R', 'A', 'N', '4', 'M', ' '},
    .DDB_Init_Order = UNDEFINED_INIT_ORDER,
    .DDB_Control_Proc = TarvoVxdControl,
    .DDB_V86_API_Proc = NULL,
    .DDB_PM_API_Proc = NULL,
    .DDB_V86_API_CSIP = 0,
    .DDB_PM_API_CSIP = 0,
    .DDB_Reference_Data = NULL,
    .DDB_Service_Table_Ptr = TarvoServiceTable,
    .DDB_Service_Table_Size = TARVO_VXD_SERVICE_COUNT,
    .DDB_Win32_Service_Table = NULL,
    .DDB_Prev = VXD_DDB_PREV_MARKER,
    .DDB_Size = VXD_DDB_SIZE,
    .DDB_Reserved1 = VXD_DDB_RESERVED1_MARKER,
    .DDB_Reserved2 = VXD_DDB_RESERVED2_MARKER,
    .DDB_Reserved3 = VXD_DDB_RESERVED3_MARKER,
};

static VOID TarvoClearCarry(PVXD_REGISTERS Registers) {
  Registers->Flags &= ~static_cast<ULONG>(VXD_FLAG_CARRY);
}

// TarvoVxdControl: the device's control procedure. Every system control message succeeds.
// Registers: EAX holds the message. Returns with carry clear.
VOID TarvoVxdControl(PVXD_REGISTERS Registers) {
  TarvoClearCarry(Registers);
}

// TarvoVxdGetVersion: service 0. Tells the caller that the device is there.
// Registers: none read. Returns with carry clear and no other register changed.
VOID TarvoVxdGetVersion(PVXD_REGISTERS Registers) {
  TarvoClearCarry(Registers);
}

// TarvoVxdRequest: service 1. Runs the request block at ECX for the adapter in slot 0.
// Registers: ECX = address of a TARVO_SERVICE_BLOCK; EAX is passed on unread. Returns EAX =
// the NDIS status of TarvoServiceRequest, with carry clear; EBX, ESI, EDI and EBP kept.
VOID TarvoVxdRequest(PVXD_REGISTERS Registers) {
  NDIS_STATUS status =
      TarvoServiceRequest(Registers->Eax, reinterpret_cast<PTARVO_SERVICE_BLOCK>(Registers->Ecx));
  // The status in the 32 bits of EAX, as the caller reads it.
  Registers->Eax = static_cast<ULONG>(status);
  TarvoClearCarry(Registers);
}

// A 32-bit linear address of the request block, as a pointer.
static PVOID TarvoLinear(ULONG Address) {
  return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(Address));
}

// Runs the request block for Adapter; ServiceLock is held.
static NDIS_STATUS TarvoServeBlock(PTARVO_ADAPTER Adapter, PTARVO_SERVICE_BLOCK Block) {
  ULONG oid = *static_cast<PULONG>(TarvoLinear(Block->OidAddress));
  PULONG bytesWritten = static_cast<PULONG>(TarvoLinear(Block->BytesWrittenAddress));
  PUCHAR buffer = static_cast<PUCHAR>(TarvoLinear(Block->Buffer));

  if (oid != OID_TARVO_PRIVATE_REQUEST && oid != OID_TARVO_SIGNATURE) {
    *bytesWritten = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
  }

  // The caller's buffer must hold the whole record before anything in it is read or
  // written: the query layout, and the rule layout for the rule codes.
  if (Block->BufferLength < TARVO_PRIVATE_REQUEST_LENGTH) {
    return NDIS_STATUS_INVALID_LENGTH;
  }
  TARVO_PRIVATE_REQUEST record;
  NdisZeroMemory(&record, sizeof(record));
  NdisMoveMemory(&record, buffer, TARVO_PRIVATE_REQUEST_LENGTH);
  ULONG length = TARVO_PRIVATE_REQUEST_LENGTH;
  if (oid == OID_TARVO_PRIVATE_REQUEST && TarvoIsPrivateRuleCode(record.Code)) {
    length = TARVO_PRIVATE_RULE_REQUEST_LENGTH;
    if (Block->BufferLength < length) {
      return NDIS_STATUS_INVALID_LENGTH;
    }
    NdisMoveMemory(&record, buffer, length);
  }

  if (oid == OID_TARVO_PRIVATE_REQUEST) {
    // Whatever the record's Status says, the service itself succeeded.
    TarvoPrivateRequest(Adapter, &record);
  } else {
    // Unlike the NDIS query of the same object, the service answers inside the record.
    NdisMoveMemory(record.u.Query.Data, Adapter->PrivateSignature,
                   sizeof(Adapter->PrivateSignature));
    record.Status = TARVO_PRIVATE_STATUS_DONE;
  }
  NdisMoveMemory(buffer, &record, length);
  *bytesWritten = TARVO_PRIVATE_REQUEST_LENGTH;
  return NDIS_STATUS_SUCCESS;
}

// TarvoServiceRequest: runs the request block of service 1 for the adapter in slot 0 of
// AdapterTable: the private request, or the signature answered inside the record.
// CallerValue: not read. Block: the caller's request block, whose OID and count addresses
// must be valid; its buffer must hold the record (24 bytes; 52 for the rule codes).
// Returns NDIS_STATUS_SUCCESS (count 24, whatever the record's Status), NDIS_STATUS_NOT_-
// SUPPORTED (no adapter in slot 0: nothing written; another OID: count 0) or
// NDIS_STATUS_INVALID_LENGTH (buffer shorter than the record: nothing written).
// Runs in its caller's context at PASSIVE_LEVEL or DISPATCH_LEVEL.
NDIS_STATUS TarvoServiceRequest(ULONG_PTR /*CallerValue*/, PTARVO_SERVICE_BLOCK Block) {
  NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
  NdisAcquireSpinLock(&ServiceLock);
  PTARVO_ADAPTER adapter = AdapterTable[0];
  if (adapter != NULL) {
    status = TarvoServeBlock(adapter, Block);
  }
  NdisReleaseSpinLock(&ServiceLock);
  return status;
}

// TarvoAddDeviceBlock: registers the device block with the virtual machine manager.
// Returns all ones when the VMM accepted the block, 0 when it refused it.
// Runs at PASSIVE_LEVEL, from the first initialization on a Windows 9x host.
ULONG TarvoAddDeviceBlock(VOID) {
  VXD_REGISTERS registers;
  NdisZeroMemory(&registers, sizeof(registers));
  registers.Edi = reinterpret_cast<ULONG_PTR>(&TarvoDeviceBlock);
  VxDCall(_VMM_Add_DDB, &registers);
  return (registers.Flags & VXD_FLAG_CARRY) != 0 ? 0 : 0xFFFFFFFF;
}

// TarvoCallCompanionDevice: calls service 0 of the companion device 0x9625, with no register
// set up for it. A host without that device loaded is not called at all.
// Returns what the device left in EAX (0 when it is not loaded); the halt ignores it.
// Runs at PASSIVE_LEVEL, from TarvoHalt on a Windows 9x host.
ULONG TarvoCallCompanionDevice(VOID) {
  VXD_REGISTERS registers;
  NdisZeroMemory(&registers, sizeof(registers));
  registers.Eax = TARVO_COMPANION_DEVICE_ID;
  VxDCall(Get_DDB, &registers);
  if ((registers.Flags & VXD_FLAG_CARRY) != 0 || registers.Ecx == 0) {
    return 0;
  }
  NdisZeroMemory(&registers, sizeof(registers));
  VxDCall(VXD_SERVICE_ID(TARVO_COMPANION_DEVICE_ID, 0), &registers);
  return static_cast<ULONG>(registers.Eax);
}
