// The dialog templates and the icon as the library's resources hold them, read from VRIDLG.dll
// the way the dialog manager reads them.
#include <gtest/gtest.h>

#include <map>

#include "library.h"

namespace vridlg_test {
namespace {

// One control of a template: id, window class, text, position, size and style.
struct Item {
  // -1 for a control whose template id is 0xFFFF, such as the group boxes.
  int id;
  std::string windowClass;
  std::string text;
  // In dialog units, as stored in the template, not in pixels.
  int x, y, cx, cy;
  DWORD style;
  bool operator==(const Item&) const = default;
};

// Without DS_SETFONT in the style, `font` stays empty and `pointSize` 0.
struct Template {
  DWORD style = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::string windowClass, title, font;
  int pointSize = 0;
  std::vector<Item> items;
};

// Google Test finds this by argument type and uses it to show an Item when a comparison fails. The
// style is printed in hexadecimal to match the constants below, and the stream is then set back to
// decimal for whatever is printed next.
void PrintTo(const Item& item, std::ostream* out) {
  *out << "{" << item.id << ", " << item.windowClass << ", \"" << item.text << "\", " << item.x
       << ", " << item.y << ", " << item.cx << ", " << item.cy << ", 0x" << std::hex << item.style
       << std::dec << "}";
}

// Reads the layout the dialog manager reads: DLGTEMPLATE, then menu, class, title and font, then
// each DLGITEMTEMPLATE on a DWORD boundary with its class, text and creation data.
class TemplateReader {
 public:
  // Borrows the data, which must stay readable until Read() returns. Read() advances at_ through
  // the template, so a reader serves for one template only.
  explicit TemplateReader(const BYTE* data) : at_(data) {}

  Template Read() {
    Template t;
    // Keeps pointing at the start while at_ moves on, so the item count can still be read from it
    // below.
    auto* header = reinterpret_cast<const DLGTEMPLATE*>(at_);
    t.style = header->style;
    t.x = header->x;
    t.y = header->y;
    t.cx = header->cx;
    t.cy = header->cy;
    at_ += sizeof(DLGTEMPLATE);
    // Unused, but it has to be read to move past it. A template with no menu holds a single zero
    // word here, which reads as an empty name.
    NameOrOrdinal();  // menu
    t.windowClass = NameOrOrdinal();
    t.title = Text();
    // The point size and font name are present only with this style bit; reading them without it
    // would consume the start of the first item.
    if (t.style & DS_SETFONT) {
      t.pointSize = Word();
      t.font = Text();
    }
    for (int i = 0; i < header->cdit; ++i) {
      // The texts before an item have any length and may end halfway through a DWORD. Without this
      // step each field of the item would be read two bytes too early.
      Align();
      auto* item = reinterpret_cast<const DLGITEMTEMPLATE*>(at_);
      at_ += sizeof(DLGITEMTEMPLATE);
      // The id is an unsigned word in the template; the cast to short turns 0xFFFF into -1 and
      // leaves ids such as 1005 as they are.
      Item read{
          static_cast<short>(item->id), "", "", item->x, item->y, item->cx, item->cy, item->style};
      // The class comes before the text in the template, so these two calls must keep their order.
      read.windowClass = NameOrOrdinal();
      read.text = NameOrOrdinal();
      WORD creationData = Word();  // its size, then the data
      at_ += creationData;
      t.items.push_back(read);
    }
    return t;
  }

 private:
  WORD Word() {
    WORD word;
    memcpy(&word, at_, sizeof(word));
    at_ += sizeof(word);
    return word;
  }
  std::string Text() {
    std::string text;
    // Consumes the terminating NUL as well, leaving at_ on the next field. Each UTF-16 unit is cut
    // to one char, which suits the plain ASCII texts expected here.
    for (WORD c = Word(); c != 0; c = Word()) text += static_cast<char>(c);
    return text;
  }
  // A name, or 0xFFFF and an ordinal: the predefined classes by their names, others as "#n".
  std::string NameOrOrdinal() {
    // Looks at the word without moving past it: if it is not 0xFFFF it is already the name's first
    // character, or the NUL of an empty name, and Text() must read it again.
    WORD first;
    memcpy(&first, at_, sizeof(first));
    if (first != 0xFFFF) return Text();
    at_ += sizeof(WORD);
    WORD ordinal = Word();
    switch (ordinal) {
      case 0x80:
        return "Button";
      case 0x81:
        return "Edit";
      case 0x82:
        return "Static";
      case 0x83:
        return "ListBox";
      case 0x84:
        return "ScrollBar";
      case 0x85:
        return "ComboBox";
      default:
        return "#" + std::to_string(ordinal);
    }
  }
  // Rounds the address itself up to a multiple of 4: one ending in 6 moves on to 8, one ending in
  // 8 stays.
  void Align() {
    while (reinterpret_cast<uintptr_t>(at_) % 4 != 0) ++at_;
  }
  const BYTE* at_;
};

class Templates : public ::testing::Test {
 protected:
  Template Load(const char* name) {
    // The A form of the type goes with FindResourceA, whichever character set RT_DIALOG expands to
    // in the build.
    HRSRC resource = FindResourceA(library_.module(), name, MAKEINTRESOURCEA(5));  // RT_DIALOG
    EXPECT_NE(resource, nullptr) << "no dialog template " << name;
    // EXPECT_NE does not leave the function, and an ASSERT cannot be used where a value is
    // returned. The empty template makes the caller's comparisons fail instead of a null pointer
    // being read.
    if (resource == nullptr) return {};
    // The resource memory belongs to the loaded module and needs no release. Template copies what
    // it keeps, so nothing points into the module afterwards.
    auto* data = static_cast<const BYTE*>(LockResource(LoadResource(library_.module(), resource)));
    return TemplateReader(data).Read();
  }
  Library library_;
};

// Child window, visible: what every control of the templates has.
constexpr DWORD kChild = 0x50000000;
// The low bits mean different things by window class: 3 is an automatic check box for a Button, a
// drop-down list for a ComboBox and an icon for a Static. Each constant therefore fits its own
// class only.
constexpr DWORD kCheckBox = kChild | 0x00010003;      // BS_AUTOCHECKBOX, WS_TABSTOP
constexpr DWORD kLabel = kChild | 0x00020000;         // SS_LEFT, WS_GROUP
constexpr DWORD kDropDownList = kChild | 0x00210003;  // CBS_DROPDOWNLIST, WS_VSCROLL, WS_TABSTOP
// BS_PUSHBUTTON is 0, so a default push button, with 1 in the low bits, would not compare equal.
constexpr DWORD kPushButton = kChild | 0x00010000;    // BS_PUSHBUTTON, WS_TABSTOP
constexpr DWORD kIcon = kChild | 0x00000003;          // SS_ICON
constexpr DWORD kGroupBox = kChild | 0x00000007;      // BS_GROUPBOX
// Popup with caption, system menu and modal frame, visible, with a font.
constexpr DWORD kSettingsStyle = 0x90C800C0;

TEST_F(Templates, Kvran3PciIsTheSettingsDialog) {
  Template t = Load("KVRAN3PCI");
  EXPECT_EQ(t.style, kSettingsStyle);
  EXPECT_EQ((std::vector<int>{t.x, t.y, t.cx, t.cy}), (std::vector<int>{18, 56, 242, 82}));
  // The resource compiler keeps a class name in capitals; window classes match in any case.
  EXPECT_STRCASEEQ(t.windowClass.c_str(), "mydlg");
  EXPECT_EQ(t.title, "VR-5180/5300 Series Setup");
  EXPECT_EQ(t.font, "MS Shell Dlg");
  EXPECT_EQ(t.pointSize, 8);
  // Comparing whole vectors also checks the number of controls and their order, which is the order
  // in which Tab moves through the dialog.
  EXPECT_EQ(t.items, (std::vector<Item>{
                         {1005, "Button", "M&PMode", 137, 15, 44, 10, kCheckBox},
                         {202, "Static", "&Speed / Duplex:", 13, 16, 56, 8, kLabel},
                         {482, "ComboBox", "", 12, 28, 117, 54, kDropDownList},
                         {403, "Button", "&OK", 7, 61, 50, 13, kPushButton},
                         {424, "Button", "&Cancel", 95, 61, 50, 13, kPushButton},
                         {408, "Button", "&Help", 183, 61, 50, 13, kPushButton},
                         {101, "Static", "dllicon", 213, 8, 20, 20, kIcon},
                         {-1, "Button", "", 5, 5, 197, 50, kGroupBox},
                         {1007, "Button", "802.1p P&riority", 137, 34, 58, 10, kCheckBox},
                     }));
}

TEST_F(Templates, Vr5180FtServesTheDuplexListAndTheTwistedPairSwitch) {
  Template t = Load("VR5180FT");
  EXPECT_EQ(t.style, kSettingsStyle);
  EXPECT_EQ((std::vector<int>{t.x, t.y, t.cx, t.cy}), (std::vector<int>{0, 0, 250, 81}));
  // An empty class name means the dialog manager's own dialog class, where KVRAN3PCI names one.
  EXPECT_EQ(t.windowClass, "");
  EXPECT_EQ(t.title, "VR-5180FT Settings");
  EXPECT_EQ(t.font, "MS Shell Dlg");
  EXPECT_EQ(t.pointSize, 8);
  EXPECT_EQ(t.items, (std::vector<Item>{
                         {1006, "Button", "&Force UTP", 143, 19, 51, 10, kCheckBox},
                         {1005, "Button", "M&PMode", 143, 32, 44, 10, kCheckBox},
                         {202, "Static", "&Duplex Mode:", 13, 16, 56, 8, kLabel},
                         {481, "ComboBox", "", 12, 28, 120, 54, kDropDownList},
                         {403, "Button", "&OK", 7, 61, 50, 13, kPushButton},
                         {424, "Button", "&Cancel", 95, 61, 50, 13, kPushButton},
                         {408, "Button", "&Help", 183, 61, 50, 13, kPushButton},
                         {101, "Static", "dllicon", 213, 8, 21, 20, kIcon},
                         {-1, "Button", "", 5, 5, 197, 50, kGroupBox},
                     }));
}

// Checks the controls by id, class and text only; their positions and order are left out.
TEST_F(Templates, Kvran3HoldsPlaceholders) {
  Template t = Load("KVRAN3");
  EXPECT_EQ((std::vector<int>{t.x, t.y, t.cx, t.cy}), (std::vector<int>{19, 18, 235, 143}));
  EXPECT_STRCASEEQ(t.windowClass.c_str(), "mydlg");
  EXPECT_EQ(t.title, "@Caption");
  EXPECT_EQ(t.font, "MS Shell Dlg");
  EXPECT_EQ(t.pointSize, 8);
  std::map<int, std::pair<std::string, std::string>> controls;  // id: class and text
  DWORD continueStyle = 0;
  for (const Item& item : t.items) {
    controls[item.id] = {item.windowClass, item.text};
    if (item.id == 403) continueStyle = item.style;
  }
  EXPECT_EQ(controls, (std::map<int, std::pair<std::string, std::string>>{
                          {403, {"Button", "@Continue"}},    {424, {"Button", "@Cancel"}},
                          {408, {"Button", "@Help"}},        {201, {"Static", "@Combo1Label"}},
                          {202, {"Static", "@Combo2Label"}}, {203, {"Static", "@Combo3Label"}},
                          {204, {"Static", "@Combo4Label"}}, {104, {"Static", "@Combo5Label"}},
                          {481, {"ComboBox", ""}},           {482, {"ComboBox", ""}},
                          {483, {"ComboBox", ""}},           {484, {"ComboBox", ""}},
                          {485, {"ComboBox", ""}},           {102, {"Button", "@Group1"}},
                          {611, {"Button", "@Radio1"}},      {612, {"Button", "@Radio2"}},
                          {613, {"Button", "@Radio3"}},      {614, {"Button", "@Radio4"}},
                          {451, {"Button", "@CheckBox1"}},   {452, {"Button", "@CheckBox2"}},
                          {101, {"Static", "dllicon"}},
                      }));
  // The low four bits hold the button's type. If control 403 were absent the style would still be
  // 0, a plain push button, and this would fail too.
  EXPECT_EQ(continueStyle & 0x0F, DWORD{BS_DEFPUSHBUTTON});
}

TEST_F(Templates, TheIconDllIconIsThere) {
  // Resource names match in any case, so this is the icon that the templates call "dllicon".
  HICON icon = LoadIconA(library_.module(), "DLLICON");
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  // GetIconInfo makes new bitmaps that the caller must delete, while the icon from LoadIconA is
  // shared and is not destroyed.
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP mask{};
  GetObjectA(info.hbmMask, sizeof(mask), &mask);
  // Only the width is compared: the mask of an icon without a color bitmap is twice the icon's
  // height, as it holds two masks one above the other.
  EXPECT_EQ(mask.bmWidth, 32);
  DeleteObject(info.hbmMask);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
}

TEST_F(Templates, TheLibraryExportsItsTwoEntriesByName) {
  EXPECT_NE(GetProcAddress(library_.module(), "OrvDlg"), nullptr);
  EXPECT_NE(GetProcAddress(library_.module(), "NonFODlgProc"), nullptr);
  // The 32-bit stdcall decoration of OrvDlg, whose three arguments of 4 bytes make the 12. The
  // export must carry the plain name, not this one.
  EXPECT_EQ(GetProcAddress(library_.module(), "_OrvDlg@12"), nullptr);
}

}  // namespace
}  // namespace vridlg_test
