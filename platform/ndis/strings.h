// The counted-string services of NDIS and the run-time library. NDIS strings are UTF-16;
// ANSI strings here are 8-bit, with every character above 0x7F converted to '?'.
#pragma once

#include <optional>
#include <string>

#include "machine/verifier.h"
#include "ndis.h"

namespace vr::ndis {

// The text of an NDIS string (ASCII; other characters become '?'), or nullopt when the
// string is malformed (no buffer with a nonzero length, an odd length, Length > Maximum).
std::optional<std::string> NdisStringToText(PCUNICODE_STRING string);

class StringServices {
 public:
  explicit StringServices(Verifier& verifier) : verifier_(verifier) {}

  void InitAnsiString(PNDIS_ANSI_STRING destination, PCSTR source);
  // Both convert into the caller's buffer (its MaximumLength bounds what is written) and
  // fail, writing nothing, when it is too small.
  NDIS_STATUS AnsiToUnicode(PNDIS_STRING destination, PNDIS_ANSI_STRING source);
  NDIS_STATUS UnicodeToAnsi(PNDIS_ANSI_STRING destination, PNDIS_STRING source);
  BOOLEAN Equal(PCUNICODE_STRING first, PCUNICODE_STRING second, BOOLEAN case_insensitive);

 private:
  bool Valid(PCUNICODE_STRING string, const char* caller);
  Verifier& verifier_;
};

}  // namespace vr::ndis
