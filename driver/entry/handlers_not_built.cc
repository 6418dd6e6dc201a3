// PLACEHOLDERS. The handlers of the NDIS table that are not built yet: request handling.
//
// They exist only so that DriverEntry can register the complete handler table now. None of
// them does the handler's work. Each does the conservative minimum: it touches nothing and
// refuses what it cannot do. This file goes away when the request handling is built.
#include <ndis.h>

#include "tarvo.h"

// TarvoQueryInformation (placeholder): answers no request; nothing is written.
// Returns NDIS_STATUS_NOT_SUPPORTED.
// Runs at DISPATCH_LEVEL.
NDIS_STATUS TarvoQueryInformation(NDIS_HANDLE /*MiniportAdapterContext*/, NDIS_OID /*Oid*/,
                                  PVOID /*InformationBuffer*/, ULONG /*InformationBufferLength*/,
                                  PULONG /*BytesWritten*/, PULONG /*BytesNeeded*/) {
  return NDIS_STATUS_NOT_SUPPORTED;
}

// TarvoSetInformation (placeholder): accepts no request; nothing is read.
// Returns NDIS_STATUS_NOT_SUPPORTED.
// Runs at DISPATCH_LEVEL.
NDIS_STATUS TarvoSetInformation(NDIS_HANDLE /*MiniportAdapterContext*/, NDIS_OID /*Oid*/,
                                PVOID /*InformationBuffer*/, ULONG /*InformationBufferLength*/,
                                PULONG /*BytesRead*/, PULONG /*BytesNeeded*/) {
  return NDIS_STATUS_NOT_SUPPORTED;
}
