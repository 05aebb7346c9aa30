#!/usr/bin/env bash
# qz-pwr-mgmt-sim as a person uses it: a board kept between runs.
# Arguments: the command that runs it, i.e. its path, after the emulator's
# command line when it was cross-built.
set -euo pipefail
sim=("$@")
work=$(mktemp -d)
waiter=
cleanup() {
	[ -z "$waiter" ] || kill "$waiter" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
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

# Two runs on one board take one real lock, kept in the board's directory: a
# second `set` waits for the first, then finds the board as the first left it.
"${sim[@]}" board write /sys/devices/system/cpu/cpufreq/policy0/scaling_governor powersave
# This shell holds it on descriptor 9, which no run may inherit.
exec 9>.board/qz-pwr-mgmt.lock
flock 9
printf '777\n' >&9
"${sim[@]}" set --mode active >waiter.out 2>waiter.err 9>&- &
waiter=$!
for _ in $(seq 200); do
	grep -q "^Waiting" waiter.err 2>/dev/null && break
	sleep 0.05
done
[ "$(head -1 waiter.err)" = "Waiting for another qz-pwr-mgmt run to finish (pid 777)..." ] ||
	fail "no wait message: $(cat waiter.err)"
kill -0 "$waiter" 2>/dev/null || fail "the second run did not wait"
# Another board has a lock of its own.
QZ_SIM_BOARD=other timeout 20 "${sim[@]}" set --mode conservation >out 2>err 9>&- ||
	fail "other board waited or failed"
# What the first run did, before it lets go.
"${sim[@]}" board write /sys/devices/system/cpu/cpufreq/policy0/scaling_governor performance 9>&-
exec 9>&-
set +e
wait "$waiter"
status=$?
set -e
waiter=
[ "$status" = 255 ] || fail "waiting run exit $status"
[ "$(cat waiter.out)" = "Warning: System is already in Active mode!" ] || fail "waiting run: $(cat waiter.out)"
echo "sim executable: all checks passed"
