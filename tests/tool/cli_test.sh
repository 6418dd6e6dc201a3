#!/bin/bash
# The `vrnic` binary driven the way a person drives it: `serve` in the background on a
# temporary socket with `ctl` and `diag` against it, and `script` files. Every bad input
# must end in one line on stderr and a non-zero exit, never a crash or a hang.
#   cli_test.sh VRNIC SCRIPTS SCENARIO
set -u
VRNIC=$1
SCRIPTS=$2
SCENARIO=$3
WORK=$(mktemp -d)
SOCKET=$WORK/vrnic.sock
SERVER=
trap '[ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null; rm -rf "$WORK"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# run EXPECTED_STATUS COMMAND...: runs with a time limit; stdout in $WORK/out, stderr in $WORK/err.
run() {
  local expected=$1
  shift
  timeout 60 "$@" >"$WORK/out" 2>"$WORK/err"
  local status=$?
  [ "$status" -eq 124 ] && fail "hung: $*"
  [ "$status" -ge 128 ] && fail "crashed with signal $((status - 128)): $*"
  [ "$status" -eq "$expected" ] || fail "exit $status, not $expected: $* (stderr: $(cat "$WORK/err"))"
}

# The output must contain the text.
has() { grep -qF -- "$1" "$WORK/out" || fail "output lacks \"$1\": $(cat "$WORK/out")"; }
# stderr must be exactly one line containing the text.
one_line_error() {
  [ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "stderr is not one line: $(cat "$WORK/err")"
  grep -qF -- "$1" "$WORK/err" || fail "stderr lacks \"$1\": $(cat "$WORK/err")"
}

start_server() {
  # A new file each time: the old one says "listening" already.
  rm -f "$WORK/server.out"
  "$VRNIC" serve --socket "$SOCKET" "$@" >"$WORK/server.out" 2>&1 &
  SERVER=$!
  for _ in $(seq 100); do
    grep -qsF "listening on $SOCKET" "$WORK/server.out" && return 0
    kill -0 "$SERVER" 2>/dev/null || fail "the server ended: $(cat "$WORK/server.out")"
    sleep 0.1
  done
  fail "the server did not listen on $SOCKET"
}

ctl() { run "$1" "$VRNIC" ctl --socket "$SOCKET" "${@:2}"; }
diag() { run "$1" "$VRNIC" diag --socket "$SOCKET" "${@:2}"; }

case $SCENARIO in
serve)
  start_server
  ctl 0 adapters
  has "VRNICm41   yes  pci:0"
  ctl 0 --json query VRNICm41 OID_GEN_MAXIMUM_LOOKAHEAD length=4
  has '"data":"dc050000"'
  has '"ok":true'
  ctl 0 '{"cmd":"private","adapter":"VRNICm42","code":"current-address","id":42}' --json
  has '"address":"02-E8-00-00-00-42"'
  has '"id":42'
  ctl 0 send VRNICm41 02e800000042020000000001080045000000 count=3
  ctl 0 advance ms=5
  ctl 0 wire data=false
  has "slot 1: 02:00:00:00:00:01 > 02:e8:00:00:00:42 type 0x0800, 64 bytes, FCS ok"

  # Bad input: one line, non-zero, and the server goes on.
  ctl 1 frobnicate
  one_line_error 'unknown command "frobnicate"'
  ctl 1 query VRNICm47 OID_GEN_XMIT_OK
  one_line_error 'unknown adapter "VRNICm47"'
  ctl 1 send VRNICm41 00zz
  one_line_error "malformed hex"
  ctl 1 query VRNICm41 OID_GEN_WHATEVER
  one_line_error 'unknown OID "OID_GEN_WHATEVER"'
  ctl 1 '{"cmd": "query", '
  one_line_error "not a JSON request"
  ctl 1 time soon
  one_line_error "too many words"
  ctl 0 time
  has "time_us"
  # A client that goes away while its long command runs: the server drops the answer and
  # serves the next client.
  timeout -s KILL 0.5 "$VRNIC" ctl --socket "$SOCKET" advance s=300000 >/dev/null 2>&1
  ctl 0 time
  has "time_us"
  kill -0 "$SERVER" 2>/dev/null || fail "the server died with its client: $(cat "$WORK/server.out")"

  # Requests from standard input over one connection; the first failing one ends the run.
  printf 'time\n# a comment\n{"cmd":"adapters"}\n' >"$WORK/in"
  run 0 sh -c "\"$VRNIC\" ctl --socket \"$SOCKET\" - <\"$WORK/in\""
  has "> time"
  has "VRNICm42   yes  pci:1"
  printf 'time\nquery VRNICm47 OID_GEN_XMIT_OK\ntime\n' >"$WORK/in"
  run 1 sh -c "\"$VRNIC\" ctl --socket \"$SOCKET\" - <\"$WORK/in\""
  one_line_error 'vrnic ctl: line 2: unknown adapter "VRNICm47"'

  ctl 0 quit
  wait "$SERVER"
  status=$?
  SERVER=
  [ "$status" -eq 0 ] || fail "the server stopped with $status: $(cat "$WORK/server.out")"
  grep -qF "verifier: clean" "$WORK/server.out" || fail "no clean verdict: $(cat "$WORK/server.out")"
  [ -e "$SOCKET" ] && fail "the socket was left behind"
  ctl 2 adapters
  one_line_error "cannot connect to $SOCKET"
  ;;
diag)
  start_server
  diag 0 counters
  has "tx-ok-frames"
  has "rx-crc-errors"
  diag 0 csr 15
  has "CSR15 = 0x0180"
  diag 0 csr 15 0x0080
  has "CSR15 = 0x0080 (after the write)"
  diag 0 --adapter VRNICm42 bcr 9
  has "BCR9 = 0x"
  diag 0 --json address
  has '"permanent":"00-00-E8-01-26-01"'
  diag 0 version
  has "driver KVRAN4M version 4.11"
  diag 0 --adapter 1 link
  has "link 10 Mbit/s, full duplex, medium connected"
  diag 0 multicast
  has "the multicast list is empty"
  diag 0 tagging
  has "802.1p tagging off"
  # Tagging is off on this adapter, so the driver refuses a new rule.
  diag 1 rule add ip 17 5004 0 10.0.0.2 5
  one_line_error "add-rule: the driver refused the request (record status 0xFFFF)"
  diag 1 rule add ip 17 5004
  one_line_error "usage: vrnic diag rule add ip PROTOCOL DPORT SPORT IPV4 PRIORITY"
  diag 1 csr fifteen
  one_line_error 'register number "fifteen" is not a number'
  diag 1 --adapter VRNICm49 counters
  one_line_error 'unknown adapter "VRNICm49"'
  diag 1 teleport
  one_line_error 'unknown diag subcommand "teleport"'
  ;;
diag-rules)
  # With tagging configured the rules go in, and a lookup answers the matched priority.
  start_server
  ctl 0 halt VRNICm41
  ctl 0 initialize VRNICm41 parameters.Priority8021p=1
  diag 0 tagging on
  has "802.1p tagging on"
  diag 0 rule add ip 17 5004 0 10.0.0.2 5
  has "rule added"
  diag 0 rule find ip 17 5004 40000 10.0.0.2
  has "a rule matches: priority 5"
  diag 0 rule clear
  diag 0 rule find ip 17 5004 40000 10.0.0.2
  has "no rule matches"
  ;;
server-gone)
  # The server is killed: the next request is one line and exit 2, and so is one to a
  # server that stops while a client waits.
  start_server
  ctl 0 time
  kill -9 "$SERVER"
  wait "$SERVER" 2>/dev/null
  SERVER=
  ctl 2 time
  one_line_error "cannot connect to $SOCKET"
  # A stale socket file is replaced by the next server.
  start_server
  ctl 0 time
  run 2 "$VRNIC" serve --socket "$SOCKET"
  one_line_error "another server is listening on $SOCKET"
  touch "$WORK/plain-file"
  run 2 "$VRNIC" serve --socket "$WORK/plain-file"
  one_line_error "exists and is not a socket"
  ;;
script)
  run 0 "$VRNIC" script "$SCRIPTS/exchange.vrs"
  has "> send VRNICm41"
  has "NDIS_STATUS_MEDIA_DISCONNECT"
  has "NDIS_STATUS_MEDIA_CONNECT"
  has "VRNICm42 query OID_GEN_RCV_OK (buffer 4): NDIS_STATUS_SUCCESS, bytes written 4"
  has "verifier: clean"
  run 0 "$VRNIC" script --json "$SCRIPTS/exchange.vrs"
  [ "$(grep -c '"ok":true' "$WORK/out")" -eq 14 ] || fail "not 14 answers: $(cat "$WORK/out")"
  run 1 "$VRNIC" script "$SCRIPTS/bad_line.vrs"
  one_line_error "bad_line.vrs:3: unknown adapter \"VRNICm47\""
  run 2 "$VRNIC" script "$WORK/no-such-script.vrs"
  one_line_error "cannot read $WORK/no-such-script.vrs: No such file or directory"
  run 2 "$VRNIC" script "$WORK"
  one_line_error "it is a directory"
  ;;
machine-file)
  # A machine file and registry files: the rules the registry gives are in force at once.
  EXAMPLES=$SCRIPTS/../../../docs/examples
  start_server --machine "$EXAMPLES/nt4-two-adapters.toml" --registry "$EXAMPLES/priority-rules.reg"
  diag 0 tagging
  has "802.1p tagging on"
  diag 0 rule find ip 17 5004 40000 10.0.0.2
  has "a rule matches: priority 5"
  ctl 0 quit
  wait "$SERVER"
  SERVER=
  run 0 "$VRNIC" script --machine "$EXAMPLES/win9x-laptop-dock.toml" "$SCRIPTS/win9x.vrs"
  has '0x9624   "KVRAN4M "'
  has "companion 0x9625 loaded:"
  run 2 "$VRNIC" serve --socket "$SOCKET" --machine "$WORK/none.toml"
  one_line_error "vrnic serve: $WORK/none.toml: cannot open"
  [ -e "$SOCKET" ] && fail "a socket for a machine that never booted"
  run 2 "$VRNIC" script --registry "$WORK/none.reg" "$SCRIPTS/win9x.vrs"
  one_line_error "vrnic script: $WORK/none.reg"
  ;;
progress)
  # On a terminal a long advance shows its progress on stderr; in a pipe it does not.
  command -v script >/dev/null || { echo "no script(1): skipped"; exit 0; }
  timeout 60 script -qec "$VRNIC script $SCRIPTS/long_advance.vrs" /dev/null >"$WORK/out" 2>&1 ||
    fail "the script failed: $(cat "$WORK/out")"
  has "advance: 15.0 s of 30.0 s (50%)"
  run 0 "$VRNIC" script "$SCRIPTS/long_advance.vrs"
  [ -s "$WORK/err" ] && fail "progress in a pipe: $(cat "$WORK/err")"
  ;;
*)
  fail "unknown scenario $SCENARIO"
  ;;
esac
echo "PASS: $SCENARIO"
