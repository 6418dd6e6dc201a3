// The private request: one record, executed in place, through which the diagnostic tool
// reads addresses, counters and registers, writes registers, switches 802.1p tagging and
// adds, clears and looks up 802.1p rules.
//
// The record's length is checked by the caller (the query handler); the texts inside the
// rule layout are read only within their 16 bytes.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// Request codes.
#define TARVO_PRIVATE_PERMANENT_ADDRESS 1
#define TARVO_PRIVATE_CURRENT_ADDRESS 2
#define TARVO_PRIVATE_TX_OK_FRAMES 3
#define TARVO_PRIVATE_TX_OK_BYTES 4
#define TARVO_PRIVATE_RX_OK_FRAMES 5
#define TARVO_PRIVATE_RX_OK_BYTES 6
#define TARVO_PRIVATE_TX_FAULTS 7
#define TARVO_PRIVATE_RX_LOSSES 8
#define TARVO_PRIVATE_RESOURCE_ERRORS 9
#define TARVO_PRIVATE_LINE_ERRORS 10
#define TARVO_PRIVATE_MULTICAST_ENTRY 11
#define TARVO_PRIVATE_DRIVER_VERSION 12
#define TARVO_PRIVATE_DRIVER_NAME 13
#define TARVO_PRIVATE_DUPLEX 14
#define TARVO_PRIVATE_FIXED_5555_FIRST 15
#define TARVO_PRIVATE_FIXED_5555_LAST 18
#define TARVO_PRIVATE_FIXED_ZERO_FIRST 19
#define TARVO_PRIVATE_FIXED_ZERO_LAST 20
#define TARVO_PRIVATE_RESET_COUNT 21
#define TARVO_PRIVATE_BUS_FOUND 22
#define TARVO_PRIVATE_REGISTER_BASE 23
#define TARVO_PRIVATE_INTERRUPT_LEVEL 24
#define TARVO_PRIVATE_DMA_CHANNEL 25
#define TARVO_PRIVATE_READ_CSR 27
#define TARVO_PRIVATE_READ_BCR 29
#define TARVO_PRIVATE_SELECT_CSR 30
#define TARVO_PRIVATE_WRITE_CSR 31
#define TARVO_PRIVATE_SELECT_BCR 32
#define TARVO_PRIVATE_WRITE_BCR 33
#define TARVO_PRIVATE_ERROR_INTERRUPTS 34
#define TARVO_PRIVATE_BABBLE_ERRORS 35
#define TARVO_PRIVATE_COLLISION_ERRORS 36
#define TARVO_PRIVATE_MISSED_FRAMES 37
#define TARVO_PRIVATE_MEMORY_ERRORS 38
#define TARVO_PRIVATE_TX_ERROR_FRAMES 39
#define TARVO_PRIVATE_TX_MORE_RETRY_FRAMES 40
#define TARVO_PRIVATE_TX_ONE_RETRY_FRAMES 41
#define TARVO_PRIVATE_TX_DEFERRED_FRAMES 42
#define TARVO_PRIVATE_TX_STATUS_BIT15_FRAMES 43
#define TARVO_PRIVATE_TX_UNDERFLOWS 44
#define TARVO_PRIVATE_TX_STATUS_BIT13_FRAMES 45
#define TARVO_PRIVATE_TX_LATE_COLLISIONS 46
#define TARVO_PRIVATE_TX_LOST_CARRIER 47
#define TARVO_PRIVATE_TX_RETRY_ERRORS 48
#define TARVO_PRIVATE_RX_ERROR_FRAMES 49
#define TARVO_PRIVATE_RX_FRAMING_ERRORS 50
#define TARVO_PRIVATE_RX_BUFFER_ERRORS 51
#define TARVO_PRIVATE_RX_CRC_ERRORS 52
#define TARVO_PRIVATE_RX_BUFF_STATUS_FRAMES 53
#define TARVO_PRIVATE_ALWAYS_ONE 54
#define TARVO_PRIVATE_MEDIA_STATE 56
#define TARVO_PRIVATE_LINK_SPEED 57
#define TARVO_PRIVATE_BCR25 58
#define TARVO_PRIVATE_FIND_RULE 62
#define TARVO_PRIVATE_CHANGE_RULES 63
#define TARVO_PRIVATE_TAGGING 64

// Answers of the fixed codes.
#define TARVO_PRIVATE_FIXED_5555 0x5555
#define TARVO_PRIVATE_DUPLEX_FULL 2
#define TARVO_PRIVATE_DUPLEX_HALF 1
#define TARVO_PRIVATE_SPEED_10 2
#define TARVO_PRIVATE_SPEED_100 3
#define TARVO_PRIVATE_MULTICAST_PRESENT 0x00
#define TARVO_PRIVATE_MULTICAST_ABSENT 0x55
#define TARVO_PRIVATE_MULTICAST_MARKER 7  // Data byte of the absent-entry marker (record byte 11)
#define TARVO_PRIVATE_BCR25_REGISTER 25
#define TARVO_PRIVATE_BYTE_SHIFT 8
#define TARVO_LOW_BYTE_MASK 0x00FF
#define TARVO_DRIVER_NAME_LENGTH 8  // record bytes 4 to 11

// Code 64 sub-commands.
#define TARVO_TAGGING_QUERY 0
#define TARVO_TAGGING_OFF 1
#define TARVO_TAGGING_ON 2

// TarvoAccessRegister operation nibbles.
#define TARVO_ACCESS_BANK_MASK 0xF0
#define TARVO_ACCESS_BANK_CSR 0x10
#define TARVO_ACCESS_BANK_BCR 0x20
#define TARVO_ACCESS_DIRECTION_MASK 0x0F
#define TARVO_ACCESS_READ 0x01
#define TARVO_ACCESS_WRITE 0x02

#define TARVO_REGISTER_NUMBER_MASK 0xFFFF
#define TARVO_LOW_WORD_MASK 0x0000FFFF
#define TARVO_HIGH_WORD_MASK 0xFFFF0000

// Address texts.
#define TARVO_HEX_DIGIT_BASE 0x30  // '0'
#define TARVO_HEX_LETTER_GAP 7     // from '9' + 1 to 'A'
#define TARVO_HEX_DIGIT_MAX 9
#define TARVO_NIBBLE_SHIFT 4
#define TARVO_DECIMAL_BASE 10
#define TARVO_ADDRESS_TEXT_DIGITS (2 * TARVO_ADDRESS_LENGTH)
#define TARVO_IP_NUMBER_DIGITS_MAX 3
#define TARVO_IP_NUMBER_MAX 255
#define TARVO_RULE_WILDCARD_ADDRESS_BYTE 5  // an address rule ending in 0 is a wildcard

// The driver's name, answered by code 13 with its NUL.
static const char TarvoDriverName[TARVO_DRIVER_NAME_LENGTH] = "KVRAN4M";
// The driver version of code 12: minor, then major, then the NDIS major version.
static const UCHAR TarvoDriverVersionBytes[] = {0x00, 0x11, 0x04};

// TarvoSetCounter32 / TarvoSetCounter64 / TarvoSetValue: a 32-bit counter (ValueHigh 0), a
// 64-bit counter in both halves, or a value in ValueLow alone.
// Runs at DISPATCH_LEVEL.
static VOID TarvoSetCounter32(PTARVO_PRIVATE_REQUEST Record, ULONG Counter) {
  Record->u.Query.ValueLow = Counter;
  Record->u.Query.ValueHigh = 0;
}

static VOID TarvoSetCounter64(PTARVO_PRIVATE_REQUEST Record, const TARVO_COUNTER64* Counter) {
  Record->u.Query.ValueLow = Counter->Low;
  Record->u.Query.ValueHigh = Counter->High;
}

static VOID TarvoSetValue(PTARVO_PRIVATE_REQUEST Record, ULONG Value) {
  Record->u.Query.ValueLow = Value;
}

// TarvoCounterValue: a 64-bit counter as one number, for the sums.
// Runs at DISPATCH_LEVEL.
static ULONGLONG TarvoCounterValue(const TARVO_COUNTER64* Counter) {
  return (static_cast<ULONGLONG>(Counter->High) << 32) | Counter->Low;
}

// TarvoSetSum64: answers a 64-bit sum in both halves.
// Runs at DISPATCH_LEVEL.
static VOID TarvoSetSum64(PTARVO_PRIVATE_REQUEST Record, ULONGLONG Sum) {
  Record->u.Query.ValueLow = static_cast<ULONG>(Sum);
  Record->u.Query.ValueHigh = static_cast<ULONG>(Sum >> 32);
}

// TarvoAccessRegister: reads or writes the selected CSR or BCR. Value: the 16-bit word read
// into or written from. Operation: bank in the high nibble (1 CSR, 2 BCR), direction in the
// low one (1 read, 2 write). The register number is not checked.
// Returns 0, or 0xFFFF for any other operation (nothing accessed).
// Runs at DISPATCH_LEVEL.
USHORT TarvoAccessRegister(PTARVO_ADAPTER Adapter, PUSHORT Value, UCHAR Operation) {
  const USHORT csr = static_cast<USHORT>(Adapter->SelectedCsr & TARVO_REGISTER_NUMBER_MASK);
  const USHORT bcr = static_cast<USHORT>(Adapter->SelectedBcr & TARVO_REGISTER_NUMBER_MASK);
  switch (Operation) {
    case TARVO_ACCESS_BANK_CSR | TARVO_ACCESS_READ:
      *Value = TarvoReadCsr(Adapter, csr);
      return TARVO_PRIVATE_STATUS_DONE;
    case TARVO_ACCESS_BANK_CSR | TARVO_ACCESS_WRITE:
      TarvoWriteCsr(Adapter, csr, *Value);
      return TARVO_PRIVATE_STATUS_DONE;
    case TARVO_ACCESS_BANK_BCR | TARVO_ACCESS_READ:
      *Value = TarvoReadBcr(Adapter, bcr);
      return TARVO_PRIVATE_STATUS_DONE;
    case TARVO_ACCESS_BANK_BCR | TARVO_ACCESS_WRITE:
      TarvoWriteBcr(Adapter, bcr, *Value);
      return TARVO_PRIVATE_STATUS_DONE;
    default:
      return TARVO_PRIVATE_STATUS_REFUSED;
  }
}

// TarvoHexDigitValue: the value of one digit of an address text: its code less 0x30, less
// 7 more when that exceeds 9.
// Runs at any level.
static UCHAR TarvoHexDigitValue(UCHAR Digit) {
  UCHAR value = static_cast<UCHAR>(Digit - TARVO_HEX_DIGIT_BASE);
  if (value > TARVO_HEX_DIGIT_MAX) {
    value = static_cast<UCHAR>(value - TARVO_HEX_LETTER_GAP);
  }
  return value;
}

// TarvoParseHexAddress: converts digit pairs of Text into bytes, the first digit of a pair
// the high nibble. Stops at a NUL, at the end of the TextLength bytes of Text, or when
// DestinationLength bytes are filled; a lone last digit is not converted.
// Returns the number of bytes written to Destination.
// Runs at any level.
ULONG TarvoParseHexAddress(PUCHAR Destination, ULONG DestinationLength, const UCHAR* Text,
                           ULONG TextLength) {
  ULONG written = 0;
  for (ULONG at = 0; written < DestinationLength && at + 1 < TextLength; at += 2) {
    if (Text[at] == '\0' || Text[at + 1] == '\0') {
      break;
    }
    Destination[written++] = static_cast<UCHAR>(TarvoHexDigitValue(Text[at]) << TARVO_NIBBLE_SHIFT |
                                                TarvoHexDigitValue(Text[at + 1]));
  }
  return written;
}

// TarvoParseDottedAddress: converts dotted decimal Text into bytes: each digit makes the
// current byte (byte x 10 + digit) modulo 256, each '.' moves to the next byte and sets it
// to 0, and any other character, the end of the TextLength bytes or a '.' past the last of
// the DestinationLength bytes ends the conversion.
// Returns the number of bytes started (the first counts from the start).
// Runs at any level.
ULONG TarvoParseDottedAddress(PUCHAR Destination, ULONG DestinationLength, const UCHAR* Text,
                              ULONG TextLength) {
  if (DestinationLength == 0) {
    return 0;
  }
  ULONG current = 0;
  Destination[current] = 0;
  for (ULONG at = 0; at < TextLength; at++) {
    const UCHAR c = Text[at];
    if (c >= '0' && c <= '9') {
      Destination[current] =
          static_cast<UCHAR>(Destination[current] * TARVO_DECIMAL_BASE + (c - '0'));
    } else if (c == '.' && current + 1 < DestinationLength) {
      Destination[++current] = 0;
    } else {
      break;
    }
  }
  return current + 1;
}

// TarvoIsAddressText: TRUE when Text holds exactly 12 upper-case hexadecimal digits and a
// NUL within its TARVO_PRIVATE_TEXT_LENGTH bytes.
// Runs at any level.
static BOOLEAN TarvoIsAddressText(const UCHAR* Text) {
  for (ULONG i = 0; i < TARVO_ADDRESS_TEXT_DIGITS; i++) {
    const UCHAR c = Text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return FALSE;
    }
  }
  return Text[TARVO_ADDRESS_TEXT_DIGITS] == '\0';
}

// TarvoIsIpAddressText: TRUE when Text holds four dotted decimal numbers of 1 to 3 digits,
// each at most 255, and a NUL within its TARVO_PRIVATE_TEXT_LENGTH bytes.
// Runs at any level.
static BOOLEAN TarvoIsIpAddressText(const UCHAR* Text) {
  ULONG numbers = 0;
  ULONG digits = 0;
  ULONG value = 0;
  for (ULONG at = 0; at < TARVO_PRIVATE_TEXT_LENGTH; at++) {
    const UCHAR c = Text[at];
    if (c >= '0' && c <= '9') {
      if (++digits > TARVO_IP_NUMBER_DIGITS_MAX) {
        return FALSE;
      }
      value = value * TARVO_DECIMAL_BASE + (c - '0');
      if (value > TARVO_IP_NUMBER_MAX) {
        return FALSE;
      }
      continue;
    }
    if (digits == 0) {
      return FALSE;  // an empty number, or a text that does not start with one
    }
    numbers++;
    if (c == '\0') {
      return numbers == TARVO_IP_ADDRESS_LENGTH;
    }
    if (c != '.' || numbers == TARVO_IP_ADDRESS_LENGTH) {
      return FALSE;
    }
    digits = 0;
    value = 0;
  }
  return FALSE;  // no NUL within the field
}

// TarvoBuildRuleKey: builds the classification key of the rule in Record (kind 2 or 3).
// Returns FALSE, with Key incomplete, when the rule's address text is outside its format.
// Runs at DISPATCH_LEVEL.
static BOOLEAN TarvoBuildRuleKey(const TARVO_PRIVATE_RULE_FIELDS* Rule, PPRIORITY_KEY Key) {
  NdisZeroMemory(Key, sizeof(*Key));
  if (Rule->RuleKind == TARVO_RULE_KIND_ADDRESS) {
    if (!TarvoIsAddressText(Rule->AddressText)) {
      return FALSE;
    }
    TarvoParseHexAddress(Key->DestinationAddress, TARVO_ADDRESS_LENGTH, Rule->AddressText,
                         TARVO_PRIVATE_TEXT_LENGTH);
    Key->EtherType = Rule->RuleEtherType;
    return TRUE;
  }
  if (!TarvoIsIpAddressText(Rule->IpAddressText)) {
    return FALSE;
  }
  Key->Protocol = Rule->RuleProtocol;
  Key->DestinationPort = Rule->RuleDestinationPort;
  Key->SourcePort = Rule->RuleSourcePort;
  TarvoParseDottedAddress(Key->IpAddress, TARVO_IP_ADDRESS_LENGTH, Rule->IpAddressText,
                          TARVO_PRIVATE_TEXT_LENGTH);
  return TRUE;
}

// TarvoIsRuleKind: TRUE for the two kinds the rule codes act on.
// Runs at any level.
static BOOLEAN TarvoIsRuleKind(USHORT Kind) {
  return Kind == TARVO_RULE_KIND_ADDRESS || Kind == TARVO_RULE_KIND_IP;
}

// TarvoFindRuleRequest: code 62, looks the rule's key up. RuleFound answers 1 and
// RulePriority the matched rule's priority, or 0 and 0 when none matches. A text outside
// its format is refused (Status 0xFFFF); another kind does nothing.
// Runs at DISPATCH_LEVEL.
static VOID TarvoFindRuleRequest(PTARVO_PRIVATE_REQUEST Record) {
  PTARVO_PRIVATE_RULE_FIELDS rule = &Record->u.Rule;
  if (!TarvoIsRuleKind(rule->RuleKind)) {
    return;
  }
  PRIORITY_KEY key;
  if (!TarvoBuildRuleKey(rule, &key)) {
    Record->Status = TARVO_PRIVATE_STATUS_REFUSED;
    return;
  }
  NdisDprAcquireSpinLock(&PriorityRuleLock);
  PPRIORITY_RULE found = TarvoFindPriorityRule(&key);
  USHORT priority = found != NULL ? found->Priority : 0;
  NdisDprReleaseSpinLock(&PriorityRuleLock);
  rule->RuleFound = found != NULL ? 1 : 0;
  rule->RulePriority = priority;
}

// TarvoChangeRulesRequest: code 63, clears every rule or adds one. Refused (Status 0xFFFF)
// while the adapter does not tag, for a text outside its format, and when the rule could
// not be added (no table, or no memory).
// Runs at DISPATCH_LEVEL.
static VOID TarvoChangeRulesRequest(PTARVO_ADAPTER Adapter, PTARVO_PRIVATE_REQUEST Record) {
  PTARVO_PRIVATE_RULE_FIELDS rule = &Record->u.Rule;
  if (Adapter->Priority8021pEnabled == 0) {
    Record->Status = TARVO_PRIVATE_STATUS_REFUSED;
    return;
  }
  if (rule->ClearRules == 1) {
    TarvoClearPriorityRules();
    return;
  }
  if (!TarvoIsRuleKind(rule->RuleKind)) {
    return;
  }
  PRIORITY_KEY key;
  if (!TarvoBuildRuleKey(rule, &key)) {
    Record->Status = TARVO_PRIVATE_STATUS_REFUSED;
    return;
  }
  key.Priority = rule->RulePriority;
  // Only this path's test: the configuration reading chooses wildcard lists its own way.
  ULONG wildcard = TRUE;
  if (rule->RuleKind == TARVO_RULE_KIND_ADDRESS) {
    wildcard =
        rule->RuleEtherType == 0 || key.DestinationAddress[TARVO_RULE_WILDCARD_ADDRESS_BYTE] == 0;
  }
  if (TarvoAddPriorityRule(&key, wildcard, rule->RuleKind) == NULL) {
    Record->Status = TARVO_PRIVATE_STATUS_REFUSED;
  }
}

// TarvoTaggingRequest: code 64, the 802.1p switch; sub-command in ValueLow.
// Runs at DISPATCH_LEVEL.
static VOID TarvoTaggingRequest(PTARVO_ADAPTER Adapter, PTARVO_PRIVATE_REQUEST Record) {
  switch (Record->u.Query.ValueLow) {
    case TARVO_TAGGING_QUERY:
      TarvoSetValue(Record, Adapter->Priority8021pEnabled);
      break;
    case TARVO_TAGGING_OFF:
      Adapter->Priority8021pEnabled = 0;
      break;
    case TARVO_TAGGING_ON:
      if (PriorityRuleTable != NULL) {
        Adapter->Priority8021pEnabled = 1;
      } else {
        Record->Status = TARVO_PRIVATE_STATUS_REFUSED;
      }
      break;
    default:
      break;
  }
}

// TarvoRegisterRequest: codes 27, 29, 31 and 33; the low 16 bits of ValueLow are the word
// read or written, the upper 16 keep what the caller wrote.
// Runs at DISPATCH_LEVEL.
static VOID TarvoRegisterRequest(PTARVO_ADAPTER Adapter, PTARVO_PRIVATE_REQUEST Record,
                                 UCHAR Operation) {
  USHORT word = static_cast<USHORT>(Record->u.Query.ValueLow & TARVO_LOW_WORD_MASK);
  Record->Status = TarvoAccessRegister(Adapter, &word, Operation);
  Record->u.Query.ValueLow = (Record->u.Query.ValueLow & TARVO_HIGH_WORD_MASK) | word;
}

// TarvoMulticastEntryRequest: code 11, entry (low byte of ValueLow) of the multicast list,
// or the absent-entry marker with the address bytes left alone.
// Runs at DISPATCH_LEVEL.
static VOID TarvoMulticastEntryRequest(PTARVO_ADAPTER Adapter, PTARVO_PRIVATE_REQUEST Record) {
  const UCHAR index = static_cast<UCHAR>(Record->u.Query.ValueLow);
  if (index < Adapter->MulticastCount && index < TARVO_MULTICAST_MAX) {
    Record->u.Query.Data[TARVO_PRIVATE_MULTICAST_MARKER] = TARVO_PRIVATE_MULTICAST_PRESENT;
    NdisMoveMemory(Record->u.Query.Data, Adapter->MulticastList[index], TARVO_ADDRESS_LENGTH);
  } else {
    Record->u.Query.Data[TARVO_PRIVATE_MULTICAST_MARKER] = TARVO_PRIVATE_MULTICAST_ABSENT;
  }
}

// TarvoAnswerCounterRequest: the codes that answer one counter. Returns FALSE for any
// other code.
// Runs at DISPATCH_LEVEL.
static BOOLEAN TarvoAnswerCounterRequest(PTARVO_ADAPTER Adapter, PTARVO_PRIVATE_REQUEST Record) {
  switch (Record->Code) {
    case TARVO_PRIVATE_TX_OK_FRAMES:
      TarvoSetCounter32(Record, Adapter->TxOkFrames);
      break;
    case TARVO_PRIVATE_TX_OK_BYTES:
      TarvoSetCounter64(Record, &Adapter->TxOkBytes);
      break;
    case TARVO_PRIVATE_RX_OK_FRAMES:
      TarvoSetCounter32(Record, Adapter->RxOkFrames);
      break;
    case TARVO_PRIVATE_RX_OK_BYTES:
      TarvoSetCounter64(Record, &Adapter->RxOkBytes);
      break;
    case TARVO_PRIVATE_RESET_COUNT:
      TarvoSetCounter64(Record, &Adapter->ResetCount);
      break;
    case TARVO_PRIVATE_ERROR_INTERRUPTS:
      TarvoSetCounter64(Record, &Adapter->ErrorInterrupts);
      break;
    case TARVO_PRIVATE_BABBLE_ERRORS:
      TarvoSetCounter64(Record, &Adapter->BabbleErrors);
      break;
    case TARVO_PRIVATE_COLLISION_ERRORS:
      TarvoSetCounter32(Record, Adapter->CollisionErrors);
      break;
    case TARVO_PRIVATE_MISSED_FRAMES:
      TarvoSetCounter32(Record, Adapter->MissedFrames);
      break;
    case TARVO_PRIVATE_MEMORY_ERRORS:
      TarvoSetCounter64(Record, &Adapter->MemoryErrors);
      break;
    case TARVO_PRIVATE_TX_ERROR_FRAMES:
      TarvoSetCounter32(Record, Adapter->TxErrorFrames);
      break;
    case TARVO_PRIVATE_TX_MORE_RETRY_FRAMES:
      TarvoSetCounter32(Record, Adapter->TxMoreRetryFrames);
      break;
    case TARVO_PRIVATE_TX_ONE_RETRY_FRAMES:
      TarvoSetCounter32(Record, Adapter->TxOneRetryFrames);
      break;
    case TARVO_PRIVATE_TX_DEFERRED_FRAMES:
      TarvoSetCounter32(Record, Adapter->TxDeferredFrames);
      break;
    case TARVO_PRIVATE_TX_STATUS_BIT15_FRAMES:
      TarvoSetCounter64(Record, &Adapter->TxStatusBit15Frames);
      break;
    case TARVO_PRIVATE_TX_UNDERFLOWS:
      TarvoSetCounter32(Record, Adapter->TxUnderflows);
      break;
    case TARVO_PRIVATE_TX_STATUS_BIT13_FRAMES:
      TarvoSetCounter64(Record, &Adapter->TxStatusBit13Frames);
      break;
    case TARVO_PRIVATE_TX_LATE_COLLISIONS:
      TarvoSetCounter32(Record, Adapter->TxLateCollisions);
      break;
    case TARVO_PRIVATE_TX_LOST_CARRIER:
      TarvoSetCounter32(Record, Adapter->TxLostCarrier);
      break;
    case TARVO_PRIVATE_TX_RETRY_ERRORS:
      TarvoSetCounter32(Record, Adapter->TxRetryErrors);
      break;
    case TARVO_PRIVATE_RX_ERROR_FRAMES:
      TarvoSetCounter32(Record, Adapter->RxErrorFrames);
      break;
    case TARVO_PRIVATE_RX_FRAMING_ERRORS:
      TarvoSetCounter32(Record, Adapter->RxFramingErrors);
      break;
    case TARVO_PRIVATE_RX_BUFFER_ERRORS:
      TarvoSetCounter32(Record, Adapter->RxBufferErrors);
      break;
    case TARVO_PRIVATE_RX_CRC_ERRORS:
      TarvoSetCounter32(Record, Adapter->RxCrcErrors);
      break;
    case TARVO_PRIVATE_RX_BUFF_STATUS_FRAMES:
      TarvoSetCounter64(Record, &Adapter->RxBuffStatusFrames);
      break;
    default:
      return FALSE;
  }
  return TRUE;
}

// TarvoAnswerSumRequest: the codes that answer an aggregate of error counters. Returns
// FALSE for any other code.
// Runs at DISPATCH_LEVEL.
static BOOLEAN TarvoAnswerSumRequest(PTARVO_ADAPTER Adapter, PTARVO_PRIVATE_REQUEST Record) {
  switch (Record->Code) {
    case TARVO_PRIVATE_TX_FAULTS:
      TarvoSetSum64(Record, static_cast<ULONGLONG>(Adapter->CollisionErrors) +
                                Adapter->TxErrorFrames + TarvoCounterValue(&Adapter->BabbleErrors));
      break;
    case TARVO_PRIVATE_RX_LOSSES:
      TarvoSetCounter32(Record, Adapter->MissedFrames + Adapter->RxErrorFrames);
      break;
    case TARVO_PRIVATE_RESOURCE_ERRORS:
      TarvoSetSum64(Record, static_cast<ULONGLONG>(Adapter->RxBufferErrors) +
                                Adapter->TxUnderflows + Adapter->TxDeferredFrames +
                                Adapter->MissedFrames +
                                TarvoCounterValue(&Adapter->TxStatusBit15Frames) +
                                TarvoCounterValue(&Adapter->RxBuffStatusFrames) +
                                TarvoCounterValue(&Adapter->MemoryErrors) +
                                TarvoCounterValue(&Adapter->BabbleErrors));
      break;
    case TARVO_PRIVATE_LINE_ERRORS:
      TarvoSetCounter32(Record, Adapter->TxLateCollisions + Adapter->TxLostCarrier +
                                    Adapter->CollisionErrors + Adapter->TxRetryErrors +
                                    Adapter->TxMoreRetryFrames + Adapter->RxFramingErrors +
                                    Adapter->RxCrcErrors);
      break;
    default:
      return FALSE;
  }
  return TRUE;
}

// TarvoPrivateRequest: executes one private request record in place; the outcome is the
// record's Status (0 done, 0xFFFF not defined or refused) and its answer fields. Record:
// 24 bytes, 52 for the rule codes, as the caller has checked. Returns nothing.
// Runs at DISPATCH_LEVEL.
VOID TarvoPrivateRequest(PTARVO_ADAPTER Adapter, PTARVO_PRIVATE_REQUEST Record) {
  Record->Status = TARVO_PRIVATE_STATUS_DONE;
  if (TarvoAnswerCounterRequest(Adapter, Record) || TarvoAnswerSumRequest(Adapter, Record)) {
    return;
  }
  const USHORT code = Record->Code;
  if (code >= TARVO_PRIVATE_FIXED_5555_FIRST && code <= TARVO_PRIVATE_FIXED_5555_LAST) {
    TarvoSetValue(Record, TARVO_PRIVATE_FIXED_5555);
    return;
  }
  if (code >= TARVO_PRIVATE_FIXED_ZERO_FIRST && code <= TARVO_PRIVATE_FIXED_ZERO_LAST) {
    TarvoSetValue(Record, 0);
    return;
  }
  switch (code) {
    case TARVO_PRIVATE_PERMANENT_ADDRESS:
      NdisMoveMemory(Record->u.Query.Data, Adapter->PermanentAddress, TARVO_ADDRESS_LENGTH);
      break;
    case TARVO_PRIVATE_CURRENT_ADDRESS:
      NdisMoveMemory(Record->u.Query.Data, Adapter->CurrentAddress, TARVO_ADDRESS_LENGTH);
      break;
    case TARVO_PRIVATE_MULTICAST_ENTRY:
      TarvoMulticastEntryRequest(Adapter, Record);
      break;
    case TARVO_PRIVATE_DRIVER_VERSION:
      NdisMoveMemory(Record->u.Query.Data, TarvoDriverVersionBytes,
                     sizeof(TarvoDriverVersionBytes));
      break;
    case TARVO_PRIVATE_DRIVER_NAME:
      NdisMoveMemory(Record->u.Query.Data, TarvoDriverName, sizeof(TarvoDriverName));
      break;
    case TARVO_PRIVATE_DUPLEX:
      if (Adapter->ChipVariant == TARVO_VARIANT_6) {
        TarvoQueryLinkMode(Adapter);
      }
      TarvoSetValue(Record, Adapter->DuplexMode == TARVO_DUPLEX_FULL ||
                                    Adapter->DuplexMode == TARVO_DUPLEX_CODE_3
                                ? TARVO_PRIVATE_DUPLEX_FULL
                                : TARVO_PRIVATE_DUPLEX_HALF);
      break;
    case TARVO_PRIVATE_BUS_FOUND:
      TarvoSetValue(Record, Adapter->BusFound >= TARVO_BUS_PCI && Adapter->BusFound <= TARVO_BUS_ISA
                                ? Adapter->BusFound
                                : TARVO_BUS_NONE);
      break;
    case TARVO_PRIVATE_REGISTER_BASE:
      // The 32-bit field carries the low half of the window's virtual address.
      TarvoSetValue(Record, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Adapter->RegisterBase)));
      break;
    case TARVO_PRIVATE_INTERRUPT_LEVEL:
      TarvoSetValue(Record, Adapter->InterruptLevel);
      break;
    case TARVO_PRIVATE_DMA_CHANNEL:
      TarvoSetValue(Record, Adapter->DmaChannel);
      break;
    case TARVO_PRIVATE_READ_CSR:
      TarvoRegisterRequest(Adapter, Record, TARVO_ACCESS_READ_CSR);
      break;
    case TARVO_PRIVATE_READ_BCR:
      TarvoRegisterRequest(Adapter, Record, TARVO_ACCESS_READ_BCR);
      break;
    case TARVO_PRIVATE_SELECT_CSR:
      Adapter->SelectedCsr = Record->u.Query.ValueLow;
      break;
    case TARVO_PRIVATE_WRITE_CSR:
      TarvoRegisterRequest(Adapter, Record, TARVO_ACCESS_WRITE_CSR);
      break;
    case TARVO_PRIVATE_SELECT_BCR:
      Adapter->SelectedBcr = Record->u.Query.ValueLow;
      break;
    case TARVO_PRIVATE_WRITE_BCR:
      TarvoRegisterRequest(Adapter, Record, TARVO_ACCESS_WRITE_BCR);
      break;
    case TARVO_PRIVATE_ALWAYS_ONE:
      TarvoSetValue(Record, 1);
      break;
    case TARVO_PRIVATE_MEDIA_STATE:
      Record->u.Query.Data[0] = 0;
      Record->u.Query.Data[1] = Adapter->MediaDisconnected;
      break;
    case TARVO_PRIVATE_LINK_SPEED:
      if (Adapter->ChipVariant == TARVO_VARIANT_6) {
        TarvoQueryLinkMode(Adapter);
      }
      TarvoSetValue(Record, Adapter->LinkSpeed == TARVO_LINK_SPEED_10 ? TARVO_PRIVATE_SPEED_10
                                                                      : TARVO_PRIVATE_SPEED_100);
      break;
    case TARVO_PRIVATE_BCR25:
      TarvoSetValue(Record, static_cast<ULONG>(TarvoReadBcr(Adapter, TARVO_PRIVATE_BCR25_REGISTER) &
                                               TARVO_LOW_BYTE_MASK)
                                << TARVO_PRIVATE_BYTE_SHIFT);
      break;
    case TARVO_PRIVATE_FIND_RULE:
      TarvoFindRuleRequest(Record);
      break;
    case TARVO_PRIVATE_CHANGE_RULES:
      TarvoChangeRulesRequest(Adapter, Record);
      break;
    case TARVO_PRIVATE_TAGGING:
      TarvoTaggingRequest(Adapter, Record);
      break;
    default:
      Record->Status = TARVO_PRIVATE_STATUS_REFUSED;
      break;
  }
}

// TarvoIsPrivateRuleCode: TRUE for the codes whose record has the 52-byte rule layout.
// Runs at any level.
BOOLEAN TarvoIsPrivateRuleCode(USHORT Code) {
  return Code == TARVO_PRIVATE_FIND_RULE || Code == TARVO_PRIVATE_CHANGE_RULES;
}
