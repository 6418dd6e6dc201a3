#!/bin/bash
# `vrnic run` with bad options, as a person types them: each is refused with exactly one line
# on standard error, nothing on standard output, exit status 2, and no hang.
set -u
VRNIC=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
printf 'not a capture\n' >"$WORK/notes.pcap"

failures=0
check() {  # expected message start, arguments...
  local expected=$1
  shift
  local status=0
  timeout 30 "$VRNIC" run "$@" >"$WORK/out" 2>"$WORK/err" || status=$?
  local lines
  lines=$(wc -l <"$WORK/err")
  if [ "$status" -ne 2 ] || [ "$lines" -ne 1 ] || [ -s "$WORK/out" ] ||
    ! grep -q "^vrnic: $expected" "$WORK/err"; then
    echo "FAIL: vrnic run $*: status $status, stderr: $(cat "$WORK/err"), stdout: $(head -c 200 "$WORK/out")"
    failures=$((failures + 1))
  fi
}

check "--tap vrx=9: unknown adapter" --tap vrx=9 --duration 1
check "--capture 7=x.pcap: no wire 7" --capture 7=x.pcap
check "replay $WORK/notes.pcap: " --replay "$WORK/notes.pcap"
check "replay $WORK/none.pcap: " --replay "$WORK/none.pcap"
check "--duration: only a run with --tap" --duration 3

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "PASS"
