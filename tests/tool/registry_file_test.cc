// Registry files as the registry editor exports them: both headers, the encodings it writes,
// every value form, and the mistakes a person makes, each told as one line with its place.
#include <gtest/gtest.h>

#include <string>

#include "support/driver_harness.h"
#include "vrnic/input_file.h"
#include "vrnic/registry_file.h"

namespace vr::test {
namespace {

using namespace std::string_literals;

using tool::ParseRegistryFile;
using tool::RegistryKey;

// The instance name stands between Services and Parameters, and the parser returns it as the key's
// `instance`.
constexpr const char* kKey41 =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VRNICm41\\Parameters]";

// Null means either that the name is absent or that the change deletes it, so a test that cares
// about the difference looks at `changes` directly. The pointer leads into `key` and is good as
// long as that key lives.
const ndis::RegistryValue* Value(const RegistryKey& key, std::string_view name) {
  for (const auto& change : key.changes) {
    if (change.name == name && change.value) return &*change.value;
  }
  return nullptr;
}

// The bytes of a UTF-16LE file with its byte-order mark, as version 5 exports are written.
std::string Utf16File(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  // The low byte goes first: U+20AC becomes AC 20. Zero high bytes are kept, as the string carries
  // its length and does not stop at them.
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

TEST(RegistryFile, Regedit4WithCrLfCommentsAndEveryTextForm) {
  const std::string file = std::string("REGEDIT4\r\n\r\n; the first adapter\r\n") + kKey41 +
                           "\r\n"
                           "\"SlotNumber\"=dword:00000001\r\n"
                           "\"FDUP\"=DWORD:2\r\n"
                           "\"LED0\"=dword:FFFFffff\r\n"
                           "\"BUS_TO_SCAN\"=\"PCI\"\r\n"
                           "\"PriorityKey01\" = \"3 17 5004 0 10.0.0.2 5\"\r\n"
                           "\"Quoted\"=\"a \\\"b\\\" c:\\\\d\"\r\n"
                           "\"NetworkAddress\"=-\r\n"
                           "@=\"ignored\"\r\n";
  auto keys = ParseRegistryFile(file, "a.reg");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].instance, "VRNICm41");
  EXPECT_EQ(keys[0].line, 4u);
  ASSERT_EQ(keys[0].changes.size(), 7u);  // the default value is no parameter
  EXPECT_EQ(*Value(keys[0], "SlotNumber"), Dword(1));
  // The digits are hexadecimal, may be fewer than eight, and neither they nor the word dword
  // depend on case.
  EXPECT_EQ(*Value(keys[0], "FDUP"), Dword(2));
  EXPECT_EQ(*Value(keys[0], "LED0"), Dword(0xFFFFFFFF));
  EXPECT_EQ(*Value(keys[0], "BUS_TO_SCAN"), Sz("PCI"));
  EXPECT_EQ(*Value(keys[0], "PriorityKey01"), Sz("3 17 5004 0 10.0.0.2 5"));
  EXPECT_EQ(*Value(keys[0], "Quoted"), Sz("a \"b\" c:\\d"));
  // A deletion is kept as a change without a value, so that it can later remove a parameter set
  // earlier. Changes stay in the order of the file, which makes this one the seventh.
  EXPECT_EQ(keys[0].changes[6].name, "NetworkAddress");
  EXPECT_FALSE(keys[0].changes[6].value.has_value());
}

TEST(RegistryFile, Version5InUtf16WithHexValuesOverSeveralLines) {
  // "Text" is hex(1) in UTF-16LE with its terminating zero, as the editor writes REG_SZ that
  // it cannot write plainly; "é" and "€" come through the file's encoding.
  const std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\vrnicm42\\Parameters]\r\n"
      u"\"Blob\"=hex:00,a0,C9,\\\r\n  11,22,\\\r\n  33\r\n"
      u"\"Bytes\"=hex(3):01,02\r\n"
      u"\"Word\"=hex(4):78,56,34,12\r\n"
      u"\"Text\"=hex(1):50,00,43,00,49,00,00,00\r\n"
      u"\"Name\"=\"caf\u00E9 \u20AC\"\r\n";
  auto keys = ParseRegistryFile(Utf16File(text), "b.reg");
  ASSERT_EQ(keys.size(), 1u);
  // The name keeps the spelling of the file, and a numbered control set is accepted in place of
  // CurrentControlSet.
  EXPECT_EQ(keys[0].instance, "vrnicm42");
  // A backslash at the end of a line carries the value on to the next, and the indentation there
  // is skipped: 3 + 2 + 1 bytes make one value of six.
  EXPECT_EQ(*Value(keys[0], "Blob"),
            ndis::RegistryValue::Binary({0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33}));
  // Plain hex: and hex(3): give the same binary type.
  EXPECT_EQ(*Value(keys[0], "Bytes"), ndis::RegistryValue::Binary({0x01, 0x02}));
  // The bytes of a REG_DWORD are stored lowest first, so 78,56,34,12 reads as 0x12345678.
  EXPECT_EQ(*Value(keys[0], "Word"), Dword(0x12345678));
  EXPECT_EQ(*Value(keys[0], "Text"), Sz("PCI"));
  EXPECT_EQ(*Value(keys[0], "Name"), ndis::RegistryValue::String16(u"caf\u00E9 \u20AC"));
}

TEST(RegistryFile, TheOtherEncodingsAndLineEnds) {
  const std::string key = std::string(kKey41);
  struct Case {
    std::string file;
    std::u16string expected;
  };
  // The header decides how hex(1) bytes are read: under REGEDIT4 the byte 41 is A and 80 is the
  // euro sign of Windows-1252, while the version 5 test above has two bytes to a character. In the
  // last case substr(2) removes exactly the two bytes of the mark.
  const Case cases[] = {
      {"REGEDIT4\n" + key + "\n\"Name\"=\"caf\xE9 \x80\"\n", u"caf\u00E9 \u20AC"},  // Windows-1252
      {"\xEF\xBB\xBFREGEDIT4\n" + key + "\n\"Name\"=\"caf\xC3\xA9\"\n", u"caf\u00E9"},  // UTF-8
      {"REGEDIT4\r" + key + "\r\"Name\"=\"x\"\r", u"x"},                                // CR only
      {"REGEDIT4\n" + key + "\n\"Name\"=hex(1):41,80,00\n", u"A\u20AC"},  // ANSI bytes in hex(1)
      // UTF-16LE written without its byte-order mark, known by its zero high bytes.
      {Utf16File(u"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\"
                 u"VRNICm41\\Parameters]\r\n\"Name\"=\"\u20AC\"\r\n")
           .substr(2),
       u"\u20AC"},
  };
  for (const Case& c : cases) {
    auto keys = ParseRegistryFile(c.file, "c.reg");
    // This stops the test before keys[0] is read from an empty list.
    ASSERT_EQ(keys.size(), 1u) << c.file;
    EXPECT_EQ(*Value(keys[0], "Name"), ndis::RegistryValue::String16(c.expected)) << c.file;
  }
}

TEST(RegistryFile, MistakesAreOneLineWithTheirPlace) {
  const std::string head = std::string("REGEDIT4\n") + kKey41 + "\n";
  struct Case {
    std::string file;
    std::string message;
  };
  // Columns count from 1 and point at the offending character. In "FDUP"=dword:123456789 the
  // digits begin in column 14, so the ninth, one too many, is in column 22. Errors in the encoding
  // concern the file as a whole and carry no line or column. The s suffix is needed on texts with
  // a zero byte, which would otherwise end there: FF FE, W, 00, R has to stay five bytes to be
  // odd.
  const Case cases[] = {
      {"",
       "x.reg:1:1: not a registry file: the first line must be \"REGEDIT4\" or \"Windows "
       "Registry Editor Version 5.00\""},
      {"REGEDIT5\n", "x.reg:1:1: not a registry file"},
      {"REGEDIT4\n\"A\"=dword:1\n", "x.reg:2:1: a value before the first [key]"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n",
       "x.reg:2:2: [HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor] is not an adapter instance's "
       "Parameters key; expected "
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\NAME\\Parameters]"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VRNICm41]\n",
       "x.reg:2:2: [HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VRNICm41] is not"},
      {"REGEDIT4\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\A\\Parameters]\n",
       "x.reg:2:1: deleting a key ([-...]) is not supported"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\n", "x.reg:2:1: the key has no closing ]"},
      {head + "\"FDUP\"=dword:\n", "x.reg:3:14: expected the dword's hexadecimal digits"},
      {head + "\"FDUP\"=dword:123456789\n", "x.reg:3:22: a dword has at most 8 hexadecimal digits"},
      {head + "\"FDUP\"=dword:0000000G\n", "x.reg:3:21: unexpected text after the value"},
      {head + "\"FDUP\"=2\n",
       "x.reg:3:8: unknown value type; expected \"text\", dword:, hex:, "
       "hex(N): or -"},
      {head + "\"FDUP\"dword:2\n", "x.reg:3:7: expected = after the value name"},
      {head + "\"FDUP=dword:2\n", "x.reg:3:1: the quoted value name does not end on its line"},
      {head + "\"A\"=\"C:\\temp\"\n",
       "x.reg:3:8: unknown escape in string; only \\\\ and \\\" are escapes"},
      {head + "\"A\"=\"text\" trailing\n", "x.reg:3:12: unexpected text after the value"},
      {head + "\"\"=dword:1\n", "x.reg:3:1: empty value name"},
      {head + "\"A\"=hex:0g\n", "x.reg:3:10: expected , between hexadecimal bytes"},
      {head + "\"A\"=hex:123\n", "x.reg:3:11: a byte has two hexadecimal digits"},
      {head + "\"A\"=hex:,\n", "x.reg:3:9: expected a hexadecimal byte"},
      {head + "\"A\"=hex:01,\\\n", "x.reg:3:12: the value continues past the end of the file"},
      {head + "\"A\"=hex(7):41,00,00,00\n",
       "x.reg:3:5: hex(7) values (REG_MULTI_SZ) are not supported; use \"text\", dword: or hex:"},
      {head + "\"A\"=hex(2):41,00\n", "x.reg:3:5: hex(2) values (REG_EXPAND_SZ) are not"},
      {head + "\"A\"=hex(b):01,00,00,00,00,00,00,00\n", "x.reg:3:5: hex(b) values (REG_QWORD)"},
      {head + "\"A\"=hex(4):01,02\n", "x.reg:3:5: hex(4) (REG_DWORD) needs 4 bytes, not 2"},
      {head + "\"A\"=hex(z):01\n", "x.reg:3:5: expected hex(N): with N the value type"},
      {head + "A=dword:1\n", "x.reg:3:1: expected a [key], a \"name\"=value line or a ; comment"},
      {"\xFE\xFFxx"s, "x.reg: UTF-16 big-endian text"},
      {"\xFF\xFEW\x00R"s, "x.reg: UTF-16 text with an odd number of bytes"},
      {"\xFF\xFE\x00\xD8"s, "x.reg: invalid UTF-16 text (lone surrogate)"},
      {"\xEF\xBB\xBFREGEDIT4\n\xC3"s, "x.reg: invalid UTF-8 text"},
  };
  for (const Case& c : cases) {
    try {
      ParseRegistryFile(c.file, "x.reg");
      // Reaching this line means that the parser took the file, and without it such a case would
      // pass unnoticed.
      ADD_FAILURE() << "accepted: " << c.file;
    } catch (const tool::InputFileError& error) {
      const std::string message = error.what();
      // Just the start is compared, so a case may give a shortened message. A message shorter than
      // the expected text fails too, because substr then returns less.
      EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.file;
      EXPECT_EQ(message.find('\n'), std::string::npos);
    }
  }
}

TEST(RegistryFile, ColumnsCountCharactersNotBytes) {
  // The question mark is the eighth character but the ninth byte, as é takes two bytes in UTF-8. A
  // column of 9 would mean that bytes were counted.
  const std::string file = std::string("REGEDIT4\n") + kKey41 + "\n\"caf\xC3\xA9\"=?\n";
  EXPECT_THROW(
      {
        try {
          ParseRegistryFile(file, "x.reg");
        } catch (const tool::InputFileError& error) {
          EXPECT_STREQ(error.what(),
                       "x.reg:3:8: unknown value type; expected \"text\", dword:, hex:, hex(N): "
                       "or -");
          // The error is thrown on after its text was checked, so that EXPECT_THROW sees it and a
          // file that is accepted also fails the test.
          throw;
        }
      },
      tool::InputFileError);
}

TEST(RegistryFile, LaterKeysOverrideDeleteAndAddInstances) {
  tool::MachineDescription description;
  description.adapters = {{"VRNICm41", Parameters({{"SlotNumber", Dword(1)}, {"FDUP", Dword(0)}})}};
  // The key path, the instance and the value name are in lower case here, to show that they match
  // the existing VRNICm41 and FDUP whatever their case.
  const auto first = ParseRegistryFile(std::string("REGEDIT4\n") +
                                           "[HKEY_LOCAL_MACHINE\\system\\currentcontrolset\\"
                                           "services\\vrnicm41\\parameters]\n"
                                           "\"fdup\"=dword:3\n\"SlotNumber\"=-\n"
                                           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
                                           "Services\\VRNICm45\\Parameters]\n"
                                           "\"BUS_TO_SCAN\"=\"ISA\"\n",
                                       "first.reg");
  const auto second = ParseRegistryFile(
      std::string("REGEDIT4\n") + kKey41 + "\n\"FDUP\"=dword:4\n\"TP\"=dword:1\n", "second.reg");
  // The order of the two calls matters, since the later file wins: FDUP goes from 0 to 3 and then
  // to 4. SlotNumber, removed by the first file, stays away because the second does not mention
  // it.
  tool::ApplyRegistryKeys(description, first);
  tool::ApplyRegistryKeys(description, second);
  // A count of two shows that the lower-case key changed the existing adapter and did not add a
  // third.
  ASSERT_EQ(description.adapters.size(), 2u);
  const auto& a41 = description.adapters[0].parameters;
  EXPECT_EQ(description.adapters[0].name, "VRNICm41");
  EXPECT_EQ(a41.Find("SlotNumber"), nullptr);
  EXPECT_EQ(*a41.Find("FDUP"), Dword(4));
  EXPECT_EQ(*a41.Find("TP"), Dword(1));
  // An instance that the description does not have yet is added at the end, with just the
  // parameters from the file.
  EXPECT_EQ(description.adapters[1].name, "VRNICm45");
  EXPECT_EQ(*description.adapters[1].parameters.Find("BUS_TO_SCAN"), Sz("ISA"));
}

}  // namespace
}  // namespace vr::test
