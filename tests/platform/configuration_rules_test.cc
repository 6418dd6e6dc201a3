// The type rules of configuration reading and the network address format, as the driver
// meets them through NdisReadConfiguration and NdisReadNetworkAddress.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ndis/configuration.h"

namespace vr::ndis {
namespace {
// Checks how stored registry values turn into typed parameters and into network address bytes. A
// table of rows drives the conversion test: each row holds a value, the type asked for and the
// expected outcome, and this function supplies the row's name as the test's name. Two plain tests
// cover results that are text, and a last one loops over its own table of addresses. Both
// converters take a pointer to the value, where null stands for a value that is absent from the
// registry.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param_info) {
  // googletest allows only letters, digits and underscores here and needs each name to be unique
  // within the table, so a new row must follow that form.
  return param_info.param.name;
}
}  // namespace
}  // namespace vr::ndis

namespace vr::ndis {
namespace {

// The type and integer are compared only when the status is success; in failing rows they are
// fillers. The type is kept apart from the requested one because the two can differ: a Dword asked
// for as a string comes back as an integer.
struct ConversionCase {
  const char* name;
  std::optional<RegistryValue> value;
  NDIS_PARAMETER_TYPE requested;
  NDIS_STATUS status;
  NDIS_PARAMETER_TYPE type;
  std::uint32_t integer;
};

class Conversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, FollowsTheTypeRules) {
  const ConversionCase& c = GetParam();
  // An empty optional becomes a null pointer. Otherwise the pointer refers into the test
  // parameter, which outlives the call.
  ParameterRead read = ConvertParameter(c.value ? &*c.value : nullptr, c.requested);
  EXPECT_EQ(read.status, c.status);
  if (c.status == NDIS_STATUS_SUCCESS) {
    EXPECT_EQ(read.type, c.type);
    EXPECT_EQ(read.integer, c.integer);
  }
}

// The requested type picks the base: "12" gives 12 as an integer but 0x12, or 18, as a hex
// integer. The whole text must be used up, so "12abc" fails instead of giving 12, and "0x10" fails
// at the x. The value must fit 32 bits: 4294967296 is 2^32, the first one too large, while "-1"
// wraps to 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Table, Conversion,
    testing::Values(
        ConversionCase{"DwordAsInteger", RegistryValue::Dword(5), NdisParameterInteger,
                       NDIS_STATUS_SUCCESS, NdisParameterInteger, 5},
        ConversionCase{"DwordAsHex", RegistryValue::Dword(0x10), NdisParameterHexInteger,
                       NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x10},
        ConversionCase{"DwordAsStringStaysInteger", RegistryValue::Dword(1), NdisParameterString,
                       NDIS_STATUS_SUCCESS, NdisParameterInteger, 1},
        ConversionCase{"TextAsIntegerIsDecimal", RegistryValue::String("12"), NdisParameterInteger,
                       NDIS_STATUS_SUCCESS, NdisParameterInteger, 12},
        ConversionCase{"TextAsHexIsHexadecimal", RegistryValue::String("12"),
                       NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x12},
        ConversionCase{"HexDigitsAsDecimalFail", RegistryValue::String("1A"), NdisParameterInteger,
                       NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
        ConversionCase{"HexLetters", RegistryValue::String("ffff"), NdisParameterHexInteger,
                       NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0xFFFF},
        ConversionCase{"SpacesAround", RegistryValue::String(" 7 "), NdisParameterInteger,
                       NDIS_STATUS_SUCCESS, NdisParameterInteger, 7},
        ConversionCase{"MinusOneWraps", RegistryValue::String("-1"), NdisParameterInteger,
                       NDIS_STATUS_SUCCESS, NdisParameterInteger, 0xFFFFFFFF},
        ConversionCase{"TrailingGarbageFails", RegistryValue::String("12abc"), NdisParameterInteger,
                       NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
        ConversionCase{"EmptyTextFails", RegistryValue::String(""), NdisParameterInteger,
                       NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
        ConversionCase{"Over32BitsFails", RegistryValue::String("4294967296"), NdisParameterInteger,
                       NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
        ConversionCase{"PrefixIsNotAHexDigit", RegistryValue::String("0x10"),
                       NdisParameterHexInteger, NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
        ConversionCase{"BinaryFails", RegistryValue::Binary({1, 2}), NdisParameterInteger,
                       NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
        ConversionCase{"AbsentFails", std::nullopt, NdisParameterInteger, NDIS_STATUS_FAILURE,
                       NdisParameterInteger, 0}),
    CaseName<ConversionCase>);

// A plain test may share this suite name because the table's tests run under the prefixed name
// Table/Conversion.
TEST(Conversion, TextAsStringIsTheTextItself) {
  RegistryValue value = RegistryValue::String("PCI");
  ParameterRead read = ConvertParameter(&value, NdisParameterString);
  EXPECT_EQ(read.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(read.type, NdisParameterString);
  EXPECT_EQ(read.text, u"PCI");
}

// Both sides of the limit are tried, so a shift by one character in either direction makes the
// test fail.
TEST(Conversion, TextTooLongForAnNdisStringFails) {
  RegistryValue value = RegistryValue::String(std::string(kMaxNdisStringCharacters + 1, 'A'));
  EXPECT_EQ(ConvertParameter(&value, NdisParameterString).status, NDIS_STATUS_FAILURE);
  value = RegistryValue::String(std::string(kMaxNdisStringCharacters, 'A'));
  EXPECT_EQ(ConvertParameter(&value, NdisParameterString).status, NDIS_STATUS_SUCCESS);
}

// Digits are taken two at a time in either letter case. Ten digits give five bytes, so the parser
// itself does not insist on the six bytes of an Ethernet address; a caller that needs six must
// check the count.
TEST(NetworkAddress, PairsOfHexDigitsMakeTheBytes) {
  struct Case {
    std::optional<RegistryValue> value;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  const Case cases[] = {
      {RegistryValue::String("00E81020304F"),
       std::vector<std::uint8_t>{0x00, 0xE8, 0x10, 0x20, 0x30, 0x4F}},
      {RegistryValue::String("02e8102030"),
       std::vector<std::uint8_t>{0x02, 0xE8, 0x10, 0x20, 0x30}},
      {RegistryValue::String("00E81020304"), std::nullopt},   // odd digit count
      {RegistryValue::String("00E81020304G"), std::nullopt},  // not a hex digit
      {RegistryValue::String("00-E8-10-20-30-4F"), std::nullopt},
      {RegistryValue::String(""), std::nullopt},
      {RegistryValue::Dword(0x1234), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Prints the value with a failure, since the rows have no names.
    SCOPED_TRACE(c.value ? ToString(*c.value) : "absent");
    // Compares the optionals as wholes, so a refused text must give no value at all, not an empty
    // list of bytes.
    EXPECT_EQ(ParseNetworkAddress(c.value ? &*c.value : nullptr), c.bytes);
  }
}

}  // namespace
}  // namespace vr::ndis
