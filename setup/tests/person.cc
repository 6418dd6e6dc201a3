/*
 * Plays the user at a modal window from a second thread, since the thread that opened the window
 * is busy in its modal loop. The thread polls for the window, runs the caller's actions on it and
 * waits for it to close. Sent messages return once handled, posted ones at once. Finish joins the
 * thread, so read what the actions stored after it.
 */
#include "person.h"

#include <gtest/gtest.h>

namespace vridlg_test {

namespace {
// Counted in poll steps, not by a clock: 10000 over 20 allows 500 polls.
constexpr DWORD kWindowWaitMs = 10000;
constexpr DWORD kPollMs = 20;
constexpr DWORD kFinishWaitMs = 20000;
}  // namespace

std::string Window::Title() const {
  char text[256] = "";
  GetWindowTextA(hwnd_, text, sizeof(text));
  return text;
}

std::string Window::ClassName() const {
  char name[256] = "";
  GetClassNameA(hwnd_, name, sizeof(name));
  return name;
}

std::string Window::ControlText(int id) const {
  char text[256] = "";
  GetDlgItemTextA(hwnd_, id, text, sizeof(text));
  return text;
}

std::string Window::ControlClass(int id) const {
  char name[256] = "";
  GetClassNameA(Control(id), name, sizeof(name));
  return name;
}

std::vector<std::string> Window::ListEntries(int id) const {
  std::vector<std::string> entries;
  LRESULT count = SendMessageA(Control(id), CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    char text[256] = "";
    // Text must fit with its NUL: 255 characters are fetched, 256 leave an empty entry, which
    // keeps the indexes in line with the list.
    if (SendMessageA(Control(id), CB_GETLBTEXTLEN, i, 0) < LRESULT{sizeof(text)}) {
      SendMessageA(Control(id), CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
    }
    entries.emplace_back(text);
  }
  return entries;
}

LRESULT Window::Selection(int id) const {
  return SendMessageA(Control(id), CB_GETCURSEL, 0, 0);
}

std::string Window::SelectedText(int id) const {
  LRESULT selection = Selection(id);
  // CB_GETCURSEL answers CB_ERR, which is -1, when nothing is selected.
  if (selection < 0) return "";
  std::vector<std::string> entries = ListEntries(id);
  return static_cast<size_t>(selection) < entries.size() ? entries[selection] : "";
}

UINT Window::CheckState(int id) const {
  return IsDlgButtonChecked(hwnd_, id);
}

void Window::Click(int id) const {
  HWND control = Control(id);
  ASSERT_NE(control, nullptr) << "no control " << id << " in " << Title();
  SendMessageA(control, BM_CLICK, 0, 0);
}

void Window::Choose(int id, int index) const {
  HWND control = Control(id);
  ASSERT_NE(control, nullptr) << "no control " << id << " in " << Title();
  SendMessageA(control, CB_SETCURSEL, index, 0);
  // CB_SETCURSEL does not notify the parent, so the change a user's choice would report is sent by
  // hand.
  SendMessageA(hwnd_, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(control));
}

void Window::SetCheckState(int id, UINT state) const {
  SendMessageA(Control(id), BM_SETCHECK, state, 0);
}

void Window::PressKey(WORD virtualKey) const {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  DWORD thread = GetWindowThreadProcessId(hwnd_, nullptr);
  // Focus belongs to the window's own thread, so it is asked for by thread id; without one the
  // window itself gets the key.
  HWND target =
      GetGUIThreadInfo(thread, &info) && info.hwndFocus != nullptr ? info.hwndFocus : hwnd_;
  UINT scan = MapVirtualKeyA(virtualKey, MAPVK_VK_TO_VSC);
  // Posted so that the key passes through the modal loop, where dialog keys are translated. The
  // low word is the repeat count, the scan code starts at bit 16, and bits 30 and 31 mark a
  // release: scan code 1 gives 0x00010001 down and 0xC0010001 up.
  PostMessageA(target, WM_KEYDOWN, virtualKey, 1 | (static_cast<LPARAM>(scan) << 16));
  PostMessageA(target, WM_KEYUP, virtualKey,
               1 | (static_cast<LPARAM>(scan) << 16) | (LPARAM{3} << 30));
}

void Window::PressCloseBox() const {
  PostMessageA(hwnd_, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void Window::SendClose() const {
  PostMessageA(hwnd_, WM_CLOSE, 0, 0);
}

void Window::SendCommand(WORD command) const {
  PostMessageA(hwnd_, WM_COMMAND, MAKEWPARAM(command, 0), 0);
}

Person::Person(std::string windowClass, std::string title, std::function<void(Window&)> act)
    : windowClass_(std::move(windowClass)), title_(std::move(title)), act_(std::move(act)) {
  thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

Person::~Person() {
  Finish();
}

bool Person::Finish() {
  // The handle is cleared after the join, so a later call, such as the destructor's, just returns
  // the result.
  if (thread_ != nullptr) {
    if (WaitForSingleObject(thread_, kFinishWaitMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the person at " << title_ << " did not finish";
      TerminateThread(thread_, 1);
    }
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  return found_;
}

bool Person::Stop() {
  // Cuts short the wait for a window; actions already begun still run to their end.
  stop_ = true;
  return Finish();
}

HWND Person::WaitForWindow() const {
  for (DWORD waited = 0; waited < kWindowWaitMs && !stop_; waited += kPollMs) {
    HWND hwnd = FindWindowA(windowClass_.c_str(), title_.c_str());
    DWORD process = 0;
    // FindWindow searches the whole desktop, so a window of another process with the same class
    // and title is passed over.
    if (hwnd != nullptr && GetWindowThreadProcessId(hwnd, &process) != 0 &&
        process == GetCurrentProcessId() && IsWindowVisible(hwnd)) {
      return hwnd;
    }
    Sleep(kPollMs);
  }
  return nullptr;
}

DWORD WINAPI Person::Run(LPVOID self) {
  auto* person = static_cast<Person*>(self);
  HWND hwnd = person->WaitForWindow();
  if (hwnd == nullptr) return 0;
  person->found_ = true;
  Window window(hwnd);
  person->act_(window);
  // Whatever the person did, the modal loop must end; the window takes a moment to go.
  for (DWORD waited = 0; window.IsOpen() && waited < kWindowWaitMs; waited += kPollMs) {
    Sleep(kPollMs);
  }
  if (window.IsOpen()) {
    ADD_FAILURE() << "the window " << person->title_ << " stayed open; closing it";
    window.SendCommand(IDCANCEL);
  }
  return 0;
}

}  // namespace vridlg_test
