#!/bin/bash
# Two network namespaces, each with a TAP interface, bridged through two simulated adapters
# of one machine by `vrnic run --tap`:
#
#   namespace A            vrnic (one machine, the driver loaded)                namespace B
#   10.0.0.1 TAP A ── wire 0 ── VRNICm41 ══ host bridge ══ VRNICm42 ── wire 1 ── TAP B 10.0.0.2
#
# Ping and a TCP transfer (both ways on one connection, then again with the roles swapped)
# must pass through the driver's receive and transmit paths; the captures of both wires,
# read back with tshark, must show the 802.1Q priorities the configured rules give: ICMP 2
# and TCP to port 80 3 on the frames the adapters sent towards the TAPs, and no tag on what
# Linux sent. Every namespace and process is removed at the end, whatever happens.
#
# usage: netns_bridge_test.sh VRNIC TRANSFER_PY
# Skips (exit 77) only when not root or without /dev/net/tun.
set -euo pipefail

VRNIC=$1
TRANSFER=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: network namespaces and TAP interfaces need root"
  exit 77
fi
if [ ! -c /dev/net/tun ]; then
  echo "SKIP: no /dev/net/tun on this machine"
  exit 77
fi
for tool in ip ping tshark python3 timeout; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/bootstrap installs it)"; exit 1; }
done

# Names of this run only, so that runs side by side do not meet.
id=$$
NS_A=vrnic-a-$id
NS_B=vrnic-b-$id
TAP_A=vra$id
TAP_B=vrb$id
WORK=$(mktemp -d)
VRNIC_PID=
SERVER_PID=

cleanup() {
  set +e
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null
  [ -n "$VRNIC_PID" ] && kill "$VRNIC_PID" 2>/dev/null && wait "$VRNIC_PID" 2>/dev/null
  ip netns del "$NS_A" 2>/dev/null
  ip netns del "$NS_B" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  if [ -f "$WORK/run.out" ]; then
    echo "---- vrnic output"
    cat "$WORK/run.out"
  fi
  exit 1
}

ip netns add "$NS_A"
ip netns add "$NS_B"

# The TAP interfaces come to life with vrnic, in this namespace; they are moved into the
# two namespaces once vrnic holds them, and vanish when it exits.
timeout 120 "$VRNIC" run --tap "$TAP_A=VRNICm41" --tap "$TAP_B=VRNICm42" \
  --capture "0=$WORK/wire0.pcap" --capture "1=$WORK/wire1.pcap" --duration 90 \
  >"$WORK/run.out" 2>&1 &
VRNIC_PID=$!

for _ in $(seq 100); do
  ip link show "$TAP_A" >/dev/null 2>&1 && ip link show "$TAP_B" >/dev/null 2>&1 && break
  kill -0 "$VRNIC_PID" 2>/dev/null || fail "vrnic ended before its TAP interfaces appeared"
  sleep 0.1
done
ip link show "$TAP_B" >/dev/null 2>&1 || fail "the TAP interfaces did not appear"

setup() {  # namespace, interface, address
  ip link set "$2" netns "$1"
  ip -n "$1" link set lo up
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" link set "$2" up
}
setup "$NS_A" "$TAP_A" 10.0.0.1
setup "$NS_B" "$TAP_B" 10.0.0.2

in_a() { ip netns exec "$NS_A" "$@"; }
in_b() { ip netns exec "$NS_B" "$@"; }

in_a ping -c 3 -i 0.2 -W 3 10.0.0.2 >"$WORK/ping-a.out" || fail "ping from A to B: $(cat "$WORK/ping-a.out")"
in_b ping -c 3 -i 0.2 -W 3 10.0.0.1 >"$WORK/ping-b.out" || fail "ping from B to A: $(cat "$WORK/ping-b.out")"
echo "ping A -> B: $(grep 'packets transmitted' "$WORK/ping-a.out")"
echo "ping B -> A: $(grep 'packets transmitted' "$WORK/ping-b.out")"

transfer() {  # server namespace, server address, client namespace, bytes
  ip netns exec "$1" timeout 30 python3 "$TRANSFER" serve "$2" 80 &
  SERVER_PID=$!
  local result
  result=$(ip netns exec "$3" timeout 30 python3 "$TRANSFER" send "$2" 80 "$4") ||
    fail "TCP transfer to $2: $result"
  wait "$SERVER_PID" || fail "the TCP server at $2 failed"
  SERVER_PID=
  echo "TCP to $2 port 80: $result"
}
transfer "$NS_B" 10.0.0.2 "$NS_A" 300000
transfer "$NS_A" 10.0.0.1 "$NS_B" 300000

kill -TERM "$VRNIC_PID"
status=0
wait "$VRNIC_PID" || status=$?
VRNIC_PID=
[ "$status" -eq 0 ] || fail "vrnic exited with status $status"
grep -q "stopped: terminated (SIGTERM)" "$WORK/run.out" || fail "vrnic did not stop at SIGTERM"
grep -q "verifier: clean" "$WORK/run.out" || fail "the verifier was not clean"

# The priorities on each wire, by what the frames carry: "priority count" lines.
priorities() {  # capture, display filter
  tshark -r "$1" -Y "$2" -T fields -e vlan.priority 2>/dev/null | sort | uniq -c |
    awk '{ if (NF == 1) print "untagged", $1; else print $2, $1 }'
}
expect_only() {  # capture, display filter, priority, what
  local seen
  seen=$(priorities "$1" "$2")
  [ -n "$seen" ] || fail "$4: no such frames in $(basename "$1")"
  if [ "$(echo "$seen" | awk '{print $1}' | sort -u)" != "$3" ]; then
    fail "$4: priorities seen (priority count): $seen; expected only $3"
  fi
  echo "$4: priority $3 ($(echo "$seen" | awk '{print $2}') frames)"
}
W0=$WORK/wire0.pcap
W1=$WORK/wire1.pcap
# Towards B, VRNICm42 sends on wire 1; towards A, VRNICm41 sends on wire 0.
expect_only "$W1" "icmp && ip.dst == 10.0.0.2" 2 "wire 1, ICMP to B"
expect_only "$W0" "icmp && ip.dst == 10.0.0.1" 2 "wire 0, ICMP to A"
expect_only "$W1" "tcp.dstport == 80 && ip.dst == 10.0.0.2" 3 "wire 1, TCP to B port 80"
expect_only "$W0" "tcp.dstport == 80 && ip.dst == 10.0.0.1" 3 "wire 0, TCP to A port 80"
expect_only "$W1" "tcp.srcport == 80 && ip.dst == 10.0.0.2" untagged "wire 1, TCP from port 80 to B"
# What Linux itself sent is never tagged.
expect_only "$W0" "ip.src == 10.0.0.1" untagged "wire 0, frames from A"
expect_only "$W1" "ip.src == 10.0.0.2" untagged "wire 1, frames from B"
echo "PASS"
