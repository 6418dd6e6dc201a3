/*
 * Converts and compares counted strings on behalf of a driver. Lengths of UTF-16 strings are in
 * bytes and those of ANSI strings in characters, so the conversions double or halve them.
 * Malformed or missing arguments are reported to the verifier by the service methods, whereas a
 * destination that is too small just yields a failure status.
 */
#include "ndis/strings.h"

#include <cstring>

namespace vr::ndis {

namespace {

// Folds ASCII letters only; other characters compare exactly even when case is ignored.
char16_t Upcase(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

// A null buffer is accepted with length 0, which is an empty string.
bool Malformed(PCUNICODE_STRING s) {
  return s == nullptr || s->Length % 2 != 0 || s->Length > s->MaximumLength ||
         (s->Buffer == nullptr && s->Length != 0);
}

}  // namespace

// Reports nothing itself: a malformed string gives nullopt, and an empty one gives empty text.
std::optional<std::string> NdisStringToText(PCUNICODE_STRING string) {
  if (Malformed(string)) return std::nullopt;
  std::string text;
  for (USHORT i = 0; i < string->Length / 2; ++i) {
    char16_t c = string->Buffer[i];
    text += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return text;
}

bool StringServices::Valid(PCUNICODE_STRING string, const char* caller) {
  if (!Malformed(string)) return true;
  verifier_.Violation(std::string(caller) + ": malformed counted string");
  return false;
}

void StringServices::InitAnsiString(PNDIS_ANSI_STRING destination, PCSTR source) {
  if (destination == nullptr) {
    verifier_.Violation("NdisInitAnsiString: no destination");
    return;
  }
  std::size_t length = source == nullptr ? 0 : std::strlen(source);
  // One less than the USHORT maximum, so that length + 1 below still fits in MaximumLength.
  if (length > 0xFFFE) length = 0xFFFE;  // the longest a counted string can say
  destination->Length = static_cast<USHORT>(length);
  destination->MaximumLength = static_cast<USHORT>(source == nullptr ? 0 : length + 1);
  // The string points at the source and copies nothing, so the source must outlive it.
  destination->Buffer = const_cast<PCHAR>(source);
}

NDIS_STATUS StringServices::AnsiToUnicode(PNDIS_STRING destination, PNDIS_ANSI_STRING source) {
  if (destination == nullptr || source == nullptr ||
      (source->Buffer == nullptr && source->Length != 0) || destination->Buffer == nullptr) {
    verifier_.Violation("NdisAnsiStringToUnicodeString: missing string or buffer");
    return NDIS_STATUS_FAILURE;
  }
  // Computed wider than USHORT: 40000 characters need 80000 bytes, which would wrap to 14464 and
  // pass the size check.
  std::size_t bytes = std::size_t{source->Length} * 2;
  if (bytes > destination->MaximumLength) return NDIS_STATUS_FAILURE;
  for (USHORT i = 0; i < source->Length; ++i) {
    // The cast keeps the high bit from sign-extending: 0xE9 becomes 0x00E9. No terminating zero is
    // written.
    destination->Buffer[i] = static_cast<unsigned char>(source->Buffer[i]);
  }
  destination->Length = static_cast<USHORT>(bytes);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StringServices::UnicodeToAnsi(PNDIS_ANSI_STRING destination, PNDIS_STRING source) {
  if (destination == nullptr || destination->Buffer == nullptr ||
      !Valid(source, "NdisUnicodeStringToAnsiString")) {
    // Valid has already reported a malformed source, so only the missing destination is reported
    // here.
    if (destination == nullptr || destination->Buffer == nullptr) {
      verifier_.Violation("NdisUnicodeStringToAnsiString: missing destination buffer");
    }
    return NDIS_STATUS_FAILURE;
  }
  USHORT characters = source->Length / 2;
  if (characters > destination->MaximumLength) return NDIS_STATUS_FAILURE;
  for (USHORT i = 0; i < characters; ++i) {
    char16_t c = source->Buffer[i];
    destination->Buffer[i] = c < 0x80 ? static_cast<CHAR>(c) : '?';
  }
  destination->Length = characters;
  return NDIS_STATUS_SUCCESS;
}

BOOLEAN StringServices::Equal(PCUNICODE_STRING first, PCUNICODE_STRING second,
                              BOOLEAN case_insensitive) {
  if (!Valid(first, "RtlEqualUnicodeString") || !Valid(second, "RtlEqualUnicodeString")) {
    return FALSE;
  }
  // With equal lengths, one index bound serves both buffers in the loop.
  if (first->Length != second->Length) return FALSE;
  for (USHORT i = 0; i < first->Length / 2; ++i) {
    char16_t a = first->Buffer[i];
    char16_t b = second->Buffer[i];
    if (case_insensitive) {
      a = Upcase(a);
      b = Upcase(b);
    }
    if (a != b) return FALSE;
  }
  return TRUE;
}

}  // namespace vr::ndis
