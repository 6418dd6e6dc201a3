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
// NDIS_HANDLE is an untyped pointer, so the compiler does not notice when a wrapper, adapter, pool
// or configuration handle is passed in place of another.
typedef NDIS_HANDLE* PNDIS_HANDLE;
// Signed, so the 0xC... codes below are negative. The pending and not-accepted kinds are positive
// without meaning success, so test against NDIS_STATUS_SUCCESS rather than the sign.
typedef int NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;
typedef ULONG NDIS_OID;
typedef NDIS_OID* PNDIS_OID;
typedef ULONG NDIS_ERROR_CODE;
typedef PHYSICAL_ADDRESS NDIS_PHYSICAL_ADDRESS;
typedef NDIS_PHYSICAL_ADDRESS* PNDIS_PHYSICAL_ADDRESS;
// The lengths in a counted string are in bytes, not characters: NDIS_STRING_CONST("ab") gives
// length 4 and maximum length 6, the terminator being counted in the second alone.
typedef UNICODE_STRING NDIS_STRING;
typedef NDIS_STRING* PNDIS_STRING;
typedef ANSI_STRING NDIS_ANSI_STRING;
typedef NDIS_ANSI_STRING* PNDIS_ANSI_STRING;

// A counted UTF-16 string constant, usable as a static initializer.
#define NDIS_STRING_CONST(x) \
  { sizeof(u"" x) - sizeof(WCHAR), sizeof(u"" x), const_cast<PWSTR>(u"" x) }

// The inner braces initialize the low and high halves of the address, and the casts avoid
// narrowing errors inside them. (-1, 0) gives 0x00000000FFFFFFFF, the top of the 32-bit range.
#define NDIS_PHYSICAL_ADDRESS_CONST(Low, High)           \
  {                                                      \
    { static_cast<ULONG>(Low), static_cast<LONG>(High) } \
  }

// ---------------------------------------------------------------------------------------
// Status values

#define NDIS_STATUS_SUCCESS (static_cast<NDIS_STATUS>(0x00000000L))
// The operation finishes later. A send handler that returns this keeps the packet until it passes
// it to NdisMSendComplete.
#define NDIS_STATUS_PENDING (static_cast<NDIS_STATUS>(0x00000103L))
#define NDIS_STATUS_NOT_RECOGNIZED (static_cast<NDIS_STATUS>(0x00010001L))
#define NDIS_STATUS_NOT_COPIED (static_cast<NDIS_STATUS>(0x00010002L))
#define NDIS_STATUS_NOT_ACCEPTED (static_cast<NDIS_STATUS>(0x00010003L))
// This and the disconnect value are events for NdisMIndicateStatus rather than results of a call.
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
// A query or set handler that returns this reports the size it wants through BytesNeeded, so the
// caller can try again with a larger buffer.
#define NDIS_STATUS_BUFFER_TOO_SHORT (static_cast<NDIS_STATUS>(0xC0010016L))
#define NDIS_STATUS_INVALID_OID (static_cast<NDIS_STATUS>(0xC0010017L))
#define NDIS_STATUS_RESET_IN_PROGRESS (static_cast<NDIS_STATUS>(0xC001000DL))
#define NDIS_STATUS_UNSUPPORTED_MEDIA (static_cast<NDIS_STATUS>(0xC0010019L))

// Error codes of event-log entries written with NdisWriteErrorLogEntry.
#define NDIS_ERROR_CODE_RESOURCE_CONFLICT (static_cast<NDIS_ERROR_CODE>(0xC0001388L))
// Event-log codes are unsigned and have their own range, so they cannot stand in for a status:
// running out of resources is 0xC0001389 here but 0xC000009A as an NDIS_STATUS.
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
  // The values follow from the position, starting at 0, so inserting or reordering entries changes
  // the binary interface. An initialize handler reports its choice as an index into the
  // MediumArray it was given, not as one of these values.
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
  // Values are written out because they have a gap: PCMCIA is 8 and nothing here is 6 or 7, so do
  // not size a table by the number of names.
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
  // Level-sensitive is 0 and latched 1, the same numbers as the CM_RESOURCE_INTERRUPT_ flags that
  // describe an assigned interrupt further down.
  NdisInterruptLevelSensitive,
  NdisInterruptLatched
} NDIS_INTERRUPT_MODE,
    *PNDIS_INTERRUPT_MODE;

// Attribute values are separate bits, to be ORed together into the AttributeFlags of
// NdisMSetAttributesEx.
#define NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT 0x00000001
#define NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT 0x00000002
#define NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER 0x00000004
// Declares that the adapter does its own DMA; set it before asking for map registers or shared
// memory.
#define NDIS_ATTRIBUTE_BUS_MASTER 0x00000008
// NDIS stops serializing calls into the miniport's handlers, so the driver must guard its shared
// state with its own spin locks.
#define NDIS_ATTRIBUTE_DESERIALIZE 0x00000020

// ---------------------------------------------------------------------------------------
// Information requests: object identifiers and the values they carry

// General objects, operational characteristics.
#define OID_GEN_SUPPORTED_LIST 0x00010101
// Identifiers are built from bytes: the top one is 00 for general and 01 for Ethernet objects, the
// next 01 for characteristics and 02 for statistics, the third 01 for required and 02 for optional
// objects, and the last numbers the object.
#define OID_GEN_HARDWARE_STATUS 0x00010102
#define OID_GEN_MEDIA_SUPPORTED 0x00010103
#define OID_GEN_MEDIA_IN_USE 0x00010104
#define OID_GEN_MAXIMUM_LOOKAHEAD 0x00010105
// Counts the payload without the link header, 1500 for standard Ethernet, whereas
// OID_GEN_MAXIMUM_TOTAL_SIZE includes the 14-byte header and gives 1514.
#define OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106
// Counted in units of 100 bits per second, so 10 Mbit/s is reported as 100,000 and 100 Mbit/s as
// 1,000,000.
#define OID_GEN_LINK_SPEED 0x00010107
#define OID_GEN_TRANSMIT_BUFFER_SPACE 0x00010108
#define OID_GEN_RECEIVE_BUFFER_SPACE 0x00010109
#define OID_GEN_TRANSMIT_BLOCK_SIZE 0x0001010A
#define OID_GEN_RECEIVE_BLOCK_SIZE 0x0001010B
#define OID_GEN_VENDOR_ID 0x0001010C
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010D
// Carries an OR of the NDIS_PACKET_TYPE_ bits below. A set replaces the previous filter, and 0
// turns reception off.
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010E
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010F
// The NDIS version the driver is written to, major number in the high byte and minor in the low:
// 4.0 is 0x0400. The vendor's own version has a separate object below.
#define OID_GEN_DRIVER_VERSION 0x00010110
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111
#define OID_GEN_PROTOCOL_OPTIONS 0x00010112
#define OID_GEN_MAC_OPTIONS 0x00010113
// The answer is an NDIS_MEDIA_STATE value, in which connected is 0.
#define OID_GEN_MEDIA_CONNECT_STATUS 0x00010114
// Bounds the number of packets passed to the send-packets handler in one call.
#define OID_GEN_MAXIMUM_SEND_PACKETS 0x00010115
#define OID_GEN_VENDOR_DRIVER_VERSION 0x00010116

// General objects, statistics.
#define OID_GEN_XMIT_OK 0x00020101
#define OID_GEN_RCV_OK 0x00020102
#define OID_GEN_XMIT_ERROR 0x00020103
#define OID_GEN_RCV_ERROR 0x00020104
#define OID_GEN_RCV_NO_BUFFER 0x00020105
#define OID_GEN_RCV_CRC_ERROR 0x0002020D

// Ethernet objects, operational characteristics and statistics.
#define OID_802_3_PERMANENT_ADDRESS 0x01010101
// Differs from the permanent address when a configured network address overrides the one stored in
// the adapter.
#define OID_802_3_CURRENT_ADDRESS 0x01010102
// A set replaces the whole list. The data is a run of 6-byte addresses, so a length that is not a
// multiple of 6 calls for NDIS_STATUS_INVALID_LENGTH.
#define OID_802_3_MULTICAST_LIST 0x01010103
// Counts addresses, not bytes: a limit of 32 allows a list of 192 bytes.
#define OID_802_3_MAXIMUM_LIST_SIZE 0x01010104
#define OID_802_3_RCV_ERROR_ALIGNMENT 0x01020101
#define OID_802_3_XMIT_ONE_COLLISION 0x01020102
#define OID_802_3_XMIT_MORE_COLLISIONS 0x01020103
#define OID_802_3_XMIT_DEFERRED 0x01020201
#define OID_802_3_XMIT_MAX_COLLISIONS 0x01020202
#define OID_802_3_RCV_OVERRUN 0x01020203
#define OID_802_3_XMIT_UNDERRUN 0x01020204
#define OID_802_3_XMIT_TIMES_CRS_LOST 0x01020206
#define OID_802_3_XMIT_LATE_COLLISIONS 0x01020207

typedef enum _NDIS_HARDWARE_STATUS {
  // Ready is 0, so a zeroed status variable already reads as ready; set another value explicitly
  // while the adapter is not.
  NdisHardwareStatusReady,
  NdisHardwareStatusInitializing,
  NdisHardwareStatusReset,
  NdisHardwareStatusClosing,
  NdisHardwareStatusNotReady
} NDIS_HARDWARE_STATUS,
    *PNDIS_HARDWARE_STATUS;

typedef enum _NDIS_MEDIA_STATE {
  // Connected is 0, so a zeroed adapter record claims a link until the real state is stored.
  NdisMediaStateConnected,
  NdisMediaStateDisconnected
} NDIS_MEDIA_STATE,
    *PNDIS_MEDIA_STATE;

// OID_GEN_MAC_OPTIONS bits.
#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001
#define NDIS_MAC_OPTION_RECEIVE_SERIALIZED 0x00000002
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004
// Tells NDIS that the driver does not loop back its own sends, which leaves that work to NDIS.
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008
#define NDIS_MAC_OPTION_FULL_DUPLEX 0x00000010

// OID_GEN_CURRENT_PACKET_FILTER bits.
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001
// Accepts multicast frames whose address is in the list set through OID_802_3_MULTICAST_LIST; the
// ALL_MULTICAST bit accepts them whatever the list holds.
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008
#define NDIS_PACKET_TYPE_SOURCE_ROUTING 0x00000010
// Accepts frames regardless of destination address, which makes the narrower address bits
// redundant while it is set.
#define NDIS_PACKET_TYPE_PROMISCUOUS 0x00000020
#define NDIS_PACKET_TYPE_SMT 0x00000040
#define NDIS_PACKET_TYPE_ALL_LOCAL 0x00000080
#define NDIS_PACKET_TYPE_GROUP 0x00001000
#define NDIS_PACKET_TYPE_ALL_FUNCTIONAL 0x00002000
#define NDIS_PACKET_TYPE_FUNCTIONAL 0x00004000
#define NDIS_PACKET_TYPE_MAC_FRAME 0x00008000

// ---------------------------------------------------------------------------------------
// Configuration

typedef enum _NDIS_PARAMETER_TYPE {
  NdisParameterInteger,
  // Ends up in IntegerData like the plain integer type; the difference is the base in which a
  // stored string is read, so "10" gives 16 here and 10 there.
  NdisParameterHexInteger,
  NdisParameterString,
  NdisParameterMultiString,
  NdisParameterBinary
} NDIS_PARAMETER_TYPE,
    *PNDIS_PARAMETER_TYPE;

typedef struct _BINARY_DATA {
  // Counts bytes, and its 16 bits limit a value to 65,535 of them.
  USHORT Length;
  PVOID Buffer;
} BINARY_DATA;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
  // Says which union member is valid; reading another one reinterprets its bytes. The record
  // belongs to the open configuration, so copy what is needed before calling
  // NdisCloseConfiguration.
  NDIS_PARAMETER_TYPE ParameterType;
  union {
    ULONG IntegerData;
    NDIS_STRING StringData;
    BINARY_DATA BinaryData;
  } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// ---------------------------------------------------------------------------------------
// Buffers and packets.
//
// An NDIS_BUFFER describes one virtually contiguous piece of a frame (it is the system's
// memory descriptor); buffers chain into a packet. The packet's private part keeps the
// chain and its counts; MiniportReserved is the owning miniport's to use; the out-of-band
// block, found through NdisPacketOobOffset, carries the status and header size of a packet
// handed up or back. The accessors below are compiled into the driver, as the platform's
// macros are; pools and allocation are library functions.

#define NDIS_PAGE_SIZE 4096u

typedef struct _NDIS_BUFFER NDIS_BUFFER, *PNDIS_BUFFER;
// A descriptor that points at memory without owning it: freeing the descriptor leaves the
// described bytes to whoever allocated them.
struct _NDIS_BUFFER {
  // NULL ends the chain. The chaining helpers walk this link from the buffer they are given, so a
  // stale value would pull foreign buffers into the packet.
  PNDIS_BUFFER Next;
  PVOID VirtualAddress;  // first byte described
  UINT ByteCount;        // bytes described
  // With 4096-byte pages this is the low 12 bits of the address: 0x12345 has offset 0x345.
  UINT ByteOffset;       // offset of VirtualAddress within its page
  UINT AllocatedLength;  // length given at allocation; NdisAdjustBufferLength may not exceed it
  NDIS_HANDLE Pool;
};

// PPNDIS_PACKET is a pointer to packet pointers, the form in which batches are sent and indicated.
typedef struct _NDIS_PACKET NDIS_PACKET, *PNDIS_PACKET, **PPNDIS_PACKET;

// Head and Tail are kept current by the chaining helpers below, while the three counts are a cache
// that is refreshed when queried.
typedef struct _NDIS_PACKET_PRIVATE {
  UINT PhysicalCount;  // pages spanned by the chain
  UINT TotalLength;    // bytes in the chain
  // NULL means an empty packet; the helpers test this field, not Tail, to decide that.
  PNDIS_BUFFER Head;
  // Must be the last buffer whenever Head is set, because NdisChainBufferAtBack writes through it
  // without a check.
  PNDIS_BUFFER Tail;
  NDIS_HANDLE Pool;
  UINT Count;  // buffers in the chain
  ULONG Flags;
  // The chaining helpers clear this and NdisRecalculatePacketCounts sets it. Code that edits the
  // chain by hand must clear it too, or queries return the old counts.
  BOOLEAN ValidCounts;  // PhysicalCount, Count and TotalLength are up to date
  UCHAR NdisPacketFlags;
  // A byte distance from the start of the packet to its out-of-band block. The 16-bit type means
  // the block has to begin within 65,535 bytes of the packet.
  USHORT NdisPacketOobOffset;
} NDIS_PACKET_PRIVATE, *PNDIS_PACKET_PRIVATE;

// Packets have a variable tail, so handle them by pointer; copying the structure by value would
// lose that tail and leave the out-of-band offset pointing at the wrong memory.
struct _NDIS_PACKET {
  NDIS_PACKET_PRIVATE Private;
  // Room for two pointers, declared as bytes, so a driver reaches its own data through a cast.
  // Anything larger belongs in a separate record that one of the pointers leads to.
  UCHAR MiniportReserved[2 * sizeof(PVOID)];
  UCHAR WrapperReserved[2 * sizeof(PVOID)];
  ULONG_PTR Reserved[2];
  // The start of an area whose real length is the ProtocolReservedLength given to
  // NdisAllocatePacketPool, so sizeof(NDIS_PACKET) is not the full size of a packet.
  UCHAR ProtocolReserved[1];
};

typedef struct _NDIS_PACKET_OOB_DATA {
  ULONGLONG TimeToSend;
  ULONGLONG TimeReceived;
  // Bytes of link header at the front of the packet, 14 for an untagged Ethernet frame.
  UINT HeaderSize;
  UINT SizeMediaSpecificInfo;
  PVOID MediaSpecificInformation;
  // Works in both directions on a receive: the miniport sets it before indicating the packet and
  // reads it afterwards to learn who holds the packet.
  NDIS_STATUS Status;
} NDIS_PACKET_OOB_DATA, *PNDIS_PACKET_OOB_DATA;

// The cast to PUCHAR makes the offset count bytes rather than whole packets. The argument is
// expanded twice, so pass a plain pointer and no expression with side effects.
#define NDIS_OOB_DATA_FROM_PACKET(Packet)                                     \
  (reinterpret_cast<PNDIS_PACKET_OOB_DATA>(reinterpret_cast<PUCHAR>(Packet) + \
                                           (Packet)->Private.NdisPacketOobOffset))
// On a receive, NDIS_STATUS_RESOURCES makes the protocol copy the data during the indication, so
// that a miniport short of buffers gets the packet back at once.
#define NDIS_SET_PACKET_STATUS(Packet, _Status) \
  (NDIS_OOB_DATA_FROM_PACKET(Packet)->Status = (_Status))
// After a receive indication, NDIS_STATUS_PENDING means that a protocol still holds the packet and
// it will come back through the return-packet handler.
#define NDIS_GET_PACKET_STATUS(Packet) (NDIS_OOB_DATA_FROM_PACKET(Packet)->Status)
#define NDIS_SET_PACKET_HEADER_SIZE(Packet, _HdrSize) \
  (NDIS_OOB_DATA_FROM_PACKET(Packet)->HeaderSize = (_HdrSize))
#define NDIS_GET_PACKET_HEADER_SIZE(Packet) (NDIS_OOB_DATA_FROM_PACKET(Packet)->HeaderSize)

// Pages spanned by [VirtualAddress, VirtualAddress + Length).
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)                                                \
  ((Size) == 0 ? 0u                                                                             \
               : static_cast<UINT>((((reinterpret_cast<ULONG_PTR>(Va) & (NDIS_PAGE_SIZE - 1)) + \
                                     (Size) + NDIS_PAGE_SIZE - 1) /                             \
                                    NDIS_PAGE_SIZE)))
// Four bytes at page offset 4094 span (4094 + 4 + 4095) / 4096 = 2 pages, a full page at offset 0
// spans 8191 / 4096 = 1, and an empty buffer spans 0. Buffer is expanded more than once.
#define NDIS_BUFFER_TO_SPAN_PAGES(Buffer) \
  ADDRESS_AND_SIZE_TO_SPAN_PAGES((Buffer)->VirtualAddress, (Buffer)->ByteCount)

// VirtualAddress may be NULL when just the length is wanted, but Length is written unconditionally
// and must point somewhere.
inline VOID NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length) {
  if (VirtualAddress != NULL) *VirtualAddress = Buffer->VirtualAddress;
  *Length = Buffer->ByteCount;
}
// Both outputs are required. Offset and length together are enough to work out the pages spanned
// without touching the address.
inline VOID NdisQueryBufferOffset(PNDIS_BUFFER Buffer, PUINT Offset, PUINT Length) {
  *Offset = Buffer->ByteOffset;
  *Length = Buffer->ByteCount;
}
// Yields NULL after the last buffer. When freeing a chain, fetch the next buffer before freeing
// the current one.
inline VOID NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer) {
  *NextBuffer = CurrentBuffer->Next;
}
// Length may not exceed AllocatedLength, a limit the caller has to keep because nothing here tests
// it. No packet is passed in, so ValidCounts stays as it was: adjust a buffer before chaining it,
// or recount the packet afterwards.
inline VOID NdisAdjustBufferLength(PNDIS_BUFFER Buffer, UINT Length) {
  // AllocatedLength is left alone, so a buffer shortened to a received frame's size can be
  // restored to its full length for the next one.
  Buffer->ByteCount = Length;
}

// Recounts a packet's chain.
inline VOID NdisRecalculatePacketCounts(PNDIS_PACKET Packet) {
  // For example, 14 bytes at page offset 0 followed by 1500 bytes at offset 3000 give 1 + 2 = 3
  // pages, 2 buffers and 1514 bytes.
  UINT physical = 0, count = 0, total = 0;
  PNDIS_BUFFER tail = NULL;
  for (PNDIS_BUFFER b = Packet->Private.Head; b != NULL; b = b->Next) {
    // Pages are added up per buffer, so two buffers lying in the same page count it twice. The sum
    // is therefore an upper bound on the distinct pages.
    physical += NDIS_BUFFER_TO_SPAN_PAGES(b);
    count++;
    total += b->ByteCount;
    tail = b;
  }
  Packet->Private.PhysicalCount = physical;
  Packet->Private.Count = count;
  Packet->Private.TotalLength = total;
  // Taken from the walk itself, so Tail agrees with Head and the links, and is NULL for an empty
  // chain.
  Packet->Private.Tail = tail;
  // This is the one place in the header that marks the counts valid, after they have been stored.
  Packet->Private.ValidCounts = TRUE;
}

// The packet's counts (recounted when not valid) and first buffer; any output may be NULL.
inline VOID NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                            PNDIS_BUFFER* FirstBuffer, PUINT TotalPacketLength) {
  // A query may therefore write to the packet, so it needs the same ownership or locking as a
  // change to the chain.
  if (!Packet->Private.ValidCounts) NdisRecalculatePacketCounts(Packet);
  if (PhysicalBufferCount != NULL) *PhysicalBufferCount = Packet->Private.PhysicalCount;
  if (BufferCount != NULL) *BufferCount = Packet->Private.Count;
  // NULL here means that the packet has no buffers, in which case the counts are 0 once they have
  // been recounted.
  if (FirstBuffer != NULL) *FirstBuffer = Packet->Private.Head;
  if (TotalPacketLength != NULL) *TotalPacketLength = Packet->Private.TotalLength;
}

// Buffer must not be NULL, but it may head a chain of its own, which goes in whole and in order.
inline VOID NdisChainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer) {
  PNDIS_BUFFER last = Buffer;
  while (last->Next != NULL) last = last->Next;
  // Head has to be tested before it is overwritten below. In an empty packet the end of the new
  // chain becomes the tail; otherwise the old tail remains the last buffer.
  if (Packet->Private.Head == NULL) Packet->Private.Tail = last;
  // Putting X, Y in front of A, B links Y to A and gives X, Y, A, B with Tail still at B.
  last->Next = Packet->Private.Head;
  Packet->Private.Head = Buffer;
  // Clearing the flag defers the work, so chaining several buffers costs one recount at the next
  // query.
  Packet->Private.ValidCounts = FALSE;
}
// Takes a single buffer or a whole chain, like the front version. Chaining a buffer that is
// already in this packet would close the links into a loop that the walks never leave.
inline VOID NdisChainBufferAtBack(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer) {
  PNDIS_BUFFER last = Buffer;
  while (last->Next != NULL) last = last->Next;
  if (Packet->Private.Head == NULL) {
    Packet->Private.Head = Buffer;
  } else {
    // The old tail leads to the first new buffer, which makes appending independent of the length
    // of the packet's existing chain.
    Packet->Private.Tail->Next = Buffer;
  }
  // Set to the end of the added chain rather than to Buffer: appending X, Y to A leaves Tail at Y.
  // It must come after the old tail has been linked.
  Packet->Private.Tail = last;
  Packet->Private.ValidCounts = FALSE;
}
// Takes off one buffer and hands it to the caller, who now has to free or reuse it. Repeating the
// call until it yields NULL empties a packet.
inline VOID NdisUnchainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER* Buffer) {
  *Buffer = Packet->Private.Head;
  // An empty packet is left untouched, including its valid counts.
  if (*Buffer != NULL) {
    // Head moves on before the removed buffer's link is cut, or the rest of the chain would be
    // lost.
    Packet->Private.Head = (*Buffer)->Next;
    // Removing the last buffer clears both ends, so Tail does not keep pointing at a buffer the
    // packet no longer holds.
    if (Packet->Private.Head == NULL) Packet->Private.Tail = NULL;
    (*Buffer)->Next = NULL;
    Packet->Private.ValidCounts = FALSE;
  }
}
// Forgets the chain without freeing it, so unchain the buffers first or keep other pointers to
// them. Pool, Flags and the out-of-band offset survive, which lets the packet be used again
// without a new allocation.
inline VOID NdisReinitializePacket(PNDIS_PACKET Packet) {
  Packet->Private.Head = NULL;
  Packet->Private.Tail = NULL;
  Packet->Private.Count = 0;
  Packet->Private.TotalLength = 0;
  Packet->Private.PhysicalCount = 0;
  // The zeros above are already right, but the next query still walks the empty chain and sets the
  // flag itself.
  Packet->Private.ValidCounts = FALSE;
}

// ---------------------------------------------------------------------------------------
// Hardware resources, as the platform describes what it assigned to an adapter

#define CmResourceTypeNull 0
// These values go in a descriptor's Type field and decide which member of its union may be read.
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4

// The meaning of Flags depends on the descriptor's type: 0x0001 is I/O space for a port but
// latched for an interrupt, so check Type first.
#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0000
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001

#pragma pack(push, 4)
// Packing to 4 puts the union at offset 4, directly after the three header fields, and makes a
// descriptor 16 bytes. Natural alignment of the 64-bit addresses would make it 24 and shift the
// following entries of a resource list.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      // A physical address, which has to be mapped before the driver can use it as a pointer when
      // the range lies in memory space.
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
    struct {
      // Level and Vector are separate arguments of NdisMRegisterInterrupt, so keep both when
      // scanning the list.
      ULONG Level;
      ULONG Vector;
      ULONG Affinity;
    } Interrupt;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Channel;
      ULONG Port;
      ULONG Reserved1;
    } Dma;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)

typedef struct _CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  // The number of descriptors actually present, which bounds a loop over them. Their order is not
  // a promise, so look each one up by its Type.
  ULONG Count;
  // Declared with one element but followed in memory by the rest: three descriptors need 8 + 3 *
  // 16 = 56 bytes, although sizeof of the structure is 24.
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef CM_PARTIAL_RESOURCE_LIST NDIS_RESOURCE_LIST, *PNDIS_RESOURCE_LIST;

// ---------------------------------------------------------------------------------------
// Timer and interrupt objects. The miniport owns their storage (inside its adapter record);
// NDIS initializes and uses it. The reserved words are the library's.

typedef VOID (*PNDIS_TIMER_FUNCTION)(PVOID SystemSpecific1, PVOID FunctionContext,
                                     PVOID SystemSpecific2, PVOID SystemSpecific3);

// NDIS keeps using this storage while the timer is set, so cancel the timer before the adapter
// record that contains it is freed.
typedef struct _NDIS_MINIPORT_TIMER {
  ULONG_PTR Reserved[8];
  PNDIS_TIMER_FUNCTION MiniportTimerFunction;
  // Reaches the timer function as FunctionContext, its second argument; usually the adapter
  // record.
  PVOID MiniportTimerContext;
  NDIS_HANDLE Miniport;
} NDIS_MINIPORT_TIMER, *PNDIS_MINIPORT_TIMER;

// Has to stay at the same address from NdisMRegisterInterrupt until NdisMDeregisterInterrupt
// returns.
typedef struct _NDIS_MINIPORT_INTERRUPT {
  ULONG_PTR Reserved[8];
  NDIS_HANDLE Miniport;
  UCHAR InterruptLevel;
  // On a shared line the ISR is also called for other devices' interrupts, so it must check its
  // own adapter before claiming one.
  BOOLEAN SharedInterrupt;
  BOOLEAN IsrRequested;
} NDIS_MINIPORT_INTERRUPT, *PNDIS_MINIPORT_INTERRUPT;

// ---------------------------------------------------------------------------------------
// Miniport handlers and the characteristics record

typedef BOOLEAN (*W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (*W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (*W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// Undoes what initialization acquired. Stop the interrupt and timers before freeing the memory
// their handlers use.
typedef VOID (*W_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (*W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// On success SelectedMediumIndex holds a position in MediumArray. On failure the handler must
// release what it has acquired so far, since no halt call follows.
typedef NDIS_STATUS (*W_INITIALIZE_HANDLER)(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                            PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                            NDIS_HANDLE MiniportAdapterHandle,
                                            NDIS_HANDLE WrapperConfigurationContext);
// Reports two separate answers: whether the interrupt came from this adapter, and whether the
// deferred handler should run for it.
typedef VOID (*W_ISR_HANDLER)(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                              NDIS_HANDLE MiniportAdapterContext);
// BytesWritten matters on success and BytesNeeded when the buffer is too short; a short buffer
// should not be filled in part.
typedef NDIS_STATUS (*W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                   PVOID InformationBuffer,
                                                   ULONG InformationBufferLength,
                                                   PULONG BytesWritten, PULONG BytesNeeded);
typedef NDIS_STATUS (*W_RECONFIGURE_HANDLER)(PNDIS_STATUS OpenErrorStatus,
                                             NDIS_HANDLE MiniportAdapterContext,
                                             NDIS_HANDLE WrapperConfigurationContext);
// Setting AddressingReset to TRUE asks NDIS to send the packet filter and multicast list again,
// which is needed when the reset wiped them from the hardware.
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
// Returns nothing, so results travel per packet, through its out-of-band status or
// NdisMSendComplete. The array order is the order in which the packets should go out.
typedef VOID (*W_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                       PPNDIS_PACKET PacketArray, UINT NumberOfPackets);
typedef VOID (*W_ALLOCATE_COMPLETE_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                            PVOID VirtualAddress,
                                            PNDIS_PHYSICAL_ADDRESS PhysicalAddress, ULONG Length,
                                            PVOID Context);
// Runs while the system is going down, possibly after a crash, so it should just quiet the
// hardware and not wait, allocate or free.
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

// Begins with the same fields in the same order as the 3.0 record and appends three handlers, so
// the common part can be read through either layout. Zero the record before filling it, so that
// handlers the driver lacks are NULL.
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
// Built on memmove, so source and destination may overlap.
#define NdisMoveMemory(Destination, Source, Length) \
  __builtin_memmove((Destination), (Source), (Length))
// True when the ranges are equal, the opposite sense of memcmp's result.
#define NdisEqualMemory(Source1, Source2, Length) \
  (__builtin_memcmp((Source1), (Source2), (Length)) == 0)
// The length comes before the fill byte, the reverse of memset's order.
#define NdisFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))

// Raw port access, as the NDIS macros map them onto the HAL.
#define NdisRawReadPortUchar(Port, Data) \
  (*(Data) = READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(Port))))
// The port number is widened to pointer size before it becomes a pointer, because the HAL
// functions take ports as typed addresses. Data must point to an object of the access width.
#define NdisRawReadPortUshort(Port, Data) \
  (*(Data) = READ_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(Port))))
#define NdisRawReadPortUlong(Port, Data) \
  (*(Data) = READ_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(Port))))
#define NdisRawWritePortUchar(Port, Data) \
  WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(Port)), static_cast<UCHAR>(Data))
// Data is cut to 16 bits: writing 0x12345 sends 0x2345.
#define NdisRawWritePortUshort(Port, Data)                                   \
  WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(Port)), \
                    static_cast<USHORT>(Data))
#define NdisRawWritePortUlong(Port, Data) \
  WRITE_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(Port)), static_cast<ULONG>(Data))

// Spins without giving up the processor, so keep the waits short.
#define NdisStallExecution(MicroSeconds) KeStallExecutionProcessor(MicroSeconds)

// ---------------------------------------------------------------------------------------
// Spin locks. Acquiring raises the processor to DISPATCH_LEVEL (the Dpr forms expect to be
// there already); releasing lowers it back. A lock needs no memory of its own beyond this.

typedef struct _NDIS_SPIN_LOCK {
  ULONG_PTR SpinLock;
  // Holds the level to return to on release, so nested locks must be released in reverse order of
  // acquiring them.
  KIRQL OldIrql;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;

// ---------------------------------------------------------------------------------------
// Library functions

EXTERN_C_START

// Registration
VOID NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1,
                           PVOID SystemSpecific2, PVOID SystemSpecific3);
NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                  PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                  UINT CharacteristicsLength);
// Also the way to undo NdisInitializeWrapper when registering the miniport fails.
VOID NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific);

// Configuration
VOID NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext);
// Status is set per keyword, so check it after each read and fall back to a default when the value
// is absent.
VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType);
// The address lies in storage tied to the open configuration; check its length and copy it before
// closing the handle.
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
// Pass the same address and length that were given when mapping.
VOID NdisMUnmapIoSpace(NDIS_HANDLE MiniportAdapterHandle, PVOID VirtualAddress, UINT Length);
// NumberOfErrorValues must equal the number of ULONG arguments after it, since a variadic function
// cannot check them.
VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                            ULONG NumberOfErrorValues, ...);

// PCI configuration space of the adapter's slot. Both return the number of bytes moved.
ULONG NdisReadPciSlotInformation(NDIS_HANDLE NdisAdapterHandle, ULONG SlotNumber, ULONG Offset,
                                 PVOID Buffer, ULONG Length);
ULONG NdisWritePciSlotInformation(NDIS_HANDLE NdisAdapterHandle, ULONG SlotNumber, ULONG Offset,
                                  PVOID Buffer, ULONG Length);

// Resources assigned to the adapter. PCI: the platform assigns and returns the list;
// others: the list NDIS keeps for the adapter, copied into the caller's buffer.
NDIS_STATUS NdisMPciAssignResources(NDIS_HANDLE MiniportAdapterHandle, ULONG SlotNumber,
                                    PNDIS_RESOURCE_LIST* AssignedResources);
// BufferSize is the buffer's capacity on entry and the size needed on return when that was too
// small.
VOID NdisMQueryAdapterResources(PNDIS_STATUS Status, NDIS_HANDLE WrapperConfigurationContext,
                                PNDIS_RESOURCE_LIST ResourceList, PUINT BufferSize);

// Interrupts, shutdown handler, timers
NDIS_STATUS NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt,
                                   NDIS_HANDLE MiniportAdapterHandle, UINT InterruptVector,
                                   UINT InterruptLevel, BOOLEAN RequestIsr, BOOLEAN SharedInterrupt,
                                   NDIS_INTERRUPT_MODE InterruptMode);
VOID NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt);
VOID NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle, PVOID ShutdownContext,
                                         ADAPTER_SHUTDOWN_HANDLER ShutdownHandler);
VOID NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle);
VOID NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext);
VOID NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsPeriod);
// TimerCancelled is FALSE when the timer was not found pending, in which case its function may
// still be about to run.
VOID NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled);

// Shared memory and map registers for bus-master DMA
NDIS_STATUS NdisMAllocateMapRegisters(NDIS_HANDLE MiniportAdapterHandle, UINT DmaChannel,
                                      BOOLEAN Dma32BitAddresses, ULONG PhysicalMapRegistersNeeded,
                                      ULONG MaximumPhysicalMapping);
VOID NdisMFreeMapRegisters(NDIS_HANDLE MiniportAdapterHandle);
// There is no status to test; failure shows as a NULL virtual address.
VOID NdisMAllocateSharedMemory(NDIS_HANDLE MiniportAdapterHandle, ULONG Length, BOOLEAN Cached,
                               PVOID* VirtualAddress, PNDIS_PHYSICAL_ADDRESS PhysicalAddress);
// Length, Cached and both addresses must match the allocation, so they have to be stored with the
// block.
VOID NdisMFreeSharedMemory(NDIS_HANDLE MiniportAdapterHandle, ULONG Length, BOOLEAN Cached,
                           PVOID VirtualAddress, NDIS_PHYSICAL_ADDRESS PhysicalAddress);

// Packet and buffer pools
VOID NdisAllocatePacketPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors,
                            UINT ProtocolReservedLength);
// Free the packets first: they live in the pool's memory.
VOID NdisFreePacketPool(NDIS_HANDLE PoolHandle);
VOID NdisAllocatePacket(PNDIS_STATUS Status, PNDIS_PACKET* Packet, NDIS_HANDLE PoolHandle);
VOID NdisFreePacket(PNDIS_PACKET Packet);
VOID NdisAllocateBufferPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors);
VOID NdisFreeBufferPool(NDIS_HANDLE PoolHandle);
VOID NdisAllocateBuffer(PNDIS_STATUS Status, PNDIS_BUFFER* Buffer, NDIS_HANDLE PoolHandle,
                        PVOID VirtualAddress, UINT Length);
VOID NdisFreeBuffer(PNDIS_BUFFER Buffer);

// Indications to the bound protocols
VOID NdisMIndicateReceivePacket(NDIS_HANDLE MiniportAdapterHandle, PPNDIS_PACKET ReceivePackets,
                                UINT NumberOfPackets);
// Hands the packet back to its sender, so the miniport must not touch it afterwards.
VOID NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status);
VOID NdisMSendResourcesAvailable(NDIS_HANDLE MiniportAdapterHandle);
VOID NdisMIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus,
                         PVOID StatusBuffer, UINT StatusBufferSize);
// Closes one or more NdisMIndicateStatus calls, telling protocols that the series of changes is
// over.
VOID NdisMIndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle);

// Spin locks
VOID NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
// Pair this with the Dpr acquire; mixing it with the ordinary acquire would leave the processor at
// the raised level.
VOID NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);

// Memory
NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                               NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress);
// Length and MemoryFlags must repeat the values used for the allocation.
VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

EXTERN_C_END

#define NDIS_MEMORY_CONTIGUOUS 0x00000001
#define NDIS_MEMORY_NONCACHED 0x00000002

#endif  // VRNIC_PLATFORM_NDIS_H
