#!/bin/sh
# Runs the vrnic binary on bad input files: each must end with exit status 2 and one line on
# standard error, "vrnic: " and the expected message (which names the file and the line), and
# nothing may hang (each run is bounded by the test's timeout).
# Usage: bad_input_test.sh VRNIC FIXTURES
set -u
vrnic=$1
dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# expect DESCRIPTION EXPECTED-MESSAGE-PREFIX ARGUMENTS...
expect() {
  what=$1 message=$2
  shift 2
  "$vrnic" "$@" >"$scratch/out" 2>"$scratch/err"
  status=$?
  lines=$(wc -l <"$scratch/err")
  first=$(head -n 1 "$scratch/err")
  case "$first" in
    "vrnic: $message"*) matched=yes ;;
    *) matched=no ;;
  esac
  if [ "$status" -ne 2 ] || [ "$lines" -ne 1 ] || [ "$matched" != yes ]; then
    printf 'FAIL %s: status %s, %s line(s) on stderr:\n' "$what" "$status" "$lines"
    cat "$scratch/err"
    printf '  expected: vrnic: %s...\n' "$message"
    failures=$((failures + 1))
  else
    printf 'ok   %s: %s\n' "$what" "$first"
  fi
}

for command in probe run; do
  expect "$command, missing machine file" "$dir/missing.toml: cannot open: No such file" \
    $command --machine "$dir/missing.toml"
  expect "$command, directory as machine file" "$dir: is a directory" $command --machine "$dir"
  expect "$command, misspelt key" "$dir/typo.toml:5:1: unknown key pci.revison" \
    $command --machine "$dir/typo.toml"
  expect "$command, slot out of range" "$dir/range.toml:2:10: pci.device: 40 is out of range" \
    $command --machine "$dir/range.toml"
  expect "$command, TOML syntax" "$dir/syntax.toml:1:" $command --machine "$dir/syntax.toml"
  expect "$command, malformed dword" "$dir/dword.reg:5:13: unexpected text after the value" \
    $command --registry "$dir/dword.reg"
  expect "$command, key of another program" "$dir/key.reg:3:2: [HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo]" \
    $command --registry "$dir/key.reg"
  expect "$command, unknown header" "$dir/header.reg:1:1: not a registry file" \
    $command --registry "$dir/header.reg"
  expect "$command, missing second registry file" "$dir/missing.reg: cannot open" \
    $command --registry "$dir/valid.reg" --registry "$dir/missing.reg"
  expect "$command, endless device" "/dev/zero: larger than" $command --registry /dev/zero
done

if [ "$failures" -ne 0 ]; then
  echo "$failures bad input(s) not refused as they should be"
  exit 1
fi
