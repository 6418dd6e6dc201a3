// Query information: the answers to the information requests of the bound protocols.
//
// Every answer is computed at the time of the query from the adapter record or from a
// constant; nothing is cached and nothing in the record is written here, except what the
// link-speed query learns from the PHY.
#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// The objects answered, in the order OID_GEN_SUPPORTED_LIST reports them.
static const NDIS_OID SupportedOidList[TARVO_SUPPORTED_OID_COUNT] = {
    OID_GEN_SUPPORTED_LIST,
    OID_GEN_HARDWARE_STATUS,
    OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,
    OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_VENDOR_DRIVER_VERSION,
    OID_GEN_MAXIMUM_LOOKAHEAD,
    OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_MAC_OPTIONS,
    OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_LINK_SPEED,
    OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_DRIVER_VERSION,
    OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER,
    OID_GEN_RCV_CRC_ERROR,
    OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,
    OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS,
    OID_802_3_XMIT_DEFERRED,
    OID_802_3_XMIT_MAX_COLLISIONS,
    OID_802_3_RCV_OVERRUN,
    OID_802_3_XMIT_UNDERRUN,
    OID_802_3_XMIT_TIMES_CRS_LOST,
    OID_802_3_XMIT_LATE_COLLISIONS,
    OID_TARVO_SIGNATURE,
    OID_TARVO_PRIVATE_REQUEST,
};

// The adapter's description, answered with its terminating NUL.
static const char VendorDescription[] = "Corvantel VR-5180/5300 Series PCI Ethernet Adapter";

// One answer: Length bytes at Data. Data points either into the record, at a constant, or
// at Value, which holds the answers computed for this query.
typedef struct _TARVO_QUERY_ANSWER {
  const VOID* Data;
  ULONG Length;
  ULONG Value;
  USHORT ShortValue;
  UCHAR VendorId[TARVO_VENDOR_ID_LENGTH];
} TARVO_QUERY_ANSWER, *PTARVO_QUERY_ANSWER;

// TarvoAnswerValue / TarvoAnswerShort / TarvoAnswerBytes: set the answer to a 32-bit value,
// a 16-bit value, or Length bytes at Data.
// Runs at DISPATCH_LEVEL.
static VOID TarvoAnswerValue(PTARVO_QUERY_ANSWER Answer, ULONG Value) {
  Answer->Value = Value;
  Answer->Data = &Answer->Value;
  Answer->Length = sizeof(ULONG);
}

static VOID TarvoAnswerShort(PTARVO_QUERY_ANSWER Answer, USHORT Value) {
  Answer->ShortValue = Value;
  Answer->Data = &Answer->ShortValue;
  Answer->Length = sizeof(USHORT);
}

static VOID TarvoAnswerBytes(PTARVO_QUERY_ANSWER Answer, const VOID* Data, ULONG Length) {
  Answer->Data = Data;
  Answer->Length = Length;
}

// TarvoAnswerGeneral: the answer to an object of the general operational group (0x0001).
// Returns FALSE when the object is not answered.
// Runs at DISPATCH_LEVEL.
static BOOLEAN TarvoAnswerGeneral(PTARVO_ADAPTER Adapter, NDIS_OID Oid,
                                  PTARVO_QUERY_ANSWER Answer) {
  switch (Oid) {
    case OID_GEN_SUPPORTED_LIST:
      TarvoAnswerBytes(Answer, SupportedOidList, sizeof(SupportedOidList));
      return TRUE;
    case OID_GEN_HARDWARE_STATUS:
      TarvoAnswerValue(Answer, (Adapter->AdapterFlags & TARVO_FLAG_STOPPED) != 0
                                   ? NdisHardwareStatusReset
                                   : NdisHardwareStatusReady);
      return TRUE;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
      TarvoAnswerValue(Answer, NdisMedium802_3);
      return TRUE;
    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_MAXIMUM_FRAME_SIZE:
    case OID_GEN_CURRENT_LOOKAHEAD:
      TarvoAnswerValue(Answer, TARVO_MAX_LOOKAHEAD);
      return TRUE;
    case OID_GEN_LINK_SPEED:
      // Only the variant with an MII PHY can run at another speed than it started at; the
      // PHY tells which.
      if (Adapter->ChipVariant == TARVO_VARIANT_6) {
        TarvoQueryLinkMode(Adapter);
      }
      TarvoAnswerValue(Answer, Adapter->LinkSpeed * TARVO_LINK_SPEED_UNITS_PER_MBPS);
      return TRUE;
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
      TarvoAnswerValue(Answer, TARVO_TX_RING_SIZE * TARVO_SLOT_LENGTH);
      return TRUE;
    case OID_GEN_RECEIVE_BUFFER_SPACE:
      TarvoAnswerValue(Answer, TARVO_RX_RING_SIZE * TARVO_SLOT_LENGTH);
      return TRUE;
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
      TarvoAnswerValue(Answer, TARVO_SLOT_LENGTH);
      return TRUE;
    case OID_GEN_VENDOR_ID:
      // The vendor's organizationally unique identifier, then a zero byte.
      NdisMoveMemory(Answer->VendorId, Adapter->PermanentAddress, TARVO_OUI_LENGTH);
      Answer->VendorId[TARVO_OUI_LENGTH] = 0;
      TarvoAnswerBytes(Answer, Answer->VendorId, TARVO_VENDOR_ID_LENGTH);
      return TRUE;
    case OID_GEN_VENDOR_DESCRIPTION:
      TarvoAnswerBytes(Answer, VendorDescription, sizeof(VendorDescription));
      return TRUE;
    case OID_GEN_CURRENT_PACKET_FILTER:
      TarvoAnswerValue(Answer, Adapter->PacketFilter);
      return TRUE;
    case OID_GEN_DRIVER_VERSION:
      TarvoAnswerShort(Answer, TARVO_NDIS_VERSION);
      return TRUE;
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
      TarvoAnswerValue(Answer, TARVO_MAX_FRAME_LENGTH);
      return TRUE;
    case OID_GEN_MAC_OPTIONS:
      TarvoAnswerValue(Answer,
                       NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_RECEIVE_SERIALIZED |
                           NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK);
      return TRUE;
    case OID_GEN_MEDIA_CONNECT_STATUS:
      TarvoAnswerValue(
          Answer, TarvoCheckLink(Adapter) ? NdisMediaStateConnected : NdisMediaStateDisconnected);
      return TRUE;
    case OID_GEN_MAXIMUM_SEND_PACKETS:
      TarvoAnswerValue(Answer, TARVO_MAX_SEND_PACKETS);
      return TRUE;
    case OID_GEN_VENDOR_DRIVER_VERSION:
      TarvoAnswerShort(Answer, TARVO_VENDOR_DRIVER_VERSION);
      return TRUE;
    default:
      // OID_GEN_PROTOCOL_OPTIONS is listed as supported but never answered.
      return FALSE;
  }
}

// TarvoAnswerGeneralStatistics: the answer to an object of the general statistics group
// (0x0002). Returns FALSE when the object is not answered.
// Runs at DISPATCH_LEVEL.
static BOOLEAN TarvoAnswerGeneralStatistics(PTARVO_ADAPTER Adapter, NDIS_OID Oid,
                                            PTARVO_QUERY_ANSWER Answer) {
  switch (Oid) {
    case OID_GEN_XMIT_OK:
      TarvoAnswerValue(Answer, Adapter->TxOkFrames);
      return TRUE;
    case OID_GEN_RCV_OK:
      TarvoAnswerValue(Answer, Adapter->RxOkFrames);
      return TRUE;
    case OID_GEN_XMIT_ERROR:
      TarvoAnswerValue(Answer, Adapter->TxErrorFrames);
      return TRUE;
    case OID_GEN_RCV_ERROR:
      TarvoAnswerValue(Answer, Adapter->RxErrorFrames);
      return TRUE;
    case OID_GEN_RCV_NO_BUFFER:
      TarvoAnswerValue(Answer, Adapter->RxBufferErrors);
      return TRUE;
    case OID_GEN_RCV_CRC_ERROR:
      TarvoAnswerValue(Answer, Adapter->RxCrcErrors);
      return TRUE;
    default:
      return FALSE;
  }
}

// TarvoAnswerEthernet: the answer to an object of the Ethernet operational group (0x0101).
// Returns FALSE when the object is not answered.
// Runs at DISPATCH_LEVEL.
static BOOLEAN TarvoAnswerEthernet(PTARVO_ADAPTER Adapter, NDIS_OID Oid,
                                   PTARVO_QUERY_ANSWER Answer) {
  switch (Oid) {
    case OID_802_3_PERMANENT_ADDRESS:
      TarvoAnswerBytes(Answer, Adapter->PermanentAddress, TARVO_ADDRESS_LENGTH);
      return TRUE;
    case OID_802_3_CURRENT_ADDRESS:
      TarvoAnswerBytes(Answer, Adapter->CurrentAddress, TARVO_ADDRESS_LENGTH);
      return TRUE;
    case OID_802_3_MAXIMUM_LIST_SIZE:
      TarvoAnswerValue(Answer, TARVO_MULTICAST_MAX);
      return TRUE;
    default:
      // The multicast list is listed as supported, but only set, never answered.
      return FALSE;
  }
}

// TarvoAnswerEthernetStatistics: the answer to an object of the Ethernet statistics group
// (0x0102). Returns FALSE when the object is not answered.
// Runs at DISPATCH_LEVEL.
static BOOLEAN TarvoAnswerEthernetStatistics(PTARVO_ADAPTER Adapter, NDIS_OID Oid,
                                             PTARVO_QUERY_ANSWER Answer) {
  switch (Oid) {
    case OID_802_3_RCV_ERROR_ALIGNMENT:
      TarvoAnswerValue(Answer, Adapter->RxFramingErrors);
      return TRUE;
    case OID_802_3_XMIT_ONE_COLLISION:
      TarvoAnswerValue(Answer, Adapter->TxOneRetryFrames);
      return TRUE;
    case OID_802_3_XMIT_MORE_COLLISIONS:
      TarvoAnswerValue(Answer, Adapter->TxMoreRetryFrames);
      return TRUE;
    case OID_802_3_XMIT_DEFERRED:
      TarvoAnswerValue(Answer, Adapter->TxDeferredFrames);
      return TRUE;
    case OID_802_3_XMIT_MAX_COLLISIONS:
      TarvoAnswerValue(Answer, Adapter->TxRetryErrors);
      return TRUE;
    case OID_802_3_RCV_OVERRUN:
      // The controller reports an overrun as a receive buffer error: the same counter as
      // OID_GEN_RCV_NO_BUFFER.
      TarvoAnswerValue(Answer, Adapter->RxBufferErrors);
      return TRUE;
    case OID_802_3_XMIT_UNDERRUN:
      TarvoAnswerValue(Answer, Adapter->TxUnderflows);
      return TRUE;
    case OID_802_3_XMIT_TIMES_CRS_LOST:
      TarvoAnswerValue(Answer, Adapter->TxLostCarrier);
      return TRUE;
    case OID_802_3_XMIT_LATE_COLLISIONS:
      TarvoAnswerValue(Answer, Adapter->TxLateCollisions);
      return TRUE;
    default:
      return FALSE;
  }
}

// TarvoQueryPrivateRequest: runs the private request record in the information buffer.
// The record is 24 bytes, 52 for the rule codes: a shorter buffer is refused with
// NDIS_STATUS_INVALID_LENGTH and the record's length in BytesNeeded, nothing read past it
// and nothing written. The record is executed on a copy, so that no code reaches beyond
// the caller's bytes. Returns NDIS_STATUS_SUCCESS, with BytesWritten the record's length,
// whatever the record's Status says.
// Runs at DISPATCH_LEVEL.
static NDIS_STATUS TarvoQueryPrivateRequest(PTARVO_ADAPTER Adapter, PVOID InformationBuffer,
                                            ULONG InformationBufferLength, PULONG BytesWritten,
                                            PULONG BytesNeeded) {
  TARVO_PRIVATE_REQUEST record;
  NdisZeroMemory(&record, sizeof(record));
  ULONG length = TARVO_PRIVATE_REQUEST_LENGTH;
  if (InformationBufferLength >= sizeof(record.Code)) {
    NdisMoveMemory(&record.Code, InformationBuffer, sizeof(record.Code));
    if (TarvoIsPrivateRuleCode(record.Code)) {
      length = TARVO_PRIVATE_RULE_REQUEST_LENGTH;
    }
  }
  if (InformationBufferLength < length) {
    *BytesNeeded = length;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  NdisMoveMemory(&record, InformationBuffer, length);
  TarvoPrivateRequest(Adapter, &record);
  NdisMoveMemory(InformationBuffer, &record, length);
  *BytesWritten = length;
  return NDIS_STATUS_SUCCESS;
}

// TarvoAnswerQuery: answers one information request. Oid: the object asked for.
// InformationBuffer, InformationBufferLength: where the answer goes and its room.
// BytesWritten: the answer's length, on success. BytesNeeded: the answer's length, when
// the room is too small. Returns NDIS_STATUS_SUCCESS, NDIS_STATUS_INVALID_LENGTH (nothing
// copied) or NDIS_STATUS_NOT_SUPPORTED (neither count written); never pends.
// Runs at DISPATCH_LEVEL, with ServiceLock held.
static NDIS_STATUS TarvoAnswerQuery(PTARVO_ADAPTER adapter, NDIS_OID Oid, PVOID InformationBuffer,
                                    ULONG InformationBufferLength, PULONG BytesWritten,
                                    PULONG BytesNeeded) {
  TARVO_QUERY_ANSWER answer;
  NdisZeroMemory(&answer, sizeof(answer));

  BOOLEAN answered = FALSE;
  switch (Oid & TARVO_OID_GROUP_MASK) {
    case TARVO_OID_GROUP_GENERAL:
      answered = TarvoAnswerGeneral(adapter, Oid, &answer);
      break;
    case TARVO_OID_GROUP_GENERAL_STATISTICS:
      answered = TarvoAnswerGeneralStatistics(adapter, Oid, &answer);
      break;
    case TARVO_OID_GROUP_ETHERNET:
      answered = TarvoAnswerEthernet(adapter, Oid, &answer);
      break;
    case TARVO_OID_GROUP_ETHERNET_STATISTICS:
      answered = TarvoAnswerEthernetStatistics(adapter, Oid, &answer);
      break;
    case TARVO_OID_GROUP_PRIVATE:
      if (Oid == OID_TARVO_SIGNATURE) {
        TarvoAnswerBytes(&answer, adapter->PrivateSignature, sizeof(adapter->PrivateSignature));
        answered = TRUE;
      }
      if (Oid == OID_TARVO_PRIVATE_REQUEST) {
        return TarvoQueryPrivateRequest(adapter, InformationBuffer, InformationBufferLength,
                                        BytesWritten, BytesNeeded);
      }
      break;
    default:
      break;
  }
  if (!answered) {
    return NDIS_STATUS_NOT_SUPPORTED;
  }

  if (answer.Length > InformationBufferLength) {
    *BytesNeeded = answer.Length;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  NdisMoveMemory(InformationBuffer, answer.Data, answer.Length);
  *BytesWritten = answer.Length;
  return NDIS_STATUS_SUCCESS;
}

// TarvoQueryInformation: the NDIS query handler. Answers the request (TarvoAnswerQuery)
// under ServiceLock, so that the Windows 9x service, which runs outside NDIS's
// serialization, never works on the adapter at the same time.
// Runs at DISPATCH_LEVEL.
NDIS_STATUS TarvoQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                  PVOID InformationBuffer, ULONG InformationBufferLength,
                                  PULONG BytesWritten, PULONG BytesNeeded) {
  PTARVO_ADAPTER adapter = static_cast<PTARVO_ADAPTER>(MiniportAdapterContext);
  NdisAcquireSpinLock(&ServiceLock);
  NDIS_STATUS status = TarvoAnswerQuery(adapter, Oid, InformationBuffer, InformationBufferLength,
                                        BytesWritten, BytesNeeded);
  NdisReleaseSpinLock(&ServiceLock);
  return status;
}
