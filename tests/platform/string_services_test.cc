// The counted-string services: conversions into the caller's buffer, and comparison.
#include <gtest/gtest.h>

#include "machine/verifier.h"
#include "ndis/strings.h"

namespace vr::ndis {
namespace {

// The buffers here are sized to the byte, so success and refusal both turn on the capacity given
// in MaximumLength.
TEST(StringServices, ConvertIntoTheCallersBufferOrNotAtAll) {
  Verifier verifier;
  StringServices strings(verifier);
  NDIS_ANSI_STRING ansi;
  strings.InitAnsiString(&ansi, "PriorityKey01");
  EXPECT_EQ(ansi.Length, 13);
  // MaximumLength counts the terminating NUL and Length does not: 13 characters plus 1 gives 14.
  EXPECT_EQ(ansi.MaximumLength, 14);

  // Thirteen 16-bit characters are exactly 26 bytes, with no room for a terminator, so success
  // here shows that the conversion does not demand one.
  WCHAR wide[13];
  NDIS_STRING unicode{0, sizeof wide, wide};
  ASSERT_EQ(strings.AnsiToUnicode(&unicode, &ansi), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(unicode.Length, 26);
  EXPECT_EQ(std::u16string(wide, 13), u"PriorityKey01");

  // Four characters give 8 bytes where 26 are needed. The conversion fails as a whole, and Length
  // stays 0 instead of counting a truncated part.
  WCHAR small[4];
  NDIS_STRING too_small{0, sizeof small, small};
  EXPECT_EQ(strings.AnsiToUnicode(&too_small, &ansi), NDIS_STATUS_FAILURE);
  EXPECT_EQ(too_small.Length, 0);

  CHAR back[13];
  NDIS_ANSI_STRING narrow{0, sizeof back, back};
  ASSERT_EQ(strings.UnicodeToAnsi(&narrow, &unicode), NDIS_STATUS_SUCCESS);
  // The string is built from Length because back has no room for a NUL to stop at.
  EXPECT_EQ(std::string(back, narrow.Length), "PriorityKey01");
  EXPECT_TRUE(verifier.Clean()) << verifier.Report();
}

TEST(StringServices, CompareOverTheirLengthsWithOrWithoutCase) {
  Verifier verifier;
  StringServices strings(verifier);
  NDIS_STRING pci = NDIS_STRING_CONST("PCI");
  NDIS_STRING lower = NDIS_STRING_CONST("pci");
  NDIS_STRING longer = NDIS_STRING_CONST("PCIX");
  // The copy shares its Buffer with longer. Only the Length shrinks, so a comparison that ran on
  // to a terminator would see the X and fail.
  NDIS_STRING prefix = longer;
  prefix.Length = 6;  // "PCI" of "PCIX"
  EXPECT_TRUE(strings.Equal(&pci, &pci, FALSE));
  EXPECT_FALSE(strings.Equal(&pci, &lower, FALSE));
  EXPECT_TRUE(strings.Equal(&pci, &lower, TRUE));
  EXPECT_FALSE(strings.Equal(&pci, &longer, FALSE));
  EXPECT_TRUE(strings.Equal(&pci, &prefix, FALSE));
  // This has to come before the malformed string below, which leaves its violation in the same
  // verifier.
  EXPECT_TRUE(verifier.Clean());

  // A Length of 3 bytes is one and a half 16-bit characters. It fits within the MaximumLength of
  // 4, so the odd count is what is wrong.
  NDIS_STRING odd{3, 4, pci.Buffer};
  EXPECT_FALSE(strings.Equal(&pci, &odd, FALSE));
  EXPECT_FALSE(verifier.Clean()) << "a malformed counted string is the caller's fault";
}

}  // namespace
}  // namespace vr::ndis
