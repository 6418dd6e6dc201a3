// The 802.1p classifier: finds the rule of the driver-wide table (rule_table.cc) that
// applies to a frame's key, with the search of rule_lookup.h.
#include <ndis.h>

#include "tarvo.h"
#include "priority/rule_lookup.h"

// TarvoHashPriorityKey: the hashed list of a key (TarvoHashKey), for the rule table.
// Runs at any level.
ULONG TarvoHashPriorityKey(const PRIORITY_KEY* Key, USHORT Kind) {
  return TarvoHashKey(Key, Kind);
}

// TarvoMatchWildcardRule: whether a wildcard rule applies to a key.
// Rule: a rule of a wildcard list. Key: the frame's key. Kind: TARVO_RULE_KIND_ADDRESS
// compares the EtherType, unless the rule's is 0, and the first four address bytes (an
// all-zero address is compared like any other); any other kind compares protocol and
// ports where the rule's are not 0, and the IP address unless its last byte is 0.
// Returns TRUE when the rule applies.
// Runs at any level.
BOOLEAN TarvoMatchWildcardRule(const PRIORITY_RULE* Rule, const PRIORITY_KEY* Key, USHORT Kind) {
  return Kind == TARVO_RULE_KIND_ADDRESS ? TarvoWildcardAddressMatch(Rule, Key)
                                         : TarvoWildcardIpMatch(Rule, Key);
}

// TarvoFindPriorityRule: finds the rule that applies to a key. Every key is looked up in
// all four places, whatever fields it holds: a key with only IP fields is also compared
// with the exact address rules of its zero address.
// Key: the key of a frame, or one built by the private request.
// Returns the first matching rule (its Priority may be 0 or above 7; the caller keeps the
// low 3 bits), or NULL when none matches or no table exists.
// Runs at IRQL <= DISPATCH_LEVEL.
PPRIORITY_RULE TarvoFindPriorityRule(const PRIORITY_KEY* Key) {
  // The table pointer is read once, so that all four searches walk the same table.
  PPRIORITY_RULE* table = PriorityRuleTable;
  if (table == NULL) {
    return NULL;
  }
  return TarvoLookUpPriorityRule(table, Key);
}
