// VRNICm4: the adapter record, the driver-wide state and the routines every part of the
// driver shares.
//
// One TARVO_ADAPTER describes one adapter instance; it is the MiniportAdapterContext of
// every handler. Its fields keep the order and width of the record's definition; the
// statistics counters of 64 bits are a low and a high 32-bit half.
#ifndef VRNIC_DRIVER_TARVO_H
#define VRNIC_DRIVER_TARVO_H

#include <ndis.h>
#include <vmm.h>

// TARVO_FORCEINLINE: a routine compiled into each of its callers, as FORCEINLINE is in the
// kernel's headers: the data path's per-layout bodies, told their layout as a constant.
#define TARVO_FORCEINLINE inline __attribute__((always_inline))
// TARVO_NOINLINE: a routine kept out of line: the data path's rare cases, so that what
// they need does not crowd the registers of the loop around them.
#define TARVO_NOINLINE __attribute__((noinline))

// ---------------------------------------------------------------------------------------
// Sizes

#define TARVO_MAX_ADAPTERS 4     // AdapterTable and ResourceTable entries
#define TARVO_TX_RING_SIZE 128   // transmit descriptors
#define TARVO_RX_RING_SIZE 32    // receive descriptors
#define TARVO_MULTICAST_MAX 32   // multicast list entries
#define TARVO_INDICATE_BATCH 16  // receive packets handed to NDIS in one indication
#define TARVO_LED_COUNT 4        // LED0 to LED3
#define TARVO_ADDRESS_LENGTH 6   // Ethernet station address
#define TARVO_LINK_TIMER_PERIOD_MS 5000

// The NDIS version the handler table is written for.
#define TARVO_NDIS_MAJOR_VERSION 4
#define TARVO_NDIS_MINOR_VERSION 0

// ---------------------------------------------------------------------------------------
// AdapterFlags

#define TARVO_FLAG_STOPPED 0x0001            // controller stopped or restarting
#define TARVO_FLAG_INTERRUPT_CLAIMED 0x0002  // TarvoIsr claimed the interrupt, not yet handled
#define TARVO_FLAG_RESTART_REQUESTED 0x0008  // restart requested by the interrupt path
#define TARVO_FLAG_INITIALIZED 0x0020        // hardware phase done; never cleared
#define TARVO_FLAG_TX_RING_FULL 0x0400       // send resources owed to NDIS
#define TARVO_FLAG_LINK_TEST 0x0800          // link check running

// ---------------------------------------------------------------------------------------
// Discovery

// BusFound
#define TARVO_BUS_NONE 0
#define TARVO_BUS_PCI 1
#define TARVO_BUS_PNP 2
#define TARVO_BUS_VESA 3
#define TARVO_BUS_ISA 4

// BusToScan: 0 scans every bus; 1 to 4 name one bus, as BusFound does.
#define TARVO_SCAN_ALL 0

// The configured "BusType" that enables the PCI probe.
#define TARVO_BUS_TYPE_PCI 5

// ChipVariant (from the PCI revision ID; 0 off PCI)
#define TARVO_VARIANT_NONE 0
#define TARVO_VARIANT_4 4  // revision 0x12
#define TARVO_VARIANT_5 5  // revision 0x16
#define TARVO_VARIANT_6 6  // revision 0x20 and above
#define TARVO_VARIANT_7 7  // every other revision

// Discovery codes returned by TarvoFindAdapter.
#define TARVO_DISCOVERY_OK 0
#define TARVO_DISCOVERY_BASE_TAKEN 9           // configured base already claimed
#define TARVO_DISCOVERY_INTERRUPT_CONFLICT 11  // legacy board vs configured "Interrupt"
#define TARVO_DISCOVERY_DMA_CONFLICT 12        // PnP board vs configured "DmaChannel"
#define TARVO_DISCOVERY_CLAIM_FAILED 13        // ResourceTable full or resource in use
#define TARVO_DISCOVERY_PCI_NOT_FOUND 18       // PCI asked for, none usable
#define TARVO_DISCOVERY_BAD_IO_BASE 20         // configured base shows no valid PROM
#define TARVO_DISCOVERY_NOT_FOUND 21           // no adapter on any bus tried

// ---------------------------------------------------------------------------------------
// Configuration values

#define TARVO_DUPLEX_NOT_FORCED 0xFFFF  // DuplexMode: nothing forced

// DuplexMode codes other than "not forced" are the value written into BCR9 at media
// programming; the PHY query stores 0 or 1 for the duplex it finds on the link.
#define TARVO_DUPLEX_HALF 0x0000
#define TARVO_DUPLEX_FULL 0x0001
#define TARVO_DUPLEX_CODE_3 0x0003  // from "FDUP" 2; counts as full duplex
#define TARVO_DUPLEX_CODE_4 0x0004  // from "FDUP" 4

// Configured "FDUP" values 0 to 4 have a duplex code; any other value forces nothing.
#define TARVO_FDUP_CHOICES 5
#define TARVO_LED_KEEP_DEFAULT 0xFFFFFFFF  // LedSettings entry: keep the LED default
#define TARVO_LED_CONFIG_KEEP 0x10000      // configured LED value that means "keep default"
#define TARVO_BUS_TIMER_DEFAULT 60         // tenths of a microsecond
#define TARVO_BUS_TIMER_MIN 50
#define TARVO_BUS_TIMER_MAX 130
#define TARVO_BUS_TIMER_SCALE 10            // configured value x 10 = stored value
#define TARVO_LINK_SPEED_INITIAL 10         // Mbit/s
#define TARVO_PRIVATE_SIGNATURE 0x10494D44  // bytes 0x44 0x4D 0x49 0x10

// ---------------------------------------------------------------------------------------
// Statistics counters of 64 bits: a low and a high half, the carry added to the high half.

typedef struct _TARVO_COUNTER64 {
  ULONG Low;
  ULONG High;
} TARVO_COUNTER64, *PTARVO_COUNTER64;

// ---------------------------------------------------------------------------------------
// The adapter record

typedef struct _TARVO_ADAPTER {
  // NDIS binding and link reporting
  NDIS_HANDLE MiniportAdapterHandle;
  UCHAR PrivateSignature[4];
  UCHAR MediaDisconnected;
  NDIS_MINIPORT_TIMER LinkTimer;
  NDIS_MINIPORT_INTERRUPT Interrupt;

  // Discovery, resources and configuration
  ULONG DiscoveryWarning;
  USHORT BusType;
  UCHAR ChipVariant;
  ULONG SlotNumber;
  ULONG IoBaseAddress;
  PUCHAR RegisterBase;
  UCHAR InterruptLevel;
  UCHAR DmaChannel;
  USHORT BusTimer;
  ULONG BusToScan;
  ULONG TpMode;
  ULONG WakePacketMode;
  ULONG ExternalPhy;
  ULONG LedSettings[TARVO_LED_COUNT];
  USHORT DuplexMode;
  USHORT LinkSpeed;
  UCHAR BusFound;

  // Shared memory and rings
  ULONG DescriptorBlockLength;
  ULONG BufferBlockLength;
  NDIS_PHYSICAL_ADDRESS DescriptorBlockPhysical;
  PVOID DescriptorBlockVirtual;
  NDIS_PHYSICAL_ADDRESS BufferBlockPhysical;
  PVOID BufferBlockVirtual;
  PUCHAR TxBufferBase;
  NDIS_PHYSICAL_ADDRESS TxBufferBasePhysical;
  PVOID TxRing;
  NDIS_PHYSICAL_ADDRESS TxRingPhysical;
  UCHAR TxNext;
  UCHAR TxSlotClass[TARVO_TX_RING_SIZE];
  ULONG TxSlotLength[TARVO_TX_RING_SIZE];
  PUCHAR RxBufferBase;
  NDIS_PHYSICAL_ADDRESS RxBufferBasePhysical;
  PVOID RxRing;
  NDIS_PHYSICAL_ADDRESS RxRingPhysical;
  USHORT RxNext;
  PVOID InitBlock;
  NDIS_PHYSICAL_ADDRESS InitBlockPhysical;

  // State
  USHORT AdapterFlags;

  // Statistics, row by row of the counter table
  ULONG TxOkFrames;
  ULONG RxOkFrames;
  ULONG TxErrorFrames;
  ULONG RxErrorFrames;
  ULONG MissedFrames;
  TARVO_COUNTER64 TxDirectedBytes;
  TARVO_COUNTER64 TxMulticastBytes;
  TARVO_COUNTER64 TxBroadcastBytes;
  TARVO_COUNTER64 RxDirectedBytes;
  TARVO_COUNTER64 RxMulticastBytes;
  TARVO_COUNTER64 RxBroadcastBytes;
  ULONG TxDirectedFrames;
  ULONG TxMulticastFrames;
  ULONG TxBroadcastFrames;
  ULONG RxDirectedFrames;
  ULONG RxMulticastFrames;
  ULONG RxBroadcastFrames;
  ULONG RxCrcErrors;
  ULONG RxFramingErrors;
  ULONG TxOneRetryFrames;
  ULONG TxMoreRetryFrames;
  ULONG TxDeferredFrames;
  ULONG TxRetryErrors;
  ULONG RxBufferErrors;
  ULONG TxUnderflows;
  ULONG CollisionErrors;
  ULONG TxLostCarrier;
  ULONG TxLateCollisions;
  TARVO_COUNTER64 TxStatusBit13Frames;
  TARVO_COUNTER64 TxOkBytes;
  TARVO_COUNTER64 RxOkBytes;
  TARVO_COUNTER64 BabbleErrors;
  TARVO_COUNTER64 MemoryErrors;
  TARVO_COUNTER64 ErrorInterrupts;
  TARVO_COUNTER64 RxBuffStatusFrames;
  TARVO_COUNTER64 TxStatusBit15Frames;
  TARVO_COUNTER64 ResetCount;

  // Filtering
  ULONG PacketFilter;
  UCHAR MulticastCount;
  UCHAR MulticastList[TARVO_MULTICAST_MAX][TARVO_ADDRESS_LENGTH];

  // Station address
  UCHAR PermanentAddress[TARVO_ADDRESS_LENGTH];
  UCHAR CurrentAddress[TARVO_ADDRESS_LENGTH];

  // Receive packets
  PNDIS_PACKET RxPackets[TARVO_RX_RING_SIZE];
  PNDIS_PACKET IndicatePackets[TARVO_RX_RING_SIZE];
  PNDIS_BUFFER RxBuffers[TARVO_RX_RING_SIZE];
  PNDIS_BUFFER IndicateBuffers[TARVO_RX_RING_SIZE];
  NDIS_HANDLE RxPacketPool;
  NDIS_HANDLE RxBufferPool;

  // Power management and 802.1p
  ULONG ApmMode;
  ULONG BroadcastHook;
  USHORT PowerEvent;
  USHORT ChipsetPmBase;
  UCHAR Priority8021pEnabled;

  // Ring style, link activity, diagnostics and window
  USHORT DescriptorStyle;
  UCHAR RxActivity;
  ULONG NoSram;
  ULONG SelectedCsr;
  ULONG SelectedBcr;
  ULONG RegisterWindowLength;
} TARVO_ADAPTER, *PTARVO_ADAPTER;

// ---------------------------------------------------------------------------------------
// Driver-wide state (zero at every load)

// One claim of ResourceTable; an I/O base of 0 marks a free entry.
typedef struct _TARVO_RESOURCE_ENTRY {
  ULONG IoBase;
  UCHAR Interrupt;
  UCHAR DmaChannel;
} TARVO_RESOURCE_ENTRY, *PTARVO_RESOURCE_ENTRY;

EXTERN_C_START

extern NDIS_HANDLE WrapperHandle;
extern USHORT Win9xHost;
extern PTARVO_ADAPTER AdapterTable[TARVO_MAX_ADAPTERS];
extern TARVO_RESOURCE_ENTRY ResourceTable[TARVO_MAX_ADAPTERS];

// ---------------------------------------------------------------------------------------
// Entry and handlers

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

NDIS_STATUS TarvoInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                            PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                            NDIS_HANDLE MiniportAdapterHandle,
                            NDIS_HANDLE WrapperConfigurationContext);
VOID TarvoHalt(NDIS_HANDLE MiniportAdapterContext);
NDIS_STATUS TarvoReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
VOID TarvoShutdown(PVOID ShutdownContext);
VOID TarvoIsr(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
              NDIS_HANDLE MiniportAdapterContext);
VOID TarvoHandleInterrupt(NDIS_HANDLE MiniportAdapterContext);
VOID TarvoDisableInterrupt(NDIS_HANDLE MiniportAdapterContext);
VOID TarvoEnableInterrupt(NDIS_HANDLE MiniportAdapterContext);
NDIS_STATUS TarvoQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                  PVOID InformationBuffer, ULONG InformationBufferLength,
                                  PULONG BytesWritten, PULONG BytesNeeded);
NDIS_STATUS TarvoSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                PVOID InformationBuffer, ULONG InformationBufferLength,
                                PULONG BytesRead, PULONG BytesNeeded);
VOID TarvoSendPackets(NDIS_HANDLE MiniportAdapterContext, PPNDIS_PACKET PacketArray,
                      UINT NumberOfPackets);
VOID TarvoReturnPacket(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet);
NDIS_STATUS TarvoTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred,
                              NDIS_HANDLE MiniportAdapterContext,
                              NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                              UINT BytesToTransfer);

// ---------------------------------------------------------------------------------------
// Configuration (entry/configuration.cc)

VOID TarvoPresetAdapter(PTARVO_ADAPTER Adapter);
VOID TarvoReadConfiguration(PTARVO_ADAPTER Adapter, NDIS_HANDLE ConfigurationHandle,
                            PUCHAR ConfiguredAddress, PBOOLEAN AddressConfigured);

// ---------------------------------------------------------------------------------------
// Discovery (entry/discovery.cc)

ULONG TarvoFindAdapter(PTARVO_ADAPTER Adapter);
VOID TarvoFindPciAdapter(PTARVO_ADAPTER Adapter);
ULONG TarvoReadPciIoBase(PTARVO_ADAPTER Adapter);
UCHAR TarvoReadPciInterruptLine(PTARVO_ADAPTER Adapter);
BOOLEAN TarvoSetupPciDevice(PTARVO_ADAPTER Adapter);
ULONG TarvoFindPnpAdapter(PTARVO_ADAPTER Adapter);
ULONG TarvoFindVesaAdapter(PTARVO_ADAPTER Adapter);
ULONG TarvoFindIsaAdapter(PTARVO_ADAPTER Adapter);
BOOLEAN TarvoCheckAddressProm(const UCHAR* Prom, ULONG IoBase);
BOOLEAN TarvoIsIoBaseFree(ULONG IoBase);
BOOLEAN TarvoClaimResources(PTARVO_ADAPTER Adapter);
VOID TarvoReleaseResources(PTARVO_ADAPTER Adapter);

// ---------------------------------------------------------------------------------------
// Register access (hw/registers.cc)

USHORT TarvoReadCsr(PTARVO_ADAPTER Adapter, USHORT Register);
VOID TarvoWriteCsr(PTARVO_ADAPTER Adapter, USHORT Register, USHORT Value);
USHORT TarvoReadBcr(PTARVO_ADAPTER Adapter, USHORT Register);
VOID TarvoWriteBcr(PTARVO_ADAPTER Adapter, USHORT Register, USHORT Value);
UCHAR TarvoReadBcrLowByte(PTARVO_ADAPTER Adapter, USHORT Register);
USHORT TarvoReadMii(PTARVO_ADAPTER Adapter, USHORT PhyAddressField, USHORT PhyRegister);
VOID TarvoWriteMii(PTARVO_ADAPTER Adapter, USHORT PhyAddressField, USHORT PhyRegister,
                   USHORT Value);
VOID TarvoResetController(PTARVO_ADAPTER Adapter);

// ---------------------------------------------------------------------------------------
// Controller start, stop and media programming (hw/controller.cc)

VOID TarvoRestart(PTARVO_ADAPTER Adapter, BOOLEAN ProgramMedia);
VOID TarvoStopController(PTARVO_ADAPTER Adapter);
VOID TarvoPrepareController(PTARVO_ADAPTER Adapter, BOOLEAN ProgramMedia);
VOID TarvoStartController(PTARVO_ADAPTER Adapter);
VOID TarvoProgramLeds(PTARVO_ADAPTER Adapter);
VOID TarvoConfigureDuplex(PTARVO_ADAPTER Adapter);
VOID TarvoEnableBusMaster(PTARVO_ADAPTER Adapter);
VOID TarvoDisableBusMaster(PTARVO_ADAPTER Adapter);

// ---------------------------------------------------------------------------------------
// Shared memory and descriptor rings (datapath/shared_memory.cc)

BOOLEAN TarvoAllocateSharedMemory(PTARVO_ADAPTER Adapter);
VOID TarvoFreeSharedMemory(PTARVO_ADAPTER Adapter);
VOID TarvoResetRings(PTARVO_ADAPTER Adapter);

EXTERN_C_END

// =======================================================================================
// 802.1p priority rules and their classifier (priority/rule_table.cc, priority/classifier.cc)
//
// One table for the whole driver, shared by all its adapters: hashed lists of exact rules
// and two lists of wildcard rules, in which a zero field leaves that field open.

#define TARVO_RULE_KIND_ADDRESS 2  // destination station address and EtherType
#define TARVO_RULE_KIND_IP 3       // IP protocol, ports and destination IPv4 address

#define TARVO_IP_ADDRESS_LENGTH 4
#define TARVO_PRIORITY_ADDRESS_LISTS 7  // hashed lists of exact address rules, 0 to 6
#define TARVO_PRIORITY_IP_LISTS 17      // hashed lists of exact IP rules, 7 to 23

// Every hashed list; the two wildcard lists follow them.
#define PriorityBucketCount (TARVO_PRIORITY_ADDRESS_LISTS + TARVO_PRIORITY_IP_LISTS)
#define TARVO_PRIORITY_FIRST_IP_LIST TARVO_PRIORITY_ADDRESS_LISTS
#define TARVO_PRIORITY_WILDCARD_ADDRESS_LIST PriorityBucketCount
#define TARVO_PRIORITY_WILDCARD_IP_LIST (PriorityBucketCount + 1)
#define TARVO_PRIORITY_LIST_COUNT (PriorityBucketCount + 2)

// A wildcard address rule compares only the first bytes of the destination address.
#define TARVO_PRIORITY_WILDCARD_ADDRESS_BYTES 4
// A wildcard IP rule whose last address byte is 0 matches any destination address.
#define TARVO_PRIORITY_WILDCARD_IP_BYTE 3

// The classification key of one frame or one rule. Numbers are in host order; a frame key
// leaves what it does not fill at zero, and its Priority is 0.
typedef struct _PRIORITY_KEY {
  UCHAR DestinationAddress[TARVO_ADDRESS_LENGTH];  // in transmission order
  USHORT EtherType;
  USHORT Protocol;  // IP protocol number
  USHORT DestinationPort;
  USHORT SourcePort;
  UCHAR IpAddress[TARVO_IP_ADDRESS_LENGTH];  // destination IPv4 address, in frame order
  USHORT Priority;                           // rules only
} PRIORITY_KEY, *PPRIORITY_KEY;

static_assert(sizeof(PRIORITY_KEY) == 20, "PRIORITY_KEY has no gaps");
static_assert(FIELD_OFFSET(PRIORITY_KEY, EtherType) == 6, "EtherType follows the address");
static_assert(FIELD_OFFSET(PRIORITY_KEY, IpAddress) == 14, "IpAddress follows the ports");
static_assert(FIELD_OFFSET(PRIORITY_KEY, Priority) == 18, "Priority ends the key");

// One rule, in exactly one list of the table. An address rule fills DestinationAddress and
// EtherType, an IP rule the IP fields; both fill Priority; the other fields stay zero.
typedef struct _PRIORITY_RULE {
  struct _PRIORITY_RULE* Next;  // next rule of the same list, or NULL
  UCHAR DestinationAddress[TARVO_ADDRESS_LENGTH];
  USHORT EtherType;
  USHORT Protocol;
  USHORT DestinationPort;
  USHORT SourcePort;
  UCHAR IpAddress[TARVO_IP_ADDRESS_LENGTH];
  USHORT Priority;
} PRIORITY_RULE, *PPRIORITY_RULE;

EXTERN_C_START

// TARVO_PRIORITY_LIST_COUNT list heads, or NULL while no table exists.
extern PPRIORITY_RULE* PriorityRuleTable;
// Guards PriorityRuleTable and its rules: every adapter's transmit path reads them while
// another adapter's initialization, halt or private request may change them. Allocated by
// DriverEntry and kept for the life of the driver (a miniport has no unload). A rule found
// with TarvoFindPriorityRule may be read only while the lock is held.
extern NDIS_SPIN_LOCK PriorityRuleLock;

// Table (priority/rule_table.cc)
NDIS_STATUS TarvoCreatePriorityRuleTable(VOID);
VOID TarvoFreePriorityRuleTable(VOID);
PPRIORITY_RULE TarvoAddPriorityRule(const PRIORITY_KEY* Key, ULONG Wildcard, USHORT Kind);
NDIS_STATUS TarvoClearPriorityRules(VOID);

// Rules of the configuration (priority/rule_config.cc)
BOOLEAN TarvoReadPriorityRules(NDIS_HANDLE ConfigurationHandle);
VOID TarvoFreeRuleScratchKey(VOID);

// Lookup (priority/classifier.cc)
ULONG TarvoHashPriorityKey(const PRIORITY_KEY* Key, USHORT Kind);
BOOLEAN TarvoMatchWildcardRule(const PRIORITY_RULE* Rule, const PRIORITY_KEY* Key, USHORT Kind);
PPRIORITY_RULE TarvoFindPriorityRule(const PRIORITY_KEY* Key);

EXTERN_C_END

// ======================================================================= end of 802.1p

// =======================================================================================
// Adapter initialization (entry/initialize.cc) and receive packets (datapath/receive_packets.cc)

// The two values of an initialization failure's event-log entry are 0 and the number that
// names the failing step.
#define TARVO_ERROR_VALUE_COUNT 2
#define TARVO_ERROR_STEP_INTERRUPT 1         // the interrupt could not be connected
#define TARVO_ERROR_STEP_SHARED_MEMORY 3     // shared memory could not be allocated
#define TARVO_ERROR_STEP_WINDOW 10           // no register window, or it could not be mapped
#define TARVO_ERROR_STEP_RECEIVE_PACKETS 12  // receive packets could not be allocated

// The most resource descriptors read from the list NDIS keeps for an adapter found off PCI.
#define TARVO_LEGACY_RESOURCES_MAX 8

// Receive packets. Each packet's only buffer begins this far into its slot.
#define TARVO_RX_PACKET_BUFFER_OFFSET 4
#define TARVO_RX_PACKET_PROTOCOL_RESERVED 16  // protocol-reserved bytes of each packet
#define TARVO_RX_PACKET_HEADER_SIZE 14        // Ethernet header, as the packets report it
// Between indications the low half of a packet's time-to-send field is zero.
#define TARVO_TIME_TO_SEND_HIGH_HALF 0xFFFFFFFF00000000ULL

EXTERN_C_START

NDIS_STATUS TarvoRegisterAdapter(PTARVO_ADAPTER Adapter, NDIS_HANDLE WrapperConfigurationContext,
                                 const UCHAR* ConfiguredAddress);

// Frees the driver-wide 802.1p rule table once no adapter is left (entry/halt.cc).
VOID TarvoFreeDriverTablesIfIdle(VOID);

// The link timer routine, every TARVO_LINK_TIMER_PERIOD_MS with the adapter as context.
VOID TarvoLinkTimer(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                    PVOID SystemSpecific3);

// The station address from the address PROM in the window (hw/registers.cc).
VOID TarvoReadStationAddress(PTARVO_ADAPTER Adapter, PUCHAR Address);

BOOLEAN TarvoAllocateReceivePackets(PTARVO_ADAPTER Adapter);
VOID TarvoFreeReceivePackets(PTARVO_ADAPTER Adapter);
VOID TarvoReleaseReceivePacketArray(PTARVO_ADAPTER Adapter);
VOID TarvoRecycleIndicated(PPNDIS_PACKET Packets, PNDIS_BUFFER* Buffers, UINT Count);

EXTERN_C_END

// ============================================== end of initialization and receive packets

// =======================================================================================
// Transmit path (datapath/transmit.cc) and the packet copy (datapath/packet_copy.cc)

// Destination class of a frame, for the per-class statistics of both directions.
#define TARVO_CLASS_DIRECTED 1   // group bit of the first address byte clear
#define TARVO_CLASS_MULTICAST 2  // group bit set
#define TARVO_CLASS_BROADCAST 4  // group bit set and the first two address bytes 0xFF
#define TARVO_ADDRESS_GROUP_BIT 0x01
#define TARVO_ADDRESS_BROADCAST_BYTE 0xFF

// Variant codes of the record's definition that discovery never produces; the transmit
// health check and the restart on transmit errors still name them.
#define TARVO_VARIANT_1 1
#define TARVO_VARIANT_2 2
#define TARVO_VARIANT_3 3

// Ethernet frames as the transmit path builds and classifies them (FCS never counted).
#define TARVO_ETHERNET_TYPE_OFFSET 12  // type field, after the two addresses
#define TARVO_MIN_FRAME_LENGTH 60      // shorter frames are padded with zeros up to this
#define TARVO_ETHERTYPE_IP 0x0800
#define TARVO_ETHERTYPE_ARP 0x0806
#define TARVO_ETHERTYPE_RARP 0x8035
#define TARVO_ETHERTYPE_VLAN 0x8100  // tag protocol identifier of an 802.1Q tag

// The 802.1Q tag inserted after the addresses: the tag protocol identifier, then the tag
// control information with the priority in bits 15-13, drop eligibility 0 and VLAN 0.
#define TARVO_TAG_LENGTH 4
#define TARVO_TAG_TPID_HIGH (TARVO_ETHERTYPE_VLAN >> 8)     // 0x81, first on the wire
#define TARVO_TAG_TPID_LOW (TARVO_ETHERTYPE_VLAN & 0x00FF)  // 0x00
#define TARVO_TAG_TCI_LOW 0x00                              // VLAN identifier bits 7-0: 0
#define TARVO_TAG_PRIORITY_SHIFT 5  // within the first byte of the tag control information
#define TARVO_PRIORITY_MASK 0x0007  // the part of a rule's priority that goes into the tag

// The classification key is read at fixed offsets, as if every frame carried a 20-byte
// IPv4 header right after a 14-byte Ethernet header; the ports only when all are there.
#define TARVO_CLASSIFY_BYTES 38
#define TARVO_KEY_PROTOCOL_OFFSET 23
#define TARVO_KEY_IP_ADDRESS_OFFSET 30
#define TARVO_KEY_SOURCE_PORT_OFFSET 34
#define TARVO_KEY_DESTINATION_PORT_OFFSET 36
#define TARVO_IP_PROTOCOL_ICMP 1
#define TARVO_IP_PROTOCOL_IGMP 2
#define TARVO_IP_PROTOCOL_TCP 6
#define TARVO_IP_PROTOCOL_EGP 8
#define TARVO_IP_PROTOCOL_UDP 17
#define TARVO_IP_PROTOCOL_OSPF 89

// TarvoCopyPacketData directions.
#define TARVO_COPY_TO_PACKET 0    // flat buffer -> packet
#define TARVO_COPY_FROM_PACKET 1  // packet -> flat buffer

EXTERN_C_START

VOID TarvoCopyPacketData(PTARVO_ADAPTER Adapter, PNDIS_PACKET Packet, UINT ByteCount, PUCHAR Buffer,
                         PUINT BytesCopied, UINT Direction);
VOID TarvoCopyPacketDataTagged(PTARVO_ADAPTER Adapter, PNDIS_PACKET Packet, UINT ByteCount,
                               PUCHAR Buffer, PUINT BytesCopied, const UCHAR* Tag);
USHORT TarvoFramePriority(const UCHAR* Frame, UINT BytesAvailable);
VOID TarvoRestartIfIdle(PTARVO_ADAPTER Adapter);
// TarvoIsHealthChecked and TarvoNeedsRestart: datapath/health_check.h.

EXTERN_C_END

// TarvoDestinationClass: the class of a frame by its destination address, for the
// per-class statistics of both directions.
// DestinationAddress: the frame's first TARVO_ADDRESS_LENGTH bytes.
// Returns TARVO_CLASS_DIRECTED, TARVO_CLASS_MULTICAST, or TARVO_CLASS_BROADCAST for a
// group address whose first two bytes are 0xFF (the rest is not looked at).
// Runs at any level; compiled into each path that counts frames.
static inline UCHAR TarvoDestinationClass(const UCHAR* DestinationAddress) {
  if ((DestinationAddress[0] & TARVO_ADDRESS_GROUP_BIT) == 0) {
    return TARVO_CLASS_DIRECTED;
  }
  if (DestinationAddress[0] == TARVO_ADDRESS_BROADCAST_BYTE &&
      DestinationAddress[1] == TARVO_ADDRESS_BROADCAST_BYTE) {
    return TARVO_CLASS_BROADCAST;
  }
  return TARVO_CLASS_MULTICAST;
}

// TarvoAddToCounter64: adds Amount to a 64-bit statistics counter, the carry of the low
// half going to the high half. The two halves, low first, are the counter's 64 bits on
// this little-endian machine, so the sum is one 64-bit addition.
// Runs at any level; compiled into each path that counts frames.
static_assert(FIELD_OFFSET(TARVO_COUNTER64, Low) == 0 && FIELD_OFFSET(TARVO_COUNTER64, High) == 4 &&
                  sizeof(TARVO_COUNTER64) == sizeof(ULONGLONG),
              "a 64-bit counter is its low half, then its high half");
static inline VOID TarvoAddToCounter64(PTARVO_COUNTER64 Counter, ULONG Amount) {
  ULONGLONG value;
  NdisMoveMemory(&value, Counter, sizeof(value));
  value += Amount;
  NdisMoveMemory(Counter, &value, sizeof(value));
}

// ===================================================== end of transmit path and packet copy

// =======================================================================================
// PHY management and link state (hw/phy.cc, hw/link.cc)

// ExternalPhy: the configured MII mode. Any other value (the fiber media choices among
// them) forces nothing: the PHY only leaves isolation.
#define TARVO_MII_MODE_AUTONEGOTIATE 0
#define TARVO_MII_MODE_100_HALF 1
#define TARVO_MII_MODE_100_FULL 2
#define TARVO_MII_MODE_10_HALF 3
#define TARVO_MII_MODE_10_FULL 4
#define TARVO_MII_MODE_COUNT 5

// LinkSpeed, in Mbit/s.
#define TARVO_LINK_SPEED_10 10
#define TARVO_LINK_SPEED_100 100

EXTERN_C_START

// PHY setup at initialization, variant 6 only (hw/phy.cc).
VOID TarvoInitializePhy(PTARVO_ADAPTER Adapter);
USHORT TarvoFindLinkedPhy(PTARVO_ADAPTER Adapter);
VOID TarvoIsolatePhys(PTARVO_ADAPTER Adapter);
VOID TarvoConfigurePhy(PTARVO_ADAPTER Adapter, USHORT PhyAddressField);

// Link test, link timer and the speed and duplex on the link (hw/link.cc). The link tests
// reach the window and the variant through the adapter record.
BOOLEAN TarvoReadPhyLink(PTARVO_ADAPTER Adapter);
BOOLEAN TarvoReadLedLink(PTARVO_ADAPTER Adapter);
BOOLEAN TarvoCheckLink(PTARVO_ADAPTER Adapter);
VOID TarvoQueryLinkMode(PTARVO_ADAPTER Adapter);

EXTERN_C_END

// ============================================================ end of PHY and link state

// =======================================================================================
// Interrupts and the receive path (datapath/interrupt.cc, datapath/receive.h)

// Received frames as the receive path takes them. The controller stores each with its FCS,
// which is never indicated; the limits are without it.
#define TARVO_FCS_LENGTH 4U
#define TARVO_MAX_FRAME_LENGTH 1514U  // longest frame accepted
#define TARVO_MAX_TAGGED_FRAME_LENGTH (TARVO_MAX_FRAME_LENGTH + TARVO_TAG_LENGTH)  // tagging on

EXTERN_C_START

// The register selection itself (hw/registers.cc): what the interrupt service routine keeps
// for the sequence it interrupted.
USHORT TarvoReadRap(PTARVO_ADAPTER Adapter);
VOID TarvoWriteRap(PTARVO_ADAPTER Adapter, USHORT Register);

EXTERN_C_END

// ================================================== end of interrupts and the receive path

// =======================================================================================
// Query and set information (requests/query.cc, requests/set.cc)

// The driver's private objects, answered besides the NDIS ones.
#define OID_TARVO_SIGNATURE 0xFF0102FF        // the adapter's 4-byte PrivateSignature
#define OID_TARVO_PRIVATE_REQUEST 0xFF010200  // the diagnostic tool's request record

// Object groups, the upper 16 bits of an object identifier.
#define TARVO_OID_GROUP_MASK 0xFFFF0000
#define TARVO_OID_GROUP_GENERAL 0x00010000
#define TARVO_OID_GROUP_GENERAL_STATISTICS 0x00020000
#define TARVO_OID_GROUP_ETHERNET 0x01010000
#define TARVO_OID_GROUP_ETHERNET_STATISTICS 0x01020000
#define TARVO_OID_GROUP_PRIVATE 0xFF010000

#define TARVO_SUPPORTED_OID_COUNT 43
#define TARVO_MAX_LOOKAHEAD 1500               // lookahead and frame size, header excluded
#define TARVO_LINK_SPEED_UNITS_PER_MBPS 10000  // OID_GEN_LINK_SPEED counts 100 bit/s
#define TARVO_MAX_SEND_PACKETS 4               // packets in one TarvoSendPackets call
#define TARVO_NDIS_VERSION ((TARVO_NDIS_MAJOR_VERSION << 8) | TARVO_NDIS_MINOR_VERSION)
#define TARVO_VENDOR_DRIVER_VERSION 0x0411
#define TARVO_OUI_LENGTH 3        // vendor part of the station address
#define TARVO_VENDOR_ID_LENGTH 4  // the vendor part, then a zero byte

// Packet filter bits that are refused: source routing, SMT, group, functional, MAC frames.
#define TARVO_PACKET_FILTER_REFUSED                                                  \
  (NDIS_PACKET_TYPE_SOURCE_ROUTING | NDIS_PACKET_TYPE_SMT | NDIS_PACKET_TYPE_GROUP | \
   NDIS_PACKET_TYPE_ALL_FUNCTIONAL | NDIS_PACKET_TYPE_FUNCTIONAL | NDIS_PACKET_TYPE_MAC_FRAME)
// Filters under which LADRF is not built from the multicast list.
#define TARVO_PACKET_FILTER_PASSES_MULTICAST \
  (NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_ALL_MULTICAST)

// The multicast hash: the Ethernet CRC-32 as the controller computes it.
#define TARVO_CRC_INITIAL 0xFFFFFFFF
#define TARVO_CRC_POLYNOMIAL 0x04C11DB7
#define TARVO_CRC_TOP_BIT 31
#define TARVO_BITS_PER_BYTE 8

EXTERN_C_START

VOID TarvoApplyPacketFilter(PTARVO_ADAPTER Adapter);
VOID TarvoBuildMulticastFilter(PTARVO_ADAPTER Adapter);
ULONG TarvoMulticastCrc(ULONG Length, const UCHAR* Bytes);

EXTERN_C_END

// ======================================================== end of query and set information

// =======================================================================================
// Private request (requests/private_request.cc)

// The record of the private request. Codes other than the rule codes use the 24-byte
// query layout; the rule codes use the 52-byte rule layout. Both begin with Code and Status.
#define TARVO_PRIVATE_REQUEST_LENGTH 24
#define TARVO_PRIVATE_RULE_REQUEST_LENGTH 52
#define TARVO_PRIVATE_DATA_LENGTH 12
#define TARVO_PRIVATE_TEXT_LENGTH 16  // AddressText and IpAddressText, NUL included

#define TARVO_PRIVATE_STATUS_DONE 0x0000
#define TARVO_PRIVATE_STATUS_REFUSED 0xFFFF  // code not defined, or the request refused

typedef struct _TARVO_PRIVATE_QUERY_FIELDS {
  UCHAR Data[TARVO_PRIVATE_DATA_LENGTH];  // record bytes 4 to 15
  ULONG ValueLow;
  ULONG ValueHigh;
} TARVO_PRIVATE_QUERY_FIELDS, *PTARVO_PRIVATE_QUERY_FIELDS;

typedef struct _TARVO_PRIVATE_RULE_FIELDS {
  USHORT RuleFound;  // code 62: 1 when a rule matched, else 0; not read
  USHORT RuleKind;   // TARVO_RULE_KIND_ADDRESS or TARVO_RULE_KIND_IP
  UCHAR AddressText[TARVO_PRIVATE_TEXT_LENGTH];
  USHORT RuleEtherType;
  USHORT RuleProtocol;
  USHORT RuleDestinationPort;
  USHORT RuleSourcePort;
  UCHAR IpAddressText[TARVO_PRIVATE_TEXT_LENGTH];
  USHORT RulePriority;  // code 63: the new rule's; code 62: the matched rule's (0 if none)
  USHORT ClearRules;    // code 63: 1 removes every rule instead of adding one
} TARVO_PRIVATE_RULE_FIELDS, *PTARVO_PRIVATE_RULE_FIELDS;

typedef struct _TARVO_PRIVATE_REQUEST {
  USHORT Code;
  USHORT Status;
  union {
    TARVO_PRIVATE_QUERY_FIELDS Query;
    TARVO_PRIVATE_RULE_FIELDS Rule;
  } u;
} TARVO_PRIVATE_REQUEST, *PTARVO_PRIVATE_REQUEST;

static_assert(sizeof(TARVO_PRIVATE_QUERY_FIELDS) + 4 == TARVO_PRIVATE_REQUEST_LENGTH,
              "the query layout is 24 bytes");
static_assert(sizeof(TARVO_PRIVATE_REQUEST) == TARVO_PRIVATE_RULE_REQUEST_LENGTH,
              "the rule layout is 52 bytes");
static_assert(FIELD_OFFSET(TARVO_PRIVATE_REQUEST, u.Query.ValueLow) == 16, "ValueLow at 16");
static_assert(FIELD_OFFSET(TARVO_PRIVATE_REQUEST, u.Query.ValueHigh) == 20, "ValueHigh at 20");
static_assert(FIELD_OFFSET(TARVO_PRIVATE_REQUEST, u.Rule.RuleKind) == 6, "RuleKind at 6");
static_assert(FIELD_OFFSET(TARVO_PRIVATE_REQUEST, u.Rule.AddressText) == 8, "AddressText at 8");
static_assert(FIELD_OFFSET(TARVO_PRIVATE_REQUEST, u.Rule.RuleEtherType) == 24, "EtherType at 24");
static_assert(FIELD_OFFSET(TARVO_PRIVATE_REQUEST, u.Rule.IpAddressText) == 32, "IP text at 32");
static_assert(FIELD_OFFSET(TARVO_PRIVATE_REQUEST, u.Rule.RulePriority) == 48, "priority at 48");
static_assert(FIELD_OFFSET(TARVO_PRIVATE_REQUEST, u.Rule.ClearRules) == 50, "clear flag at 50");

// TarvoAccessRegister operations: bank in the high nibble, direction in the low one.
#define TARVO_ACCESS_READ_CSR 0x11
#define TARVO_ACCESS_WRITE_CSR 0x12
#define TARVO_ACCESS_READ_BCR 0x21
#define TARVO_ACCESS_WRITE_BCR 0x22

EXTERN_C_START

VOID TarvoPrivateRequest(PTARVO_ADAPTER Adapter, PTARVO_PRIVATE_REQUEST Record);
BOOLEAN TarvoIsPrivateRuleCode(USHORT Code);
USHORT TarvoAccessRegister(PTARVO_ADAPTER Adapter, PUSHORT Value, UCHAR Operation);
ULONG TarvoParseHexAddress(PUCHAR Destination, ULONG DestinationLength, const UCHAR* Text,
                           ULONG TextLength);
ULONG TarvoParseDottedAddress(PUCHAR Destination, ULONG DestinationLength, const UCHAR* Text,
                              ULONG TextLength);

EXTERN_C_END

// ================================================================ end of private request

// =======================================================================================
// Power management and wake-up (hw/power.cc)

// PowerEvent: the last power event the system broadcast.
#define TARVO_POWER_RUNNING 0   // running, or resumed
#define TARVO_POWER_SUSPEND 1   // suspend or standby under way
#define TARVO_POWER_SHUTDOWN 2  // the system shuts down or the user logs off

// Serializes each address write to the PCI configuration address port with its data read
// (TarvoReadPciConfig). Allocated by DriverEntry and kept for the life of the driver.
EXTERN_C_START

extern NDIS_SPIN_LOCK PciConfigLock;

VOID TarvoArmWakePacket(PTARVO_ADAPTER Adapter);
VOID TarvoPowerInitialize(PTARVO_ADAPTER Adapter);
VOID TarvoPowerHalt(PTARVO_ADAPTER Adapter);
BOOLEAN TarvoPowerBroadcast(ULONG Message, ULONG_PTR WParam, ULONG_PTR LParam, PVOID ReferenceData);
VOID TarvoClearPme(PTARVO_ADAPTER Adapter);
VOID TarvoArmPmeWake(PTARVO_ADAPTER Adapter);
VOID TarvoFindPmChipset(PTARVO_ADAPTER Adapter);
ULONG TarvoReadPciConfig(ULONG Bus, ULONG DeviceFunction, ULONG Offset);
VOID TarvoChipsetWakeDisable(PTARVO_ADAPTER Adapter);
VOID TarvoChipsetWakeEnable(PTARVO_ADAPTER Adapter);

// The address PROM as 16-bit words, for the wake-up arming (hw/registers.cc).
USHORT TarvoReadPromWord(PTARVO_ADAPTER Adapter, ULONG Offset);

EXTERN_C_END

// ========================================================= end of power management and wake-up

// =======================================================================================
// Windows 9x device block and private service (requests/device_block.cc)

#define TARVO_VXD_DEVICE_ID 0x9624
#define TARVO_VXD_SERVICE_COUNT 2
#define TARVO_VXD_MAJOR_VERSION 1
#define TARVO_VXD_MINOR_VERSION 0
#define TARVO_COMPANION_DEVICE_ID 0x9625

// The request block another virtual device passes to service 1. Its addresses are 32-bit
// linear addresses of the system's flat address space; the driver reads only these fields.
typedef struct _TARVO_SERVICE_BLOCK {
  UCHAR Unused0[16];
  ULONG OidAddress;  // the 32-bit OID to execute
  UCHAR Unused20[4];
  ULONG Buffer;               // a TARVO_PRIVATE_REQUEST
  ULONG BufferLength;         // its length in bytes
  ULONG BytesWrittenAddress;  // a 32-bit count: the bytes written
} TARVO_SERVICE_BLOCK, *PTARVO_SERVICE_BLOCK;

static_assert(FIELD_OFFSET(TARVO_SERVICE_BLOCK, OidAddress) == 16, "OidAddress at 16");
static_assert(FIELD_OFFSET(TARVO_SERVICE_BLOCK, Buffer) == 24, "Buffer at 24");
static_assert(FIELD_OFFSET(TARVO_SERVICE_BLOCK, BufferLength) == 28, "BufferLength at 28");
static_assert(FIELD_OFFSET(TARVO_SERVICE_BLOCK, BytesWrittenAddress) == 32,
              "BytesWrittenAddress at 32");

EXTERN_C_START

// Serializes service 1 with the adapters' information requests and halt: service 1 runs in
// its caller's context, outside the serialization NDIS gives the handlers. Allocated by
// DriverEntry and kept for the life of the driver.
extern NDIS_SPIN_LOCK ServiceLock;

VOID TarvoVxdControl(PVXD_REGISTERS Registers);
VOID TarvoVxdGetVersion(PVXD_REGISTERS Registers);
VOID TarvoVxdRequest(PVXD_REGISTERS Registers);
NDIS_STATUS TarvoServiceRequest(ULONG_PTR CallerValue, PTARVO_SERVICE_BLOCK Block);
ULONG TarvoAddDeviceBlock(VOID);
ULONG TarvoCallCompanionDevice(VOID);

EXTERN_C_END

// ========================================== end of Windows 9x device block and private service

#endif  // VRNIC_DRIVER_TARVO_H
