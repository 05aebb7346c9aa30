#!/usr/bin/env bash
# qz-pwr-mgmt-sim as a person uses it: a board kept between runs.
# Arguments: the command that runs it, i.e. its path, after the emulator's
# command line when it was cross-built.
set -euo pipefail
sim=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

"${sim[@]}" info >out 2>err || fail "info exit $?"
grep -q "a stock board was created in .board" err || fail "no creation notice"
head -2 out | tr '\n' '|' | grep -qx "Current Power Mode:|  Active|" || fail "stock board is not Active"

"${sim[@]}" board write /sys/devices/system/cpu/cpufreq/policy0/scaling_governor powersave
"${sim[@]}" info >out 2>err || fail "info exit $?"
head -2 out | tr '\n' '|' | grep -qx "Current Power Mode:|  Conservation|" || fail "governor change not seen"
"${sim[@]}" board reset

"${sim[@]}" set --mode conservation --seconds 600 >out 2>err || fail "conservation exit $?"
grep -qx "System goes into Conservation mode" out || fail "no Conservation line"
grep -qx "  run systemd-run --unit=qz-pwr-wakeup --quiet --collect --on-active=600 qz-pwr-mgmt set -m active" err \
	|| fail "no timer in the journal"
"${sim[@]}" info >out 2>err
grep -qx "  Conservation" out || fail "Conservation not kept"
"${sim[@]}" set --mode active >out 2>err || fail "active exit $?"
grep -qx "System goes into Active mode" out || fail "no Active line"
grep -qx "  run systemctl stop qz-pwr-wakeup.timer" err || fail "timer not stopped"

set +e
"${sim[@]}" set --mode bogus >out 2>err
status=$?
set -e
[ "$status" = 1 ] || fail "bad mode exit $status"
grep -qx "unrecognized power mode 'bogus'" err || fail "bad mode message"
grep -q "what this run did (exit status 1)" err || fail "journal header"
echo "sim executable: all checks passed"
