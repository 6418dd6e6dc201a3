// Reading an adapter's configuration: presets, the keywords with their types, checks and
// mappings, the network address, and the Windows 9x keyword.
#include <gtest/gtest.h>

#include <cstring>

#include "support/driver_harness.h"

namespace vr::test {
namespace {

// The fields configuration reading fills, with the values an adapter has with no
// parameters at all.
struct Fields {
  ULONG SlotNumber = 0;
  UCHAR InterruptLevel = 0;
  UCHAR DmaChannel = 0;
  ULONG IoBaseAddress = 0;
  USHORT BusType = 0;
  // A code for the BUS_TO_SCAN text: 1 for PCI, 2 for PNP, 3 for VESA, 4 for ISA, and 0 when the
  // text is absent or matches none of them.
  ULONG BusToScan = 0;
  // 0xFFFF stands for duplex not forced, so it has to differ from each mapped value. FDUP 1, 2, 3
  // and 4 are stored as 0, 3, 1 and 4, which makes 0 a real setting.
  USHORT DuplexMode = 0xFFFF;
  UCHAR Priority8021pEnabled = 0;
  ULONG ExternalPhy = 0;
  // Kept in tenths of a microsecond: the keyword gives whole microseconds and reading multiplies
  // by ten, so the preset 60 equals a BUSTIMER of 6.
  USHORT BusTimer = 60;
  // All ones marks an LED as not configured. A keyword value of exactly 0x10000 also leaves this
  // preset in place, while 0 is stored as a setting of its own.
  ULONG Leds[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  ULONG TpMode = 0;
  ULONG WakePacketMode = 0;
  ULONG ApmMode = 0;
  ULONG NoSram = 0;
};

// Uses EXPECT throughout, so one run reports each field that differs instead of ending at the
// first. A field added to Fields is checked only once a line for it is added here too.
void ExpectFields(const TARVO_ADAPTER& a, const Fields& f) {
  EXPECT_EQ(a.SlotNumber, f.SlotNumber);
  EXPECT_EQ(a.InterruptLevel, f.InterruptLevel);
  EXPECT_EQ(a.DmaChannel, f.DmaChannel);
  EXPECT_EQ(a.IoBaseAddress, f.IoBaseAddress);
  EXPECT_EQ(a.BusType, f.BusType);
  EXPECT_EQ(a.BusToScan, f.BusToScan);
  EXPECT_EQ(a.DuplexMode, f.DuplexMode);
  EXPECT_EQ(a.Priority8021pEnabled, f.Priority8021pEnabled);
  EXPECT_EQ(a.ExternalPhy, f.ExternalPhy);
  EXPECT_EQ(a.BusTimer, f.BusTimer);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.LedSettings[i], f.Leds[i]) << "LED" << i;
  EXPECT_EQ(a.TpMode, f.TpMode);
  EXPECT_EQ(a.WakePacketMode, f.WakePacketMode);
  EXPECT_EQ(a.ApmMode, f.ApmMode);
  EXPECT_EQ(a.NoSram, f.NoSram);
}

struct ConfigurationCase {
  const char* name;
  ndis::ParameterSet parameters;
  Fields expected;
};

class Keywords : public testing::TestWithParam<ConfigurationCase> {};

// Runs configuration reading alone, with no discovery after it, so the record holds just what the
// presets and parameters put there. The inner scope ends the session before the driver-wide table
// is looked at and the run is checked.
TEST_P(Keywords, LandInTheirFieldsWithTheirChecksAndMappings) {
  auto machine = BootMachine({});
  {
    AdapterUnderTest adapter(*machine,
                             machine->AddAdapterInstance("VRNICm41", GetParam().parameters));
    adapter.ReadConfiguration();
    ExpectFields(adapter.Record(), GetParam().expected);
  }
  // Tagging on reads the rules into a new driver-wide table, which only the last halt
  // gives back; no halt runs here, so the test gives it back.
  PPRIORITY_RULE* table = machine->Driver().Data<PPRIORITY_RULE*>("PriorityRuleTable");
  // The pointer is compared before the free below. The table must exist exactly when tagging is
  // on: Priority8021p 257 is cut to 8 bits, gives 1 and builds it, while 256 gives 0 and must
  // leave the pointer null.
  EXPECT_EQ(table != nullptr, GetParam().expected.Priority8021pEnabled != 0);
  DRIVER_ROUTINE(*machine, TarvoFreePriorityRuleTable)();
  DRIVER_ROUTINE(*machine, TarvoFreeRuleScratchKey)();
  ExpectCleanRun(*machine);
}

// Starts from the presets and applies one change, so a case spells out just the fields it expects
// to move. The parameter is a plain function pointer, so the lambdas passed here can't capture
// anything.
Fields With(void (*change)(Fields&)) {
  Fields fields;
  change(fields);
  return fields;
}

// Rows expecting a bare Fields{} have no value, a refused one, or one that comes to the preset.
// The bus timer is checked after multiplying: 5 gives 50 and 13 gives 130, both accepted, while 4
// gives 40 and 14 gives 140, both refused, and the preset 60 stays. FDUP is cut to 16 bits before
// mapping: 0x10002 becomes 2 and is stored as 3.
INSTANTIATE_TEST_SUITE_P(
    Table, Keywords,
    testing::Values(
        ConfigurationCase{"NoParameters", {}, Fields{}},
        ConfigurationCase{"BusTimer4IsTooLow", Parameters({{"BUSTIMER", Dword(4)}}), Fields{}},
        ConfigurationCase{"BusTimer5", Parameters({{"BUSTIMER", Dword(5)}}),
                          With([](Fields& f) { f.BusTimer = 50; })},
        ConfigurationCase{"BusTimer13", Parameters({{"BUSTIMER", Dword(13)}}),
                          With([](Fields& f) { f.BusTimer = 130; })},
        ConfigurationCase{"BusTimer14IsTooHigh", Parameters({{"BUSTIMER", Dword(14)}}), Fields{}},
        // 6559 x 10 = 65590, which wraps to 54 in 16 bits and passes the check.
        ConfigurationCase{"BusTimerWrapsBeforeTheCheck", Parameters({{"BUSTIMER", Dword(6559)}}),
                          With([](Fields& f) { f.BusTimer = 54; })},
        ConfigurationCase{"BusTimerNotANumber", Parameters({{"BUSTIMER", Sz("fast")}}), Fields{}},
        ConfigurationCase{"BusTimerAsDecimalText", Parameters({{"BUSTIMER", Sz("10")}}),
                          With([](Fields& f) { f.BusTimer = 100; })},
        ConfigurationCase{"Fdup0IsNotForced", Parameters({{"FDUP", Dword(0)}}), Fields{}},
        ConfigurationCase{"Fdup1", Parameters({{"FDUP", Dword(1)}}),
                          With([](Fields& f) { f.DuplexMode = 0; })},
        ConfigurationCase{"Fdup2Gives3", Parameters({{"FDUP", Dword(2)}}),
                          With([](Fields& f) { f.DuplexMode = 3; })},
        ConfigurationCase{"Fdup3Gives1", Parameters({{"FDUP", Dword(3)}}),
                          With([](Fields& f) { f.DuplexMode = 1; })},
        ConfigurationCase{"Fdup4", Parameters({{"FDUP", Dword(4)}}),
                          With([](Fields& f) { f.DuplexMode = 4; })},
        ConfigurationCase{"Fdup7IsNotForced", Parameters({{"FDUP", Dword(7)}}), Fields{}},
        ConfigurationCase{"FdupIsCutTo16Bits", Parameters({{"FDUP", Dword(0x10002)}}),
                          With([](Fields& f) { f.DuplexMode = 3; })},
        ConfigurationCase{"FdupTextIsHex", Parameters({{"FDUP", Sz("3")}}),
                          With([](Fields& f) { f.DuplexMode = 1; })},
        ConfigurationCase{"Led2KeepDefault", Parameters({{"LED2", Dword(0x10000)}}), Fields{}},
        ConfigurationCase{"Led2FFFF", Parameters({{"LED2", Dword(0xFFFF)}}),
                          With([](Fields& f) { f.Leds[2] = 0xFFFF; })},
        ConfigurationCase{"AllLeds",
                          Parameters({{"LED0", Dword(0)},
                                      {"LED1", Sz("90")},
                                      {"LED2", Dword(0x10001)},
                                      {"LED3", Dword(0x10000)}}),
                          With([](Fields& f) {
                            f.Leds[0] = 0;
                            f.Leds[1] = 0x90;
                            // Just the exact value 0x10000 means keep the default. 0x10001 is
                            // stored whole, with its bit 16, and LED3, which is given 0x10000,
                            // stays at its preset.
                            f.Leds[2] = 0x10001;
                          })},
        ConfigurationCase{"Priority256IsOff", Parameters({{"Priority8021p", Dword(256)}}),
                          Fields{}},
        ConfigurationCase{"Priority257IsOn", Parameters({{"Priority8021p", Dword(257)}}),
                          With([](Fields& f) { f.Priority8021pEnabled = 1; })},
        ConfigurationCase{"InterruptAndDmaAreCutTo8Bits",
                          Parameters({{"Interrupt", Dword(0x10B)}, {"DmaChannel", Dword(261)}}),
                          With([](Fields& f) {
                            // 0x10B keeps its low byte 0x0B, which is 11; the DMA channel 261 is
                            // 0x105 and comes down to 5.
                            f.InterruptLevel = 11;
                            f.DmaChannel = 5;
                          })},
        ConfigurationCase{"SlotAndIoAddressAreHex",
                          Parameters({{"SlotNumber", Sz("11")},
                                      {"IOAddress", Sz("300")},
                                      {"Interrupt", Sz("10")}}),
                          With([](Fields& f) {
                            // Text is parsed by the type its keyword is read with: SlotNumber and
                            // IOAddress are hexadecimal, so the slot text 11 becomes 17 decimal,
                            // while Interrupt is decimal, so 10 stays 10.
                            f.SlotNumber = 0x11;
                            f.IoBaseAddress = 0x300;
                            f.InterruptLevel = 10;
                          })},
        ConfigurationCase{"BusTypeIsCutTo16Bits", Parameters({{"BusType", Dword(0x10005)}}),
                          With([](Fields& f) { f.BusType = 5; })},
        ConfigurationCase{"KeywordsMatchInAnyCase", Parameters({{"bustype", Dword(5)}}),
                          With([](Fields& f) { f.BusType = 5; })},
        ConfigurationCase{"Switches",
                          Parameters({{"EXTPHY", Dword(3)},
                                      {"TP", Dword(1)},
                                      {"MPMODE", Dword(2)},
                                      {"APMMODE", Dword(1)},
                                      {"NOSRAM", Dword(1)}}),
                          With([](Fields& f) {
                            f.ExternalPhy = 3;
                            f.TpMode = 1;
                            f.WakePacketMode = 2;
                            f.ApmMode = 1;
                            f.NoSram = 1;
                          })},
        ConfigurationCase{"ValuesOfTheWrongTypeKeepTheirPresets",
                          Parameters({{"SlotNumber", ndis::RegistryValue::Binary({1, 2, 3, 4})},
                                      {"BUSTIMER", ndis::RegistryValue::Binary({9})},
                                      {"LED0", Sz("not hex")}}),
                          Fields{}}),
    CaseName<ConfigurationCase>);

struct BusToScanCase {
  const char* name;
  ndis::RegistryValue value;
  ULONG expected;
};

class BusToScan : public testing::TestWithParam<BusToScanCase> {};

// Each value in the table other than the four exact texts gives 0, the same as no keyword. PCIX
// and IS show that the length counts as well, so neither a longer text nor a prefix is taken for a
// bus.
TEST_P(BusToScan, IsAnExactCaseSensitiveMatchOfTheWholeText) {
  auto machine = BootMachine({});
  {
    AdapterUnderTest adapter(
        *machine,
        machine->AddAdapterInstance("VRNICm41", Parameters({{"BUS_TO_SCAN", GetParam().value}})));
    adapter.ReadConfiguration();
    EXPECT_EQ(adapter.Record().BusToScan, GetParam().expected);
  }
  ExpectCleanRun(*machine);
}

// The 30000-character text is 60000 bytes in UTF-16, close to the 65535 that a counted string's
// 16-bit length can express, and it must still end as no match.
INSTANTIATE_TEST_SUITE_P(
    Table, BusToScan,
    testing::Values(BusToScanCase{"Pci", Sz("PCI"), 1}, BusToScanCase{"Pnp", Sz("PNP"), 2},
                    BusToScanCase{"Vesa", Sz("VESA"), 3}, BusToScanCase{"Isa", Sz("ISA"), 4},
                    BusToScanCase{"LowerCase", Sz("pci"), 0},
                    BusToScanCase{"TrailingSpace", Sz("PCI "), 0},
                    BusToScanCase{"Longer", Sz("PCIX"), 0}, BusToScanCase{"Shorter", Sz("IS"), 0},
                    BusToScanCase{"Empty", Sz(""), 0},
                    BusToScanCase{"OverLong", Sz(std::string(30000, 'P')), 0},
                    BusToScanCase{"ADwordIsNoText", Dword(1), 0}),
    CaseName<BusToScanCase>);

TEST(Presets, TheRecordStartsWithThePresetValues) {
  auto machine = BootMachine({});
  {
    // ReadConfiguration is not called, so the values checked are those present as soon as the
    // session exists, before a keyword could change them.
    AdapterUnderTest adapter(*machine, machine->AddAdapterInstance("VRNICm41", {}));
    const TARVO_ADAPTER& a = adapter.Record();
    const UCHAR signature[4] = {0x44, 0x4D, 0x49, 0x10};
    EXPECT_EQ(std::memcmp(a.PrivateSignature, signature, 4), 0);
    EXPECT_EQ(a.LinkSpeed, 10);
    EXPECT_EQ(a.DuplexMode, 0xFFFF);
    EXPECT_EQ(a.BusTimer, 60);
    EXPECT_EQ(a.DiscoveryWarning, 0u);
    for (ULONG led : a.LedSettings) EXPECT_EQ(led, 0xFFFFFFFFu);
  }
  ExpectCleanRun(*machine);
}

TEST(KeywordOrder, EachKeywordIsReadOnceInOrderWithItsType) {
  auto machine = BootMachine({});
  // Held outside the inner scope, because the log of reads belongs to the adapter block and is
  // examined after the session has ended.
  auto& block = machine->AddAdapterInstance("VRNICm41", {});
  {
    AdapterUnderTest adapter(*machine, block);
    adapter.ReadConfiguration();
  }
  // Both order and type are part of the check. The type decides how text is parsed, so changing a
  // hexadecimal keyword to a decimal one would give the same registry text another value.
  const std::pair<const char*, NDIS_PARAMETER_TYPE> expected[] = {
      {"Windows", NdisParameterHexInteger},    {"SlotNumber", NdisParameterHexInteger},
      {"Interrupt", NdisParameterInteger},     {"DmaChannel", NdisParameterInteger},
      {"IOAddress", NdisParameterHexInteger},  {"BusType", NdisParameterInteger},
      {"BUS_TO_SCAN", NdisParameterString},    {"FDUP", NdisParameterHexInteger},
      {"Priority8021p", NdisParameterInteger}, {"EXTPHY", NdisParameterInteger},
      {"BUSTIMER", NdisParameterInteger},      {"LED0", NdisParameterHexInteger},
      {"LED1", NdisParameterHexInteger},       {"LED2", NdisParameterHexInteger},
      {"LED3", NdisParameterHexInteger},       {"TP", NdisParameterInteger},
      {"MPMODE", NdisParameterInteger},        {"APMMODE", NdisParameterInteger},
      {"NOSRAM", NdisParameterInteger},
  };
  const auto& reads = block.ConfigurationReads();
  // Has to stop the test on a mismatch, since the loop below indexes expected by the number of
  // reads and would run past its 19 entries if there were more.
  ASSERT_EQ(reads.size(), std::size(expected));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].keyword, expected[i].first) << "read " << i;
    EXPECT_EQ(reads[i].type, expected[i].second) << reads[i].keyword;
  }
  // The network address is read through a separate call, so it has its own flag and no entry in
  // the list above.
  EXPECT_TRUE(block.NetworkAddressRead());
  ExpectCleanRun(*machine);
}

struct AddressCase {
  const char* name;
  std::optional<ndis::RegistryValue> value;
  std::optional<std::array<UCHAR, 6>> expected;
};

class NetworkAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(NetworkAddress, IsTakenOnlyWhenSixBytesNotAllZero) {
  auto machine = BootMachine({});
  ndis::ParameterSet parameters;
  if (GetParam().value) parameters.Set("NetworkAddress", *GetParam().value);
  {
    AdapterUnderTest adapter(*machine, machine->AddAdapterInstance("VRNICm41", parameters));
    EXPECT_EQ(adapter.ReadConfiguration(), GetParam().expected);
  }
  ExpectCleanRun(*machine);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkAddress,
    testing::Values(AddressCase{"Absent", std::nullopt, std::nullopt},
                    AddressCase{"SixBytes", Sz("0002E3112233"),
                                std::array<UCHAR, 6>{0x00, 0x02, 0xE3, 0x11, 0x22, 0x33}},
                    AddressCase{"GroupAddressIsAccepted", Sz("FFFFFFFFFFFF"),
                                std::array<UCHAR, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                    AddressCase{"AllZeroIsIgnored", Sz("000000000000"), std::nullopt},
                    AddressCase{"FiveBytesAreIgnored", Sz("0002E31122"), std::nullopt},
                    AddressCase{"SevenBytesAreIgnored", Sz("0002E311223344"), std::nullopt},
                    AddressCase{"MalformedIsIgnored", Sz("0002E31122ZZ"), std::nullopt}),
    CaseName<AddressCase>);

// The Win9xHost flag is shared by the adapters of the driver. The first adapter's read of the
// Windows keyword succeeds and sets it, and the second then skips that keyword, so its first read
// is SlotNumber.
TEST(Windows9x, TheWindowsKeywordIsReadUntilTheFirstAdapterFindsIt) {
  MachineSpec spec;
  spec.windows9x = true;
  auto machine = BootMachine(spec);
  auto& first = machine->AddAdapterInstance("VRNICm41", {});
  auto& second = machine->AddAdapterInstance("VRNICm42", {});
  EXPECT_EQ(machine->Driver().Data<USHORT>("Win9xHost"), 0);
  {
    AdapterUnderTest a(*machine, first);
    a.ReadConfiguration();
    AdapterUnderTest b(*machine, second);
    b.ReadConfiguration();
  }
  EXPECT_NE(machine->Driver().Data<USHORT>("Win9xHost"), 0);
  ASSERT_FALSE(first.ConfigurationReads().empty());
  EXPECT_EQ(first.ConfigurationReads()[0].keyword, "Windows");
  EXPECT_EQ(first.ConfigurationReads()[0].status, NDIS_STATUS_SUCCESS);
  ASSERT_FALSE(second.ConfigurationReads().empty());
  EXPECT_EQ(second.ConfigurationReads()[0].keyword, "SlotNumber")
      << "the second adapter does not probe for Windows 9x again";
  ExpectCleanRun(*machine);
}

// Here the keyword read fails and the flag stays 0, so nothing tells the second adapter that the
// question was already settled and it asks again.
TEST(Windows9x, AnNtHostIsProbedOnEveryAdapter) {
  auto machine = BootMachine({});
  auto& first = machine->AddAdapterInstance("VRNICm41", {});
  auto& second = machine->AddAdapterInstance("VRNICm42", {});
  {
    AdapterUnderTest a(*machine, first);
    a.ReadConfiguration();
    AdapterUnderTest b(*machine, second);
    b.ReadConfiguration();
  }
  EXPECT_EQ(machine->Driver().Data<USHORT>("Win9xHost"), 0);
  EXPECT_EQ(second.ConfigurationReads()[0].keyword, "Windows");
  EXPECT_EQ(second.ConfigurationReads()[0].status, NDIS_STATUS_FAILURE);
  ExpectCleanRun(*machine);
}

}  // namespace
}  // namespace vr::test
