// The 802.1p rule table: the driver-wide array of list heads, and the rules in its lists.
// The configuration reading creates the table and fills it; the private request adds rules
// and clears them; the transmit path of every adapter looks rules up (classifier.cc).
//
// Nothing here takes a lock: the driver has none of its own. So that a lookup which runs
// between two steps of a change still finds consistent lists, a rule is complete before
// it is linked in, and a list is unlinked from its head before its rules are freed.
#include <ndis.h>

#include "tarvo.h"

// The rule lists, TARVO_PRIORITY_LIST_COUNT heads; NULL until a table is created.
PPRIORITY_RULE* PriorityRuleTable;
NDIS_SPIN_LOCK PriorityRuleLock;

// Ordinary non-paged memory, which can be taken and given back at DISPATCH_LEVEL, where the
// private request adds and clears rules.
static constexpr UINT TarvoRuleMemoryFlags = 0;
constinit static const NDIS_PHYSICAL_ADDRESS TarvoHighestAcceptableAddress =
    NDIS_PHYSICAL_ADDRESS_CONST(-1, -1);

static constexpr UINT TarvoRuleTableLength = TARVO_PRIORITY_LIST_COUNT * sizeof(PPRIORITY_RULE);

// TarvoFreeRuleList: frees every rule of a list that is no longer reachable from a table.
// Rule: the first rule, or NULL. Returns nothing.
// Runs at IRQL <= DISPATCH_LEVEL.
static VOID TarvoFreeRuleList(PPRIORITY_RULE Rule) {
  while (Rule != NULL) {
    PPRIORITY_RULE next = Rule->Next;
    NdisFreeMemory(Rule, sizeof(PRIORITY_RULE), TarvoRuleMemoryFlags);
    Rule = next;
  }
}

// TarvoFreeRuleTable: frees the rules of every list of Table, then the array itself.
// Table: an array of list heads that is no longer PriorityRuleTable. Returns nothing.
// Runs at IRQL <= DISPATCH_LEVEL.
static VOID TarvoFreeRuleTable(PPRIORITY_RULE* Table) {
  for (ULONG i = 0; i < TARVO_PRIORITY_LIST_COUNT; i++) {
    TarvoFreeRuleList(Table[i]);
  }
  NdisFreeMemory(Table, TarvoRuleTableLength, TarvoRuleMemoryFlags);
}

// TarvoCreatePriorityRuleTable: makes a new, empty table the driver's rule table. A table
// made earlier (by another adapter's configuration) is released with all its rules.
// Returns NDIS_STATUS_SUCCESS, or NDIS_STATUS_RESOURCES when no memory could be had for
// the array; then the table in force before, or none, stays as it was.
// Runs at IRQL <= DISPATCH_LEVEL.
NDIS_STATUS TarvoCreatePriorityRuleTable(VOID) {
  PVOID block = NULL;
  if (NdisAllocateMemory(&block, TarvoRuleTableLength, TarvoRuleMemoryFlags,
                         TarvoHighestAcceptableAddress) != NDIS_STATUS_SUCCESS ||
      block == NULL) {
    return NDIS_STATUS_RESOURCES;
  }
  NdisZeroMemory(block, TarvoRuleTableLength);

  // The new table is in force before the old one goes, and the old one is freed only after
  // the lock is given back: no lookup can still be walking it then.
  NdisAcquireSpinLock(&PriorityRuleLock);
  PPRIORITY_RULE* old = PriorityRuleTable;
  PriorityRuleTable = static_cast<PPRIORITY_RULE*>(block);
  NdisReleaseSpinLock(&PriorityRuleLock);
  if (old != NULL) {
    TarvoFreeRuleTable(old);
  }
  return NDIS_STATUS_SUCCESS;
}

// TarvoFreePriorityRuleTable: releases the table and every rule in it; afterwards no table
// exists, as before the first was created. Nothing happens when none exists.
// Returns nothing.
// Runs at IRQL <= DISPATCH_LEVEL.
VOID TarvoFreePriorityRuleTable(VOID) {
  if (PriorityRuleTable == NULL) {
    return;  // nothing to take out, and nobody to keep out
  }
  NdisAcquireSpinLock(&PriorityRuleLock);
  PPRIORITY_RULE* old = PriorityRuleTable;
  PriorityRuleTable = NULL;
  NdisReleaseSpinLock(&PriorityRuleLock);
  if (old == NULL) {
    return;
  }
  TarvoFreeRuleTable(old);
}

// TarvoAddPriorityRule: adds one rule in front of its list, so that of two matching rules
// of one list the one added last is found. Equal rules are neither merged nor replaced.
// Key: the rule's fields and Priority. Wildcard: nonzero puts the rule into the wildcard
// list of its kind. Kind: TARVO_RULE_KIND_ADDRESS takes the address fields of Key; any
// other kind is an IP rule and takes the IP fields.
// Returns the new rule, or NULL when no table exists or no memory could be had; the rule
// is then dropped and the table is as it was.
// Runs at IRQL <= DISPATCH_LEVEL.
PPRIORITY_RULE TarvoAddPriorityRule(const PRIORITY_KEY* Key, ULONG Wildcard, USHORT Kind) {
  PPRIORITY_RULE* table = PriorityRuleTable;
  if (table == NULL) {
    return NULL;
  }

  ULONG index = 0;
  if (Wildcard != 0) {
    index = Kind == TARVO_RULE_KIND_ADDRESS ? TARVO_PRIORITY_WILDCARD_ADDRESS_LIST
                                            : TARVO_PRIORITY_WILDCARD_IP_LIST;
  } else {
    index = TarvoHashPriorityKey(Key, Kind);
  }

  PVOID block = NULL;
  if (NdisAllocateMemory(&block, sizeof(PRIORITY_RULE), TarvoRuleMemoryFlags,
                         TarvoHighestAcceptableAddress) != NDIS_STATUS_SUCCESS ||
      block == NULL) {
    return NULL;
  }
  // NDIS does not zero what it gives; the fields the kind does not use must read as zero.
  NdisZeroMemory(block, sizeof(PRIORITY_RULE));
  PPRIORITY_RULE rule = static_cast<PPRIORITY_RULE>(block);

  if (Kind == TARVO_RULE_KIND_ADDRESS) {
    NdisMoveMemory(rule->DestinationAddress, Key->DestinationAddress, TARVO_ADDRESS_LENGTH);
    rule->EtherType = Key->EtherType;
  } else {
    rule->Protocol = Key->Protocol;
    rule->DestinationPort = Key->DestinationPort;
    rule->SourcePort = Key->SourcePort;
    NdisMoveMemory(rule->IpAddress, Key->IpAddress, TARVO_IP_ADDRESS_LENGTH);
  }
  rule->Priority = Key->Priority;

  // Filled first, linked last: a half-filled rule of zeros would match as a wildcard. The
  // table may have been replaced or freed while the rule was made: link it into the table
  // in force, or drop it when there is none.
  NdisAcquireSpinLock(&PriorityRuleLock);
  table = PriorityRuleTable;
  if (table != NULL) {
    rule->Next = table[index];
    table[index] = rule;
  }
  NdisReleaseSpinLock(&PriorityRuleLock);
  if (table == NULL) {
    NdisFreeMemory(rule, sizeof(PRIORITY_RULE), TarvoRuleMemoryFlags);
    return NULL;
  }
  return rule;
}

// TarvoClearPriorityRules: removes and frees every rule of the table; the array stays, and
// rules added afterwards go into it. Nothing happens when no table exists.
// Returns NDIS_STATUS_SUCCESS (0).
// Runs at IRQL <= DISPATCH_LEVEL.
NDIS_STATUS TarvoClearPriorityRules(VOID) {
  // The lists are taken out under the lock and freed after it, once no lookup can reach them.
  PPRIORITY_RULE lists[TARVO_PRIORITY_LIST_COUNT];
  NdisAcquireSpinLock(&PriorityRuleLock);
  PPRIORITY_RULE* table = PriorityRuleTable;
  for (ULONG i = 0; i < TARVO_PRIORITY_LIST_COUNT; i++) {
    lists[i] = table != NULL ? table[i] : NULL;
    if (table != NULL) {
      table[i] = NULL;
    }
  }
  NdisReleaseSpinLock(&PriorityRuleLock);
  for (ULONG i = 0; i < TARVO_PRIORITY_LIST_COUNT; i++) {
    TarvoFreeRuleList(lists[i]);
  }
  return NDIS_STATUS_SUCCESS;
}
