// Base types of the Windows NT kernel environment, as a 32-bit NT driver sees them.
//
// The driver is built for a 64-bit Linux host, so the types keep their Windows widths
// explicitly: ULONG and LONG are 32 bits (not the host's 64-bit long), WCHAR is a 16-bit
// UTF-16 code unit. Pointer-sized integers are the host's pointer width.
#ifndef VRNIC_PLATFORM_NTDEF_H
#define VRNIC_PLATFORM_NTDEF_H

#ifdef __cplusplus
#define EXTERN_C extern "C"
#define EXTERN_C_START extern "C" {
#define EXTERN_C_END }
#else
#define EXTERN_C extern
#define EXTERN_C_START
#define EXTERN_C_END
#endif

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define NDIS_API

#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void*)0)
#endif
#endif

#define TRUE 1
#define FALSE 0

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
typedef int LONG;
typedef LONG* PLONG;
typedef unsigned int ULONG;
typedef ULONG* PULONG;
typedef int INT;
typedef unsigned int UINT;
typedef UINT* PUINT;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef unsigned long ULONG_PTR;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef UCHAR KIRQL;

static_assert(sizeof(ULONG) == 4, "ULONG must be 32 bits");
static_assert(sizeof(USHORT) == 2, "USHORT must be 16 bits");
static_assert(sizeof(WCHAR) == 2, "WCHAR must be a UTF-16 code unit");
static_assert(sizeof(ULONG_PTR) == sizeof(PVOID), "ULONG_PTR must hold a pointer");

typedef LONG NTSTATUS;
#define STATUS_SUCCESS (static_cast<NTSTATUS>(0x00000000L))
#define STATUS_UNSUCCESSFUL (static_cast<NTSTATUS>(0xC0000001L))

typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  __extension__ struct {
    ULONG LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// Counted strings. Length and MaximumLength are in bytes, not characters.
typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

// The driver object and registry path NT passes to DriverEntry. The driver never looks
// inside them; it hands both to NDIS.
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;

#define FIELD_OFFSET(type, field) __builtin_offsetof(type, field)

#endif  // VRNIC_PLATFORM_NTDEF_H
