// The search of the 802.1p rule table, inline for the lookup (classifier.cc) and for the
// transmit path, which classifies every frame it sends while tagging is on. It only adds
// and compares: it allocates nothing, changes nothing, and walks one hashed list of each
// kind and the two wildcard lists.
//
// The order of the search is the precedence of the rules: exact before wildcard, address
// before IP within each, and within one list the rule added last first.
#pragma once

#include <ndis.h>

#include "tarvo.h"

// TarvoRemainderBy7: Sum % 7 for an address key's sum, which is below 2^17 (six bytes and
// a word): there the quotient is exactly Sum * ceil(2^32 / 7) / 2^32, one multiplication
// where the general 32-bit remainder takes a correction besides.
// Runs at any level.
static_assert(TARVO_PRIORITY_ADDRESS_LISTS == 7, "the address lists are found by Sum % 7");
static inline ULONG TarvoRemainderBy7(ULONG Sum) {
  ULONG quotient = static_cast<ULONG>((static_cast<ULONGLONG>(Sum) * 0x24924925u) >> 32);
  return Sum - quotient * TARVO_PRIORITY_ADDRESS_LISTS;
}

// TarvoHashKey: the hashed list of a key, a plain sum of its bytes and words taken in 32
// bits. Inline, so that the lookup computes both of its hashes in place.
// Key: the key. Kind: TARVO_RULE_KIND_ADDRESS hashes the address and EtherType; any other
// kind hashes the IP address, protocol and ports.
// Returns 0 to 6 for an address key, 7 to 23 for any other.
// Runs at any level.
// The byte sums are written out: a loop over six bytes costs three times their additions.
static_assert(TARVO_ADDRESS_LENGTH == 6 && TARVO_IP_ADDRESS_LENGTH == 4,
              "the sums below add every byte of the address fields");
static inline ULONG TarvoHashKey(const PRIORITY_KEY* Key, USHORT Kind) {
  ULONG sum = 0;
  if (Kind == TARVO_RULE_KIND_ADDRESS) {
    const UCHAR* address = Key->DestinationAddress;
    sum = static_cast<ULONG>(address[0]) + address[1] + address[2] + address[3] + address[4] +
          address[5];
    sum += Key->EtherType;
    return TarvoRemainderBy7(sum);
  }
  const UCHAR* ipAddress = Key->IpAddress;
  sum = static_cast<ULONG>(ipAddress[0]) + ipAddress[1] + ipAddress[2] + ipAddress[3];
  sum += Key->Protocol;
  sum += Key->DestinationPort;
  sum += Key->SourcePort;
  return TARVO_PRIORITY_FIRST_IP_LIST + sum % TARVO_PRIORITY_IP_LISTS;
}

// TarvoExactAddressMatch: an exact address rule applies when EtherType and all six address
// bytes equal the key's. The EtherType follows the address in a rule as in a key, so the
// two are compared as one piece of eight bytes.
// Runs at any level.
static_assert(FIELD_OFFSET(PRIORITY_RULE, EtherType) ==
                      FIELD_OFFSET(PRIORITY_RULE, DestinationAddress) + TARVO_ADDRESS_LENGTH &&
                  FIELD_OFFSET(PRIORITY_KEY, EtherType) ==
                      FIELD_OFFSET(PRIORITY_KEY, DestinationAddress) + TARVO_ADDRESS_LENGTH,
              "the address and EtherType are one piece in a rule and in a key");
static inline BOOLEAN TarvoExactAddressMatch(const PRIORITY_RULE* Rule, const PRIORITY_KEY* Key) {
  return NdisEqualMemory(Rule->DestinationAddress, Key->DestinationAddress,
                         TARVO_ADDRESS_LENGTH + sizeof(Key->EtherType))
             ? TRUE
             : FALSE;
}

// TarvoExactIpMatch: an exact IP rule applies when protocol, both ports and all four
// address bytes equal the key's.
// Runs at any level.
static inline BOOLEAN TarvoExactIpMatch(const PRIORITY_RULE* Rule, const PRIORITY_KEY* Key) {
  return Rule->Protocol == Key->Protocol && Rule->DestinationPort == Key->DestinationPort &&
                 Rule->SourcePort == Key->SourcePort &&
                 NdisEqualMemory(Rule->IpAddress, Key->IpAddress, TARVO_IP_ADDRESS_LENGTH)
             ? TRUE
             : FALSE;
}

// TarvoOpenOrEqual: a wildcard rule's number field leaves the key's open when it is 0, and
// otherwise must equal it.
// Runs at any level.
static inline BOOLEAN TarvoOpenOrEqual(USHORT RuleValue, USHORT KeyValue) {
  return RuleValue == KeyValue || RuleValue == 0 ? TRUE : FALSE;
}

// TarvoWildcardAddressMatch: a wildcard address rule applies when its EtherType is 0 or
// equals the key's, and its first four address bytes equal the key's (an all-zero address
// is compared like any other). The EtherType is tested first: it is one word, and the four
// address bytes are then compared as one.
// Runs at any level.
static inline BOOLEAN TarvoWildcardAddressMatch(const PRIORITY_RULE* Rule,
                                                const PRIORITY_KEY* Key) {
  return TarvoOpenOrEqual(Rule->EtherType, Key->EtherType) &&
                 NdisEqualMemory(Rule->DestinationAddress, Key->DestinationAddress,
                                 TARVO_PRIORITY_WILDCARD_ADDRESS_BYTES)
             ? TRUE
             : FALSE;
}

// TarvoWildcardIpMatch: a wildcard IP rule applies when its protocol and ports are each 0 or
// equal to the key's, and its IP address, unless its last byte is 0, equals the key's.
// Runs at any level.
static inline BOOLEAN TarvoWildcardIpMatch(const PRIORITY_RULE* Rule, const PRIORITY_KEY* Key) {
  if (!TarvoOpenOrEqual(Rule->Protocol, Key->Protocol) ||
      !TarvoOpenOrEqual(Rule->DestinationPort, Key->DestinationPort) ||
      !TarvoOpenOrEqual(Rule->SourcePort, Key->SourcePort)) {
    return FALSE;
  }
  if (Rule->IpAddress[TARVO_PRIORITY_WILDCARD_IP_BYTE] == 0) {
    return TRUE;
  }
  return NdisEqualMemory(Rule->IpAddress, Key->IpAddress, TARVO_IP_ADDRESS_LENGTH) ? TRUE : FALSE;
}

// TarvoLookUpPriorityRule: TarvoFindPriorityRule's search of Table, which exists. Inline,
// so that the transmit path searches with the key it has just built, in place.
// Runs at IRQL <= DISPATCH_LEVEL, with PriorityRuleLock held.
static TARVO_FORCEINLINE PPRIORITY_RULE TarvoLookUpPriorityRule(PPRIORITY_RULE* Table,
                                                                const PRIORITY_KEY* Key) {
  // The comparisons are inline: a wildcard list is walked rule by rule, and a call per rule
  // would cost as much as the comparison itself.
  PPRIORITY_RULE rule = Table[TarvoHashKey(Key, TARVO_RULE_KIND_ADDRESS)];
  for (; rule != NULL; rule = rule->Next) {
    if (TarvoExactAddressMatch(rule, Key)) {
      return rule;
    }
  }
  for (rule = Table[TarvoHashKey(Key, TARVO_RULE_KIND_IP)]; rule != NULL; rule = rule->Next) {
    if (TarvoExactIpMatch(rule, Key)) {
      return rule;
    }
  }
  for (rule = Table[TARVO_PRIORITY_WILDCARD_ADDRESS_LIST]; rule != NULL; rule = rule->Next) {
    if (TarvoWildcardAddressMatch(rule, Key)) {
      return rule;
    }
  }
  for (rule = Table[TARVO_PRIORITY_WILDCARD_IP_LIST]; rule != NULL; rule = rule->Next) {
    if (TarvoWildcardIpMatch(rule, Key)) {
      return rule;
    }
  }
  return NULL;
}
