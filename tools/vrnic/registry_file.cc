/*
 * Reads registry editor files and applies the adapter parameters they hold to a machine
 * description. The bytes are first decoded to UTF-8 whatever their encoding, then RegistryParser
 * walks the lines and collects one RegistryKey per [key] line with its changes in file order.
 * ApplyRegistryKeys finally sets or removes parameters, creating adapters that are not there yet.
 * Errors in the text are thrown as InputFileError with the source and, once parsing has begun, the
 * line and column, so a bad file changes nothing in the description.
 */
#include "vrnic/registry_file.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "vrnic/input_file.h"

namespace vr::tool {

namespace {

constexpr std::size_t kRegistryFileLimit = std::size_t{4} << 20;
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
// Shown in the error message only; ParseKey tests the parts of the path itself and also accepts
// numbered control sets.
constexpr std::string_view kExpectedKey =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\NAME\\Parameters]";

// Windows-1252 from 0x80 to 0x9F; the five positions the code page leaves undefined keep the
// byte's value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes one code point as one to four bytes; U+20AC, for instance, becomes E2 82 AC. Surrogates
// are not tested here: Utf16ToUtf8 joins or rejects them before calling.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Outside 0x80 to 0x9F the code page agrees with Unicode, so the byte is its own code point: 0x80
// gives U+20AC by the table, 0xE9 gives U+00E9 directly.
char16_t Windows1252(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : char16_t{byte};
}

// UTF-16LE code units to UTF-8; nullopt for a lone surrogate.
std::optional<std::string> Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00) {
      // The end test comes first so that the next unit is read only when there is one.
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] >= 0xE000) {
        return std::nullopt;
      }
      // Joins both halves and steps over the second: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c < 0xE000) {
      return std::nullopt;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Works on whole pairs, so callers reject an odd length beforehand. The casts to unsigned char
// keep bytes from 0x80 up from being sign-extended into the other half of the unit.
std::u16string LittleEndianUnits(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return units;
}

// The lead byte tells how many continuation bytes must follow. In Windows-1252 text, E9 followed
// by a blank asks for two continuation bytes and finds none, so the answer is false and DecodeText
// takes the other path. Plain ASCII and empty text pass.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if ((byte & 0xE0) == 0xC0) {
      extra = 1;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3;
    } else if (byte >= 0x80) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += extra + 1;
  }
  return true;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  for (char c : bytes) AppendUtf8(out, Windows1252(static_cast<unsigned char>(c)));
  return out;
}

// The file's text as UTF-8, whichever of the encodings it came in.
std::string DecodeText(std::string_view bytes, const std::string& source) {
  // substr stops at the end of the data, so a file shorter than the mark simply compares unequal.
  auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  bool utf16 = false;
  if (starts("\xFF\xFE")) {
    bytes.remove_prefix(2);
    utf16 = true;
  } else if (starts("\xFE\xFF")) {
    throw InputFileError(Located(source, 0, 0,
                                 "UTF-16 big-endian text; the registry editor writes and reads "
                                 "UTF-16 little-endian"));
  } else if (starts("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    // After a UTF-8 mark, invalid bytes are an error; there is no fallback to Windows-1252 as
    // there is for unmarked text.
    if (!IsUtf8(bytes)) throw InputFileError(Located(source, 0, 0, "invalid UTF-8 text"));
    return std::string(bytes);
  } else if (bytes.size() >= 2 && bytes[0] != 0 && bytes[1] == 0) {
    utf16 = true;  // UTF-16LE written without its byte-order mark
  }
  if (utf16) {
    if (bytes.size() % 2 != 0) {
      throw InputFileError(Located(source, 0, 0, "UTF-16 text with an odd number of bytes"));
    }
    auto text = Utf16ToUtf8(LittleEndianUnits(bytes));
    if (!text) throw InputFileError(Located(source, 0, 0, "invalid UTF-16 text (lone surrogate)"));
    return *text;
  }
  // Windows-1252 is the last resort because it gives every byte some character and so cannot fail;
  // tried first, it would garble real UTF-8.
  return IsUtf8(bytes) ? std::string(bytes) : Windows1252ToUtf8(bytes);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return ndis::EqualsIgnoringCase(a, b);
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts CurrentControlSet or ControlSet with exactly three digits: the prefix is 10 characters,
// so ControlSet001 has length 13 and leaves "001" to be tested.
bool IsControlSet(std::string_view part) {
  if (EqualsNoCase(part, "CurrentControlSet")) return true;
  if (!StartsNoCase(part, "ControlSet") || part.size() != 13) return false;
  for (char c : part.substr(10)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Serves the error message for types that BinaryValue does not take; the types it does take (1, 3
// and 4) need no name here.
const char* ValueTypeName(unsigned type) {
  switch (type) {
    case 0:
      return "REG_NONE";
    case 2:
      return "REG_EXPAND_SZ";
    case 5:
      return "REG_DWORD_BIG_ENDIAN";
    case 6:
      return "REG_LINK";
    case 7:
      return "REG_MULTI_SZ";
    case 11:
      return "REG_QWORD";
    default:
      return "an unknown type";
  }
}

// A parser for one text, used once. lines_ holds views into text_, so text_ must not change after
// the constructor has split it. line_ is the parser's shared position: the messages of Fail come
// from it, and ParseBytes moves it forward over continuation lines.
class RegistryParser {
 public:
  RegistryParser(std::string text, std::string source)
      : text_(std::move(text)), source_(std::move(source)) {
    SplitLines();
  }

  std::vector<RegistryKey> Parse() {
    ParseHeader();
    std::vector<RegistryKey> keys;
    for (line_ = 1; line_ < lines_.size(); ++line_) {
      std::string_view line = lines_[line_];
      std::size_t pos = SkipBlanks(line, 0);
      if (pos == line.size() || line[pos] == ';') continue;
      if (line[pos] == '[') {
        keys.push_back(RegistryKey{ParseKey(line, pos), line_ + 1, {}});
      } else if (line[pos] == '"' || line[pos] == '@') {
        if (keys.empty()) Fail(pos, "a value before the first [key]");
        std::optional<RegistryChange> change = ParseValueLine(pos);
        if (change) keys.back().changes.push_back(std::move(*change));
      } else {
        Fail(pos, "expected a [key], a \"name\"=value line or a ; comment");
      }
    }
    return keys;
  }

 private:
  // Takes CR LF, a lone CR or a lone LF as a line end. Empty lines are kept, so that index plus
  // one is the line number in messages. A line end at the very end of the text adds no further
  // empty line.
  void SplitLines() {
    std::string_view text = text_;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' || text[i] == '\n') {
        lines_.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
      }
    }
    if (start < text.size()) lines_.push_back(text.substr(start));
  }

  // Column of byte `pos` of the current line, counted in characters from 1.
  std::size_t Column(std::size_t pos) const {
    // An empty file has no line at all; the empty view then gives column 1.
    std::string_view line = line_ < lines_.size() ? lines_[line_] : std::string_view();
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos && i < line.size(); ++i) {
      // Skips UTF-8 continuation bytes, so a two-byte letter before the error counts as one
      // column.
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
    }
    return column;
  }

  // Reports the line that line_ stands on, with pos a byte offset into that line. As it never
  // returns, functions may end in a call to it without a return value.
  [[noreturn]] void Fail(std::size_t pos, const std::string& what) const {
    throw InputFileError(Located(source_, line_ + 1, Column(pos), what));
  }

  static std::size_t SkipBlanks(std::string_view line, std::size_t pos) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    return pos;
  }

  void ExpectLineEnd(std::size_t pos) const {
    pos = SkipBlanks(lines_[line_], pos);
    if (pos != lines_[line_].size()) Fail(pos, "unexpected text after the value");
  }

  // Trailing blanks are forgiven, but leading ones and different letter case are not. The version
  // found here decides later how BinaryValue reads the bytes of hex(1) text.
  void ParseHeader() {
    line_ = 0;
    std::string_view first = lines_.empty() ? std::string_view() : lines_[0];
    while (!first.empty() && IsBlank(first.back())) first.remove_suffix(1);
    if (first == kHeader4) {
      version5_ = false;
    } else if (first == kHeader5) {
      version5_ = true;
    } else {
      Fail(0,
           "not a registry file: the first line must be \"REGEDIT4\" or \"Windows Registry "
           "Editor Version 5.00\"");
    }
  }

  // Returns only the adapter instance's name, the fifth part of the path. For
  // HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\VRNICm41\Parameters that is VRNICm41. The
  // control set is checked and then dropped, so keys from different control sets name the same
  // adapter.
  std::string ParseKey(std::string_view line, std::size_t open) const {
    std::size_t close = line.find(']', open);
    if (close == std::string_view::npos) Fail(open, "the key has no closing ]");
    std::size_t rest = SkipBlanks(line, close + 1);
    if (rest != line.size()) Fail(rest, "unexpected text after the key");
    std::string_view path = line.substr(open + 1, close - open - 1);
    if (!path.empty() && path.front() == '-') {
      Fail(open, "deleting a key ([-...]) is not supported; delete values with \"name\"=-");
    }
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      std::size_t slash = path.find('\\', start);
      // The last part has no backslash after it; npos as the length takes the rest. Doubled
      // backslashes yield an empty part, which the check below refuses.
      parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // The count is tested first, which keeps the indexing of parts within bounds.
    if (parts.size() != 6 || !EqualsNoCase(parts[0], "HKEY_LOCAL_MACHINE") ||
        !EqualsNoCase(parts[1], "SYSTEM") || !IsControlSet(parts[2]) ||
        !EqualsNoCase(parts[3], "Services") || parts[4].empty() ||
        !EqualsNoCase(parts[5], "Parameters")) {
      Fail(open + 1, "[" + std::string(path) +
                         "] is not an adapter instance's Parameters key; expected " +
                         std::string(kExpectedKey));
    }
    return std::string(parts[4]);
  }

  // A quoted text starting at the quote at `pos`; `pos` ends after the closing quote.
  std::string ParseQuoted(std::size_t& pos, const char* what) const {
    std::string_view line = lines_[line_];
    std::size_t start = pos;
    std::string text;
    for (++pos; pos < line.size(); ++pos) {
      char c = line[pos];
      if (c == '"') {
        ++pos;
        return text;
      }
      if (c == '\\') {
        // An escape adds the second character and skips both, so an escaped quote does not end the
        // text.
        if (pos + 1 < line.size() && (line[pos + 1] == '\\' || line[pos + 1] == '"')) {
          text += line[++pos];
          continue;
        }
        Fail(pos, std::string("unknown escape in ") + what + "; only \\\\ and \\\" are escapes");
      }
      text += c;
    }
    // Points at the opening quote, since the end of the line would not show which text was left
    // open.
    Fail(start, std::string("the quoted ") + what + " does not end on its line");
  }

  std::optional<RegistryChange> ParseValueLine(std::size_t pos) {
    std::string_view line = lines_[line_];
    std::string name;
    const bool default_value = line[pos] == '@';
    if (default_value) {
      ++pos;
    } else {
      std::size_t name_pos = pos;
      name = ParseQuoted(pos, "value name");
      if (name.empty()) Fail(name_pos, "empty value name");
    }
    pos = SkipBlanks(line, pos);
    if (pos == line.size() || line[pos] != '=') Fail(pos, "expected = after the value name");
    pos = SkipBlanks(line, pos + 1);
    // Parsed even for the default value @, whose result is dropped: errors in it are still
    // reported, and its continuation lines are consumed instead of being taken for lines of their
    // own.
    std::optional<ndis::RegistryValue> value = ParseData(pos);
    if (default_value) return std::nullopt;  // the key's default value is no parameter
    // A change without a value stands for a deletion.
    return RegistryChange{std::move(name), std::move(value)};
  }

  // Chooses the form by its prefix, ignoring the case of dword and hex. An empty result means the
  // value is to be deleted ("name"=-); an unknown form, or nothing after the equals sign, fails.
  std::optional<ndis::RegistryValue> ParseData(std::size_t pos) {
    std::string_view line = lines_[line_];
    std::string_view rest = line.substr(pos);
    if (!rest.empty() && rest[0] == '"') {
      std::string text = ParseQuoted(pos, "string");
      ExpectLineEnd(pos);
      return ndis::RegistryValue::String(text);
    }
    if (!rest.empty() && rest[0] == '-') {
      ExpectLineEnd(pos + 1);
      return std::nullopt;
    }
    if (StartsNoCase(rest, "dword:")) return ParseDword(pos + 6);
    if (StartsNoCase(rest, "hex:")) return BinaryValue(3, pos, ParseBytes(pos + 4));
    if (StartsNoCase(rest, "hex(")) {
      std::size_t close = line.find(')', pos);
      unsigned type = 0;
      // Requires one to eight digits between the parentheses, so the type fits in 32 bits. For
      // hex(7): at position 0 the closing parenthesis is at 5, within the accepted 5 to 12.
      bool valid = close != std::string_view::npos && close > pos + 4 && close <= pos + 12;
      for (std::size_t i = pos + 4; valid && i < close; ++i) {
        int digit = HexDigit(line[i]);
        valid = digit >= 0;
        type = type * 16 + static_cast<unsigned>(digit);
      }
      if (!valid || close + 1 >= line.size() || line[close + 1] != ':') {
        Fail(pos, "expected hex(N): with N the value type in hexadecimal");
      }
      return BinaryValue(type, pos, ParseBytes(close + 2));
    }
    Fail(pos, "unknown value type; expected \"text\", dword:, hex:, hex(N): or -");
  }

  ndis::RegistryValue ParseDword(std::size_t pos) const {
    std::string_view line = lines_[line_];
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; pos < line.size() && HexDigit(line[pos]) >= 0; ++pos, ++digits) {
      // Tested before the digit is added, so a ninth digit fails instead of pushing the first one
      // out of the 32 bits. Fewer digits are fine: dword:1f is 31.
      if (digits == 8) Fail(pos, "a dword has at most 8 hexadecimal digits");
      value = value * 16 + static_cast<std::uint32_t>(HexDigit(line[pos]));
    }
    if (digits == 0) Fail(pos, "expected the dword's hexadecimal digits after dword:");
    ExpectLineEnd(pos);
    return ndis::RegistryValue::Dword(value);
  }

  // Comma-separated hexadecimal bytes, continued on the next line after a final backslash.
  std::vector<std::uint8_t> ParseBytes(std::size_t pos) {
    std::vector<std::uint8_t> bytes;
    for (;;) {
      std::string_view line = lines_[line_];
      pos = SkipBlanks(line, pos);
      if (pos == line.size()) return bytes;
      // Only a backslash with nothing but blanks after it continues the value; any other one falls
      // through and fails as a byte.
      if (line[pos] == '\\' && SkipBlanks(line, pos + 1) == line.size()) {
        if (line_ + 1 == lines_.size()) Fail(pos, "the value continues past the end of the file");
        ++line_;
        pos = 0;
        continue;
      }
      int high = HexDigit(line[pos]);
      if (high < 0) Fail(pos, "expected a hexadecimal byte");
      unsigned value = static_cast<unsigned>(high);
      ++pos;
      // The second digit is optional, so a single "a" is read as 0x0A.
      if (pos < line.size() && HexDigit(line[pos]) >= 0) {
        value = value * 16 + static_cast<unsigned>(HexDigit(line[pos]));
        ++pos;
      }
      if (pos < line.size() && HexDigit(line[pos]) >= 0)
        Fail(pos, "a byte has two hexadecimal digits");
      bytes.push_back(static_cast<std::uint8_t>(value));
      pos = SkipBlanks(line, pos);
      if (pos == line.size()) return bytes;
      if (line[pos] == ',') {
        ++pos;
      } else if (line[pos] != '\\') {
        Fail(pos, "expected , between hexadecimal bytes");
      }
    }
  }

  // Turns raw bytes into a value of the given type, which must be 1, 3 or 4; others are refused by
  // name.
  ndis::RegistryValue BinaryValue(unsigned type, std::size_t pos,
                                  std::vector<std::uint8_t> bytes) const {
    switch (type) {
      case 1: {  // REG_SZ, its terminating zero included
        std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Version 5 files store text as UTF-16, REGEDIT4 files as one Windows-1252 byte per
        // character. So "1" is 31,00,00,00 in the first and 31,00 in the second; once the closing
        // zeros are removed both give the same string.
        if (version5_) {
          if (raw.size() % 2 != 0)
            Fail(pos, "hex(1) text in a version 5 file is UTF-16: an even number of bytes");
          std::u16string units = LittleEndianUnits(raw);
          while (!units.empty() && units.back() == 0) units.pop_back();
          return ndis::RegistryValue::String16(std::move(units));
        }
        std::u16string units;
        for (char c : raw) units.push_back(Windows1252(static_cast<unsigned char>(c)));
        while (!units.empty() && units.back() == 0) units.pop_back();
        return ndis::RegistryValue::String16(std::move(units));
      }
      case 3:  // REG_BINARY
        return ndis::RegistryValue::Binary(std::move(bytes));
      case 4:  // REG_DWORD, little-endian
        if (bytes.size() != 4) {
          Fail(pos, "hex(4) (REG_DWORD) needs 4 bytes, not " + std::to_string(bytes.size()));
        }
        // The lowest byte comes first: 0a,01,00,00 gives 0x10A, or 266. The top byte is widened to
        // unsigned before its shift because 24 places could otherwise reach the sign bit of an
        // int.
        return ndis::RegistryValue::Dword(static_cast<std::uint32_t>(
            bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24)));
      default: {
        char hex[16];
        std::snprintf(hex, sizeof hex, "hex(%x)", type);
        Fail(pos, std::string(hex) + " values (" + ValueTypeName(type) +
                      ") are not supported; use \"text\", dword: or hex:");
      }
    }
  }

  std::string text_;
  std::string source_;
  std::vector<std::string_view> lines_;
  std::size_t line_ = 0;  // index of the line being parsed
  bool version5_ = false;
};

}  // namespace

// The source name is used only in messages; the bytes need not come from a file.
std::vector<RegistryKey> ParseRegistryFile(std::string_view bytes, const std::string& source) {
  return RegistryParser(DecodeText(bytes, source), source).Parse();
}

std::vector<RegistryKey> ReadRegistryFile(const std::filesystem::path& file) {
  return ParseRegistryFile(ReadInputFile(file, kRegistryFileLimit), file.string());
}

// Changes are applied in order, so a later one for the same name overrides or removes an earlier
// one, also across files when their keys are passed in sequence.
void ApplyRegistryKeys(MachineDescription& description, const std::vector<RegistryKey>& keys) {
  for (const RegistryKey& key : keys) {
    AdapterInstance* instance = nullptr;
    for (AdapterInstance& candidate : description.adapters) {
      if (ndis::EqualsIgnoringCase(candidate.name, key.instance)) instance = &candidate;
    }
    // A key for an unknown adapter adds that adapter, even when the key holds no values. The
    // pointer is used only within this turn, since adding another adapter later may move the
    // list's elements.
    if (instance == nullptr)
      instance = &description.adapters.emplace_back(AdapterInstance{key.instance, {}});
    for (const RegistryChange& change : key.changes) {
      if (change.value) {
        instance->parameters.Set(change.name, *change.value);
      } else {
        instance->parameters.Remove(change.name);
      }
    }
  }
}

}  // namespace vr::tool
