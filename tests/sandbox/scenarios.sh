# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The scenarios of the sandbox, sourced by inside.sh once the fake HV-7210E
# is built: each resets the board, runs the production binary and compares
# what it printed, ran, wrote and logged with the exact expected texts.

# ---- scenarios

# The board's paths, the expected report and the stock board's steps are
# those of tests/stock_board.sh, which inside.sh sourced.

# Standby's steps between the suspend and the resume script when the cycle
# never sleeps (no RTC here): every switch down, then straight back up (a
# veth has no MII: the LAN ports' PHY steps fail after their queries).
STANDBY_UNSLEPT="$UNITS_STOP
$STANDBY_OFF
$QSPI_OFF
$QSPI_ON
$STANDBY_ON
$UNITS_START"

info_report() {
	scenario="info on an Active board"
	board_reset
	pwr info
	expect_status 0
	expect "report" "$S/out" < <(report_of Active performance)
	expect "standard error" "$S/err" </dev/null
	expect "effects" "$S/effects.log" <<<"run qz-ver -s"
	expect "syslog" "$S/syslog" </dev/null
}

# wifi_links STATE: the WiFi interfaces as links prints them, each in STATE.
wifi_links() {
	local i
	for i in $WIFI_IFACES; do
		echo "$i $1"
	done
}

conservation_and_back() {
	scenario="Conservation with a 600 s timer"
	board_reset
	links >"$S/links"
	expect "interfaces up before" "$S/links" <<EOF
$(wifi_links UP)
eth0 UP
eth1 UP
EOF
	local started ended
	started=$(date +%s)
	pwr set --mode conservation --seconds 600
	ended=$(date +%s)
	expect_status 0
	expect "standard output" "$S/out" <<EOF
$STOP_OUT
System goes into Conservation mode
EOF
	expect "standard error" "$S/err" </dev/null
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
$UNITS_QUERY
run custom-suspend.sh
$UNITS_STOP
$PERIPHERALS_OFF
write $POLICY/scaling_governor: powersave
$(timer_on 600)
EOF
	links >"$S/links"
	expect "WiFi interfaces gone with their module, LAN ports untouched" "$S/links" <<EOF
$(wifi_links absent)
eth0 UP
eth1 UP
EOF
	expect "syslog" "$S/syslog" <<<"<14> ollira-power-manager[PID]: Entering Conservation mode"

	scenario="info in Conservation"
	pwr info
	expect_status 0
	# The timer's time as the record keeps it: the run's start plus its
	# seconds, some second the run took, in the utility's own local time.
	local back t at="a second of the run plus 600 s"
	back=$(sed -n 's/^Back to Active: \(.*\), by the wake-up timer$/\1/p' "$S/out")
	for ((t = started + 600; t <= ended + 600; t++)); do
		[ "$(env -i date -d "@$t" '+%Y-%m-%d %H:%M:%S')" = "$back" ] && at=$back
	done
	expect "report" "$S/out" < <(report_of Conservation powersave |
		sed "2a Back to Active: $at, by the wake-up timer")
	# The same instant in --json (ISO 8601 with its offset) and as the
	# metric's seconds since the epoch.
	local shown
	shown=$(env -i date -d "$back" +%s 2>/dev/null)
	pwr info --json
	expect_status 0
	check "--json's back_to_active, the same instant" "$shown" "$("$PY" -c '
import datetime, json, sys
back = json.load(open(sys.argv[1]))["back_to_active"]
print(int(datetime.datetime.fromisoformat(back).timestamp()) if back and back[-6] in "+-" else ascii(back))
' "$S/out")"
	pwr info --prometheus
	expect_status 0
	check "the metric, the same instant" "$shown" \
		"$(sed -n 's/^qz_pwr_mgmt_back_to_active_timestamp_seconds \([0-9]*\)$/\1/p' "$S/out")"

	scenario="back to Active"
	pwr set --mode active
	expect_status 0
	expect "standard output" "$S/out" <<EOF
$START_OUT
System goes into Active mode
EOF
	expect "standard error" "$S/err" </dev/null
	expect "effects, the pending timer stopped" "$S/effects.log" <<EOF
run qz-ver -s
run custom-resume.sh
$UNITS_START
$PERIPHERALS_ON
write $POLICY/scaling_governor: performance
$TIMER_QUERY
$TIMER_STOP
EOF
	expect "syslog" "$S/syslog" <<<"<14> ollira-power-manager[PID]: Entering Active mode"
	links >"$S/links"
	expect "WiFi interfaces back, down as the driver makes them" "$S/links" <<EOF
$(wifi_links DOWN)
eth0 UP
eth1 UP
EOF
}

gpio_not_exported() {
	scenario="Conservation with GPIO 364 not exported"
	board_reset
	mv "$gpio/gpio364" /sys/.parked/ || fatal "cannot hide gpio364"
	pwr set --mode conservation
	mv /sys/.parked/gpio364 "$gpio/" || fatal "cannot restore gpio364"
	# The kernel would make the directory on export; without it the USB
	# hook stops at its first line, the sequence goes on with SD, and the
	# peripheral that could not be switched is named.
	expect_status 255
	expect "standard error" "$S/err" <<EOF
ERR: cannot open: $gpio/gpio364/direction: No such file or directory
Failed to switch off USB.
EOF
	local usb_failed
	usb_failed="$(steps usb.query)
write $gpio/export: 364"
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
$UNITS_QUERY
run custom-suspend.sh
$UNITS_STOP
${PERIPHERALS_OFF/"$USB_OFF"/"$usb_failed"}
write $POLICY/scaling_governor: powersave
EOF
}

standby_dry_run() {
	local phy="ERR: failed to get ethernet phy info: Operation not supported"

	scenario="Standby dry run, LAN wake-up disabled"
	board_reset disabled disabled
	pwr set --mode standby --dry-run --seconds 60
	expect_status 255
	expect "standard output" "$S/out" <<EOF
$STOP_OUT
$START_OUT
EOF
	# No MII on a veth, no RTC: reported, passed over, and the board is
	# restored all the same; without an alarm it would never have woken.
	expect "standard error" "$S/err" <<EOF
$phy
$phy
/dev/rtc0: unable to find device
$phy
$phy
Standby did not sleep: the board was restored.
EOF
	# Neither the governor nor the sleep state is written.
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
$UNITS_QUERY
run custom-suspend.sh
$STANDBY_UNSLEPT
run custom-resume.sh
EOF
	expect "syslog" "$S/syslog" <<'EOF'
<14> ollira-power-manager[PID]: Entering Standby mode
<14> ollira-power-manager[PID]: Exited Standby mode
EOF

	scenario="Standby dry run, LAN wake-up enabled"
	board_reset enabled enabled
	pwr set --mode standby --dry-run --seconds 60
	# A veth has no Wake-on-LAN: the preparation fails at LAN1, before any
	# peripheral was switched off, and undoes what it did: the units start
	# again and the resume script runs.
	expect_status 255
	expect "standard output" "$S/out" <<EOF
$STOP_OUT
$START_OUT
EOF
	expect "standard error" "$S/err" <<'EOF'
ERR: failed to get ethernet info: Operation not supported
Failed to set ethtool.
EOF
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
$UNITS_QUERY
run custom-suspend.sh
$UNITS_STOP
$(steps lan1.query)
$UNITS_START
run custom-resume.sh
EOF
	expect "syslog" "$S/syslog" <<'EOF'
<14> ollira-power-manager[PID]: Entering Standby mode
<14> ollira-power-manager[PID]: Exited Standby mode
EOF
}

wakeup_sources() {
	scenario="wakeupctl --disable LAN1"
	board_reset enabled enabled
	echo "ethernet LAN2" >"$S/io-disabled"
	pwr wakeupctl --disable LAN1
	expect_status 0
	cat "$S/out" "$S/err" >"$S/actual"
	expect "standard output and error" "$S/actual" </dev/null
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
write $WAKE_LAN1: disabled
EOF
	expect "syslog" "$S/syslog" <<<"<14> ollira-power-manager[PID]: Disable Wakeup Source: $WAKE_LAN1"

	# The next run reads what the last one wrote; LAN2 is left out while the
	# interface manager does not report it enabled.
	scenario="wakeupctl listing"
	pwr wakeupctl
	expect_status 0
	expect "standard output" "$S/out" <<'EOF'
NAME  STATE
RTC0  enabled
LAN1  disabled
EOF
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
$LAN_QUERIES
EOF
	expect "syslog" "$S/syslog" </dev/null

	scenario="wakeupctl --enable LAN1"
	pwr wakeupctl --enable LAN1
	expect_status 0
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
write $WAKE_LAN1: enabled
EOF
	expect "syslog" "$S/syslog" <<<"<14> ollira-power-manager[PID]: Enable Wakeup Source: $WAKE_LAN1"
}

hostile_unit_name() {
	scenario="a unit name with shell syntax"
	board_reset
	cat >"$CONF" <<'EOF' || fatal "cannot write the configuration"
[spnd_peripheral]
conservation =

[spnd_systemd]
unit1 = x.service; touch /tmp/pwned
EOF
	pwr set --mode conservation
	# systemd has no such units: the stop fails and the transition is
	# undone.
	expect_status 255
	expect "standard output" "$S/out" <<'EOF'
Stop x.service; touch /tmp/pwned systemd.
EOF
	expect "each word reaches systemctl as an argument of its own" "$S/effects.log" <<EOF
run qz-ver -s
run systemctl is-active 'x.service;' touch /tmp/pwned
run custom-suspend.sh
run systemctl stop 'x.service;' touch /tmp/pwned
run custom-resume.sh
EOF
	if [ -e /tmp/pwned ]; then
		fail "/tmp/pwned was created"
	else
		pass "no /tmp/pwned"
	fi
}

posixly_correct() {
	scenario="POSIXLY_CORRECT=1 changes nothing"
	board_reset enabled enabled
	PWR_ENV=(POSIXLY_CORRECT=1)
	pwr wakeupctl --disable LAN1
	PWR_ENV=()
	expect_status 0
	cat "$S/out" "$S/err" >"$S/actual"
	expect "standard output and error" "$S/actual" </dev/null
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
write $WAKE_LAN1: disabled
EOF
}

# A tmpfs file takes any text, so the governor attribute is made to refuse
# a write with the kernel's own /dev/full bound over it: every write(2) to
# it fails (ENOSPC), as a write a cpufreq policy refuses fails (EINVAL), and
# its close succeeds, so only a utility that checks the flush sees it.
# Reading it gives NUL bytes, which start-up takes for a governor other than
# "performance": the board is seen in Conservation.
refused_governor() {
	scenario="Active with a governor attribute that refuses the write"
	board_reset
	mount --bind /dev/full "$POLICY/scaling_governor" || fatal "cannot bind /dev/full over the governor"
	pwr set --mode active
	umount "$POLICY/scaling_governor" || fatal "cannot unbind the governor"
	expect_status 255
	expect "standard output: no closing line" "$S/out" <<EOF
$START_OUT
EOF
	expect "standard error" "$S/err" <<<"write error: $POLICY/scaling_governor: No space left on device"
	# The board is Active in all but the governor: the WiFi modules are
	# loaded already (/sys/module), so they are not loaded again.  The
	# refused governor stops no other step: the timer is still looked at.
	expect "effects: every step runs past the governor" "$S/effects.log" <<EOF
run qz-ver -s
run custom-resume.sh
$UNITS_START
$(printf '%s\n' "$PERIPHERALS_ON" | grep -v '^run modprobe')
$TIMER_QUERY
EOF

	# Start-up reads "performance"; the suspend script then binds /dev/full
	# over the attribute, so the Conservation governor is refused after the
	# units and peripherals went off, and the transition undoes them.
	scenario="Conservation whose governor is refused undoes itself"
	board_reset
	cp "$SCRIPTS/custom-suspend.sh" "$S/custom-suspend.sh.saved" &&
		cat >"$SCRIPTS/custom-suspend.sh" <<EOF || fatal "cannot install the suspend script"
#!/bin/sh
mount --bind /dev/full $POLICY/scaling_governor || exit 1
exec $S/standins/custom-suspend.sh "\$@"
EOF
	pwr set --mode conservation
	umount "$POLICY/scaling_governor" || fatal "cannot unbind the governor"
	cp "$S/custom-suspend.sh.saved" "$SCRIPTS/custom-suspend.sh" || fatal "cannot restore the suspend script"
	expect_status 255
	expect "standard output" "$S/out" <<EOF
$STOP_OUT
$START_OUT
EOF
	expect "standard error" "$S/err" <<<"write error: $POLICY/scaling_governor: No space left on device"
	expect "effects: switched off, refused, switched back on" "$S/effects.log" <<EOF
run qz-ver -s
$UNITS_QUERY
run custom-suspend.sh
$UNITS_STOP
$PERIPHERALS_OFF
$PERIPHERALS_ON
$UNITS_START
run custom-resume.sh
EOF
	expect "governor untouched" "$POLICY/scaling_governor" <<<"performance"
}
run_lock() {
	local first second args
	scenario="two runs of set at once, the first held inside a slow tool"
	board_reset
	: >"$S/effects.log"
	: >"$S/syslog.log"
	rm -f "$S/gate-reached"
	calls_of "$UNITS_STOP" | head -n 1 >"$S/gate"
	pwr_bg first set --mode conservation
	first=$bg_pid
	wait_until '[ -e "$S/gate-reached" ]' || fatal "the first run never reached the held tool"
	pwr_bg second set --mode conservation
	second=$bg_pid
	wait_until 'grep -q "^Waiting" "$S/err-second"' || fatal "the second run does not say that it waits"
	expect "the second run names the first" "$S/err-second" \
		<<<"Waiting for another qz-pwr-mgmt run to finish (pid $first)..."
	for args in info "set --help"; do
		# shellcheck disable=SC2086
		if env -i PATH="$RUN_PATH" timeout 10 "$S/qz-pwr-mgmt" $args </dev/null >/dev/null 2>&1; then
			pass "'$args' does not wait"
		else
			fail "'$args' waited or failed"
		fi
	done
	if kill -0 "$second" 2>/dev/null; then
		pass "the second run still waits"
	else
		fail "the second run did not wait"
	fi
	rm -f "$S/gate"
	wait "$first"
	status=$?
	expect_status 0
	wait "$second"
	status=$?
	expect_status 255
	expect "the first run's output" "$S/out-first" <<EOF
$STOP_OUT
System goes into Conservation mode
EOF
	expect "the second run finds the board in Conservation" "$S/out-second" \
		<<<"Warning: System is already in Conservation mode!"
	sync_records || fatal "the recorder stopped answering"
	# The second run's model check, and those of info and help, fall while
	# the first is held; after that only the first run acts.
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
$UNITS_QUERY
run custom-suspend.sh
$(printf '%s\n' "$UNITS_STOP" | head -n 1)
run qz-ver -s
run qz-ver -s
run qz-ver -s
$(printf '%s\n' "$UNITS_STOP" | tail -n +2)
$PERIPHERALS_OFF
write $POLICY/scaling_governor: powersave
EOF
	expect "the last holder cleared the lock file" /run/qz-pwr-mgmt.lock </dev/null

	scenario="a directory in the lock file's place"
	board_reset
	rm -f /run/qz-pwr-mgmt.lock && mkdir /run/qz-pwr-mgmt.lock || fatal "cannot make the directory"
	pwr set --mode conservation
	rmdir /run/qz-pwr-mgmt.lock
	expect_status 255
	expect "standard error" "$S/err" <<<"ERR: cannot lock /run/qz-pwr-mgmt.lock: Is a directory"
	expect "standard output" "$S/out" </dev/null
	expect "effects" "$S/effects.log" <<<"run qz-ver -s"
	expect "syslog" "$S/syslog" </dev/null

	scenario="a read-only lock file"
	board_reset
	: >/run/qz-pwr-mgmt.lock && mount --bind /run/qz-pwr-mgmt.lock /run/qz-pwr-mgmt.lock &&
		mount -o remount,bind,ro /run/qz-pwr-mgmt.lock || fatal "cannot make the lock file read-only"
	pwr wakeupctl --disable LAN1
	umount /run/qz-pwr-mgmt.lock
	expect_status 255
	expect "standard error" "$S/err" <<<"ERR: cannot lock /run/qz-pwr-mgmt.lock: Read-only file system"
	expect "standard output" "$S/out" </dev/null
	expect "effects" "$S/effects.log" <<<"run qz-ver -s"
	expect "the wake-up attribute is untouched" "$WAKE_LAN1" <<<"enabled"
}

json_output() {
	scenario="info --json with hostile strings from the board"
	board_reset enabled enabled
	# Quotes, a backslash, control bytes and bytes that are not UTF-8.
	# The stock configuration without its masks (so every peripheral is off
	# by default) and with hostile LED names; the rest of it as stocked, so
	# that what else the report takes from it stays the stock report's.
	printf 'gov"er\\nor\001\377\n' >"$POLICY/scaling_governor" &&
		awk '/^\[/ { skip = ($0 == "[spnd_peripheral]" || $0 == "[LED]") } !skip' "$CONF" >"$S/conf" &&
		printf '[LED]\nleds = a"b c\\d e\002\200\n' >>"$S/conf" && cat "$S/conf" >"$CONF" ||
		fatal "cannot write the hostile strings"
	# The write above is not the utility's.
	sync_records || fatal "the recorder stopped answering"
	pwr info --json
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	parse_json "$S/out" >"$S/parsed" 2>&1
	# What the hostile board and configuration make of the report, as
	# python3 reads it: the strings and the mode they make of the governor ...
	grep -E '^(mode|governor|leds) ' "$S/parsed" >"$S/hostile"
	expect "parsed by python3" "$S/hostile" <<'EOF'
mode 'conservation'
governor 'gov"er\\nor\x01\ufffd'
leds ['a"b', 'c\\d', 'e\x02\ufffd']
EOF
	# ... every peripheral of the schema off in both modes, with no mask
	# configured ...
	grep '^peripherals_off ' "$S/parsed" >"$S/masks"
	expect "every peripheral by default" "$S/masks" < <("$PY" -c '
import json, sys
every = json.load(open(sys.argv[1]))["$defs"]["peripherals"]["items"]["enum"]
print("peripherals_off", ascii({"conservation": every, "standby": every}))
' "$checkout/schema/info.schema.json")
	# ... and every other key the stock report's, in its order, with its value.
	parse_json "$checkout/tests/stock/info.json" | sed -E 's/^(mode|governor|peripherals_off|leds) .*/\1/' >"$S/stock"
	sed -E 's/^(mode|governor|peripherals_off|leds) .*/\1/' "$S/parsed" >"$S/rest"
	expect "the stock report's other keys and values" "$S/rest" <"$S/stock"
	expect "effects" "$S/effects.log" <<<"run qz-ver -s"

	scenario="wakeupctl --json"
	board_reset disabled enabled
	echo "ethernet LAN2" >"$S/io-disabled"
	pwr wakeupctl --json
	expect_status 0
	expect "standard output" "$S/out" <<<'{"wakeup_sources":[{"name":"RTC0","enabled":true},{"name":"LAN1","enabled":false}]}'
	parse_json "$S/out" >"$S/parsed" 2>&1
	expect "parsed by python3" "$S/parsed" \
		<<<"wakeup_sources [{'name': 'RTC0', 'enabled': True}, {'name': 'LAN1', 'enabled': False}]"
	expect "standard error" "$S/err" </dev/null
}

ctrl_c_during_unit_stop() {
	scenario="Ctrl-C during systemctl stop"
	board_reset
	cp "$S/standins/systemctl-interrupted" /usr/bin/systemctl &&
		echo avahi-daemon.service >"$S/interrupt-unit" || fatal "cannot install the interrupted systemctl"
	pwr_env PATH="$RUN_PATH" -- set --mode conservation
	cp "$S/standins/systemctl" /usr/bin/systemctl && rm -f "$S/interrupt-unit" ||
		fatal "cannot restore systemctl"
	# The utility learns of the Ctrl-C too: the transition is undone and
	# the status is 128 + SIGINT.  The stop that failed changed nothing
	# (the unit is still active), so only ModemManager is started again.
	expect_status 130
	expect "standard output" "$S/out" <<EOF2
$STOP_OUT
Start ModemManager.service systemd.
EOF2
	expect "the step's own failure, then the signal's line" "$S/err" <<'EOF2'
Failed to stop systemd avahi-daemon.service.
Interrupted by SIGINT: the transition was undone.
EOF2
	expect "effects: the transition stops at that step and undoes what it did" "$S/effects.log" <<EOF2
run qz-ver -s
$UNITS_QUERY
run custom-suspend.sh
$UNITS_STOP
run systemctl start ModemManager.service
run custom-resume.sh
EOF2
	expect "syslog" "$S/syslog" <<<"<14> ollira-power-manager[PID]: Entering Conservation mode"
	expect "governor unchanged" "$POLICY/scaling_governor" <<<"performance"
}

cron_path() {
	local t
	for t in rmmod modprobe; do
		scenario="PATH=/usr/bin:/bin"
		if [ -e "/usr/bin/$t" ] || [ -e "/bin/$t" ] || [ ! -x "/usr/sbin/$t" ]; then
			fail "$t must be in /usr/sbin only"
		fi
	done
	scenario="Conservation with cron's PATH=/usr/bin:/bin"
	board_reset
	pwr_env PATH=/usr/bin:/bin -- set --mode conservation
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	grep -x 'run rmmod .*' "$S/effects.log" >"$S/picked"
	expect "rmmod found in /usr/sbin" "$S/picked" < <(printf '%s\n' "$WIFI_OFF" | grep -x 'run rmmod .*')

	scenario="Active with cron's PATH=/usr/bin:/bin"
	pwr_env PATH=/usr/bin:/bin -- set --mode active
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	grep -x 'run modprobe .*' "$S/effects.log" >"$S/picked"
	expect "modprobe found in /usr/sbin" "$S/picked" < <(printf '%s\n' "$WIFI_ON" | grep -x 'run modprobe .*')
}

unset_path() {
	scenario="Conservation and back with PATH unset"
	board_reset
	pwr_env -- set --mode conservation
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	grep '^run ' "$S/effects.log" >"$S/picked"
	expect "every program found" "$S/picked" < <(grep '^run ' <<EOF2
run qz-ver -s
$UNITS_QUERY
run custom-suspend.sh
$UNITS_STOP
$PERIPHERALS_OFF
EOF2
)
	pwr_env -- set --mode active
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	expect "governor" "$POLICY/scaling_governor" <<<"performance"
}

missing_rmmod() {
	scenario="Conservation without rmmod"
	board_reset
	mv /usr/sbin/rmmod "$S/rmmod.parked" || fatal "cannot hide rmmod"
	pwr set --mode conservation
	mv "$S/rmmod.parked" /usr/sbin/rmmod || fatal "cannot restore rmmod"
	# Every step runs; WiFi, whose modules stayed in, is named.
	expect_status 255
	expect "one line per program that cannot run, then the peripheral" "$S/err" <<'EOF2'
qz-pwr-mgmt: cannot run rmmod: No such file or directory
qz-pwr-mgmt: cannot run rmmod: No such file or directory
Failed to switch off WiFi1.
EOF2
	expect "standard output, the hook's own warnings after each line" "$S/out" <<EOF2
$STOP_OUT
Warning: Failed to remove WiFi moal module.
Warning: Failed to remove WiFi mlan module.
EOF2
}

slow_version_tool() {
	scenario="a version tool that says more after a pause"
	board_reset
	cp "$S/standins/qz-ver-slow" /usr/bin/qz-ver || fatal "cannot install the slow version tool"
	pwr info
	cp "$S/standins/qz-ver" /usr/bin/qz-ver || fatal "cannot restore qz-ver"
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	head -n 2 "$S/out" >"$S/picked"
	expect "the board is supported" "$S/picked" < <(report_of Active performance | head -n 2)
}

# A suspend script may run the utility nested: one that disables the last
# wake-up source passes Standby's first check, made before the script, and
# is caught by the one just before the alarm.  No RTC is asked for, the
# sleep state is not written and the board is restored.
standby_script_disables_rtc() {
	local refusal='No wake-up source is enabled, so nothing could wake the board from Standby: enable one first, e.g. "qz-pwr-mgmt wakeupctl --enable RTC0"'
	local phy="ERR: failed to get ethernet phy info: Operation not supported"
	scenario="Standby whose suspend script disables RTC0, the only wake-up source"
	board_reset disabled disabled
	cp "$SCRIPTS/custom-suspend.sh" "$S/custom-suspend.sh.saved" &&
		cat >"$SCRIPTS/custom-suspend.sh" <<EOF || fatal "cannot install the suspend script"
#!/bin/sh
$S/qz-pwr-mgmt wakeupctl --disable RTC0 || exit 1
exec $S/standins/custom-suspend.sh "\$@"
EOF
	pwr set --mode standby --seconds 60
	cp "$S/custom-suspend.sh.saved" "$SCRIPTS/custom-suspend.sh" || fatal "cannot restore the suspend script"
	expect_status 255
	expect "standard output, the nested run's warning first" "$S/out" <<EOF
Warning: No more wakeup devices exist
$STOP_OUT
$START_OUT
EOF
	expect "standard error: the refusal, no alarm asked for" "$S/err" <<EOF
$phy
$phy
$refusal
$phy
$phy
Standby did not sleep: the board was restored.
EOF
	expect "effects: prepared and restored, no sleep state written" "$S/effects.log" <<EOF
run qz-ver -s
$UNITS_QUERY
run qz-ver -s
write $WAKE_RTC: disabled
run custom-suspend.sh
$STANDBY_UNSLEPT
run custom-resume.sh
EOF
	expect "syslog" "$S/syslog" <<EOF
<14> ollira-power-manager[PID]: Entering Standby mode
<14> ollira-power-manager[PID]: Disable Wakeup Source: $WAKE_RTC
<14> ollira-power-manager[PID]: Exited Standby mode
EOF
	expect "governor untouched" "$POLICY/scaling_governor" <<<"performance"
	check "no record" absent "$([ -e /run/qz-pwr-mgmt.transition ] && echo present || echo absent)"
}

# Whatever is at the record's path is opened without waiting for it: a FIFO
# with no writer would hold a run for good, and `set` the run lock with it.
# Each run ends within seconds (timeout's 124 otherwise); info reports the
# record as unreadable, wakeupctl lists the sources, and set --mode active
# removes the FIFO with its recovery.  The columns: the run, the line it
# prints, and whether the FIFO is there after it.
fifo_record() {
	local args line after
	PWR_TIMEOUT=5
	while IFS='|' read -r args line after; do
		scenario="a FIFO at the record's path: $args"
		board_reset
		mkfifo /run/qz-pwr-mgmt.transition || fatal "cannot make the FIFO"
		# shellcheck disable=SC2086 # ARGS is words
		pwr $args
		expect_status 0
		expect_line "what it says" "$line" "$S/out"
		check "the FIFO afterwards" "$after" "$([ -p /run/qz-pwr-mgmt.transition ] && echo present || echo absent)"
	done <<'CASES'
info|  Interrupted (its record /run/qz-pwr-mgmt.transition cannot be read)|present
wakeupctl|RTC0  enabled|present
set --mode active|Rolled back an interrupted transition whose record could not be read.|absent
CASES
	PWR_TIMEOUT=30
	rm -f /run/qz-pwr-mgmt.transition
}

# plant KIND PATH: something hostile at PATH, where a writer puts its
# temporary file.
plant() {
	case $1 in
	fifo) mkfifo "$2" ;;
	etc-link) ln -s "$CONF" "$2" ;;
	zero-link) ln -s /dev/zero "$2" ;;
	dangling-link) ln -s "$S/nothing-here" "$2" ;;
	empty-directory) mkdir "$2" ;;
	*) return 1 ;;
	esac
}

# file_kind PATH: what stands at PATH, unfollowed.
file_kind() {
	if [ -L "$1" ]; then
		echo symlink
	elif [ -f "$1" ]; then
		echo regular
	elif [ -e "$1" ]; then
		stat -c %F "$1"
	else
		echo absent
	fi
}

# Every change made to /etc inside the sandbox: its layer's upper folder, or
# the whole copy where overlayfs was refused.
etc_changes() {
	find "$S/layers/etc/upper" "$S/layers/etc/copy" -printf '%P %y %s %m %T@\n' 2>/dev/null | sort
}

# The counts kept, as "TRANSITION OUTCOME COUNT" for those above zero.
kept_counts() {
	"$PY" -c '
import json, sys
for transition, outcomes in json.load(open(sys.argv[1])).items():
    for outcome, count in outcomes.items():
        if count:
            print(transition, outcome, count)
' "$COUNTS_FILE"
}

# Whatever stands at a writer's temporary name (a FIFO with no reader, a
# symlink into /etc or to /dev/zero or to nothing, a directory) is taken
# away unfollowed and the file written anew: every run ends at once with
# its own status, the file written is a regular one, the temporary name is
# gone, nothing in /etc changed, and the run lock is free for the next.
# The record is written by every transition (and removed at its clean end
# but Conservation's), the counts by every `set`.  The last Standby is kept
# only after the board slept, which takes an RTC the sandbox has not: the
# simulated board covers that writer.
hostile_temporary_names() {
	local kind file args want after conf_before
	PWR_TIMEOUT=5
	for kind in fifo etc-link zero-link dangling-link empty-directory; do
		for file in "$RECORD" "$COUNTS_FILE"; do
			board_reset enabled enabled
			rm -f "$COUNTS_FILE" "$RECORD.new" "$COUNTS_FILE.new"
			conf_before="$(stat -c '%a %s' "$CONF") $(md5sum <"$CONF")"
			etc_changes >"$S/etc-before"
			while IFS='|' read -r args want after; do
				scenario="$kind at $file.new: $args"
				plant "$kind" "$file.new" || fatal "cannot make $kind at $file.new"
				# shellcheck disable=SC2086 # ARGS is words
				pwr $args
				expect_status "$want"
				check "$file" "$after" "$(file_kind "$file")"
				check "$file.new" absent "$(file_kind "$file.new")"
			done <<CASES
set --mode conservation|0|regular
set --mode active|0|$([ "$file" = "$RECORD" ] && echo absent || echo regular)
CASES
			scenario="$kind at $file.new"
			pwr set --mode active
			expect_status 255
			expect "the run lock is free: the next run does not wait" "$S/err" </dev/null
			expect "the counts" <(kept_counts) <<'EOF'
active done 1
active refused 1
conservation done 1
EOF
			check "$CONF's mode, size and bytes" "$conf_before" "$(stat -c '%a %s' "$CONF") $(md5sum <"$CONF")"
			etc_changes >"$S/etc-after"
			expect "/etc untouched" "$S/etc-after" <"$S/etc-before"
		done
	done
	PWR_TIMEOUT=30

	# What cannot be taken from the record's path stays, and says so: the
	# way back is not over while it stands.
	scenario="a directory with a file in it at the record's path"
	board_reset
	mkdir -p "$RECORD/kept" || fatal "cannot make the directory"
	pwr set --mode active
	expect_status 255
	expect_line "standard error" "ERR: cannot remove $RECORD: Directory not empty" "$S/err"
	check "the directory" "directory" "$(file_kind "$RECORD")"
	rm -rf "$RECORD"
}

# ---- verify

# The platform hosts as the kernel lists a bound one (the device and its
# driver link), for verify's runs only: the transitions' bind and unbind
# attributes here are FIFOs, which cannot make or take away the link the
# kernel would, and the transitions look at the link before they write.
hosts_listed() {
	local h dev
	for h in $BOARD_HOSTS; do
		dev=/sys/bus/platform/devices/${h%%:*}
		mkdir -p "$dev" && ln -sfn "/sys/bus/platform/drivers/${h#*:}" "$dev/driver" ||
			fatal "cannot list the host ${h%%:*}"
	done
}

hosts_unlisted() {
	rm -rf /sys/bus/platform/devices || fatal "cannot take the hosts away"
}

# Everything a run could change here, one line each: the fake /sys, /run
# (but the sandbox's own files), the kept files and /etc's, with their
# kind, mode, owner, size, time and bytes; the stand-ins' state (the units,
# the modules, the ports, the locks held) and the interfaces' flags.
board_files() {
	find /sys /run /var/lib/qz-pwr-mgmt /etc/ollira "$S/units" "$S/modules" "$S/ports" "$S/powered" \
		"$S/io-disabled" "$S/inhibitors" -path "$S" -prune -o -printf '%p %y %m %U %s %T@\n' 2>/dev/null | sort
	find /sys /run /var/lib/qz-pwr-mgmt /etc/ollira "$S/units" "$S/inhibitors" -path "$S" -prune -o \
		-type f -exec md5sum {} + 2>/dev/null | sort
	ip -o link show | cut -d' ' -f2,3
}

# The programs verify starts on the sandbox's stock board, each a question:
# the model, one systemctl show for the units and the timer, the interface
# manager's presence query of each port and device, the sleep locks.
VERIFY_QUERIES="run qz-ver -s
run systemctl show --property=LoadState,ActiveState $UNITS qz-pwr-wakeup.timer
$(printf '%s\n' "$TOOL_PORTS" | sed 's/^/run qz-interface-mgmt /')
run busctl --json=short call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager ListInhibitors"

# verify_read_only: the last verify ran only VERIFY_QUERIES, wrote no
# attribute, and left every file as $S/files-before has it.
verify_read_only() {
	expect "only questions asked, no attribute written" "$S/effects.log" <<<"$VERIFY_QUERIES"
	board_files >"$S/files-after"
	expect "no file changed" "$S/files-after" <"$S/files-before"
}

# edited OLD NEW: standard input with its line OLD replaced by NEW, or taken
# out when NEW is empty.
edited() {
	OLD=$1 NEW=$2 awk '$0 == ENVIRON["OLD"] { if (ENVIRON["NEW"] != "") print ENVIRON["NEW"]; next } { print }'
}

# The sandbox's stock board has every kernel object of the board but two
# kinds, which fail as on a board without them: no /dev/rtc0 (no RTC here),
# and LAN1's and LAN2's veths answer no Wake-on-LAN query (the veth driver
# has none).  Everything else is ok, each object of the board by name; the
# text and --json agree line by line.
RTC_FAIL="FAIL    rtc: /dev/rtc0 does not open: No such file or directory; Standby wakes by its alarm"
# wol_fail PORT INTERFACE: the line of a veth's Wake-on-LAN.
wol_fail() {
	echo "FAIL    wake-on-lan $1: $2 answers no Wake-on-LAN query (ETHTOOL_GWOL: Operation not supported); run qz-pwr-mgmt wakeupctl --disable $1"
}

# ok_line WHAT PATTERN: the output of the last run has exactly one line
# that PATTERN (grep's basic expression, the whole line) matches.
ok_line() {
	local n
	n=$(grep -c -x -- "$2" "$S/out")
	check "$1" 1 "$n"
}

verify_stock() {
	local u p h m n
	scenario="verify on the stock board"
	board_reset
	hosts_listed
	board_files >"$S/files-before"
	pwr verify
	expect_status 1
	expect "standard error" "$S/err" </dev/null
	grep -v '^ok ' "$S/out" >"$S/not-ok"
	expect "every check ok but those the sandbox cannot have" "$S/not-ok" <<END
$RTC_FAIL
$(wol_fail LAN1 eth0)
$(wol_fail LAN2 eth1)
END
	verify_read_only
	cp "$S/out" "$S/verify-stock"
	# Each of the board's objects checked, by name.
	for u in $UNITS; do
		ok_line "unit $u" "ok      unit: $u known to systemd (active)"
	done
	while read -r _ p; do
		ok_line "peripheral $p" "ok      peripheral $p ([a-z]* $p): present\( and enabled\)\{0,1\}"
	done <<<"$TOOL_PORTS"
	for n in $GPIOS; do
		ok_line "GPIO line $n" "ok      gpio: line $n of [A-Za-z0-9]* on gpiochip[0-9]*"
	done
	for h in $BOARD_HOSTS; do
		ok_line "host ${h%%:*}" "ok      host: ${h%%:*} of [A-Za-z0-9]*"
	done
	# shellcheck disable=SC2086 # the hosts are words
	for h in $(printf '%s\n' $BOARD_HOSTS | sed 's/.*://' | sort -u); do
		check "driver $h, once for each of its hosts" "$(printf '%s\n' $BOARD_HOSTS | grep -c ":$h\$")" \
			"$(grep -c -x "ok      driver: $h of [A-Za-z0-9]*" "$S/out")"
	done
	for m in $BOARD_MODULES; do
		ok_line "module $m" "ok      module: $m of [A-Za-z0-9]* loaded"
	done

	scenario="verify --json on the stock board"
	board_files >"$S/files-before"
	pwr verify --json
	expect_status 1
	"$PY" -c '
import json, sys
doc = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
word = {"ok": "ok", "warn": "warn", "fail": "FAIL", "skipped": "skipped"}
print("ok", doc["ok"])
for c in doc["checks"]:
    print("%-7s %s" % (word[c["status"]], c["detail"]))
' "$S/out" >"$S/parsed" 2>&1
	expect "the same checks as the text, not ok" "$S/parsed" < <(echo "ok False"; cat "$S/verify-stock")
	verify_read_only
	hosts_unlisted
}

# One fault each on the stock board, made by verify_fault NAME, which sets
# $fault_line (the stock line that changes), $fault_new (what verify says
# instead) and $fault_gone (stock lines it no longer prints, one a line).
verify_fault() {
	fault_gone=
	case $1 in
	"a unit systemd does not know")
		rm -f "$S/units/avahi-daemon.service" || return 1
		fault_line="ok      unit: avahi-daemon.service known to systemd (active)"
		fault_new="FAIL    unit: avahi-daemon.service: systemd reports LoadState=not-found; install the unit or remove it from [spnd_systemd] in $CONF"
		;;
	"the resume script writable by anyone")
		chmod 0757 "$SCRIPTS/custom-resume.sh" || return 1
		fault_line="ok      resume script $SCRIPTS/custom-resume.sh: runnable, root's, writable by root alone (mode 0755)"
		fault_new="FAIL    resume script $SCRIPTS/custom-resume.sh: writable by others than root (mode 0757), and run as root; chmod go-w $SCRIPTS/custom-resume.sh"
		;;
	"every wake-up source disabled")
		printf 'disabled\n' >"$WAKE_RTC" && printf 'disabled\n' >"$WAKE_LAN1" && printf 'disabled\n' >"$WAKE_LAN2" ||
			return 1
		fault_line="ok      wakeup: enabled: RTC0 LAN1 LAN2"
		fault_new="FAIL    wakeup: no wake-up source is enabled, and a Standby would be refused; run qz-pwr-mgmt wakeupctl --enable RTC0"
		# No LAN source left to ask about.
		fault_gone="$(wol_fail LAN1 eth0)
$(wol_fail LAN2 eth1)"
		;;
	"a sleep lock held in systemd-logind")
		# A shutdown lock is none of Standby's business.
		printf 'shutdown:sleep\tcups\tPrinting "report.pdf"\tblock\t0\t4242\nshutdown\tunattended-upgr\tStop ongoing upgrade\tdelay\t0\t611\n' \
			>"$S/inhibitors" || return 1
		fault_line="ok      inhibitor: systemd-logind holds no sleep lock"
		fault_new="warn    inhibitor: cups holds a sleep block lock (Printing \"report.pdf\", pid 4242); Standby writes the sleep state itself and passes over it"
		;;
	"a transition killed at its suspend script")
		# The script's stand-in sends the SIGKILL, then ends.
		rm -f "$S/signalled-from" && printf 'KILL\ncustom-suspend.sh\n' >"$S/signal-at-call" || return 1
		# (bash's own word on the killed run, "Killed", is not the run's)
		{ pwr set --mode conservation; } 2>/dev/null
		rm -f "$S/signal-at-call"
		[ "$status" = 137 ] || return 1
		wait_until '! kill -0 "$(cat "$S/signalled-from" 2>/dev/null)" 2>/dev/null' || return 1
		fault_line="ok      record: no transition in progress"
		fault_new="FAIL    record: a transition to Conservation mode did not finish; run \"qz-pwr-mgmt set --mode active\""
		;;
	*) return 1 ;;
	esac
}

verify_faults() {
	local row gone
	while IFS= read -r row; do
		scenario="verify: $row"
		board_reset
		hosts_listed
		verify_fault "$row" || fatal "cannot make the fault"
		sync_records || fatal "the recorder stopped answering"
		board_files >"$S/files-before"
		pwr verify
		# Every row keeps the sandbox's own failures (no RTC): 1.
		expect_status 1
		expect "standard error" "$S/err" </dev/null
		cp "$S/verify-stock" "$S/expected-verify"
		while IFS= read -r gone; do
			[ -z "$gone" ] && continue
			edited "$gone" "" <"$S/expected-verify" >"$S/edited" && mv "$S/edited" "$S/expected-verify"
		done <<<"$fault_gone"
		expect "its line, the rest as on the stock board" "$S/out" < <(edited "$fault_line" "$fault_new" <"$S/expected-verify")
		verify_read_only
		chmod 0755 "$SCRIPTS/custom-resume.sh"
		hosts_unlisted
	done <<'ROWS'
a unit systemd does not know
the resume script writable by anyone
every wake-up source disabled
a sleep lock held in systemd-logind
a transition killed at its suspend script
ROWS
}

# As a user: what needs root (the RTC, Wake-on-LAN's ioctl, the state
# directory's writability) is not checked, the rest is, and no check fails:
# 0.  The stand-ins journal to the FIFO of programs run, which is root's.
verify_as_nobody() {
	local mode skip
	scenario="verify as nobody"
	board_reset
	hosts_listed
	mode=$(stat -c %a "$S/calls")
	chmod 0666 "$S/calls" || fatal "cannot open the journal of programs to nobody"
	board_files >"$S/files-before"
	PWR_AS=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
	pwr verify
	PWR_AS=()
	chmod "$mode" "$S/calls"
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	skip="not checked: it needs root, and this run is uid $(id -u nobody)"
	expect "root's checks skipped, the rest as for root" "$S/out" < <(edited "$RTC_FAIL" "skipped rtc: /dev/rtc0: $skip" <"$S/verify-stock" |
		edited "$(wol_fail LAN1 eth0)" "skipped wake-on-lan LAN1: $skip" |
		edited "$(wol_fail LAN2 eth1)" "skipped wake-on-lan LAN2: $skip" |
		edited "ok      state: $KEPT_DIR present and writable" "skipped state: $KEPT_DIR: $skip")
	verify_read_only
	hosts_unlisted
}

info_report
conservation_and_back
verify_stock
verify_faults
verify_as_nobody
gpio_not_exported
standby_dry_run
wakeup_sources
hostile_unit_name
posixly_correct
ctrl_c_during_unit_stop
cron_path
unset_path
missing_rmmod
standby_script_disables_rtc
fifo_record
hostile_temporary_names
slow_version_tool
refused_governor
run_lock
json_output
