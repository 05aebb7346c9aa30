#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# qz-pwr-mgmt-sim as a person uses it: a board kept between runs.
# Arguments: the command that runs it, i.e. its path, after the emulator's
# command line when it was cross-built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
# shellcheck source=tests/stock_board.sh
. "$here/stock_board.sh"
sim=("$@")
work=$(mktemp -d)
waiter=
cleanup() {
	[ -z "$waiter" ] || kill "$waiter" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
scratch=$work

# run ARGS...: one run of the simulated board; its status in $status, its
# output in "out" and "err".
run() {
	status=0
	"${sim[@]}" "$@" >out 2>err || status=$?
}

# mode_is MODE WHAT: the report in "out" starts as that of the stock board
# in MODE.
mode_is() {
	check "$2" "$(report_of "$1" - | head -n 2)" "$(head -n 2 out)"
}

run info
expect_status 0
grep -q "a stock board was created in .board" err && pass "creation notice" || fail "no creation notice"
mode_is Active "a stock board is Active"

"${sim[@]}" board write "$POLICY/scaling_governor" powersave
run info
expect_status 0
mode_is Conservation "the governor change is seen"
"${sim[@]}" board reset

# A state file that is not the board's JSON (an older text format, or an
# edit gone wrong) is refused, not replaced; `board reset` replaces it.
printf 'clock 1781676000\nmodel HV-7210E\n' >.board/board.state
run info
expect_status 1
expect_line "an unreadable state is refused" \
	"qz-pwr-mgmt-sim: 'qz-pwr-mgmt-sim board reset' makes it a stock board" err
check "the refused file is kept" "clock 1781676000" "$(head -n 1 .board/board.state)"
"${sim[@]}" board reset
run info
expect_status 0
mode_is Active "a reset board is Active"

run set --mode conservation --seconds 600
expect_status 0
expect_line "Conservation line" "System goes into Conservation mode" out
expect_line "the timer in the journal" "$(sim_journal_of "$(timer_on 600)")" err
run info
expect_status 0
mode_is Conservation "Conservation kept"
run set --mode active
expect_status 0
expect_line "Active line" "System goes into Active mode" out
expect_line "the timer stopped" "$(sim_journal_of "$TIMER_STOP")" err

# The timer comes due between runs: its service runs the utility while
# the timer is still loaded and active, so that run finds it and stops it,
# and nothing of it is left on the board.
run set --mode conservation --seconds 600
expect_status 0
sed -i 's/"due": [0-9]*/"due": 0/' .board/board.state
run info
expect_status 0
expect_line "the timer fires" "--- simulated HV-7210E: qz-pwr-wakeup.timer fired: qz-pwr-mgmt set -m active ---" err
expect_line "its run finds the timer active" "$(sim_journal_of "$TIMER_QUERY")" err
expect_line "its run stops the timer" "$(sim_journal_of "$TIMER_STOP")" err
grep -q "Failed to stop" err && fail "the timer's own stop failed" || pass "the timer's own stop succeeded"
expect_line "its run ends Conservation" "System goes into Active mode" out
"${sim[@]}" board show >state
grep -q '"timers": {}' state && pass "no timer left on the board" || fail "a timer is left on the board"
run info
mode_is Active "the board stays Active"

# The board is as the package leaves one: a Standby cycle is kept and
# counted, and info shows it on the next run.
run set --mode standby --seconds 60
expect_status 0
run info
grep -Eq '^Last Standby: [0-9-]+ [0-9:]+, slept 60\.0 s of 60, woken by RTC0$' out &&
	pass "info shows the last Standby" || fail "info shows no last Standby: $(tail -n 2 out)"
run info --prometheus
expect_line "the cycle is counted" 'qz_pwr_mgmt_transitions_total{transition="standby",outcome="done"} 1' out

run set --mode bogus
expect_status 1
expect_line "bad mode message" "unrecognized power mode 'bogus'" err
grep -q "what this run did (exit status 1)" err && pass "journal header" || fail "no journal header"

# Two runs on one board take one real lock, kept in the board's directory: a
# second `set` waits for the first, then finds the board as the first left it.
"${sim[@]}" board write "$POLICY/scaling_governor" powersave
# This shell holds it on descriptor 9, which no run may inherit.
exec 9>.board/qz-pwr-mgmt.lock
flock 9
printf '%s\n' "$$" >&9
"${sim[@]}" set --mode active >waiter.out 2>waiter.err 9>&- &
waiter=$!
for _ in $(seq 200); do
	grep -q "^Waiting" waiter.err 2>/dev/null && break
	sleep 0.05
done
check "the wait message" "Waiting for another qz-pwr-mgmt run to finish (pid $$)..." "$(head -1 waiter.err)"
kill -0 "$waiter" 2>/dev/null && pass "the second run waits" || fail "the second run did not wait"
# Another board has a lock of its own.
QZ_SIM_BOARD=other timeout 20 "${sim[@]}" set --mode conservation >out 2>err 9>&- &&
	pass "another board does not wait" || fail "another board waited or failed"
# What the first run did, before it lets go.
"${sim[@]}" board write "$POLICY/scaling_governor" performance 9>&-
exec 9>&-
status=0
wait "$waiter" || status=$?
waiter=
expect_status 255
check "the waiting run finds the board Active" "Warning: System is already in Active mode!" "$(cat waiter.out)"

# A run killed at any instant, its save included, leaves a board the next
# run reads, where a state file cut short would be refused until `board
# reset`.  The instants are spread over one run's time: the median of a few
# whole runs started as the killed ones are, then shortened after each run
# that ended before its kill and lengthened after each that did not, since
# the machine's load changes while the test runs.
now_us() { echo $(($(date +%s%N) / 1000)); }
times=()
for _ in 1 2 3 4 5; do
	start=$(now_us)
	"${sim[@]}" board write "$POLICY/scaling_governor" powersave >/dev/null 2>&1 &
	wait $!
	times+=($(($(now_us) - start)))
done
span=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
kills=200 landed=0 refused=0
governors=(powersave performance)
for i in $(seq "$kills"); do
	"${sim[@]}" board write "$POLICY/scaling_governor" "${governors[i % 2]}" >/dev/null 2>&1 &
	victim=$!
	delay=$((RANDOM * span / 32768))
	sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
	kill -KILL "$victim" 2>/dev/null || true
	status=0
	{ wait "$victim"; } 2>/dev/null || status=$?
	if [ "$status" = 137 ]; then
		landed=$((landed + 1))
		span=$((span * 21 / 20))
	else
		span=$((span * 9 / 10))
	fi
	run info
	if [ "$status" != 0 ]; then
		refused=$((refused + 1))
		[ "$refused" -gt 1 ] || sed 's/^/     /' err
		"${sim[@]}" board reset
	fi
done
echo "     $landed of $kills kills landed during a run (the last span: ${span} us)"
check "every kill left a board the next run reads" "0 of $kills" "$refused of $kills"
[ "$landed" -ge $((kills / 4)) ] && pass "the kills landed during the runs" ||
	fail "only $landed of $kills kills landed during a run"
[ ! -e .board/board.state.new ] && pass "no temporary state file is left" ||
	fail "a temporary state file is left"
summary
