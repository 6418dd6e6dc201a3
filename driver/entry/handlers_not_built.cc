// PLACEHOLDERS. The handlers of the NDIS table that are not built yet: halt, reset and
// shutdown, and request handling.
//
// They exist only so that DriverEntry can register the complete handler table now. None of
// them does the handler's work. Each does the conservative minimum: it touches nothing and
// refuses what it cannot do. An adapter can come up, but nothing it took is given back
// until the halt exists. This file goes away as the halt, the data path and the request
// handling are built.
#include <ndis.h>

#include "tarvo.h"

// TarvoHalt (placeholder): does nothing; what initialization took stays taken.
// Runs at PASSIVE_LEVEL.
VOID TarvoHalt(NDIS_HANDLE /*MiniportAdapterContext*/) {}

// TarvoReset (placeholder): does nothing and reports the reset complete.
// AddressingReset is not written. Returns NDIS_STATUS_SUCCESS.
// Runs at DISPATCH_LEVEL.
NDIS_STATUS TarvoReset(PBOOLEAN /*AddressingReset*/, NDIS_HANDLE /*MiniportAdapterContext*/) {
  return NDIS_STATUS_SUCCESS;
}

// TarvoShutdown (placeholder): does nothing; initialization registers it per adapter.
// Runs at the level the system shuts down at.
VOID TarvoShutdown(PVOID /*ShutdownContext*/) {}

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
