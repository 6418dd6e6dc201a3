// The library functions as a driver image sees them: each forwards, through the image's
// import table, to the machine that loaded the image. Linked into the driver image only.
#include "vr_imports.h"

EXTERN_C VR_IMPORT_TABLE VrImportTable;
VR_IMPORT_TABLE VrImportTable;

#define VR_IMPORT_PASS_CONTEXT(...) (VrImportTable.Context, __VA_ARGS__)

#define VR_IMPORT_THUNK(ReturnType, Name, Parameters, Arguments) \
  EXTERN_C ReturnType Name Parameters {                          \
    return VrImportTable.Name VR_IMPORT_PASS_CONTEXT Arguments;  \
  }

VR_IMPORT_LIST(VR_IMPORT_THUNK)

EXTERN_C VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                                     ULONG NumberOfErrorValues, ...) {
  ULONG values[VR_ERROR_LOG_MAX_VALUES];
  ULONG count =
      NumberOfErrorValues < VR_ERROR_LOG_MAX_VALUES ? NumberOfErrorValues : VR_ERROR_LOG_MAX_VALUES;
  __builtin_va_list arguments;
  __builtin_va_start(arguments, NumberOfErrorValues);
  for (ULONG i = 0; i < count; i++) {
    values[i] = __builtin_va_arg(arguments, ULONG);
  }
  __builtin_va_end(arguments);
  VrImportTable.NdisWriteErrorLogEntry(VrImportTable.Context, NdisAdapterHandle, ErrorCode, count,
                                       values);
}
