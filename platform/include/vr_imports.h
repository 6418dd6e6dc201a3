// The driver image's import table.
//
// A driver image does not link against the host. Like an NT image, it carries an import
// table that the loader fills in when it loads the image: one entry per library function,
// each called with the loader's context first. The library functions of ndis.h and
// ntddk.h are small thunks inside the image that call through this table (see
// platform/kernel/import_thunks.cc), so each loaded copy of the image reaches the machine
// that loaded it, and several machines can run side by side.
//
// VR_IMPORT_LIST(X) invokes X(ReturnType, Name, (parameters), (arguments)) for every
// import. NdisWriteErrorLogEntry is variadic and has a table entry of its own shape.
#ifndef VRNIC_PLATFORM_VR_IMPORTS_H
#define VRNIC_PLATFORM_VR_IMPORTS_H

#include "ndis.h"
#include "vmm.h"

// Each row has four arguments, and the parameter and argument lists are parenthesised so that
// their commas do not split them into further macro arguments. The table below and the thunks in
// import_thunks.cc expand the same rows, so a new row yields both a function pointer and the
// function that calls through it. Row order is the order of the pointers in the table: adding,
// removing or moving a row changes the layout, and loader and image must then be built from the
// same list. The group headings are block comments because a line comment would swallow the
// continued lines after it.
#define VR_IMPORT_LIST(X)                                                                          \
  /* HAL: registers, ports, stall */                                                               \
  X(UCHAR, READ_REGISTER_UCHAR, (PUCHAR Register), (Register))                                     \
  X(USHORT, READ_REGISTER_USHORT, (PUSHORT Register), (Register))                                  \
  X(ULONG, READ_REGISTER_ULONG, (PULONG Register), (Register))                                     \
  X(VOID, WRITE_REGISTER_UCHAR, (PUCHAR Register, UCHAR Value), (Register, Value))                 \
  X(VOID, WRITE_REGISTER_USHORT, (PUSHORT Register, USHORT Value), (Register, Value))              \
  X(VOID, WRITE_REGISTER_ULONG, (PULONG Register, ULONG Value), (Register, Value))                 \
  X(UCHAR, READ_PORT_UCHAR, (PUCHAR Port), (Port))                                                 \
  X(USHORT, READ_PORT_USHORT, (PUSHORT Port), (Port))                                              \
  X(ULONG, READ_PORT_ULONG, (PULONG Port), (Port))                                                 \
  X(VOID, WRITE_PORT_UCHAR, (PUCHAR Port, UCHAR Value), (Port, Value))                             \
  X(VOID, WRITE_PORT_USHORT, (PUSHORT Port, USHORT Value), (Port, Value))                          \
  X(VOID, WRITE_PORT_ULONG, (PULONG Port, ULONG Value), (Port, Value))                             \
  X(VOID, KeStallExecutionProcessor, (ULONG MicroSeconds), (MicroSeconds))                         \
  X(BOOLEAN, RtlEqualUnicodeString,                                                                \
    (PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive),                 \
    (String1, String2, CaseInSensitive))                                                           \
  /* NDIS: registration */                                                                         \
  X(VOID, NdisInitializeWrapper,                                                                   \
    (PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID SystemSpecific2,                 \
     PVOID SystemSpecific3),                                                                       \
    (NdisWrapperHandle, SystemSpecific1, SystemSpecific2, SystemSpecific3))                        \
  X(NDIS_STATUS, NdisMRegisterMiniport,                                                            \
    (NDIS_HANDLE NdisWrapperHandle, PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,        \
     UINT CharacteristicsLength),                                                                  \
    (NdisWrapperHandle, MiniportCharacteristics, CharacteristicsLength))                           \
  X(VOID, NdisTerminateWrapper, (NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific),             \
    (NdisWrapperHandle, SystemSpecific))                                                           \
  /* NDIS: configuration and strings */                                                            \
  X(VOID, NdisOpenConfiguration,                                                                   \
    (PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,                                        \
     NDIS_HANDLE WrapperConfigurationContext),                                                     \
    (Status, ConfigurationHandle, WrapperConfigurationContext))                                    \
  X(VOID, NdisReadConfiguration,                                                                   \
    (PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER * ParameterValue,                          \
     NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType),    \
    (Status, ParameterValue, ConfigurationHandle, Keyword, ParameterType))                         \
  X(VOID, NdisReadNetworkAddress,                                                                  \
    (PNDIS_STATUS Status, PVOID * NetworkAddress, PUINT NetworkAddressLength,                      \
     NDIS_HANDLE ConfigurationHandle),                                                             \
    (Status, NetworkAddress, NetworkAddressLength, ConfigurationHandle))                           \
  X(VOID, NdisCloseConfiguration, (NDIS_HANDLE ConfigurationHandle), (ConfigurationHandle))        \
  X(VOID, NdisInitAnsiString, (PNDIS_ANSI_STRING DestinationString, PCSTR SourceString),           \
    (DestinationString, SourceString))                                                             \
  X(NDIS_STATUS, NdisAnsiStringToUnicodeString,                                                    \
    (PNDIS_STRING DestinationString, PNDIS_ANSI_STRING SourceString),                              \
    (DestinationString, SourceString))                                                             \
  X(NDIS_STATUS, NdisUnicodeStringToAnsiString,                                                    \
    (PNDIS_ANSI_STRING DestinationString, PNDIS_STRING SourceString),                              \
    (DestinationString, SourceString))                                                             \
  /* NDIS: resources */                                                                            \
  X(VOID, NdisMSetAttributesEx,                                                                    \
    (NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,                        \
     UINT CheckForHangTimeInSeconds, ULONG AttributeFlags, NDIS_INTERFACE_TYPE AdapterType),       \
    (MiniportAdapterHandle, MiniportAdapterContext, CheckForHangTimeInSeconds, AttributeFlags,     \
     AdapterType))                                                                                 \
  X(NDIS_STATUS, NdisMMapIoSpace,                                                                  \
    (PVOID * VirtualAddress, NDIS_HANDLE MiniportAdapterHandle,                                    \
     NDIS_PHYSICAL_ADDRESS PhysicalAddress, UINT Length),                                          \
    (VirtualAddress, MiniportAdapterHandle, PhysicalAddress, Length))                              \
  X(VOID, NdisMUnmapIoSpace,                                                                       \
    (NDIS_HANDLE MiniportAdapterHandle, PVOID VirtualAddress, UINT Length),                        \
    (MiniportAdapterHandle, VirtualAddress, Length))                                               \
  /* NDIS: PCI configuration space */                                                              \
  X(ULONG, NdisReadPciSlotInformation,                                                             \
    (NDIS_HANDLE NdisAdapterHandle, ULONG SlotNumber, ULONG Offset, PVOID Buffer, ULONG Length),   \
    (NdisAdapterHandle, SlotNumber, Offset, Buffer, Length))                                       \
  X(ULONG, NdisWritePciSlotInformation,                                                            \
    (NDIS_HANDLE NdisAdapterHandle, ULONG SlotNumber, ULONG Offset, PVOID Buffer, ULONG Length),   \
    (NdisAdapterHandle, SlotNumber, Offset, Buffer, Length))                                       \
  /* NDIS: assigned resources, interrupts, shutdown handler, timers */                             \
  X(NDIS_STATUS, NdisMPciAssignResources,                                                          \
    (NDIS_HANDLE MiniportAdapterHandle, ULONG SlotNumber,                                          \
     PNDIS_RESOURCE_LIST * AssignedResources),                                                     \
    (MiniportAdapterHandle, SlotNumber, AssignedResources))                                        \
  X(VOID, NdisMQueryAdapterResources,                                                              \
    (PNDIS_STATUS Status, NDIS_HANDLE WrapperConfigurationContext,                                 \
     PNDIS_RESOURCE_LIST ResourceList, PUINT BufferSize),                                          \
    (Status, WrapperConfigurationContext, ResourceList, BufferSize))                               \
  X(NDIS_STATUS, NdisMRegisterInterrupt,                                                           \
    (PNDIS_MINIPORT_INTERRUPT Interrupt, NDIS_HANDLE MiniportAdapterHandle, UINT InterruptVector,  \
     UINT InterruptLevel, BOOLEAN RequestIsr, BOOLEAN SharedInterrupt,                             \
     NDIS_INTERRUPT_MODE InterruptMode),                                                           \
    (Interrupt, MiniportAdapterHandle, InterruptVector, InterruptLevel, RequestIsr,                \
     SharedInterrupt, InterruptMode))                                                              \
  X(VOID, NdisMDeregisterInterrupt, (PNDIS_MINIPORT_INTERRUPT Interrupt), (Interrupt))             \
  X(VOID, NdisMRegisterAdapterShutdownHandler,                                                     \
    (NDIS_HANDLE MiniportHandle, PVOID ShutdownContext, ADAPTER_SHUTDOWN_HANDLER ShutdownHandler), \
    (MiniportHandle, ShutdownContext, ShutdownHandler))                                            \
  X(VOID, NdisMDeregisterAdapterShutdownHandler, (NDIS_HANDLE MiniportHandle), (MiniportHandle))   \
  X(VOID, NdisMInitializeTimer,                                                                    \
    (PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,                                \
     PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext),                                   \
    (Timer, MiniportAdapterHandle, TimerFunction, FunctionContext))                                \
  X(VOID, NdisMSetPeriodicTimer, (PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsPeriod),            \
    (Timer, MillisecondsPeriod))                                                                   \
  X(VOID, NdisMCancelTimer, (PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled),                 \
    (Timer, TimerCancelled))                                                                       \
  /* NDIS: shared memory and map registers */                                                      \
  X(NDIS_STATUS, NdisMAllocateMapRegisters,                                                        \
    (NDIS_HANDLE MiniportAdapterHandle, UINT DmaChannel, BOOLEAN Dma32BitAddresses,                \
     ULONG PhysicalMapRegistersNeeded, ULONG MaximumPhysicalMapping),                              \
    (MiniportAdapterHandle, DmaChannel, Dma32BitAddresses, PhysicalMapRegistersNeeded,             \
     MaximumPhysicalMapping))                                                                      \
  X(VOID, NdisMFreeMapRegisters, (NDIS_HANDLE MiniportAdapterHandle), (MiniportAdapterHandle))     \
  X(VOID, NdisMAllocateSharedMemory,                                                               \
    (NDIS_HANDLE MiniportAdapterHandle, ULONG Length, BOOLEAN Cached, PVOID * VirtualAddress,      \
     PNDIS_PHYSICAL_ADDRESS PhysicalAddress),                                                      \
    (MiniportAdapterHandle, Length, Cached, VirtualAddress, PhysicalAddress))                      \
  X(VOID, NdisMFreeSharedMemory,                                                                   \
    (NDIS_HANDLE MiniportAdapterHandle, ULONG Length, BOOLEAN Cached, PVOID VirtualAddress,        \
     NDIS_PHYSICAL_ADDRESS PhysicalAddress),                                                       \
    (MiniportAdapterHandle, Length, Cached, VirtualAddress, PhysicalAddress))                      \
  /* NDIS: packet and buffer pools */                                                              \
  X(VOID, NdisAllocatePacketPool,                                                                  \
    (PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors,                       \
     UINT ProtocolReservedLength),                                                                 \
    (Status, PoolHandle, NumberOfDescriptors, ProtocolReservedLength))                             \
  X(VOID, NdisFreePacketPool, (NDIS_HANDLE PoolHandle), (PoolHandle))                              \
  X(VOID, NdisAllocatePacket,                                                                      \
    (PNDIS_STATUS Status, PNDIS_PACKET * Packet, NDIS_HANDLE PoolHandle),                          \
    (Status, Packet, PoolHandle))                                                                  \
  X(VOID, NdisFreePacket, (PNDIS_PACKET Packet), (Packet))                                         \
  X(VOID, NdisAllocateBufferPool,                                                                  \
    (PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors),                      \
    (Status, PoolHandle, NumberOfDescriptors))                                                     \
  X(VOID, NdisFreeBufferPool, (NDIS_HANDLE PoolHandle), (PoolHandle))                              \
  X(VOID, NdisAllocateBuffer,                                                                      \
    (PNDIS_STATUS Status, PNDIS_BUFFER * Buffer, NDIS_HANDLE PoolHandle, PVOID VirtualAddress,     \
     UINT Length),                                                                                 \
    (Status, Buffer, PoolHandle, VirtualAddress, Length))                                          \
  X(VOID, NdisFreeBuffer, (PNDIS_BUFFER Buffer), (Buffer))                                         \
  /* NDIS: indications */                                                                          \
  X(VOID, NdisMIndicateReceivePacket,                                                              \
    (NDIS_HANDLE MiniportAdapterHandle, PPNDIS_PACKET ReceivePackets, UINT NumberOfPackets),       \
    (MiniportAdapterHandle, ReceivePackets, NumberOfPackets))                                      \
  X(VOID, NdisMSendComplete,                                                                       \
    (NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status),                  \
    (MiniportAdapterHandle, Packet, Status))                                                       \
  X(VOID, NdisMSendResourcesAvailable, (NDIS_HANDLE MiniportAdapterHandle),                        \
    (MiniportAdapterHandle))                                                                       \
  X(VOID, NdisMIndicateStatus,                                                                     \
    (NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,             \
     UINT StatusBufferSize),                                                                       \
    (MiniportAdapterHandle, GeneralStatus, StatusBuffer, StatusBufferSize))                        \
  X(VOID, NdisMIndicateStatusComplete, (NDIS_HANDLE MiniportAdapterHandle),                        \
    (MiniportAdapterHandle))                                                                       \
  /* NDIS: spin locks */                                                                           \
  X(VOID, NdisAllocateSpinLock, (PNDIS_SPIN_LOCK SpinLock), (SpinLock))                            \
  X(VOID, NdisFreeSpinLock, (PNDIS_SPIN_LOCK SpinLock), (SpinLock))                                \
  X(VOID, NdisAcquireSpinLock, (PNDIS_SPIN_LOCK SpinLock), (SpinLock))                             \
  X(VOID, NdisReleaseSpinLock, (PNDIS_SPIN_LOCK SpinLock), (SpinLock))                             \
  X(VOID, NdisDprAcquireSpinLock, (PNDIS_SPIN_LOCK SpinLock), (SpinLock))                          \
  X(VOID, NdisDprReleaseSpinLock, (PNDIS_SPIN_LOCK SpinLock), (SpinLock))                          \
  /* NDIS: memory */                                                                               \
  X(NDIS_STATUS, NdisAllocateMemory,                                                               \
    (PVOID * VirtualAddress, UINT Length, UINT MemoryFlags,                                        \
     NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress),                                              \
    (VirtualAddress, Length, MemoryFlags, HighestAcceptableAddress))                               \
  X(VOID, NdisFreeMemory, (PVOID VirtualAddress, UINT Length, UINT MemoryFlags),                   \
    (VirtualAddress, Length, MemoryFlags))                                                         \
  /* Windows 9x VMM: VMMCall and VxDCall (see vmm.h) */                                            \
  X(VOID, VxDCall, (ULONG ServiceId, PVXD_REGISTERS Registers), (ServiceId, Registers))

// The most error values one event-log entry carries; further values are dropped.
#define VR_ERROR_LOG_MAX_VALUES 16

// Puts the context in front of a parameter list. It is written before a parenthesised list without
// parentheses of its own, and that list becomes its argument list: followed by (PUCHAR Port, UCHAR
// Value) it yields (PVOID Context, PUCHAR Port, UCHAR Value). Being variadic, it takes lists of
// different lengths. An import without parameters would leave a comma with nothing after it, so
// each row needs at least one, and no row may name a parameter Context, since the declaration
// would then hold that name twice.
#define VR_IMPORT_WITH_CONTEXT(...) (PVOID Context, __VA_ARGS__)

// Turns one row into a function pointer member. The row for NdisFreeBuffer, with the parameters
// (PNDIS_BUFFER Buffer), becomes VOID(*NdisFreeBuffer)(PVOID Context, PNDIS_BUFFER Buffer). The
// context is added when the preprocessor rescans the result and finds the macro name followed by
// the parenthesised list. Arguments is not needed for a declaration, but the parameter has to stay
// because the list hands four arguments to whichever macro it is given; the thunks use it to
// forward the call. The semicolon belongs to this macro, as the rows have no separator between
// them.
#define VR_IMPORT_TABLE_ENTRY(ReturnType, Name, Parameters, Arguments) \
  ReturnType(*Name) VR_IMPORT_WITH_CONTEXT Parameters;

// Version of the table layout; the loader refuses an image built against another one.
#define VR_IMPORT_TABLE_VERSION 1

// The contract between the loader and an image. The image defines one instance with static
// storage, so its pointers are null until DriverImage copies the loader's table over it; a thunk
// called before that would jump through a null pointer. The copy is a plain structure assignment,
// so both sides must agree on each member's type and position. Because each loaded image has its
// own instance, two images can hold different contexts and even different functions behind the
// same import names.
typedef struct _VR_IMPORT_TABLE {
  // Stays the first member so that its offset is 0 whatever happens to the list below; the
  // positions of the later members depend on the rows.
  ULONG Version;
  // The thunks read it from the table at each call and pass it on without looking at it, so driver
  // code never sees it. Only the pointer is copied into the image: what it points to has to stay
  // valid for as long as code in the image may still call an import.
  PVOID Context;  // the loader's context, passed first to every entry
  // Declares the pointers in row order, each named exactly like the function it stands for; as
  // members they do not clash with the thunks of the same name. The entry after the list is
  // written by hand because a variadic call cannot be forwarded by the generic thunk. Its thunk
  // first gathers the values into an array and passes the array with the number gathered: a call
  // with 3 values passes 3, a call with 20 passes the first 16 and a count of 16.
  VR_IMPORT_LIST(VR_IMPORT_TABLE_ENTRY)
  VOID(*NdisWriteErrorLogEntry)
  (PVOID Context, NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
   ULONG NumberOfErrorValues, const ULONG* ErrorValues);
} VR_IMPORT_TABLE;

// Exported by every driver image; the loader fills it before it calls DriverEntry.
#define VR_IMPORT_TABLE_SYMBOL "VrImportTable"

#endif  // VRNIC_PLATFORM_VR_IMPORTS_H
