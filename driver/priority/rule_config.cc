// The 802.1p rules of the configuration: the values "PriorityKey01" to "PriorityKey50",
// each the text of one rule, parsed field by field and added to a new driver-wide table.
//
// The text is outside input. The parser never reads at or past the text's length: there
// every character counts as a blank, which is a separator and no digit. Malformed fields
// are not refused; they read as numbers or bytes by the syntax below and may make the rule
// a wildcard rule. A text that does not begin with kind 2 or 3 ends the reading.
#include <ndis.h>

#include "tarvo.h"

#define TARVO_RULE_VALUES_MAX 50    // "PriorityKey01" to "PriorityKey50"
#define TARVO_RULE_TEXT_BUFFER 50   // 49 characters and a NUL
#define TARVO_RULE_TEXT_MAX 49      // longer texts end the reading
#define TARVO_RULE_NUMBER_DIGITS 4  // a fifth digit begins the next field
#define TARVO_RULE_BLANK ' '        // what the parser sees past the end of the text
#define TARVO_RULE_DECIMAL_BASE 10
#define TARVO_RULE_HEX_BASE 16
#define TARVO_RULE_HEX_DIGITS 2         // per address byte
#define TARVO_RULE_HEX_LETTER_VALUE 10  // value of 'A'
#define TARVO_RULE_IP_BYTE_MASK 0xFF

// Field types of TarvoParseRuleField.
#define TARVO_RULE_FIELD_NUMBER 1   // decimal number into 16 bits
#define TARVO_RULE_FIELD_IP 2       // IPv4 address into 4 bytes
#define TARVO_RULE_FIELD_ADDRESS 3  // station address into 6 bytes

// Value names: "PriorityKey" and two decimal digits.
static const CHAR TarvoRuleValuePrefix[] = "PriorityKey";
#define TARVO_RULE_PREFIX_LENGTH (sizeof(TarvoRuleValuePrefix) - 1)
#define TARVO_RULE_NAME_BUFFER (TARVO_RULE_PREFIX_LENGTH + 3)  // two digits and a NUL

// Parse state of the text being read; used only inside TarvoReadPriorityRules.
PCHAR ParseCursor;
ULONG ParseLength;
ULONG ParsePosition;
PPRIORITY_KEY RuleScratchKey;

constinit static const NDIS_PHYSICAL_ADDRESS TarvoKeyHighestAcceptableAddress =
    NDIS_PHYSICAL_ADDRESS_CONST(-1, -1);
static constexpr UINT TarvoKeyMemoryFlags = 0;

// TarvoPeekRuleChar: the character at ParseCursor, or a blank at or past the end of the text.
// Runs at PASSIVE_LEVEL.
static CHAR TarvoPeekRuleChar(VOID) {
  return ParsePosition < ParseLength ? *ParseCursor : TARVO_RULE_BLANK;
}

// TarvoConsumeRuleChar: consumes one character. Past the end of the text every character
// is a blank, so the cursor stays at the end instead of leaving the text.
// Runs at PASSIVE_LEVEL.
static VOID TarvoConsumeRuleChar(VOID) {
  if (ParsePosition < ParseLength) {
    ParseCursor++;
    ParsePosition++;
  }
}

// TarvoIsDecimalDigit: TRUE for 0 to 9.
static BOOLEAN TarvoIsDecimalDigit(CHAR Character) {
  return Character >= '0' && Character <= '9';
}

// TarvoIsHexDigit: TRUE for 0 to 9 and upper-case A to F; lower case is no digit.
static BOOLEAN TarvoIsHexDigit(CHAR Character) {
  return TarvoIsDecimalDigit(Character) || (Character >= 'A' && Character <= 'F');
}

// TarvoSkipSeparators: consumes every character up to the next digit or upper-case A to F,
// or to the end of the text.
// Runs at PASSIVE_LEVEL.
static VOID TarvoSkipSeparators(VOID) {
  while (ParsePosition < ParseLength && !TarvoIsHexDigit(*ParseCursor)) {
    TarvoConsumeRuleChar();
  }
}

// TarvoParseDecimal: reads up to four decimal digits, consuming only the digits.
// Destination: receives the number, 0 when no digit stands. Returns nothing.
// Runs at PASSIVE_LEVEL.
static VOID TarvoParseDecimal(PUSHORT Destination) {
  USHORT value = 0;
  for (ULONG i = 0; i < TARVO_RULE_NUMBER_DIGITS; i++) {
    CHAR c = TarvoPeekRuleChar();
    if (!TarvoIsDecimalDigit(c)) {
      break;
    }
    value = static_cast<USHORT>(value * TARVO_RULE_DECIMAL_BASE + (c - '0'));
    TarvoConsumeRuleChar();
  }
  *Destination = value;
}

// TarvoParseHexByte: reads one address byte of two hexadecimal digits. A character that is
// no digit is consumed and ends the byte with the value read so far.
// Destination: receives the byte. Returns TRUE when both digits were read.
// Runs at PASSIVE_LEVEL.
static BOOLEAN TarvoParseHexByte(PUCHAR Destination) {
  UCHAR value = 0;
  for (ULONG i = 0; i < TARVO_RULE_HEX_DIGITS; i++) {
    CHAR c = TarvoPeekRuleChar();
    TarvoConsumeRuleChar();
    if (!TarvoIsHexDigit(c)) {
      *Destination = value;
      return FALSE;
    }
    UCHAR digit = TarvoIsDecimalDigit(c)
                      ? static_cast<UCHAR>(c - '0')
                      : static_cast<UCHAR>(c - 'A' + TARVO_RULE_HEX_LETTER_VALUE);
    value = static_cast<UCHAR>(value * TARVO_RULE_HEX_BASE + digit);
  }
  *Destination = value;
  return TRUE;
}

// TarvoParseRuleField: reads one field and the separators after it.
// FieldType: TARVO_RULE_FIELD_NUMBER (Destination is a USHORT), TARVO_RULE_FIELD_IP
// (4 bytes) or TARVO_RULE_FIELD_ADDRESS (6 bytes).
// Returns the field's wildcard contribution: nonzero when it read as zero (for an IPv4
// address, when its fourth number is 0; for a station address, 6 when all bytes are 0).
// Runs at PASSIVE_LEVEL.
static ULONG TarvoParseRuleField(ULONG FieldType, PVOID Destination) {
  ULONG contribution = 0;
  if (FieldType == TARVO_RULE_FIELD_NUMBER) {
    PUSHORT number = static_cast<PUSHORT>(Destination);
    TarvoParseDecimal(number);
    contribution = *number == 0 ? 1 : 0;
    TarvoSkipSeparators();
  } else if (FieldType == TARVO_RULE_FIELD_IP) {
    PUCHAR bytes = static_cast<PUCHAR>(Destination);
    for (ULONG j = 0; j < TARVO_IP_ADDRESS_LENGTH; j++) {
      USHORT number = 0;
      TarvoParseDecimal(&number);
      bytes[j] = static_cast<UCHAR>(number & TARVO_RULE_IP_BYTE_MASK);
      // The whole number counts, not its low byte: 256 leaves the rule exact.
      if (j == TARVO_PRIORITY_WILDCARD_IP_BYTE) {
        contribution = number == 0 ? 1 : 0;
      }
      TarvoSkipSeparators();
    }
  } else {
    PUCHAR bytes = static_cast<PUCHAR>(Destination);
    ULONG zeros = 0;
    for (ULONG j = 0; j < TARVO_ADDRESS_LENGTH; j++) {
      TarvoParseHexByte(&bytes[j]);
      zeros += bytes[j] == 0 ? 1 : 0;
    }
    TarvoSkipSeparators();
    contribution = zeros == TARVO_ADDRESS_LENGTH ? TARVO_ADDRESS_LENGTH : 0;
  }
  return contribution;
}

// TarvoBuildRuleValueName: writes "PriorityKeyNN" for rule Number (1 to 50) into Name,
// which holds TARVO_RULE_NAME_BUFFER characters. Returns nothing.
// Runs at PASSIVE_LEVEL.
static VOID TarvoBuildRuleValueName(PCHAR Name, ULONG Number) {
  NdisMoveMemory(Name, TarvoRuleValuePrefix, TARVO_RULE_PREFIX_LENGTH);
  Name[TARVO_RULE_PREFIX_LENGTH] = static_cast<CHAR>('0' + Number / TARVO_RULE_DECIMAL_BASE);
  Name[TARVO_RULE_PREFIX_LENGTH + 1] = static_cast<CHAR>('0' + Number % TARVO_RULE_DECIMAL_BASE);
  Name[TARVO_RULE_PREFIX_LENGTH + 2] = '\0';
}

// TarvoReadRuleText: reads rule value Number as text into Text (TARVO_RULE_TEXT_BUFFER
// bytes, preset to blanks and a NUL).
// Returns the text's length, or 0 when the value is missing, unreadable, empty or longer
// than TARVO_RULE_TEXT_MAX characters.
// Runs at PASSIVE_LEVEL.
static ULONG TarvoReadRuleText(NDIS_HANDLE ConfigurationHandle, ULONG Number, PCHAR Text) {
  CHAR name[TARVO_RULE_NAME_BUFFER];
  TarvoBuildRuleValueName(name, Number);

  NDIS_ANSI_STRING ansiName;
  NdisInitAnsiString(&ansiName, name);
  WCHAR wideName[TARVO_RULE_NAME_BUFFER];
  NDIS_STRING keyword;
  keyword.Buffer = wideName;
  keyword.Length = 0;
  keyword.MaximumLength = sizeof(wideName);
  if (NdisAnsiStringToUnicodeString(&keyword, &ansiName) != NDIS_STATUS_SUCCESS) {
    return 0;
  }

  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
  NdisReadConfiguration(&status, &parameter, ConfigurationHandle, &keyword, NdisParameterString);
  if (status != NDIS_STATUS_SUCCESS || parameter == NULL ||
      parameter->ParameterType != NdisParameterString) {
    return 0;
  }

  NDIS_ANSI_STRING text;
  text.Buffer = Text;
  text.Length = 0;
  text.MaximumLength = TARVO_RULE_TEXT_BUFFER;
  if (NdisUnicodeStringToAnsiString(&text, &parameter->ParameterData.StringData) !=
      NDIS_STATUS_SUCCESS) {
    return 0;
  }
  // A text that filled the whole buffer has no room for its NUL: too long.
  if (text.Length > TARVO_RULE_TEXT_MAX) {
    return 0;
  }
  return text.Length;
}

// TarvoReadPriorityRules: makes a new driver-wide rule table and fills it with the rules
// of the configuration, in the order of their numbers, up to the first value that is
// missing, unreadable, too long or not of kind 2 or 3.
// ConfigurationHandle: the adapter's open configuration.
// Returns TRUE, always. When the table cannot be allocated the one in force stays, or none
// exists and tagging finds no rule; a rule that cannot be allocated is dropped.
// Runs at PASSIVE_LEVEL, inside TarvoInitialize.
BOOLEAN TarvoReadPriorityRules(NDIS_HANDLE ConfigurationHandle) {
  if (RuleScratchKey == NULL) {
    PVOID block = NULL;
    if (NdisAllocateMemory(&block, sizeof(PRIORITY_KEY), TarvoKeyMemoryFlags,
                           TarvoKeyHighestAcceptableAddress) != NDIS_STATUS_SUCCESS ||
        block == NULL) {
      return TRUE;
    }
    RuleScratchKey = static_cast<PPRIORITY_KEY>(block);
  }
  if (TarvoCreatePriorityRuleTable() != NDIS_STATUS_SUCCESS) {
    return TRUE;
  }

  CHAR text[TARVO_RULE_TEXT_BUFFER];
  for (ULONG n = 1; n <= TARVO_RULE_VALUES_MAX; n++) {
    NdisFillMemory(text, TARVO_RULE_TEXT_MAX, TARVO_RULE_BLANK);
    text[TARVO_RULE_TEXT_MAX] = '\0';
    ULONG length = TarvoReadRuleText(ConfigurationHandle, n, text);
    if (length == 0) {
      break;
    }
    ParseCursor = text;
    ParseLength = length;
    ParsePosition = 0;

    USHORT kind = 0;
    TarvoParseRuleField(TARVO_RULE_FIELD_NUMBER, &kind);
    if (kind != TARVO_RULE_KIND_ADDRESS && kind != TARVO_RULE_KIND_IP) {
      break;
    }
    NdisZeroMemory(RuleScratchKey, sizeof(PRIORITY_KEY));
    ULONG mark = 0;
    if (kind == TARVO_RULE_KIND_ADDRESS) {
      mark |= TarvoParseRuleField(TARVO_RULE_FIELD_NUMBER, &RuleScratchKey->EtherType);
      mark |= TarvoParseRuleField(TARVO_RULE_FIELD_ADDRESS, RuleScratchKey->DestinationAddress);
    } else {
      mark |= TarvoParseRuleField(TARVO_RULE_FIELD_NUMBER, &RuleScratchKey->Protocol);
      mark |= TarvoParseRuleField(TARVO_RULE_FIELD_NUMBER, &RuleScratchKey->DestinationPort);
      mark |= TarvoParseRuleField(TARVO_RULE_FIELD_NUMBER, &RuleScratchKey->SourcePort);
      mark |= TarvoParseRuleField(TARVO_RULE_FIELD_IP, RuleScratchKey->IpAddress);
    }
    mark |= TarvoParseRuleField(TARVO_RULE_FIELD_NUMBER, &RuleScratchKey->Priority);
    TarvoAddPriorityRule(RuleScratchKey, mark, kind);
  }
  ParseCursor = NULL;
  ParseLength = 0;
  ParsePosition = 0;
  return TRUE;
}

// TarvoFreeRuleScratchKey: gives back the key the configuration reading parses into.
// Returns nothing. Runs at PASSIVE_LEVEL, at the last halt.
VOID TarvoFreeRuleScratchKey(VOID) {
  if (RuleScratchKey != NULL) {
    NdisFreeMemory(RuleScratchKey, sizeof(PRIORITY_KEY), TarvoKeyMemoryFlags);
    RuleScratchKey = NULL;
  }
}
