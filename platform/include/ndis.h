// The NDIS 4.0 miniport interface: the types, constants, structures and library
// functions a miniport driver uses.
//
// Names and shapes are those of the platform; the text is our own. Packets, buffers,
// shared memory, interrupts and timers are declared here as the driver needs them; their
// host side lives in platform/ndis.
#ifndef VRNIC_PLATFORM_NDIS_H
#define VRNIC_PLATFORM_NDIS_H

#include "ntddk.h"

// ---------------------------------------------------------------------------------------
// Basic NDIS types

typedef PVOID NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;
typedef int NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;
typedef ULONG NDIS_OID;
typedef NDIS_OID* PNDIS_OID;
typedef ULONG NDIS_ERROR_CODE;
typedef PHYSICAL_ADDRESS NDIS_PHYSICAL_ADDRESS;
typedef NDIS_PHYSICAL_ADDRESS* PNDIS_PHYSICAL_ADDRESS;
typedef UNICODE_STRING NDIS_STRING;
typedef NDIS_STRING* PNDIS_STRING;
typedef ANSI_STRING NDIS_ANSI_STRING;
typedef NDIS_ANSI_STRING* PNDIS_ANSI_STRING;

// A counted UTF-16 string constant, usable as a static initializer.
#define NDIS_STRING_CONST(x) \
  { sizeof(u"" x) - sizeof(WCHAR), sizeof(u"" x), const_cast<PWSTR>(u"" x) }

#define NDIS_PHYSICAL_ADDRESS_CONST(Low, High)           \
  {                                                      \
    { static_cast<ULONG>(Low), static_cast<LONG>(High) } \
  }

// ---------------------------------------------------------------------------------------
// Status values

#define NDIS_STATUS_SUCCESS (static_cast<NDIS_STATUS>(0x00000000L))
#define NDIS_STATUS_PENDING (static_cast<NDIS_STATUS>(0x00000103L))
#define NDIS_STATUS_NOT_RECOGNIZED (static_cast<NDIS_STATUS>(0x00010001L))
#define NDIS_STATUS_NOT_COPIED (static_cast<NDIS_STATUS>(0x00010002L))
#define NDIS_STATUS_NOT_ACCEPTED (static_cast<NDIS_STATUS>(0x00010003L))
#define NDIS_STATUS_MEDIA_CONNECT (static_cast<NDIS_STATUS>(0x4001000BL))
#define NDIS_STATUS_MEDIA_DISCONNECT (static_cast<NDIS_STATUS>(0x4001000CL))
#define NDIS_STATUS_FAILURE (static_cast<NDIS_STATUS>(0xC0000001L))
#define NDIS_STATUS_RESOURCES (static_cast<NDIS_STATUS>(0xC000009AL))
#define NDIS_STATUS_NOT_SUPPORTED (static_cast<NDIS_STATUS>(0xC00000BBL))
#define NDIS_STATUS_CLOSING (static_cast<NDIS_STATUS>(0xC0010002L))
#define NDIS_STATUS_BAD_VERSION (static_cast<NDIS_STATUS>(0xC0010004L))
#define NDIS_STATUS_BAD_CHARACTERISTICS (static_cast<NDIS_STATUS>(0xC0010005L))
#define NDIS_STATUS_ADAPTER_NOT_FOUND (static_cast<NDIS_STATUS>(0xC0010006L))
#define NDIS_STATUS_OPEN_FAILED (static_cast<NDIS_STATUS>(0xC0010007L))
#define NDIS_STATUS_DEVICE_FAILED (static_cast<NDIS_STATUS>(0xC0010008L))
#define NDIS_STATUS_MULTICAST_FULL (static_cast<NDIS_STATUS>(0xC0010009L))
#define NDIS_STATUS_INVALID_LENGTH (static_cast<NDIS_STATUS>(0xC0010014L))
#define NDIS_STATUS_INVALID_DATA (static_cast<NDIS_STATUS>(0xC0010015L))
#define NDIS_STATUS_BUFFER_TOO_SHORT (static_cast<NDIS_STATUS>(0xC0010016L))
#define NDIS_STATUS_INVALID_OID (static_cast<NDIS_STATUS>(0xC0010017L))
#define NDIS_STATUS_UNSUPPORTED_MEDIA (static_cast<NDIS_STATUS>(0xC0010019L))

// Error codes of event-log entries written with NdisWriteErrorLogEntry.
#define NDIS_ERROR_CODE_RESOURCE_CONFLICT (static_cast<NDIS_ERROR_CODE>(0xC0001388L))
#define NDIS_ERROR_CODE_OUT_OF_RESOURCES (static_cast<NDIS_ERROR_CODE>(0xC0001389L))
#define NDIS_ERROR_CODE_HARDWARE_FAILURE (static_cast<NDIS_ERROR_CODE>(0xC000138AL))
#define NDIS_ERROR_CODE_ADAPTER_NOT_FOUND (static_cast<NDIS_ERROR_CODE>(0xC000138BL))
#define NDIS_ERROR_CODE_INTERRUPT_CONNECT (static_cast<NDIS_ERROR_CODE>(0xC000138CL))
#define NDIS_ERROR_CODE_DRIVER_FAILURE (static_cast<NDIS_ERROR_CODE>(0xC000138DL))
#define NDIS_ERROR_CODE_BAD_VERSION (static_cast<NDIS_ERROR_CODE>(0xC000138EL))
#define NDIS_ERROR_CODE_TIMEOUT (static_cast<NDIS_ERROR_CODE>(0xC000138FL))
#define NDIS_ERROR_CODE_NETWORK_ADDRESS (static_cast<NDIS_ERROR_CODE>(0xC0001390L))
#define NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION (static_cast<NDIS_ERROR_CODE>(0xC0001391L))
#define NDIS_ERROR_CODE_INVALID_VALUE_FROM_ADAPTER (static_cast<NDIS_ERROR_CODE>(0xC0001392L))
#define NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER (static_cast<NDIS_ERROR_CODE>(0xC0001393L))
#define NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS (static_cast<NDIS_ERROR_CODE>(0xC0001394L))
#define NDIS_ERROR_CODE_RECEIVE_SPACE_SMALL (static_cast<NDIS_ERROR_CODE>(0xC0001395L))
#define NDIS_ERROR_CODE_ADAPTER_DISABLED (static_cast<NDIS_ERROR_CODE>(0xC0001396L))

// ---------------------------------------------------------------------------------------
// Media, buses, attributes

typedef enum _NDIS_MEDIUM {
  NdisMedium802_3,
  NdisMedium802_5,
  NdisMediumFddi,
  NdisMediumWan,
  NdisMediumLocalTalk,
  NdisMediumDix,
  NdisMediumArcnetRaw,
  NdisMediumArcnet878_2,
  NdisMediumAtm,
  NdisMediumWirelessWan,
  NdisMediumIrda,
  NdisMediumMax
} NDIS_MEDIUM,
    *PNDIS_MEDIUM;

typedef enum _NDIS_INTERFACE_TYPE {
  NdisInterfaceInternal = 0,
  NdisInterfaceIsa = 1,
  NdisInterfaceEisa = 2,
  NdisInterfaceMca = 3,
  NdisInterfaceTurboChannel = 4,
  NdisInterfacePci = 5,
  NdisInterfacePcMcia = 8
} NDIS_INTERFACE_TYPE,
    *PNDIS_INTERFACE_TYPE;

typedef enum _NDIS_INTERRUPT_MODE {
  NdisInterruptLevelSensitive,
  NdisInterruptLatched
} NDIS_INTERRUPT_MODE,
    *PNDIS_INTERRUPT_MODE;

#define NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT 0x00000001
#define NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT 0x00000002
#define NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER 0x00000004
#define NDIS_ATTRIBUTE_BUS_MASTER 0x00000008
#define NDIS_ATTRIBUTE_DESERIALIZE 0x00000020

// ---------------------------------------------------------------------------------------
// Configuration

typedef enum _NDIS_PARAMETER_TYPE {
  NdisParameterInteger,
  NdisParameterHexInteger,
  NdisParameterString,
  NdisParameterMultiString,
  NdisParameterBinary
} NDIS_PARAMETER_TYPE,
    *PNDIS_PARAMETER_TYPE;

typedef struct _BINARY_DATA {
  USHORT Length;
  PVOID Buffer;
} BINARY_DATA;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
  NDIS_PARAMETER_TYPE ParameterType;
  union {
    ULONG IntegerData;
    NDIS_STRING StringData;
    BINARY_DATA BinaryData;
  } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// ---------------------------------------------------------------------------------------
// Packets and buffers. The full shapes come with the data path; the adapter record only
// keeps pointers to them.

typedef struct _NDIS_PACKET NDIS_PACKET, *PNDIS_PACKET, **PPNDIS_PACKET;
typedef struct _NDIS_BUFFER NDIS_BUFFER, *PNDIS_BUFFER;

// ---------------------------------------------------------------------------------------
// Timer and interrupt objects. The miniport owns their storage (inside its adapter record);
// NDIS initializes and uses it. The reserved words are the library's.

typedef VOID (*PNDIS_TIMER_FUNCTION)(PVOID SystemSpecific1, PVOID FunctionContext,
                                     PVOID SystemSpecific2, PVOID SystemSpecific3);

typedef struct _NDIS_MINIPORT_TIMER {
  ULONG_PTR Reserved[8];
  PNDIS_TIMER_FUNCTION MiniportTimerFunction;
  PVOID MiniportTimerContext;
  NDIS_HANDLE Miniport;
} NDIS_MINIPORT_TIMER, *PNDIS_MINIPORT_TIMER;

typedef struct _NDIS_MINIPORT_INTERRUPT {
  ULONG_PTR Reserved[8];
  NDIS_HANDLE Miniport;
  UCHAR InterruptLevel;
  BOOLEAN SharedInterrupt;
  BOOLEAN IsrRequested;
} NDIS_MINIPORT_INTERRUPT, *PNDIS_MINIPORT_INTERRUPT;

// ---------------------------------------------------------------------------------------
// Miniport handlers and the characteristics record

typedef BOOLEAN (*W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (*W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (*W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (*W_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (*W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS (*W_INITIALIZE_HANDLER)(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                            PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                            NDIS_HANDLE MiniportAdapterHandle,
                                            NDIS_HANDLE WrapperConfigurationContext);
typedef VOID (*W_ISR_HANDLER)(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                              NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS (*W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                   PVOID InformationBuffer,
                                                   ULONG InformationBufferLength,
                                                   PULONG BytesWritten, PULONG BytesNeeded);
typedef NDIS_STATUS (*W_RECONFIGURE_HANDLER)(PNDIS_STATUS OpenErrorStatus,
                                             NDIS_HANDLE MiniportAdapterContext,
                                             NDIS_HANDLE WrapperConfigurationContext);
typedef NDIS_STATUS (*W_RESET_HANDLER)(PBOOLEAN AddressingReset,
                                       NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS (*W_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet,
                                      UINT Flags);
typedef NDIS_STATUS (*W_SET_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                 PVOID InformationBuffer,
                                                 ULONG InformationBufferLength, PULONG BytesRead,
                                                 PULONG BytesNeeded);
typedef NDIS_STATUS (*W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                               NDIS_HANDLE MiniportAdapterContext,
                                               NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                                               UINT BytesToTransfer);
typedef VOID (*W_RETURN_PACKET_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet);
typedef VOID (*W_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                       PPNDIS_PACKET PacketArray, UINT NumberOfPackets);
typedef VOID (*W_ALLOCATE_COMPLETE_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                            PVOID VirtualAddress,
                                            PNDIS_PHYSICAL_ADDRESS PhysicalAddress, ULONG Length,
                                            PVOID Context);
typedef VOID (*ADAPTER_SHUTDOWN_HANDLER)(PVOID ShutdownContext);

typedef struct _NDIS30_MINIPORT_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UINT Reserved;
  W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
  W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
  W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
  W_HALT_HANDLER HaltHandler;
  W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
  W_INITIALIZE_HANDLER InitializeHandler;
  W_ISR_HANDLER ISRHandler;
  W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
  W_RECONFIGURE_HANDLER ReconfigureHandler;
  W_RESET_HANDLER ResetHandler;
  W_SEND_HANDLER SendHandler;
  W_SET_INFORMATION_HANDLER SetInformationHandler;
  W_TRANSFER_DATA_HANDLER TransferDataHandler;
} NDIS30_MINIPORT_CHARACTERISTICS;

typedef struct _NDIS40_MINIPORT_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UINT Reserved;
  W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
  W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
  W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
  W_HALT_HANDLER HaltHandler;
  W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
  W_INITIALIZE_HANDLER InitializeHandler;
  W_ISR_HANDLER ISRHandler;
  W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
  W_RECONFIGURE_HANDLER ReconfigureHandler;
  W_RESET_HANDLER ResetHandler;
  W_SEND_HANDLER SendHandler;
  W_SET_INFORMATION_HANDLER SetInformationHandler;
  W_TRANSFER_DATA_HANDLER TransferDataHandler;
  W_RETURN_PACKET_HANDLER ReturnPacketHandler;
  W_SEND_PACKETS_HANDLER SendPacketsHandler;
  W_ALLOCATE_COMPLETE_HANDLER AllocateCompleteHandler;
} NDIS40_MINIPORT_CHARACTERISTICS;

typedef NDIS40_MINIPORT_CHARACTERISTICS NDIS_MINIPORT_CHARACTERISTICS;
typedef NDIS_MINIPORT_CHARACTERISTICS* PNDIS_MINIPORT_CHARACTERISTICS;

// ---------------------------------------------------------------------------------------
// Memory helpers (compiled inline, as the platform's macros are)

#define NdisZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
#define NdisMoveMemory(Destination, Source, Length) \
  __builtin_memmove((Destination), (Source), (Length))
#define NdisEqualMemory(Source1, Source2, Length) \
  (__builtin_memcmp((Source1), (Source2), (Length)) == 0)

// Raw port access, as the NDIS macros map them onto the HAL.
#define NdisRawReadPortUchar(Port, Data) \
  (*(Data) = READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(Port))))
#define NdisRawReadPortUshort(Port, Data) \
  (*(Data) = READ_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(Port))))
#define NdisRawReadPortUlong(Port, Data) \
  (*(Data) = READ_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(Port))))
#define NdisRawWritePortUchar(Port, Data) \
  WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(Port)), static_cast<UCHAR>(Data))
#define NdisRawWritePortUshort(Port, Data)                                   \
  WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(Port)), \
                    static_cast<USHORT>(Data))
#define NdisRawWritePortUlong(Port, Data) \
  WRITE_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(Port)), static_cast<ULONG>(Data))

#define NdisStallExecution(MicroSeconds) KeStallExecutionProcessor(MicroSeconds)

// ---------------------------------------------------------------------------------------
// Library functions

EXTERN_C_START

// Registration
VOID NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1,
                           PVOID SystemSpecific2, PVOID SystemSpecific3);
NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                  PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                  UINT CharacteristicsLength);
VOID NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific);

// Configuration
VOID NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext);
VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType);
VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle);
VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// Strings
VOID NdisInitAnsiString(PNDIS_ANSI_STRING DestinationString, PCSTR SourceString);
NDIS_STATUS NdisAnsiStringToUnicodeString(PNDIS_STRING DestinationString,
                                          PNDIS_ANSI_STRING SourceString);
NDIS_STATUS NdisUnicodeStringToAnsiString(PNDIS_ANSI_STRING DestinationString,
                                          PNDIS_STRING SourceString);

// Resources
VOID NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                          UINT CheckForHangTimeInSeconds, ULONG AttributeFlags,
                          NDIS_INTERFACE_TYPE AdapterType);
NDIS_STATUS NdisMMapIoSpace(PVOID* VirtualAddress, NDIS_HANDLE MiniportAdapterHandle,
                            NDIS_PHYSICAL_ADDRESS PhysicalAddress, UINT Length);
VOID NdisMUnmapIoSpace(NDIS_HANDLE MiniportAdapterHandle, PVOID VirtualAddress, UINT Length);
VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                            ULONG NumberOfErrorValues, ...);

// PCI configuration space of the adapter's slot. Both return the number of bytes moved.
ULONG NdisReadPciSlotInformation(NDIS_HANDLE NdisAdapterHandle, ULONG SlotNumber, ULONG Offset,
                                 PVOID Buffer, ULONG Length);
ULONG NdisWritePciSlotInformation(NDIS_HANDLE NdisAdapterHandle, ULONG SlotNumber, ULONG Offset,
                                  PVOID Buffer, ULONG Length);

// Memory
NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                               NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress);
VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

EXTERN_C_END

#define NDIS_MEMORY_CONTIGUOUS 0x00000001
#define NDIS_MEMORY_NONCACHED 0x00000002

#endif  // VRNIC_PLATFORM_NDIS_H
