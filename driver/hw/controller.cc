// Controller start, stop and media programming.
//
// The controller takes its mode, station address, multicast filter and ring addresses from
// the initialization block, and reads the block only when it is initialized. So every
// (re)start runs TarvoRestart: interrupts off, stop, rings reset, the controller's options
// programmed (layout, interrupt masks, bus behaviour) and, when asked, the media settings
// (LEDs, duplex, forced twisted-pair port); then the controller loads the block and
// starts. Nothing here reports a failure: the waits end silently and leave their state in
// AdapterFlags.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// TarvoIsWideBus: whether the controller sits on a bus with 32-bit addressing (PCI or
// VESA), where the 32-bit layout is used and CSR2 takes the full upper address half.
// Runs at any level.
static BOOLEAN TarvoIsWideBus(PTARVO_ADAPTER Adapter) {
  return Adapter->BusFound == TARVO_BUS_PCI || Adapter->BusFound == TARVO_BUS_VESA;
}

// TarvoSetCsrBits / TarvoSetBcrBits: read-modify-write that sets Bits in a register.
// TarvoClearBcrBits clears them. Each writes RAP again before its write.
// Runs at the caller's level.
static VOID TarvoSetCsrBits(PTARVO_ADAPTER Adapter, USHORT Register, USHORT Bits) {
  USHORT value = TarvoReadCsr(Adapter, Register);
  TarvoWriteCsr(Adapter, Register, static_cast<USHORT>(value | Bits));
}

static VOID TarvoSetBcrBits(PTARVO_ADAPTER Adapter, USHORT Register, USHORT Bits) {
  USHORT value = TarvoReadBcr(Adapter, Register);
  TarvoWriteBcr(Adapter, Register, static_cast<USHORT>(value | Bits));
}

static VOID TarvoClearBcrBits(PTARVO_ADAPTER Adapter, USHORT Register, USHORT Bits) {
  USHORT value = TarvoReadBcr(Adapter, Register);
  TarvoWriteBcr(Adapter, Register, static_cast<USHORT>(value & ~Bits));
}

// TarvoWaitForIdon: reads CSR0 up to Polls times, waiting TARVO_POLL_STALL_US after each
// read that does not show IDON.
// Returns TRUE as soon as IDON reads 1, FALSE when every poll passed without it.
// Runs at the caller's level (a busy wait).
static BOOLEAN TarvoWaitForIdon(PTARVO_ADAPTER Adapter, ULONG Polls) {
  for (ULONG poll = 0; poll < Polls; poll++) {
    if ((TarvoReadCsr(Adapter, CSR0) & CSR0_IDON) != 0) {
      return TRUE;
    }
    KeStallExecutionProcessor(TARVO_POLL_STALL_US);
  }
  return FALSE;
}

// TarvoInitBlockHigh / TarvoInitBlockLow: the halves of InitBlockPhysical for CSR2 and
// CSR1. On a 24-bit bus CSR2 takes only bits 23-16 and its upper byte stays zero.
// Runs at any level.
static USHORT TarvoInitBlockHigh(PTARVO_ADAPTER Adapter, BOOLEAN Wide) {
  ULONG high = Adapter->InitBlockPhysical.LowPart >> TARVO_ADDRESS_HIGH_WORD_SHIFT;
  if (!Wide) {
    high &= TARVO_ADDRESS_24BIT_HIGH_MASK;
  }
  return static_cast<USHORT>(high);
}

static USHORT TarvoInitBlockLow(PTARVO_ADAPTER Adapter) {
  return static_cast<USHORT>(Adapter->InitBlockPhysical.LowPart & TARVO_ADDRESS_LOW_WORD_MASK);
}

// TarvoSwitchBusMaster: turns the PCI function's bus mastering on (Enable TRUE) or off,
// leaving the other command bits as they are and writing the status half as zero, with a
// blank write to the identity register before and after. A failed read leaves bus
// mastering as it was.
// Runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
static VOID TarvoSwitchBusMaster(PTARVO_ADAPTER Adapter, BOOLEAN Enable) {
  ULONG command = 0;
  ULONG moved =
      NdisReadPciSlotInformation(Adapter->MiniportAdapterHandle, Adapter->SlotNumber,
                                 TARVO_PCI_COMMAND_STATUS, &command, TARVO_PCI_ACCESS_LENGTH);
  if (moved != TARVO_PCI_ACCESS_LENGTH) {
    return;
  }
  command &= TARVO_PCI_COMMAND_MASK;
  if (Enable) {
    command |= TARVO_PCI_COMMAND_BUS_MASTER;
  } else {
    command &= ~static_cast<ULONG>(TARVO_PCI_COMMAND_BUS_MASTER);
  }
  ULONG blank = 0;
  NdisWritePciSlotInformation(Adapter->MiniportAdapterHandle, Adapter->SlotNumber, TARVO_PCI_ID,
                              &blank, TARVO_PCI_ACCESS_LENGTH);
  NdisWritePciSlotInformation(Adapter->MiniportAdapterHandle, Adapter->SlotNumber,
                              TARVO_PCI_COMMAND_STATUS, &command, TARVO_PCI_ACCESS_LENGTH);
  blank = 0;
  NdisWritePciSlotInformation(Adapter->MiniportAdapterHandle, Adapter->SlotNumber, TARVO_PCI_ID,
                              &blank, TARVO_PCI_ACCESS_LENGTH);
}

// TarvoEnableBusMaster: lets the PCI function master the bus again.
// Adapter: MiniportAdapterHandle and SlotNumber name the function. Returns nothing.
// Runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
VOID TarvoEnableBusMaster(PTARVO_ADAPTER Adapter) {
  TarvoSwitchBusMaster(Adapter, TRUE);
}

// TarvoDisableBusMaster: keeps the PCI function off the bus.
// Adapter: MiniportAdapterHandle and SlotNumber name the function. Returns nothing.
// Runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
VOID TarvoDisableBusMaster(PTARVO_ADAPTER Adapter) {
  TarvoSwitchBusMaster(Adapter, FALSE);
}

// TarvoStopController: stops the controller. Variant 7 is stopped by an initialization
// cycle run with bus mastering briefly off, repeated until IDON comes or
// TARVO_STOP_ATTEMPTS_MAX cycles have passed; every other variant by STOP and a short wait.
// Adapter: the register window must be mapped. Returns nothing; a stop that never saw IDON
// just returns.
// Runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
VOID TarvoStopController(PTARVO_ADAPTER Adapter) {
  if (Adapter->ChipVariant != TARVO_VARIANT_7) {
    TarvoWriteCsr(Adapter, CSR0, CSR0_STOP);
    for (ULONG i = 0; i < TARVO_STOP_STALLS; i++) {
      KeStallExecutionProcessor(TARVO_STOP_STALL_US);
    }
    return;
  }

  for (ULONG attempt = 0; attempt < TARVO_STOP_ATTEMPTS_MAX; attempt++) {
    TarvoDisableBusMaster(Adapter);
    TarvoWriteCsr(Adapter, CSR0, CSR0_STOP_AND_CLEAR);
    TarvoWriteCsr(Adapter, CSR3, CSR3_STOP_CYCLE);
    TarvoWriteCsr(Adapter, CSR2, TarvoInitBlockHigh(Adapter, TRUE));
    TarvoWriteCsr(Adapter, CSR1, TarvoInitBlockLow(Adapter));
    TarvoWriteCsr(Adapter, CSR0, CSR0_INIT);
    TarvoEnableBusMaster(Adapter);
    if (TarvoWaitForIdon(Adapter, TARVO_STOP_POLLS_PER_ATTEMPT)) {
      TarvoWriteCsr(Adapter, CSR0, CSR0_STOP_AND_CLEAR);
      return;
    }
  }
}

// TarvoProgramLeds: writes the LED control registers BCR4 to BCR7 from LedSettings. On
// ISA, VESA and variant-7 PCI boards an LED left unset gets its default first, stored into
// LedSettings so that every later restart writes it again; an LED still unset is not
// written and keeps its power-on value.
// Adapter: the register window must be mapped. Returns nothing.
// Runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
VOID TarvoProgramLeds(PTARVO_ADAPTER Adapter) {
  if (Adapter->ChipVariant == TARVO_VARIANT_6) {
    // Variant 6 needs the bit set before its LED registers take a value.
    TarvoSetBcrBits(Adapter, BCR2, BCR2_VARIANT_6_LED);
  }

  PULONG leds = Adapter->LedSettings;
  UCHAR bus = Adapter->BusFound;
  if (bus == TARVO_BUS_ISA || bus == TARVO_BUS_VESA ||
      (bus == TARVO_BUS_PCI && Adapter->ChipVariant == TARVO_VARIANT_7)) {
    if (leds[0] == TARVO_LED_KEEP_DEFAULT && bus != TARVO_BUS_ISA) {
      leds[0] = TARVO_LED0_DEFAULT;
    }
    if (leds[1] == TARVO_LED_KEEP_DEFAULT) {
      leds[1] = bus == TARVO_BUS_ISA ? TARVO_LED1_DEFAULT : (TARVO_LED1_DEFAULT | TARVO_LED1_EXTRA);
    }
    if (leds[2] == TARVO_LED_KEEP_DEFAULT && bus != TARVO_BUS_PCI) {
      leds[2] = TARVO_LED2_DEFAULT;
    }
    if (leds[3] == TARVO_LED_KEEP_DEFAULT) {
      leds[3] = TARVO_LED3_DEFAULT;
    }
  }

  for (USHORT led = 0; led < TARVO_LED_COUNT; led++) {
    if (leds[led] != TARVO_LED_KEEP_DEFAULT) {
      TarvoWriteBcr(Adapter, static_cast<USHORT>(BCR4 + led),
                    static_cast<USHORT>(leds[led] & TARVO_LED_REGISTER_MASK));
    }
  }
}

// TarvoConfigureDuplex: writes the forced duplex into BCR9 and, on the variants that have
// the port, forces the twisted-pair port. Other variants lose TpMode for good, so the later
// mode-word updates see it off as well.
// Adapter: the register window must be mapped and the initialization block exist. Returns
// nothing.
// Runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
VOID TarvoConfigureDuplex(PTARVO_ADAPTER Adapter) {
  if (Adapter->DuplexMode != TARVO_DUPLEX_NOT_FORCED) {
    TarvoWriteBcr(Adapter, BCR9, Adapter->DuplexMode);
  }
  UCHAR variant = Adapter->ChipVariant;
  if (variant != TARVO_VARIANT_4 && variant != TARVO_VARIANT_5 && variant != TARVO_VARIANT_7) {
    Adapter->TpMode = 0;
  }
  if (Adapter->TpMode != 0) {
    // MODE is the first word of the block in both layouts; it takes effect at the next INIT.
    volatile USHORT* mode = static_cast<PUSHORT>(Adapter->InitBlock);
    *mode = static_cast<USHORT>(*mode | TARVO_MODE_FORCE_TP);
    TarvoClearBcrBits(Adapter, BCR2, BCR2_PORT_SELECT_MASK);
  }
}

// TarvoPrepareController: with the controller stopped, selects the descriptor layout,
// resets both rings and programs the controller's options; with ProgramMedia TRUE also the
// LEDs, the duplex and the initialization block's address. With ProgramMedia FALSE, CSR1
// and CSR2 keep the address the controller was given before.
// Adapter: the register window mapped, the shared memory allocated. Returns nothing.
// Runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
VOID TarvoPrepareController(PTARVO_ADAPTER Adapter, BOOLEAN ProgramMedia) {
  BOOLEAN wide = TarvoIsWideBus(Adapter);
  UCHAR variant = Adapter->ChipVariant;

  if (wide) {
    USHORT style = TarvoReadCsr(Adapter, CSR58);
    Adapter->DescriptorStyle = TARVO_STYLE_32BIT;
    TarvoWriteCsr(Adapter, CSR58,
                  static_cast<USHORT>((style & CSR58_KEEP_MASK) | CSR58_STYLE_32BIT));
  } else {
    Adapter->DescriptorStyle = TARVO_STYLE_16BIT;
  }

  TarvoResetRings(Adapter);

  TarvoSetCsrBits(Adapter, CSR4, Adapter->NoSram != 0 ? CSR4_PROGRAM_NO_SRAM : CSR4_PROGRAM_SRAM);
  if (variant == TARVO_VARIANT_4 || variant == TARVO_VARIANT_5 || variant == TARVO_VARIANT_6) {
    TarvoSetBcrBits(Adapter, BCR18, BCR18_VARIANT_4_5_6);
    TarvoSetCsrBits(Adapter, CSR4, CSR4_PROGRAM_VARIANT_4_5_6);
  }
  if (variant == TARVO_VARIANT_6) {
    TarvoSetCsrBits(Adapter, CSR80, CSR80_VARIANT_6);
  }
  if (variant == TARVO_VARIANT_5 || variant == TARVO_VARIANT_6) {
    TarvoSetCsrBits(Adapter, CSR3, CSR3_PROGRAM_VARIANT_5_6);
  } else if (variant == TARVO_VARIANT_NONE || variant == TARVO_VARIANT_4 ||
             variant == TARVO_VARIANT_7) {
    TarvoSetCsrBits(Adapter, CSR3, CSR3_PROGRAM_VARIANT_0_4_7);
  }
  if (!wide) {
    // The bus activity timer is programmed only off PCI and VESA.
    TarvoSetCsrBits(Adapter, CSR4, CSR4_BUS_TIMER_ENABLE);
    TarvoWriteCsr(Adapter, CSR82, Adapter->BusTimer);
  }

  if (ProgramMedia) {
    TarvoProgramLeds(Adapter);
    TarvoConfigureDuplex(Adapter);
    TarvoWriteCsr(Adapter, CSR2, TarvoInitBlockHigh(Adapter, wide));
    TarvoWriteCsr(Adapter, CSR1, TarvoInitBlockLow(Adapter));
  }
}

// TarvoStartController: has the controller load the initialization block and, once IDON
// shows, starts it; interrupts are enabled unless TarvoIsr has claimed one that its handler
// has not handled yet (the handler enables them when it finishes).
// Adapter: prepared by TarvoPrepareController. Returns nothing; when IDON never comes,
// TARVO_FLAG_STOPPED stays set and the adapter is inert until a reset.
// Runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
VOID TarvoStartController(PTARVO_ADAPTER Adapter) {
  TarvoSetCsrBits(Adapter, CSR3, CSR3_IDONM);
  TarvoWriteCsr(Adapter, CSR0, CSR0_CLEAR_FLAGS);
  TarvoWriteCsr(Adapter, CSR0, CSR0_INIT);
  if (!TarvoWaitForIdon(Adapter, TARVO_START_POLLS_MAX)) {
    return;
  }
  Adapter->AdapterFlags = static_cast<USHORT>(Adapter->AdapterFlags & ~TARVO_FLAG_STOPPED);
  if ((Adapter->AdapterFlags & TARVO_FLAG_INTERRUPT_CLAIMED) != 0) {
    TarvoWriteCsr(Adapter, CSR0, CSR0_START_MASKED);
  } else {
    TarvoWriteCsr(Adapter, CSR0, CSR0_START_WITH_INTERRUPTS);
  }
}

// TarvoRestart: the one way to (re)start the controller: interrupts off, stop, rings reset,
// options (and with ProgramMedia TRUE the media settings) programmed, initialization block
// loaded, controller started. Does nothing while a restart is under way or the last start
// did not finish (TARVO_FLAG_STOPPED set).
// Adapter: the initialization block complete, the shared memory allocated and the window
// mapped. ProgramMedia: TRUE at initialization and reset. Returns nothing.
// Runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
VOID TarvoRestart(PTARVO_ADAPTER Adapter, BOOLEAN ProgramMedia) {
  if ((Adapter->AdapterFlags & TARVO_FLAG_STOPPED) != 0) {
    return;
  }
  // IENA goes off before the flag is set: from then on TarvoIsr cannot claim an interrupt,
  // and once the flag is set it does not touch the window at all.
  TarvoWriteCsr(Adapter, CSR0, CSR0_DISABLE_INTERRUPTS);
  TarvoWriteCsr(Adapter, CSR0, CSR0_STOP_AND_CLEAR);
  Adapter->AdapterFlags = static_cast<USHORT>(Adapter->AdapterFlags | TARVO_FLAG_STOPPED);
  if ((Adapter->AdapterFlags & TARVO_FLAG_LINK_TEST) != 0) {
    // A link check is running: give it a microsecond before the controller is stopped.
    KeStallExecutionProcessor(TARVO_LINK_TEST_STALL_US);
  }
  TarvoStopController(Adapter);
  TarvoPrepareController(Adapter, ProgramMedia);
  TarvoStartController(Adapter);
}
