// A person at the screen: from a thread of their own they wait for a window of the library to
// appear, read what it shows and work its controls by messages, as Windows delivers a click or a
// key press, while the library's thread runs the window's modal loop.
#ifndef VRIDLG_TESTS_PERSON_H
#define VRIDLG_TESTS_PERSON_H

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace vridlg_test {

// A top-level window of this process as the person sees it.
class Window {
 public:
  explicit Window(HWND hwnd) : hwnd_(hwnd) {}
  HWND handle() const { return hwnd_; }
  bool IsOpen() const { return IsWindow(hwnd_) != FALSE; }
  std::string Title() const;
  std::string ClassName() const;
  HWND Control(int id) const { return GetDlgItem(hwnd_, id); }
  std::string ControlText(int id) const;
  std::string ControlClass(int id) const;
  // A drop-down list's entries in order, its selected index (-1 when none) and text.
  std::vector<std::string> ListEntries(int id) const;
  LRESULT Selection(int id) const;
  std::string SelectedText(int id) const;
  UINT CheckState(int id) const;  // BST_CHECKED, BST_UNCHECKED or BST_INDETERMINATE

  void Click(int id) const;              // BM_CLICK on the control, as a mouse click
  void Choose(int id, int index) const;  // picks a list entry as the list's keyboard would
  void SetCheckState(int id, UINT state) const;
  void PressKey(WORD virtualKey) const;  // a key press at the control that has the focus
  void PressCloseBox() const;            // the title bar's close box (SC_CLOSE)
  void SendClose() const;                // WM_CLOSE
  void SendCommand(WORD command) const;  // WM_COMMAND as a menu or the host would send it

 private:
  HWND hwnd_;
};

// Runs `act` on a thread of its own once a window of `windowClass` titled `title` belongs to this
// process. If `act` leaves it open, or fails an expectation, the person closes it, so the
// library's modal loop always returns. Waiting() tells whether the window was ever found.
class Person {
 public:
  Person(std::string windowClass, std::string title, std::function<void(Window&)> act);
  ~Person();  // waits for the thread
  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;

  // Waits for the person to be done; false when the window never appeared.
  bool Finish();
  // Tells the person to stop waiting for the window, then finishes: for a call that should show
  // no window, true means it showed one all the same.
  bool Stop();

 private:
  static DWORD WINAPI Run(LPVOID self);
  HWND WaitForWindow() const;

  std::string windowClass_;
  std::string title_;
  std::function<void(Window&)> act_;
  HANDLE thread_ = nullptr;
  std::atomic<bool> found_ = false;
  std::atomic<bool> stop_ = false;
};

}  // namespace vridlg_test

#endif
