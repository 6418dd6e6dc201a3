// VRIDLG: the setup library of the VRNICm4 adapters. Globals and routines shared by its files.
#ifndef VRIDLG_VRIDLG_H
#define VRIDLG_VRIDLG_H

#include <windows.h>

// Widths of the name buffers. Every count includes the terminating NUL.
#define DRIVER_NAME_CHARS 16    // DriverName: 15 characters
#define INSTANCE_NAME_CHARS 15  // a gInstance slot, the candidate name and a card key name
#define MAX_INSTANCES 4
#define KEY_PATH_CHARS 100  // registry key paths: 99 characters

#define DLG_VALUE_COUNT 5
#define SLOT_FDUP 0
#define SLOT_EXTPHY 1
#define SLOT_TP 2
#define SLOT_MPMODE 3
#define SLOT_PRIORITY 4

#define CANCEL_FLAG_OK 1
#define CANCEL_FLAG_CANCEL 2

struct INSTANCE_TABLE {
  LONG count;
  CHAR name[MAX_INSTANCES][INSTANCE_NAME_CHARS];
};

extern HINSTANCE ghDll;
extern CHAR DriverName[DRIVER_NAME_CHARS];
extern INSTANCE_TABLE gInstance;
extern LONG selectedAdapterIndex;
extern DWORD CancelFlag;
extern DWORD dlgValues[DLG_VALUE_COUNT];

// Instance lookup and the exported entry.
extern "C" BOOL WINAPI DLLEntryPoint(HINSTANCE instance, DWORD reason, LPVOID reserved);
extern "C" BOOL WINAPI OrvDlg(DWORD argc, LPSTR argv[], LPSTR* resultText);
BOOL GetInstances();
LONG GetSelectedAdapterIndex(int cardNumber);

// The settings dialog.
extern "C" INT_PTR CALLBACK NonFODlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void FillFullDuplexList(HWND dialog);
void FillMIIModeList(HWND dialog);
void UpdateAndDisplayValues(HWND dialog);

// The registry settings store.
DWORD GetValuesFromRegistry(LONG index);
DWORD SetValuesIntoRegistry(LONG index);
void CheckSvcStart(DWORD priority, LONG index);
void SetSvcStart(DWORD start);

// Joins up to three parts into a key path of at most KEY_PATH_CHARS - 1 characters; FALSE,
// with the path left empty, when they do not fit.
BOOL BuildKeyPath(CHAR (&path)[KEY_PATH_CHARS], LPCSTR first, LPCSTR second, LPCSTR third);

#endif
