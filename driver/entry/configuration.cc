// Configuration: the presets of a new adapter record and the reading of the adapter's NDIS
// configuration parameters, once per initialization.
//
// A parameter that is missing or that NDIS cannot read is not an error: its field keeps the
// preset. A numeric value is cut to the width of its field before it is checked or mapped.
#include <ndis.h>

#include "tarvo.h"

// Keywords, in the order they are read.
constinit static NDIS_STRING TarvoKeywordWindows = NDIS_STRING_CONST("Windows");
constinit static NDIS_STRING TarvoKeywordSlotNumber = NDIS_STRING_CONST("SlotNumber");
constinit static NDIS_STRING TarvoKeywordInterrupt = NDIS_STRING_CONST("Interrupt");
constinit static NDIS_STRING TarvoKeywordDmaChannel = NDIS_STRING_CONST("DmaChannel");
constinit static NDIS_STRING TarvoKeywordIoAddress = NDIS_STRING_CONST("IOAddress");
constinit static NDIS_STRING TarvoKeywordBusType = NDIS_STRING_CONST("BusType");
constinit static NDIS_STRING TarvoKeywordBusToScan = NDIS_STRING_CONST("BUS_TO_SCAN");
constinit static NDIS_STRING TarvoKeywordDuplex = NDIS_STRING_CONST("FDUP");
constinit static NDIS_STRING TarvoKeywordPriority8021p = NDIS_STRING_CONST("Priority8021p");
constinit static NDIS_STRING TarvoKeywordExternalPhy = NDIS_STRING_CONST("EXTPHY");
constinit static NDIS_STRING TarvoKeywordBusTimer = NDIS_STRING_CONST("BUSTIMER");
constinit static NDIS_STRING TarvoKeywordLed[TARVO_LED_COUNT] = {
    NDIS_STRING_CONST("LED0"),
    NDIS_STRING_CONST("LED1"),
    NDIS_STRING_CONST("LED2"),
    NDIS_STRING_CONST("LED3"),
};
constinit static NDIS_STRING TarvoKeywordTp = NDIS_STRING_CONST("TP");
constinit static NDIS_STRING TarvoKeywordWakePacketMode = NDIS_STRING_CONST("MPMODE");
constinit static NDIS_STRING TarvoKeywordApmMode = NDIS_STRING_CONST("APMMODE");
constinit static NDIS_STRING TarvoKeywordNoSram = NDIS_STRING_CONST("NOSRAM");

// "BUS_TO_SCAN" names, compared in this order, case-sensitive and whole.
typedef struct _TARVO_BUS_NAME {
  NDIS_STRING Name;
  ULONG Bus;
} TARVO_BUS_NAME;

constinit static TARVO_BUS_NAME TarvoBusNames[] = {
    {NDIS_STRING_CONST("PCI"), TARVO_BUS_PCI},
    {NDIS_STRING_CONST("PNP"), TARVO_BUS_PNP},
    {NDIS_STRING_CONST("VESA"), TARVO_BUS_VESA},
    {NDIS_STRING_CONST("ISA"), TARVO_BUS_ISA},
};

// DuplexMode for each configured "FDUP" choice. 2 and 3 are swapped on purpose: the codes
// are BCR9 values, not the order of the choices.
static const USHORT TarvoDuplexForChoice[TARVO_FDUP_CHOICES] = {
    TARVO_DUPLEX_NOT_FORCED,  // 0
    TARVO_DUPLEX_HALF,        // 1
    TARVO_DUPLEX_CODE_3,      // 2
    TARVO_DUPLEX_FULL,        // 3
    TARVO_DUPLEX_CODE_4,      // 4
};

// TarvoPresetAdapter: sets the fields whose value before configuration is not zero.
// Adapter: a zeroed record with MiniportAdapterHandle set. Returns nothing.
// Runs at PASSIVE_LEVEL.
VOID TarvoPresetAdapter(PTARVO_ADAPTER Adapter) {
  for (ULONG i = 0; i < TARVO_LED_COUNT; i++) {
    Adapter->LedSettings[i] = TARVO_LED_KEEP_DEFAULT;
  }
  Adapter->DuplexMode = TARVO_DUPLEX_NOT_FORCED;
  Adapter->BusTimer = TARVO_BUS_TIMER_DEFAULT;
  Adapter->LinkSpeed = TARVO_LINK_SPEED_INITIAL;
  Adapter->DiscoveryWarning = TARVO_DISCOVERY_OK;
  // The signature is stored lowest byte first, so its bytes read 0x44 0x4D 0x49 0x10.
  for (ULONG i = 0; i < sizeof(Adapter->PrivateSignature); i++) {
    Adapter->PrivateSignature[i] = static_cast<UCHAR>(TARVO_PRIVATE_SIGNATURE >> (8 * i));
  }
}

// TarvoReadInteger: reads one numeric parameter.
// ConfigurationHandle: the open configuration. Keyword: the parameter name. Type:
// NdisParameterInteger (text is taken as decimal) or NdisParameterHexInteger (as hex).
// Value: receives the 32-bit value. Returns TRUE when a number was read.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoReadInteger(NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                NDIS_PARAMETER_TYPE Type, PULONG Value) {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
  NdisReadConfiguration(&status, &parameter, ConfigurationHandle, Keyword, Type);
  if (status != NDIS_STATUS_SUCCESS || parameter == NULL) {
    return FALSE;
  }
  // NDIS converts a stored value to the type asked for where it can, and an integer given
  // back as the other integer type still carries a number. A value handed back as text or
  // raw bytes does not: the integer member of the union is not its data.
  if (parameter->ParameterType != NdisParameterInteger &&
      parameter->ParameterType != NdisParameterHexInteger) {
    return FALSE;
  }
  *Value = parameter->ParameterData.IntegerData;
  return TRUE;
}

// TarvoReadString: reads one string parameter.
// ConfigurationHandle: the open configuration. Keyword: the parameter name. Value: receives
// the string, owned by NDIS and valid until the configuration is closed.
// Returns TRUE when a string was read.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoReadString(NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                               PNDIS_STRING* Value) {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
  NdisReadConfiguration(&status, &parameter, ConfigurationHandle, Keyword, NdisParameterString);
  if (status != NDIS_STATUS_SUCCESS || parameter == NULL ||
      parameter->ParameterType != NdisParameterString) {
    return FALSE;
  }
  *Value = &parameter->ParameterData.StringData;
  return TRUE;
}

// TarvoBusFromName: maps a "BUS_TO_SCAN" text to a bus code.
// Name: the configured text. Returns TARVO_BUS_PCI to TARVO_BUS_ISA for an exact match,
// else TARVO_SCAN_ALL.
// Runs at PASSIVE_LEVEL.
static ULONG TarvoBusFromName(PCUNICODE_STRING Name) {
  // A text with characters but no storage can match nothing, and must not be compared.
  if (Name->Length != 0 && Name->Buffer == NULL) {
    return TARVO_SCAN_ALL;
  }
  for (ULONG i = 0; i < sizeof(TarvoBusNames) / sizeof(TarvoBusNames[0]); i++) {
    if (RtlEqualUnicodeString(Name, &TarvoBusNames[i].Name, FALSE)) {
      return TarvoBusNames[i].Bus;
    }
  }
  return TARVO_SCAN_ALL;
}

// TarvoDuplexFromChoice: maps a configured "FDUP" value (already cut to 16 bits) to the
// driver's duplex code. Returns TARVO_DUPLEX_NOT_FORCED for an unknown value.
// Runs at PASSIVE_LEVEL.
static USHORT TarvoDuplexFromChoice(USHORT Choice) {
  if (Choice >= TARVO_FDUP_CHOICES) {
    return TARVO_DUPLEX_NOT_FORCED;
  }
  return TarvoDuplexForChoice[Choice];
}

// TarvoBusTimerFromConfigured: turns a configured "BUSTIMER" (microseconds) into the stored
// value in tenths of a microsecond. The product is taken in 16 bits, as the field is wide,
// and checked after it wraps. Returns 50 to 130, or the default 60 for anything outside.
// Runs at PASSIVE_LEVEL.
static USHORT TarvoBusTimerFromConfigured(ULONG Configured) {
  USHORT stored = static_cast<USHORT>(static_cast<USHORT>(Configured) * TARVO_BUS_TIMER_SCALE);
  if (stored < TARVO_BUS_TIMER_MIN || stored > TARVO_BUS_TIMER_MAX) {
    return TARVO_BUS_TIMER_DEFAULT;
  }
  return stored;
}

// TarvoLedFromConfigured: turns a configured LED value into its LedSettings entry: the
// configured 0x10000 means "keep the LED default".
// Runs at PASSIVE_LEVEL.
static ULONG TarvoLedFromConfigured(ULONG Configured) {
  return Configured == TARVO_LED_CONFIG_KEEP ? TARVO_LED_KEEP_DEFAULT : Configured;
}

// TarvoReadNetworkAddress: reads the configured station address.
// ConfigurationHandle: the open configuration. ConfiguredAddress: receives the 6 bytes.
// Returns TRUE when an address of exactly 6 bytes, not all zero, was read.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoReadNetworkAddress(NDIS_HANDLE ConfigurationHandle, PUCHAR ConfiguredAddress) {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  PVOID address = NULL;
  UINT length = 0;
  NdisReadNetworkAddress(&status, &address, &length, ConfigurationHandle);
  if (status != NDIS_STATUS_SUCCESS || length != TARVO_ADDRESS_LENGTH || address == NULL) {
    return FALSE;
  }
  // All zeros is no address; anything else, a group address included, is taken as given.
  const UCHAR* bytes = static_cast<const UCHAR*>(address);
  BOOLEAN nonzero = FALSE;
  for (ULONG i = 0; i < TARVO_ADDRESS_LENGTH; i++) {
    if (bytes[i] != 0) {
      nonzero = TRUE;
    }
  }
  if (!nonzero) {
    return FALSE;
  }
  NdisMoveMemory(ConfiguredAddress, bytes, TARVO_ADDRESS_LENGTH);
  return TRUE;
}

// TarvoReadConfiguration: reads the adapter's configuration parameters into the record,
// then the configured station address.
// Adapter: preset by TarvoPresetAdapter. ConfigurationHandle: from NdisOpenConfiguration;
// the caller closes it. ConfiguredAddress: receives 6 bytes when an address is configured.
// AddressConfigured: receives TRUE when ConfiguredAddress holds an address, else FALSE.
// Returns nothing; no parameter can fail the initialization.
// Runs at PASSIVE_LEVEL.
VOID TarvoReadConfiguration(PTARVO_ADAPTER Adapter, NDIS_HANDLE ConfigurationHandle,
                            PUCHAR ConfiguredAddress, PBOOLEAN AddressConfigured) {
  ULONG value = 0;
  PNDIS_STRING text = NULL;

  // Only a Windows 9x host has "Windows"; its value means nothing. The first adapter that
  // finds it marks the host for the whole driver, and later adapters do not look again.
  if (!Win9xHost) {
    if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordWindows, NdisParameterHexInteger,
                         &value)) {
      Win9xHost = TRUE;
      // The device block is registered once per driver load. A refusal is not reported:
      // the adapter comes up all the same, and service 1 is only unreachable.
      TarvoAddDeviceBlock();
    }
  }

  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordSlotNumber, NdisParameterHexInteger,
                       &value)) {
    Adapter->SlotNumber = value;
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordInterrupt, NdisParameterInteger, &value)) {
    Adapter->InterruptLevel = static_cast<UCHAR>(value);
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordDmaChannel, NdisParameterInteger,
                       &value)) {
    Adapter->DmaChannel = static_cast<UCHAR>(value);
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordIoAddress, NdisParameterHexInteger,
                       &value)) {
    Adapter->IoBaseAddress = value;
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordBusType, NdisParameterInteger, &value)) {
    Adapter->BusType = static_cast<USHORT>(value);
  }
  if (TarvoReadString(ConfigurationHandle, &TarvoKeywordBusToScan, &text)) {
    Adapter->BusToScan = TarvoBusFromName(text);
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordDuplex, NdisParameterHexInteger, &value)) {
    Adapter->DuplexMode = TarvoDuplexFromChoice(static_cast<USHORT>(value));
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordPriority8021p, NdisParameterInteger,
                       &value)) {
    // Only the low byte switches tagging: 256 reads as off.
    Adapter->Priority8021pEnabled = static_cast<UCHAR>(value);
  }
  // With tagging on, the 802.1p priority rules are read here, before "EXTPHY".
  if (Adapter->Priority8021pEnabled != 0) {
    TarvoReadPriorityRules(ConfigurationHandle);
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordExternalPhy, NdisParameterInteger,
                       &value)) {
    Adapter->ExternalPhy = value;
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordBusTimer, NdisParameterInteger, &value)) {
    Adapter->BusTimer = TarvoBusTimerFromConfigured(value);
  }
  for (ULONG i = 0; i < TARVO_LED_COUNT; i++) {
    if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordLed[i], NdisParameterHexInteger,
                         &value)) {
      Adapter->LedSettings[i] = TarvoLedFromConfigured(value);
    }
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordTp, NdisParameterInteger, &value)) {
    Adapter->TpMode = value;
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordWakePacketMode, NdisParameterInteger,
                       &value)) {
    Adapter->WakePacketMode = value;
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordApmMode, NdisParameterInteger, &value)) {
    Adapter->ApmMode = value;
  }
  if (TarvoReadInteger(ConfigurationHandle, &TarvoKeywordNoSram, NdisParameterInteger, &value)) {
    Adapter->NoSram = value;
  }

  *AddressConfigured = TarvoReadNetworkAddress(ConfigurationHandle, ConfiguredAddress);
}
