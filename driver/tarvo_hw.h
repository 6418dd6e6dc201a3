// VRNICm4: the Tarvo controller's register map, PCI identity and address PROM layout.
//
// Every register and bit the driver uses is named here once. Registers are 16 bits wide and
// reached through the memory-mapped window: CSRs and BCRs indirectly, by writing the
// register number to RAP and then accessing RDP or BDP; PHY management registers one level
// further, through BCR33 and BCR34. The second half of the file holds the formats the
// controller reads from shared memory (initialization block and descriptors, in the 16-bit
// and the 32-bit layout) and the layout of the two shared-memory blocks.
#ifndef VRNIC_DRIVER_TARVO_HW_H
#define VRNIC_DRIVER_TARVO_HW_H

#include <ndis.h>

// ---------------------------------------------------------------------------------------
// The register window (offsets from RegisterBase)

#define TARVO_WINDOW_PROM 0x00   // 16 bytes: address PROM; bytes 0-5 the station address
#define TARVO_WINDOW_RDP 0x10    // data port of the CSR selected in RAP
#define TARVO_WINDOW_RAP 0x12    // register address port (CSR and BCR numbers)
#define TARVO_WINDOW_RESET 0x14  // a 16-bit read resets the controller
#define TARVO_WINDOW_BDP 0x16    // data port of the BCR selected in RAP

#define TARVO_RESET_SETTLE_US 500  // wait after a reset during initialization

// ---------------------------------------------------------------------------------------
// Address PROM (at the window start, and at the I/O base of a legacy board)

#define TARVO_PROM_LENGTH 16
#define TARVO_PROM_INTERRUPT 8                 // VESA board: interrupt line
#define TARVO_PROM_BOARD_TYPE 9                // board type byte
#define TARVO_PROM_CHECKSUM 12                 // 16-bit little-endian checksum, bytes 12 and 13
#define TARVO_PROM_SIGNATURE 14                // bytes 14 and 15
#define TARVO_PROM_CHECKSUMMED 12              // bytes 0 to 11 are summed
#define TARVO_PROM_SIGNATURE_BYTE 0x57         // 'W'
#define TARVO_PROM_BYTE8_EXCLUDED_BASE 0x8800  // at this base byte 8 is not summed

#define TARVO_BOARD_TYPE_PNP 0x01
#define TARVO_BOARD_TYPE_VESA 0x10
#define TARVO_BOARD_TYPE_ISA 0x00
#define TARVO_BOARD_TYPE_ISA_ALT 0xFF

// Legacy I/O ranges: bases 0x20 apart.
#define TARVO_LEGACY_BASE_FIRST 0x200
#define TARVO_LEGACY_BASE_STEP 0x20
#define TARVO_PNP_BASE_LAST 0x3E0
#define TARVO_VESA_BASE_LAST 0x3E0
#define TARVO_ISA_BASE_LAST 0x340

#define TARVO_ISA_DEFAULT_INTERRUPT 3
#define TARVO_ISA_DEFAULT_DMA_CHANNEL 5

// ---------------------------------------------------------------------------------------
// PCI configuration space (all accesses are doublewords)

#define TARVO_PCI_ACCESS_LENGTH 4
#define TARVO_PCI_ID 0x00  // vendor and device ID; also the target of blank writes
#define TARVO_PCI_COMMAND_STATUS 0x04
#define TARVO_PCI_REVISION 0x08    // revision ID in the low byte
#define TARVO_PCI_BAR0 0x10        // first base address register: the I/O base
#define TARVO_PCI_INTERRUPT 0x3C   // interrupt line in the low byte
#define TARVO_PCI_PM_CONTROL 0x44  // power-management control/status

#define TARVO_PCI_VENDOR_DEVICE 0x20001022  // vendor 0x1022, device 0x2000

#define TARVO_PCI_COMMAND_IO_SPACE 0x00000001
#define TARVO_PCI_COMMAND_BUS_MASTER 0x00000004
#define TARVO_PCI_STATUS_CLEAR_ALL 0xFFFF0000  // status half written as ones: clears every bit
#define TARVO_PCI_BAR_IO_INDICATOR 0x00000001

// Revisions and the variants they make.
#define TARVO_REVISION_VARIANT_4 0x12
#define TARVO_REVISION_VARIANT_5 0x16
#define TARVO_REVISION_HIGH_NIBBLE_SHIFT 4
#define TARVO_REVISION_HIGH_NIBBLE_VARIANT_6 2  // revision 0x20 and above
#define TARVO_REVISION_HIGH_NIBBLE_NO_APM 2     // revisions 0x20 to 0x2F

// ---------------------------------------------------------------------------------------
// CSR numbers

#define CSR0 0      // controller status and control
#define CSR1 1      // initialization block address, bits 15-0
#define CSR2 2      // initialization block address, bits 31-16 (23-16 on 24-bit buses)
#define CSR3 3      // interrupt masks and deferral control
#define CSR4 4      // test and features control
#define CSR5 5      // extended control and interrupt
#define CSR12 12    // physical address, bytes 0-1
#define CSR13 13    // physical address, bytes 2-3
#define CSR14 14    // physical address, bytes 4-5
#define CSR15 15    // mode
#define CSR58 58    // software style
#define CSR80 80    // DMA transfer counter and FIFO thresholds
#define CSR82 82    // bus activity timer
#define CSR116 116  // OnNow power-management
#define CSR125 125  // MAC enhanced configuration

// CSR0 bits
#define CSR0_INIT 0x0001  // write 1: read the initialization block at CSR1/CSR2
#define CSR0_STRT 0x0002  // write 1: start transmitter and receiver
#define CSR0_STOP 0x0004  // write 1: stop; reads 1 while stopped
#define CSR0_TDMD 0x0008  // write 1: look at the transmit ring now
#define CSR0_TXON 0x0010  // transmitter running
#define CSR0_RXON 0x0020  // receiver running
#define CSR0_IENA 0x0040  // interrupt enable
#define CSR0_INTR 0x0080  // an unmasked interrupt flag is set
#define CSR0_IDON 0x0100  // initialization done (write 1 clears)
#define CSR0_TINT 0x0200  // transmit interrupt (write 1 clears)
#define CSR0_RINT 0x0400  // receive interrupt (write 1 clears)
#define CSR0_MERR 0x0800  // memory error (write 1 clears)
#define CSR0_MISS 0x1000  // frame lost for want of a descriptor (write 1 clears)
#define CSR0_CERR 0x2000  // collision error (write 1 clears)
#define CSR0_BABL 0x4000  // transmitter babble (write 1 clears)
#define CSR0_ERR 0x8000   // any of BABL, CERR, MISS, MERR

// CSR0 values written whole
#define CSR0_DISABLE_INTERRUPTS 0x0000            // IENA off, nothing else changed
#define CSR0_STOP_AND_CLEAR (CSR0_STOP | 0xFF00)  // 0xFF04: stop, clear every flag
#define CSR0_CLEAR_FLAGS 0xFF00                   // clear every flag of bits 8-14
#define CSR0_START_WITH_INTERRUPTS (CSR0_IENA | CSR0_STRT | CSR0_INIT)  // 0x0043
#define CSR0_START_MASKED (CSR0_STRT | CSR0_INIT)                       // 0x0003
#define CSR0_RX_ACK (CSR0_RINT | CSR0_MISS)                             // 0x1400
#define CSR0_ERROR_ACK (CSR0_BABL | CSR0_CERR | CSR0_MISS | CSR0_MERR)  // 0x7800
#define CSR0_HEALTHY (CSR0_INIT | CSR0_STRT | CSR0_TXON | CSR0_RXON)    // 0x0033

// CSR3 bits
#define CSR3_IDONM 0x0100  // mask the IDON interrupt
#define CSR3_PROGRAM_VARIANT_0_4_7 0x4800
#define CSR3_PROGRAM_VARIANT_5_6 0x4940

// CSR4 bits
#define CSR4_PROGRAM_NO_SRAM 0x0804
#define CSR4_PROGRAM_SRAM 0x1804
#define CSR4_PROGRAM_VARIANT_4_5_6 0x4000
#define CSR4_BUS_TIMER_ENABLE 0x2000  // enables the bus activity timer of CSR82
#define CSR4_WAKE_NO_SRAM 0x4115
#define CSR4_WAKE_SRAM 0x1115

// CSR5 values
#define CSR5_WAKE_ARMED 0x0022
#define CSR5_PCI_PM_WAKE 0x0026

// CSR15 values
#define CSR15_MII_PORT 0x0180  // port selection: the MII port
#define CSR15_WAKE_ARMED 0x0003

// CSR58 software style
#define CSR58_KEEP_MASK 0xFF03
#define CSR58_STYLE_32BIT 0x0003  // 32-bit descriptors and initialization block

// CSR80
#define CSR80_VARIANT_6 0x0800

// CSR116
#define CSR116_PCI_PM_WAKE 0x0050

// CSR125
#define CSR125_KEEP_MASK 0x00FF
#define CSR125_VARIANT_6_UPPER 0x5C00

// ---------------------------------------------------------------------------------------
// BCR numbers

#define BCR2 2    // miscellaneous configuration
#define BCR4 4    // LED0 control
#define BCR5 5    // LED1 control
#define BCR6 6    // LED2 control
#define BCR7 7    // LED3 control
#define BCR9 9    // full-duplex control
#define BCR18 18  // burst and bus control
#define BCR24 24  // board identification
#define BCR25 25  // read by the private request (low byte)
#define BCR32 32  // PHY control and status
#define BCR33 33  // PHY address and register number of the next BCR34 access
#define BCR34 34  // PHY management data

// BCR2 bits
#define BCR2_ASEL 0x0002  // automatic port selection
#define BCR2_PORT_SELECT_MASK 0x0003
#define BCR2_VARIANT_6_LED 0x1000

// BCR4 (LED0) values and bits for the link test
#define BCR4_LED_OUTPUT 0x8000            // present state of the LED0 output
#define BCR4_LED_LINK 0x0040              // LED0 follows the link state
#define BCR4_LED_FULL_DUPLEX_LINK 0x0100  // LED0 follows the full-duplex link state

// BCR7 (LED3) values
#define BCR7_WAKE_ARMED 0x0200

// BCR9 bits
#define BCR9_FULL_DUPLEX 0x01  // read as the full-duplex state

// BCR18 bits
#define BCR18_VARIANT_4_5_6 0x0060

// BCR24 values
#define BCR24_BOARD_WITH_FIXUP 0x5302

// BCR32 bits
#define BCR32_PHY_INIT 0x0080
#define BCR32_AUTONEGOTIATE 0x0020
#define BCR32_FULL_DUPLEX 0x0010
#define BCR32_100MBPS 0x0008

// BCR33 fields
#define BCR33_PHY_ADDRESS_MASK 0x03E0  // bits 9-5: the PHY address field
#define BCR33_PHY_ADDRESS_SHIFT 5
#define BCR33_REGISTER_MASK 0x001F  // bits 4-0: the PHY register number

// PHY address fields (address << 5) of the two PHY addresses the driver uses.
#define TARVO_PHY_ADDRESS_1 0x0020
#define TARVO_PHY_ADDRESS_2 0x0040

// An absent PHY register reads all ones.
#define TARVO_MII_ABSENT 0xFFFF

// ---------------------------------------------------------------------------------------
// Controller start and stop

// CSR3 written whole by the variant-7 stop: only the IDON interrupt masked.
#define CSR3_STOP_CYCLE CSR3_IDONM

// CSR2 on the 24-bit buses (PnP, ISA): only bits 23-16 of the address, upper byte zero.
#define TARVO_ADDRESS_HIGH_WORD_SHIFT 16
#define TARVO_ADDRESS_LOW_WORD_MASK 0x0000FFFF
#define TARVO_ADDRESS_24BIT_HIGH_MASK 0x00FF  // CSR2 of a 24-bit bus

// MODE bits set in the initialization block when the twisted-pair port is forced.
#define TARVO_MODE_FORCE_TP 0x1080
// MODE bit that makes the controller receive every frame, whatever its destination.
#define TARVO_MODE_PROMISCUOUS 0x8000

// Waits, all busy waits of KeStallExecutionProcessor.
#define TARVO_START_POLLS_MAX 8192         // CSR0 reads for IDON after INIT
#define TARVO_STOP_ATTEMPTS_MAX 8192       // initialization cycles of the variant-7 stop
#define TARVO_STOP_POLLS_PER_ATTEMPT 1000  // CSR0 reads for IDON in each of them
#define TARVO_POLL_STALL_US 1              // between two IDON polls
#define TARVO_STOP_STALLS 5                // 1-microsecond waits after STOP (other variants)
#define TARVO_STOP_STALL_US 1
#define TARVO_LINK_TEST_STALL_US 1  // lets a running link check finish its access

// LED defaults, indexed by LED number; LED1 gets TARVO_LED1_EXTRA as well except on ISA.
#define TARVO_LED0_DEFAULT 0x00C0
#define TARVO_LED1_DEFAULT 0x0090
#define TARVO_LED2_DEFAULT 0x0088
#define TARVO_LED3_DEFAULT 0x0081
#define TARVO_LED1_EXTRA 0x0020
#define TARVO_LED_REGISTER_MASK 0x0000FFFF  // LedSettings: the low 16 bits go to the BCR

// PCI command register: the command half that is written back (status half zero).
#define TARVO_PCI_COMMAND_MASK 0x0000FFFF

// ---------------------------------------------------------------------------------------
// Shared memory: descriptors and the initialization block
//
// Two layouts exist. The 32-bit layout (software style 3, on PCI and VESA) holds 32-bit
// addresses in 16-byte descriptors and a 28-byte initialization block; the 16-bit layout
// (software style 0, on PnP and ISA) holds 24-bit addresses in 8-byte descriptors and a
// 24-byte block. All fields are little-endian. A descriptor belongs to the controller
// while OWN is set in its status byte; the driver stores that byte last.

#define TARVO_STYLE_16BIT 0  // DescriptorStyle: 16-bit layout in force
#define TARVO_STYLE_32BIT 3  // DescriptorStyle: 32-bit layout in force

// Status byte of a transmit descriptor.
#define TARVO_TX_OWN 0x80      // the controller owns the descriptor
#define TARVO_TX_ERR 0x40      // an error bit of the error word is set
#define TARVO_TX_ADD_FCS 0x20  // append the FCS
#define TARVO_TX_MORE 0x10     // sent after more than one retry
#define TARVO_TX_ONE 0x08      // sent after exactly one retry
#define TARVO_TX_DEF 0x04      // sending was deferred
#define TARVO_TX_STP 0x02      // start of packet
#define TARVO_TX_ENP 0x01      // end of packet

// Error word of a transmit descriptor.
#define TARVO_TX_BUFF 0x8000   // buffer error
#define TARVO_TX_UFLO 0x4000   // underflow
#define TARVO_TX_EXDEF 0x2000  // excessive deferral
#define TARVO_TX_LCOL 0x1000   // late collision
#define TARVO_TX_LCAR 0x0800   // loss of carrier
#define TARVO_TX_RTRY 0x0400   // retry error
#define TARVO_TX_TDR_MASK 0x03FF

// Status byte of a receive descriptor.
#define TARVO_RX_OWN 0x80   // the controller owns the descriptor
#define TARVO_RX_ERR 0x40   // any of FRAM, OFLO, CRC, BUFF
#define TARVO_RX_FRAM 0x20  // framing error
#define TARVO_RX_OFLO 0x10  // overflow
#define TARVO_RX_CRC 0x08   // FCS error
#define TARVO_RX_BUFF 0x04  // buffer error
#define TARVO_RX_STP 0x02   // start of packet
#define TARVO_RX_ENP 0x01   // end of packet

#define TARVO_RX_MCNT_MASK 0x0FFF  // received length, FCS included

// Values the ring reset writes whole.
#define TARVO_TX_COUNT_EMPTY 0xF000  // ones and BCNT of a transmit descriptor: count 0
#define TARVO_RX_COUNT_SLOT 0xFA00   // ones and BCNT of a receive descriptor: -1536
#define TARVO_TX_STATUS_RESET (TARVO_TX_STP | TARVO_TX_ENP)  // 0x03: driver's, "sent"
#define TARVO_RX_STATUS_GIVE TARVO_RX_OWN                    // 0x80: controller's, clean

// Ring length codes of the initialization block (log2 of 32 and of 128, in bits 7-5 of the
// 16-bit layout and bits 7-4 of the 32-bit layout).
#define TARVO_RLEN_16BIT 0xA0
#define TARVO_TLEN_16BIT 0xE0
#define TARVO_RLEN_32BIT 0x50
#define TARVO_TLEN_32BIT 0x70

#define TARVO_ADDRESS_24BIT_MASK 0x00FFFFFF  // what the 16-bit layout holds of an address
#define TARVO_ADDRESS_BYTE_MASK 0xFF
#define TARVO_ADDRESS_BITS_23_16_SHIFT 16

#define TARVO_PADR_LENGTH 6        // station address
#define TARVO_LADRF_LENGTH 8       // 64-bit multicast hash filter
#define TARVO_LADRF_ALL_ONES 0xFF  // every byte of a filter that passes every multicast frame
#define TARVO_LADRF_INDEX_BITS 6   // a hash selects one of the 64 filter bits

#pragma pack(push, 1)

typedef struct _TARVO_TX_DESCRIPTOR_16 {
  USHORT SlotAddressLow;  // slot physical address, bits 15-0
  UCHAR SlotAddressHigh;  // bits 23-16
  UCHAR Status;           // OWN ERR ADD_FCS MORE ONE DEF STP ENP
  USHORT OnesAndCount;    // bits 15-12 ones, bits 11-0 BCNT (negated length)
  USHORT ErrorWord;       // BUFF UFLO EXDEF LCOL LCAR RTRY, TDR
} TARVO_TX_DESCRIPTOR_16, *PTARVO_TX_DESCRIPTOR_16;

typedef struct _TARVO_TX_DESCRIPTOR_32 {
  USHORT Reserved0;     // written by the controller
  USHORT ErrorWord;     // as in the 16-bit layout; TDR not read
  USHORT OnesAndCount;  // as in the 16-bit layout
  UCHAR Zero;           // not touched by the driver
  UCHAR Status;         // as in the 16-bit layout
  ULONG SlotAddress;    // slot physical address
  ULONG Reserved1;      // not touched by the driver
} TARVO_TX_DESCRIPTOR_32, *PTARVO_TX_DESCRIPTOR_32;

typedef struct _TARVO_RX_DESCRIPTOR_16 {
  USHORT SlotAddressLow;  // slot physical address, bits 15-0
  UCHAR SlotAddressHigh;  // bits 23-16
  UCHAR Status;           // OWN ERR FRAM OFLO CRC BUFF STP ENP
  USHORT OnesAndCount;    // always TARVO_RX_COUNT_SLOT
  USHORT MessageCount;    // MCNT: received length, FCS included
} TARVO_RX_DESCRIPTOR_16, *PTARVO_RX_DESCRIPTOR_16;

typedef struct _TARVO_RX_DESCRIPTOR_32 {
  USHORT MessageCount;    // MCNT, as in the 16-bit layout
  USHORT Reserved0;       // written by the controller
  USHORT OnesAndCount;    // always TARVO_RX_COUNT_SLOT
  UCHAR StatusExtension;  // filter match bits; cleared whenever the driver takes it
  UCHAR Status;           // as in the 16-bit layout
  ULONG SlotAddress;      // slot physical address
  ULONG Reserved1;        // not touched by the driver
} TARVO_RX_DESCRIPTOR_32, *PTARVO_RX_DESCRIPTOR_32;

typedef struct _TARVO_INIT_BLOCK_16 {
  USHORT Mode;
  UCHAR Padr[TARVO_PADR_LENGTH];    // station address, first byte first
  UCHAR Ladrf[TARVO_LADRF_LENGTH];  // multicast hash filter
  USHORT RdraLow;                   // receive ring address, bits 15-0
  UCHAR RdraHigh;                   // bits 23-16
  UCHAR Rlen;                       // bits 7-5: log2 of the receive ring length
  USHORT TdraLow;                   // transmit ring address, bits 15-0
  UCHAR TdraHigh;                   // bits 23-16
  UCHAR Tlen;                       // bits 7-5: log2 of the transmit ring length
} TARVO_INIT_BLOCK_16, *PTARVO_INIT_BLOCK_16;

typedef struct _TARVO_INIT_BLOCK_32 {
  USHORT Mode;
  UCHAR Rlen;                     // bits 7-4: log2 of the receive ring length
  UCHAR Tlen;                     // bits 7-4: log2 of the transmit ring length
  UCHAR Padr[TARVO_PADR_LENGTH];  // station address, first byte first
  USHORT Reserved;
  UCHAR Ladrf[TARVO_LADRF_LENGTH];  // multicast hash filter
  ULONG Rdra;                       // receive ring address
  ULONG Tdra;                       // transmit ring address
} TARVO_INIT_BLOCK_32, *PTARVO_INIT_BLOCK_32;

#pragma pack(pop)

static_assert(sizeof(TARVO_TX_DESCRIPTOR_16) == 8, "16-bit transmit descriptor");
static_assert(FIELD_OFFSET(TARVO_TX_DESCRIPTOR_16, SlotAddressHigh) == 2, "");
static_assert(FIELD_OFFSET(TARVO_TX_DESCRIPTOR_16, Status) == 3, "");
static_assert(FIELD_OFFSET(TARVO_TX_DESCRIPTOR_16, OnesAndCount) == 4, "");
static_assert(FIELD_OFFSET(TARVO_TX_DESCRIPTOR_16, ErrorWord) == 6, "");

static_assert(sizeof(TARVO_TX_DESCRIPTOR_32) == 16, "32-bit transmit descriptor");
static_assert(FIELD_OFFSET(TARVO_TX_DESCRIPTOR_32, ErrorWord) == 2, "");
static_assert(FIELD_OFFSET(TARVO_TX_DESCRIPTOR_32, OnesAndCount) == 4, "");
static_assert(FIELD_OFFSET(TARVO_TX_DESCRIPTOR_32, Zero) == 6, "");
static_assert(FIELD_OFFSET(TARVO_TX_DESCRIPTOR_32, Status) == 7, "");
static_assert(FIELD_OFFSET(TARVO_TX_DESCRIPTOR_32, SlotAddress) == 8, "");
static_assert(FIELD_OFFSET(TARVO_TX_DESCRIPTOR_32, Reserved1) == 12, "");

static_assert(sizeof(TARVO_RX_DESCRIPTOR_16) == 8, "16-bit receive descriptor");
static_assert(FIELD_OFFSET(TARVO_RX_DESCRIPTOR_16, SlotAddressHigh) == 2, "");
static_assert(FIELD_OFFSET(TARVO_RX_DESCRIPTOR_16, Status) == 3, "");
static_assert(FIELD_OFFSET(TARVO_RX_DESCRIPTOR_16, OnesAndCount) == 4, "");
static_assert(FIELD_OFFSET(TARVO_RX_DESCRIPTOR_16, MessageCount) == 6, "");

static_assert(sizeof(TARVO_RX_DESCRIPTOR_32) == 16, "32-bit receive descriptor");
static_assert(FIELD_OFFSET(TARVO_RX_DESCRIPTOR_32, Reserved0) == 2, "");
static_assert(FIELD_OFFSET(TARVO_RX_DESCRIPTOR_32, OnesAndCount) == 4, "");
static_assert(FIELD_OFFSET(TARVO_RX_DESCRIPTOR_32, StatusExtension) == 6, "");
static_assert(FIELD_OFFSET(TARVO_RX_DESCRIPTOR_32, Status) == 7, "");
static_assert(FIELD_OFFSET(TARVO_RX_DESCRIPTOR_32, SlotAddress) == 8, "");
static_assert(FIELD_OFFSET(TARVO_RX_DESCRIPTOR_32, Reserved1) == 12, "");

static_assert(sizeof(TARVO_INIT_BLOCK_16) == 24, "16-bit initialization block");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_16, Padr) == 2, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_16, Ladrf) == 8, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_16, RdraLow) == 16, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_16, RdraHigh) == 18, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_16, Rlen) == 19, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_16, TdraLow) == 20, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_16, TdraHigh) == 22, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_16, Tlen) == 23, "");

static_assert(sizeof(TARVO_INIT_BLOCK_32) == 28, "32-bit initialization block");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_32, Rlen) == 2, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_32, Tlen) == 3, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_32, Padr) == 4, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_32, Reserved) == 10, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_32, Ladrf) == 12, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_32, Rdra) == 20, "");
static_assert(FIELD_OFFSET(TARVO_INIT_BLOCK_32, Tdra) == 24, "");

// ---------------------------------------------------------------------------------------
// Shared memory: the two blocks
//
// The descriptor block (not cached) holds, from its start rounded up to 16, the
// initialization block, the transmit ring and the receive ring. The buffer block (cached)
// holds, from its start rounded up to 64, the 128 transmit slots and then the 32 receive
// slots; descriptor i of a ring always points at slot i of the same direction.

#define TARVO_DESCRIPTOR_BLOCK_LENGTH_32 0xA5C  // 2652 bytes, 32-bit layout
#define TARVO_DESCRIPTOR_BLOCK_LENGTH_16 0x558  // 1368 bytes, 16-bit layout
#define TARVO_BUFFER_BLOCK_LENGTH 0x3C050       // 245840 bytes, every bus
#define TARVO_DESCRIPTOR_BLOCK_ALIGNMENT 16
#define TARVO_BUFFER_BLOCK_ALIGNMENT 64

#define TARVO_SLOT_LENGTH 1536                       // one frame buffer
#define TARVO_INIT_BLOCK_SPACE 0x20                  // reserved for the initialization block
#define TARVO_TX_RING_OFFSET TARVO_INIT_BLOCK_SPACE  // from the initialization block
#define TARVO_TX_RING_LENGTH_32 0x800                // 128 descriptors of 16 bytes
#define TARVO_TX_RING_LENGTH_16 0x400                // 128 descriptors of 8 bytes
#define TARVO_RX_RING_LENGTH_32 0x200                // 32 descriptors of 16 bytes
#define TARVO_RX_RING_LENGTH_16 0x100                // 32 descriptors of 8 bytes
#define TARVO_RX_SLOTS_OFFSET 0x30000                // receive slot 0, from transmit slot 0

// Map registers: the platform wants a bus-master miniport to hold some before it allocates
// shared memory. The count asked for starts at the first and goes down to the last.
#define TARVO_MAP_REGISTERS_FIRST 128
#define TARVO_MAP_REGISTERS_LAST 3
#define TARVO_MAX_PHYSICAL_MAPPING TARVO_SLOT_LENGTH

// ---------------------------------------------------------------------------------------
// Transmit descriptors as the transmit path hands them over

// The status byte that gives a filled descriptor to the controller: OWN with STP and ENP
// (one slot holds a whole frame); ADD_FCS is kept as it was, every other bit is cleared.
#define TARVO_TX_STATUS_GIVE (TARVO_TX_OWN | TARVO_TX_STP | TARVO_TX_ENP)  // 0x83
// Status bits that mark a frame the controller did not send cleanly.
#define TARVO_TX_ERR_OR_DEF (TARVO_TX_ERR | TARVO_TX_DEF)  // 0x44

// ----------------------------------------------------- end of transmit descriptor hand-over

// =======================================================================================
// MII PHY management registers (IEEE 802.3 clause 22), reached through BCR33 and BCR34
// (hw/phy.cc, hw/link.cc). The link, auto-negotiation and full-duplex bit tests read the
// low byte of BDP only; every other PHY read is 16 bits wide.

#define MII_CONTROL 0          // basic control
#define MII_STATUS 1           // basic status
#define MII_PHY_ID1 2          // PHY identifier 1
#define MII_ADVERTISEMENT 4    // auto-negotiation advertisement; the driver never writes it
#define MII_PARTNER_ABILITY 5  // link partner ability
#define MII_VENDOR_FIXUP 19    // vendor-specific; one bit of it is the board fix-up's

// Register 0 bits
#define MII_CONTROL_SPEED_100 0x2000      // 100 Mbit/s when auto-negotiation is off
#define MII_CONTROL_AUTONEGOTIATE 0x1000  // auto-negotiation enable
#define MII_CONTROL_ISOLATE 0x0400        // PHY electrically isolated from the MII
#define MII_CONTROL_FULL_DUPLEX 0x0100    // full duplex when auto-negotiation is off

// Register 1 bits, both in its low byte
#define MII_STATUS_AUTONEG_COMPLETE 0x20
#define MII_STATUS_LINK 0x04

// Register 2 of the PHY on the board that needs the fix-up.
#define MII_PHY_ID1_FIXUP_BOARD 0x7810

// Register 19 bit that the board fix-up clears, and sets again when there is no link.
#define MII_VENDOR_FIXUP_BIT 0x0004

// The abilities common to registers 4 and 5, taken as ((reg5 >> 5) AND (reg4 >> 5)) on the
// low 8 bits: bit n of the result is register bit n + 5. 10BASE-T half duplex (bit 0) is
// what remains when nothing better is common, so it is masked off.
#define MII_ABILITY_SHIFT 5
#define MII_ABILITY_BYTE_MASK 0x00FF
#define MII_ABILITY_ABOVE_10_HALF 0xFE  // register bits 6 to 12
#define MII_ABILITY_T4 0x10             // register bit 9: 100BASE-T4
#define MII_ABILITY_TX_FULL 0x08        // register bit 8: 100BASE-TX full duplex
#define MII_ABILITY_TX 0x04             // register bit 7: 100BASE-TX
#define MII_ABILITY_10_FULL 0x02        // register bit 6: 10BASE-T full duplex
// The technology bits; register bits 10 to 12 (pause and reserved) are not among them.
#define MII_ABILITY_TECHNOLOGIES \
  (MII_ABILITY_T4 | MII_ABILITY_TX_FULL | MII_ABILITY_TX | MII_ABILITY_10_FULL)  // 0x1E

// ====================================================================== end of MII PHY

// =======================================================================================
// Power management and wake-up (hw/power.cc)

// The controller's PCI power-management control and status word (TARVO_PCI_PM_CONTROL).
#define TARVO_PCI_PM_ACCESS_LENGTH 2
#define TARVO_PCI_PME_STATUS 0x8000  // set by a wake event; written as 1, cleared
#define TARVO_PCI_PME_ENABLE 0x0100  // lets PME status assert PME#

// The address PROM's station address as three words, for CSR12 to CSR14.
#define TARVO_PROM_ADDRESS_WORDS 3

// The chipset function that holds the machine's power-management registers: the
// power-management function of the 82371AB/EB south bridge, found by its identity dword.
#define TARVO_CHIPSET_PM_ID 0x71138086  // vendor 0x8086, device 0x7113
#define TARVO_CHIPSET_PM_BASE 0x40      // configuration dword: the registers' I/O base
#define TARVO_CHIPSET_PM_BASE_MASK 0xFFC0
#define TARVO_CHIPSET_SCAN_LIMIT 255  // buses and device-and-function numbers below it

// The chipset's power-management registers, 16 bits, at ChipsetPmBase.
#define TARVO_CHIPSET_CONTROL 0x04            // bit 0 used
#define TARVO_CHIPSET_STATUS 0x0C             // a bit is cleared by writing it back as 1
#define TARVO_CHIPSET_ENABLE 0x0E             // bit 9 used
#define TARVO_CHIPSET_CONTROL_WAKE 0x0001     // control register bit 0
#define TARVO_CHIPSET_ENABLE_WAKE 0x0200      // enable register bit 9
#define TARVO_CHIPSET_STATUS_CLEAR_TRIES 200  // write-backs before the status is given up on

// PCI configuration mechanism #1 through the processor's I/O ports.
#define TARVO_PCI_CONFIG_ADDRESS_PORT 0xCF8
#define TARVO_PCI_CONFIG_DATA_PORT 0xCFC
#define TARVO_PCI_CONFIG_ENABLE 0x80000000
#define TARVO_PCI_CONFIG_BUS_SHIFT 16
#define TARVO_PCI_CONFIG_FUNCTION_SHIFT 8

// ========================================================= end of power management and wake-up

// ---------------------------------------------------------------------------------------
// Interrupt handling

// CSR0 bits that act when written as 1 and are never written back as read.
#define CSR0_COMMANDS (CSR0_INIT | CSR0_STRT | CSR0_STOP | CSR0_TDMD)

// ------------------------------------------------------------- end of interrupt handling

#endif  // VRNIC_DRIVER_TARVO_HW_H
