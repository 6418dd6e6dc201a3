// Shared memory: the map registers a bus master must hold, the two blocks the controller
// reaches by DMA (the non-cached descriptor block with the initialization block and both
// rings, the cached buffer block with the 160 frame slots), how they are carved up, and the
// ring reset that every (re)start of the controller runs.
//
// Descriptor i of either ring points at slot i of the same direction for the life of the
// adapter; frames are copied into and out of the slots, so nothing else is ever handed to
// the controller and nothing is mapped per frame.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

static_assert(TARVO_TX_RING_LENGTH_32 == TARVO_TX_RING_SIZE * sizeof(TARVO_TX_DESCRIPTOR_32), "");
static_assert(TARVO_TX_RING_LENGTH_16 == TARVO_TX_RING_SIZE * sizeof(TARVO_TX_DESCRIPTOR_16), "");
static_assert(TARVO_RX_RING_LENGTH_32 == TARVO_RX_RING_SIZE * sizeof(TARVO_RX_DESCRIPTOR_32), "");
static_assert(TARVO_RX_RING_LENGTH_16 == TARVO_RX_RING_SIZE * sizeof(TARVO_RX_DESCRIPTOR_16), "");
static_assert(TARVO_RX_SLOTS_OFFSET == TARVO_TX_RING_SIZE * TARVO_SLOT_LENGTH, "");
static_assert(sizeof(TARVO_INIT_BLOCK_32) <= TARVO_INIT_BLOCK_SPACE, "");
static_assert(sizeof(TARVO_INIT_BLOCK_16) <= TARVO_INIT_BLOCK_SPACE, "");
// Each block leaves room for its start to be rounded up.
static_assert(TARVO_DESCRIPTOR_BLOCK_LENGTH_32 >=
                  (TARVO_DESCRIPTOR_BLOCK_ALIGNMENT - 1) + TARVO_INIT_BLOCK_SPACE +
                      TARVO_TX_RING_LENGTH_32 + TARVO_RX_RING_LENGTH_32,
              "");
static_assert(TARVO_DESCRIPTOR_BLOCK_LENGTH_16 >=
                  (TARVO_DESCRIPTOR_BLOCK_ALIGNMENT - 1) + TARVO_INIT_BLOCK_SPACE +
                      TARVO_TX_RING_LENGTH_16 + TARVO_RX_RING_LENGTH_16,
              "");
static_assert(TARVO_BUFFER_BLOCK_LENGTH >=
                  (TARVO_BUFFER_BLOCK_ALIGNMENT - 1) +
                      (TARVO_TX_RING_SIZE + TARVO_RX_RING_SIZE) * TARVO_SLOT_LENGTH,
              "");
// A receive packet keeps the address of its descriptor's status byte in MiniportReserved.
static_assert(sizeof(PUCHAR) <= sizeof(NDIS_PACKET::MiniportReserved), "");

// TarvoUsesWideLayout: whether the controller was found on a bus whose rings and
// initialization block are in the 32-bit layout (PCI and VESA).
// Returns TRUE for the 32-bit layout, FALSE for the 16-bit one.
// Runs at any level.
static BOOLEAN TarvoUsesWideLayout(PTARVO_ADAPTER Adapter) {
  return Adapter->BusFound == TARVO_BUS_PCI || Adapter->BusFound == TARVO_BUS_VESA;
}

// TarvoAlignUp: Value rounded up to a multiple of Alignment, a power of two.
// Runs at any level.
static ULONG_PTR TarvoAlignUp(ULONG_PTR Value, ULONG_PTR Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// TarvoPhysical: a physical address from its low 32 bits, the only part the controller
// is ever given.
// Runs at any level.
static NDIS_PHYSICAL_ADDRESS TarvoPhysical(ULONG LowPart) {
  NDIS_PHYSICAL_ADDRESS address;
  address.QuadPart = 0;
  address.LowPart = LowPart;
  return address;
}

// TarvoReserveMapRegisters: reserves map registers for the adapter, asking for
// TARVO_MAP_REGISTERS_FIRST and one fewer after every refusal, down to
// TARVO_MAP_REGISTERS_LAST. The count granted is not kept: the driver never maps a buffer
// through them, it holds them because the platform wants a bus master to before it
// allocates shared memory.
// Returns TRUE when NDIS granted a count.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoReserveMapRegisters(PTARVO_ADAPTER Adapter) {
  for (ULONG count = TARVO_MAP_REGISTERS_FIRST; count >= TARVO_MAP_REGISTERS_LAST; count--) {
    NDIS_STATUS status =
        NdisMAllocateMapRegisters(Adapter->MiniportAdapterHandle, Adapter->DmaChannel, TRUE, count,
                                  TARVO_MAX_PHYSICAL_MAPPING);
    if (status == NDIS_STATUS_SUCCESS) {
      return TRUE;
    }
  }
  return FALSE;
}

// TarvoAllocateSharedMemory: reserves the map registers, allocates the descriptor block
// (not cached) and the buffer block (cached), zeroes both, and sets the addresses of the
// initialization block, the rings and the slots.
// Adapter: needs MiniportAdapterHandle, DmaChannel and BusFound; the adapter's attributes
// must be set already (NdisMSetAttributesEx), since NDIS takes the bus kind from them.
// Returns TRUE when both blocks exist. On FALSE whatever was obtained stays recorded, for
// TarvoFreeSharedMemory to release.
// Runs at PASSIVE_LEVEL.
BOOLEAN TarvoAllocateSharedMemory(PTARVO_ADAPTER Adapter) {
  if (!TarvoReserveMapRegisters(Adapter)) {
    return FALSE;
  }

  // From here on DescriptorBlockLength != 0 also records that the map registers are held
  // (the record has no field of its own for that); TarvoFreeSharedMemory relies on it.
  BOOLEAN wide = TarvoUsesWideLayout(Adapter);
  Adapter->DescriptorBlockLength =
      wide ? TARVO_DESCRIPTOR_BLOCK_LENGTH_32 : TARVO_DESCRIPTOR_BLOCK_LENGTH_16;
  Adapter->BufferBlockLength = TARVO_BUFFER_BLOCK_LENGTH;

  // The 16-bit layout holds only 24 bits of every address. The attributes of a PnP or ISA
  // adapter name the ISA interface, for which NDIS allocates shared memory below 16 MB.
  NdisMAllocateSharedMemory(Adapter->MiniportAdapterHandle, Adapter->DescriptorBlockLength, FALSE,
                            &Adapter->DescriptorBlockVirtual, &Adapter->DescriptorBlockPhysical);
  if (Adapter->DescriptorBlockVirtual == NULL) {
    return FALSE;
  }
  NdisMAllocateSharedMemory(Adapter->MiniportAdapterHandle, Adapter->BufferBlockLength, TRUE,
                            &Adapter->BufferBlockVirtual, &Adapter->BufferBlockPhysical);
  if (Adapter->BufferBlockVirtual == NULL) {
    return FALSE;
  }
  NdisZeroMemory(Adapter->DescriptorBlockVirtual, Adapter->DescriptorBlockLength);
  NdisZeroMemory(Adapter->BufferBlockVirtual, Adapter->BufferBlockLength);

  // The virtual and the physical address are rounded up each on its own: NDIS does not
  // promise that they share their low bits.
  PUCHAR initBlock = reinterpret_cast<PUCHAR>(
      TarvoAlignUp(reinterpret_cast<ULONG_PTR>(Adapter->DescriptorBlockVirtual),
                   TARVO_DESCRIPTOR_BLOCK_ALIGNMENT));
  ULONG initBlockPhysical = static_cast<ULONG>(
      TarvoAlignUp(Adapter->DescriptorBlockPhysical.LowPart, TARVO_DESCRIPTOR_BLOCK_ALIGNMENT));
  ULONG rxRingOffset =
      TARVO_TX_RING_OFFSET + (wide ? TARVO_TX_RING_LENGTH_32 : TARVO_TX_RING_LENGTH_16);
  Adapter->InitBlock = initBlock;
  Adapter->InitBlockPhysical = TarvoPhysical(initBlockPhysical);
  Adapter->TxRing = initBlock + TARVO_TX_RING_OFFSET;
  Adapter->TxRingPhysical = TarvoPhysical(initBlockPhysical + TARVO_TX_RING_OFFSET);
  Adapter->RxRing = initBlock + rxRingOffset;
  Adapter->RxRingPhysical = TarvoPhysical(initBlockPhysical + rxRingOffset);

  PUCHAR txSlots = reinterpret_cast<PUCHAR>(TarvoAlignUp(
      reinterpret_cast<ULONG_PTR>(Adapter->BufferBlockVirtual), TARVO_BUFFER_BLOCK_ALIGNMENT));
  ULONG txSlotsPhysical = static_cast<ULONG>(
      TarvoAlignUp(Adapter->BufferBlockPhysical.LowPart, TARVO_BUFFER_BLOCK_ALIGNMENT));
  Adapter->TxBufferBase = txSlots;
  Adapter->TxBufferBasePhysical = TarvoPhysical(txSlotsPhysical);
  Adapter->RxBufferBase = txSlots + TARVO_RX_SLOTS_OFFSET;
  Adapter->RxBufferBasePhysical = TarvoPhysical(txSlotsPhysical + TARVO_RX_SLOTS_OFFSET);
  return TRUE;
}

// TarvoFreeSharedMemory: gives back whatever TarvoAllocateSharedMemory obtained, each block
// with the length and caching it was allocated with, and then the map registers. Each
// resource is marked free in the record as it goes, so a second call frees nothing.
// Returns nothing.
// Runs at PASSIVE_LEVEL.
VOID TarvoFreeSharedMemory(PTARVO_ADAPTER Adapter) {
  if (Adapter->DescriptorBlockVirtual != NULL) {
    NdisMFreeSharedMemory(Adapter->MiniportAdapterHandle, Adapter->DescriptorBlockLength, FALSE,
                          Adapter->DescriptorBlockVirtual, Adapter->DescriptorBlockPhysical);
    Adapter->DescriptorBlockVirtual = NULL;
  }
  if (Adapter->BufferBlockVirtual != NULL) {
    NdisMFreeSharedMemory(Adapter->MiniportAdapterHandle, Adapter->BufferBlockLength, TRUE,
                          Adapter->BufferBlockVirtual, Adapter->BufferBlockPhysical);
    Adapter->BufferBlockVirtual = NULL;
  }
  // DescriptorBlockLength is set only once the map registers were granted: it is the
  // record's mark that they are held.
  if (Adapter->DescriptorBlockLength != 0) {
    NdisMFreeMapRegisters(Adapter->MiniportAdapterHandle);
    Adapter->DescriptorBlockLength = 0;
  }
}

// TarvoResetTxRing32 / TarvoResetTxRing16: hands every transmit descriptor to the driver,
// pointing at its slot with a count of 0 and the status of a frame sent without error.
// Runs at the caller's level, with the controller stopped.
static VOID TarvoResetTxRing32(PTARVO_ADAPTER Adapter) {
  volatile TARVO_TX_DESCRIPTOR_32* ring = static_cast<PTARVO_TX_DESCRIPTOR_32>(Adapter->TxRing);
  for (ULONG i = 0; i < TARVO_TX_RING_SIZE; i++) {
    ring[i].SlotAddress = Adapter->TxBufferBasePhysical.LowPart + i * TARVO_SLOT_LENGTH;
    ring[i].OnesAndCount = TARVO_TX_COUNT_EMPTY;
    ring[i].ErrorWord = 0;
    ring[i].Status = TARVO_TX_STATUS_RESET;
  }
}

static VOID TarvoResetTxRing16(PTARVO_ADAPTER Adapter) {
  volatile TARVO_TX_DESCRIPTOR_16* ring = static_cast<PTARVO_TX_DESCRIPTOR_16>(Adapter->TxRing);
  for (ULONG i = 0; i < TARVO_TX_RING_SIZE; i++) {
    ULONG slot = Adapter->TxBufferBasePhysical.LowPart + i * TARVO_SLOT_LENGTH;
    ring[i].SlotAddressLow = static_cast<USHORT>(slot);
    ring[i].SlotAddressHigh =
        static_cast<UCHAR>((slot >> TARVO_ADDRESS_BITS_23_16_SHIFT) & TARVO_ADDRESS_BYTE_MASK);
    ring[i].OnesAndCount = TARVO_TX_COUNT_EMPTY;
    ring[i].ErrorWord = 0;
    ring[i].Status = TARVO_TX_STATUS_RESET;
  }
}

// TarvoNoteRxStatusByte: stores in receive packet Index (when it exists yet) the address of
// its descriptor's status byte, through which the slot is handed back after an indication.
// Runs at the caller's level.
static VOID TarvoNoteRxStatusByte(PTARVO_ADAPTER Adapter, ULONG Index, volatile UCHAR* StatusByte) {
  PNDIS_PACKET packet = Adapter->RxPackets[Index];
  if (packet != NULL) {
    PUCHAR address = const_cast<PUCHAR>(StatusByte);
    NdisMoveMemory(packet->MiniportReserved, &address, sizeof(address));
  }
}

// TarvoResetRxRing32 / TarvoResetRxRing16: gives every receive descriptor to the controller,
// pointing at its slot with room for 1536 bytes and every status bit but OWN clear.
// Runs at the caller's level, with the controller stopped.
static VOID TarvoResetRxRing32(PTARVO_ADAPTER Adapter) {
  volatile TARVO_RX_DESCRIPTOR_32* ring = static_cast<PTARVO_RX_DESCRIPTOR_32>(Adapter->RxRing);
  for (ULONG i = 0; i < TARVO_RX_RING_SIZE; i++) {
    ring[i].SlotAddress = Adapter->RxBufferBasePhysical.LowPart + i * TARVO_SLOT_LENGTH;
    ring[i].OnesAndCount = TARVO_RX_COUNT_SLOT;
    ring[i].MessageCount = 0;
    ring[i].StatusExtension = 0;
    TarvoNoteRxStatusByte(Adapter, i, &ring[i].Status);
    ring[i].Status = TARVO_RX_STATUS_GIVE;
  }
}

static VOID TarvoResetRxRing16(PTARVO_ADAPTER Adapter) {
  volatile TARVO_RX_DESCRIPTOR_16* ring = static_cast<PTARVO_RX_DESCRIPTOR_16>(Adapter->RxRing);
  for (ULONG i = 0; i < TARVO_RX_RING_SIZE; i++) {
    ULONG slot = Adapter->RxBufferBasePhysical.LowPart + i * TARVO_SLOT_LENGTH;
    ring[i].SlotAddressLow = static_cast<USHORT>(slot);
    ring[i].SlotAddressHigh =
        static_cast<UCHAR>((slot >> TARVO_ADDRESS_BITS_23_16_SHIFT) & TARVO_ADDRESS_BYTE_MASK);
    ring[i].OnesAndCount = TARVO_RX_COUNT_SLOT;
    ring[i].MessageCount = 0;
    TarvoNoteRxStatusByte(Adapter, i, &ring[i].Status);
    ring[i].Status = TARVO_RX_STATUS_GIVE;
  }
}

// TarvoResetRings: returns both rings to their initial contents: every transmit descriptor
// to the driver, every receive descriptor to the controller, both ring positions to 0, and
// no restart or send resources owed. What was queued for transmission is dropped; those
// packets were completed when they were queued.
// Adapter: the shared memory must exist and the controller be stopped. Returns nothing.
// Runs at PASSIVE_LEVEL (initialization) or DISPATCH_LEVEL (restarts).
VOID TarvoResetRings(PTARVO_ADAPTER Adapter) {
  // The descriptors are written through volatile pointers, field by field in this order,
  // so that the status byte with OWN is the last store to each of them.
  if (TarvoUsesWideLayout(Adapter)) {
    Adapter->DescriptorStyle = TARVO_STYLE_32BIT;
    TarvoResetTxRing32(Adapter);
    TarvoResetRxRing32(Adapter);
  } else {
    Adapter->DescriptorStyle = TARVO_STYLE_16BIT;
    TarvoResetTxRing16(Adapter);
    TarvoResetRxRing16(Adapter);
  }
  Adapter->TxNext = 0;
  Adapter->RxNext = 0;
  Adapter->AdapterFlags = static_cast<USHORT>(
      Adapter->AdapterFlags & ~(TARVO_FLAG_RESTART_REQUESTED | TARVO_FLAG_TX_RING_FULL));
}
