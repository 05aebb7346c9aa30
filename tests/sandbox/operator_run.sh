# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The sandbox's scenarios of the run itself, sourced by inside.sh after
# scenarios.sh: a run nested in a suspend script, a lock that only root can
# hold (and the changes another user asks for, which stop there), a maker's
# tool that leaves a background child behind, and a start with closed
# descriptors, an ignored SIGCHLD or a full standard output.

# A suspend script, as an operator writes one, that also tries a nested set:
# what each nested run printed and how it ended land in $S/nested-*.
nested_suspend_script() {
	cat >"$SCRIPTS/custom-suspend.sh" <<EOF || fatal "cannot write the suspend script"
#!/bin/sh
. $S/standins/calls.sh
log_call "\$@"
printf '%s\n' "\$QZ_PWR_MGMT_HOLDER" >$S/nested-holder
cat /run/qz-pwr-mgmt.lock >$S/nested-lock
$S/qz-pwr-mgmt wakeupctl --disable LAN2 >$S/nested-wakeupctl 2>&1
echo "status \$?" >>$S/nested-wakeupctl
$S/qz-pwr-mgmt set --mode active >$S/nested-set 2>&1
echo "status \$?" >>$S/nested-set
exit 0
EOF
	chmod 0755 "$SCRIPTS/custom-suspend.sh" || fatal "cannot make the suspend script executable"
}

nested_run() {
	scenario="a suspend script that changes a wake-up source and tries a set"
	board_reset enabled enabled
	nested_suspend_script
	pwr set --mode conservation
	cp "$S/standins/custom-suspend.sh" "$SCRIPTS/" || fatal "cannot restore the suspend script"
	expect_status 0
	expect "standard output" "$S/out" <<EOF
$STOP_OUT
System goes into Conservation mode
EOF
	expect "standard error" "$S/err" </dev/null
	expect "the nested wakeupctl went ahead" "$S/nested-wakeupctl" <<<"status 0"
	expect "LAN2 disabled" "$WAKE_LAN2" <<<"disabled"
	expect "the nested set was refused at once" "$S/nested-set" <<EOF
Refused: qz-pwr-mgmt set runs under qz-pwr-mgmt (pid $(cat "$S/nested-lock")), which holds the board until its programs end; run it after that run.
status 255
EOF
	check "the script saw the holder that the lock file names" "$(cat "$S/nested-lock"):/run/qz-pwr-mgmt.lock" \
		"$(cat "$S/nested-holder")"
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
$UNITS_QUERY
run custom-suspend.sh
run qz-ver -s
write $WAKE_LAN2: disabled
run qz-ver -s
$UNITS_STOP
$PERIPHERALS_OFF
write $POLICY/scaling_governor: powersave
EOF
	expect "syslog" "$S/syslog" <<EOF
<14> ollira-power-manager[PID]: Entering Conservation mode
<14> ollira-power-manager[PID]: Disable Wakeup Source: $WAKE_LAN2
EOF
	expect "the holder cleared the lock file" /run/qz-pwr-mgmt.lock </dev/null
}

# pwr, as the user nobody: the stand-ins' journal takes that user's lines
# meanwhile.
pwr_as_nobody() {
	: >"$S/effects.log"
	: >"$S/syslog.log"
	chmod 0622 "$S/calls" || fatal "cannot open the journal of programs to nobody"
	env -i PATH="$RUN_PATH" timeout 30 setpriv --reuid=65534 --regid=65534 --clear-groups "$S/qz-pwr-mgmt" "$@" \
		</dev/null >"$S/out" 2>"$S/err"
	status=$?
	chmod 0644 "$S/calls" || fatal "cannot close the journal of programs to nobody"
	collect_records
}

unprivileged_lock() {
	local as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
	local holder dead change
	scenario="a lock file an older version left readable by anyone"
	board_reset
	rm -f /run/qz-pwr-mgmt.lock && printf '1\n' >/run/qz-pwr-mgmt.lock && chmod 0644 /run/qz-pwr-mgmt.lock ||
		fatal "cannot make the old lock file"
	pwr wakeupctl --disable LAN1
	expect_status 0
	check "the lock file is root's alone" "600 root" "$(stat -c '%a %U' /run/qz-pwr-mgmt.lock)"
	timeout 10 "${as_nobody[@]}" flock -x -w 2 /run/qz-pwr-mgmt.lock true >/dev/null 2>"$S/err-nobody"
	status=$?
	if [ "$status" -ne 0 ] && [ "$status" -ne 124 ] && grep -q "Permission denied" "$S/err-nobody"; then
		pass "an unprivileged flock cannot open it"
	else
		fail "an unprivileged flock got at the lock (status $status): $(cat "$S/err-nobody")"
	fi
	# A change asked for by another user stops at the lock and says why;
	# only the version tool ran.
	for change in "set --mode conservation" "wakeupctl --enable LAN1"; do
		scenario="$change as nobody"
		# shellcheck disable=SC2086 # the words of the change
		pwr_as_nobody $change
		expect_status 255
		expect "standard error" "$S/err" <<EOF
ERR: cannot lock /run/qz-pwr-mgmt.lock: Permission denied
Changing the board's power state needs root.
EOF
		expect "effects" "$S/effects.log" <<<"run qz-ver -s"
		expect "syslog" "$S/syslog" </dev/null
	done
	# A lock file an older version left open to all: that user may open
	# it, but not make it root's.
	scenario="set as nobody, the lock file open to all"
	chmod 0666 /run/qz-pwr-mgmt.lock || fatal "cannot open the lock file to all"
	pwr_as_nobody set --mode conservation
	chmod 0600 /run/qz-pwr-mgmt.lock || fatal "cannot make the lock file root's again"
	expect_status 255
	expect "standard error" "$S/err" <<EOF
ERR: cannot lock /run/qz-pwr-mgmt.lock: Operation not permitted
Changing the board's power state needs root.
EOF
	scenario="changes as nobody"
	expect "governor" "$POLICY/scaling_governor" <<<"performance"
	expect "LAN1 still disabled" "$WAKE_LAN1" <<<"disabled"

	scenario="a lock file an older version left readable by anyone"
	# It tries to hold it for good; root's run goes on regardless.
	"${as_nobody[@]}" flock -x /run/qz-pwr-mgmt.lock sleep 1000 >/dev/null 2>&1 &
	holder=$!
	pwr set --mode conservation
	kill "$holder" 2>/dev/null
	wait "$holder" 2>/dev/null
	expect_status 0
	expect "the run did not wait" "$S/err" </dev/null

	scenario="a lock held by root, naming a process that is gone"
	sh -c 'exit 0' &
	dead=$!
	wait "$dead"
	exec 9>/run/qz-pwr-mgmt.lock
	flock 9 || fatal "cannot take the lock"
	printf '%s\n' "$dead" >&9
	pwr_bg stale set --mode active 9>&-
	wait_until 'grep -q "^Waiting" "$S/err-stale"' || fatal "the run does not say that it waits"
	exec 9>&-
	wait "$bg_pid"
	status=$?
	expect_status 0
	expect "the wait names no one" "$S/err-stale" <<<"Waiting for another qz-pwr-mgmt run to finish..."
	sync_records || fatal "the recorder stopped answering"
}

# Root's shell often has a umask of 077; what its transition leaves (the
# record of Conservation, the counts kept) is still every user's to read,
# so another user's info reports what root's does, but for the current
# frequency, root's alone to read as cpufreq makes it (0400): the report
# says it cannot be read, and the metrics, which show none, are root's.
record_for_every_user() {
	local form mask
	scenario="Conservation under umask 077, info as nobody"
	board_reset
	mask=$(umask)
	umask 077
	pwr set --mode conservation
	umask "$mask"
	expect_status 0
	check "the record's mode" "644 root" "$(stat -c '%a %U' "$RECORD")"
	check "the counts' mode" "644 root" "$(stat -c '%a %U' "$KEPT_DIR/transitions.json")"
	check "the lock's mode" "600 root" "$(stat -c '%a %U' /run/qz-pwr-mgmt.lock)"
	for form in "" --json --prometheus; do
		scenario="info${form:+ $form} as nobody after Conservation under umask 077"
		# shellcheck disable=SC2086 # no word, or one
		pwr info $form
		expect_status 0
		cp "$S/out" "$S/out-root"
		# shellcheck disable=SC2086
		pwr_as_nobody info $form
		expect_status 0
		case $form in
		--prometheus)
			expect "standard error" "$S/err" </dev/null
			expect "the report root's run gives" "$S/out" <"$S/out-root"
			;;
		*)
			expect "standard error" "$S/err" <<<"ERR: cannot open $POLICY/cpuinfo_cur_freq"
			expect "the report root's run gives, without the frequency" "$S/out" < <(sed \
				-e "s/^  $FREQUENCY\$/  -1/" -e "s/\"cpu_frequency_khz\":$FREQUENCY,/\"cpu_frequency_khz\":null,/" \
				"$S/out-root")
			;;
		esac
	done
	if grep -q '^qz_pwr_mgmt_mode{mode="conservation"} 1$' "$S/out-root"; then
		pass "the metrics report Conservation"
	else
		fail "the metrics report no Conservation: $(cat "$S/out-root")"
	fi
	pwr set --mode active
	expect_status 0
}

lingering_tool_child() {
	local started ended
	scenario="a version tool that leaves a background child on its output"
	board_reset
	cp "$S/standins/qz-ver-lingering" /usr/bin/qz-ver || fatal "cannot install the lingering version tool"
	started=$(date +%s%N)
	pwr info
	ended=$(date +%s%N)
	cp "$S/standins/qz-ver" /usr/bin/qz-ver || fatal "cannot restore qz-ver"
	[ -s "$S/lingering.pid" ] && kill "$(cat "$S/lingering.pid")" 2>/dev/null
	rm -f "$S/lingering.pid"
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	expect "report" "$S/out" < <(report_of Active performance)
	if [ $(((ended - started) / 1000000)) -lt 5000 ]; then
		pass "the run did not wait for the background child"
	else
		fail "the run took $(((ended - started) / 1000000)) ms"
	fi
}

standard_streams() {
	scenario="started with standard input and output closed"
	board_reset
	echo "$S/lock-seen" >"$S/lock-copy-to"
	cat >"$S/after-systemctl" <<'EOF' || fatal "cannot write the systemctl hook"
cp /run/qz-pwr-mgmt.lock "$(cat /run/qz-sandbox/lock-copy-to)"
EOF
	: >"$S/effects.log"
	: >"$S/syslog.log"
	env -i PATH="$RUN_PATH" timeout 30 "$S/qz-pwr-mgmt" set --mode conservation <&- >&- 2>"$S/err"
	status=$?
	collect_records
	rm -f "$S/after-systemctl" "$S/lock-copy-to"
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	if grep -qxE '[0-9]+' "$S/lock-seen" && [ "$(wc -l <"$S/lock-seen")" -eq 1 ]; then
		pass "the lock file held only the pid while the run printed"
	else
		fail "the lock file during the run: $(cat "$S/lock-seen")"
	fi
	expect "governor" "$POLICY/scaling_governor" <<<"powersave"

	scenario="started by a parent that ignores SIGCHLD"
	board_reset
	: >"$S/effects.log"
	: >"$S/syslog.log"
	env -i PATH="$RUN_PATH" timeout 30 "$PY" -c '
import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])
' "$S/qz-pwr-mgmt" info </dev/null >"$S/out" 2>"$S/err"
	status=$?
	collect_records
	expect_status 0
	expect "report" "$S/out" < <(report_of Active performance)
	expect "standard error" "$S/err" </dev/null

	scenario="info --json >/dev/full"
	env -i PATH="$RUN_PATH" timeout 30 "$S/qz-pwr-mgmt" info --json </dev/null >/dev/full 2>"$S/err"
	status=$?
	collect_records
	expect_status 1
	expect "standard error" "$S/err" <<<"qz-pwr-mgmt: write error: No space left on device"
}

nested_run
unprivileged_lock
record_for_every_user
lingering_tool_child
standard_streams
