# SPDX-License-Identifier: Apache-2.0
# The scenarios on the virtual HV-7210E, run by /init after board.sh built
# the board.  Each check reads the kernel's own state back (the governor,
# the interfaces' flags, the PHY's BMCR and Wake-on-LAN through vmprobe, the
# RTC alarm, the IRQ that woke the guest) and prints an "ok" or "FAIL" line;
# the last line is "VM-RESULT <passed> <failed>" for scripts/vm.sh.  Lines
# starting "VM-HOST" tell the host that a suspend begins or ended, so it
# can bound the wait and wake a guest that must not wake by itself.
# board.sh brings the shared checks (tests/lib.sh) and the stock board's
# paths and expected texts (tests/stock_board.sh).
. /vm/board.sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

W=/run/vm/work
scratch=$W
mkdir -p "$W"

note() {
	echo "note $scenario: $*"
}

governor() {
	cat "$POLICY/scaling_governor"
}

# "UP" or "DOWN", from the kernel's flags of interface $1.
link_state() {
	local flags
	flags=$(cat "/sys/class/net/$1/flags") || return
	if [ $((flags & 1)) -eq 1 ]; then echo UP; else echo DOWN; fi
}

# "UP", "DOWN" or "absent" for each WiFi interface.
wifi_states() {
	local i
	for i in $WIFI_IFACES; do
		if [ -e "/sys/class/net/$i" ]; then echo "$i $(link_state $i)"; else echo "$i absent"; fi
	done | tr '\n' ' ' | sed 's/ $//'
}

# The board's power lines by number, the order in which the stand-in's
# readings before a sleep list them too.
GPIO_LINES=$(echo "$GPIOS" | tr ' ' '\n' | sort -n | words)

# The board's power lines as the kernel's GPIO sysfs reads them:
# "NUMBER DIRECTION VALUE" each, "NUMBER -" for a line not exported.
gpio_levels() {
	local n
	for n in $GPIO_LINES; do
		if [ -e "$gpio/gpio$n" ]; then
			echo "$n $(cat "$gpio/gpio$n/direction") $(cat "$gpio/gpio$n/value")"
		else
			echo "$n -"
		fi
	done | tr '\n' ' ' | sed 's/ $//'
}

# "bound" or "unbound" for each of the fixture's hosts, from the driver
# core's own link.
host_states() {
	local h
	for h in $BOARD_HOSTS; do
		h=${h%%:*}
		if [ -e "/sys/bus/platform/devices/$h/driver" ]; then echo "$h bound"; else echo "$h unbound"; fi
	done | words
}

# "loaded" or "absent" for each of the modules the utility loads and
# removes, as the kernel lists them.
module_states() {
	local m
	for m in $BOARD_MODULES; do
		if grep -q "^$m " /proc/modules; then echo "$m loaded"; else echo "$m absent"; fi
	done | words
}

# each STATE WORDS: "WORD STATE" for each of the WORDS, one line of words.
each() {
	local w
	# shellcheck disable=SC2086 # the words
	for w in $2; do
		echo "$w $1"
	done | words
}

# The peripherals' kernel objects as Active leaves them, and as
# Conservation leaves them with the sample configuration (WiFi, USB and SD
# off; the QSPI host is Standby's alone): what its steps unbind and remove.
GPIO_ON=$(each "out 1" "$GPIO_LINES")
GPIO_OFF=$(each "out 0" "$GPIO_LINES")
# unbound_by STEPS: the hosts that STEPS unbind, in their order.
unbound_by() {
	printf '%s\n' "$1" | sed -n 's|^write /sys/bus/platform/drivers/[^/]*/unbind: ||p' | words
}
HOSTS_UNBOUND=$(unbound_by "$PERIPHERALS_OFF")
HOSTS_ON=$(each bound "$(echo "$BOARD_HOSTS" | tr ' ' '\n' | sed 's/:.*//')")
HOSTS_OFF=$(for h in $BOARD_HOSTS; do
	case " $HOSTS_UNBOUND " in
	*" ${h%%:*} "*) echo "${h%%:*} unbound" ;;
	*) echo "${h%%:*} bound" ;;
	esac
done | words)
# The WiFi driver's modules in the order its steps remove them.
WIFI_MODULES_OUT=$(calls_of "$WIFI_OFF" | sed -n 's/^rmmod //p' | words)
MODULES_ON=$(each loaded "$BOARD_MODULES")
MODULES_OFF=$(for m in $BOARD_MODULES; do
	case " $WIFI_MODULES_OUT " in
	*" $m "*) echo "$m absent" ;;
	*) echo "$m loaded" ;;
	esac
done | words)
WIFI_DOWN=$(each DOWN "$WIFI_IFACES")
WIFI_ABSENT=$(each absent "$WIFI_IFACES")

# Checks that the peripherals' kernel objects are as Active leaves them
# (WiFi interfaces back, as moal makes them: down).
check_objects_on() {
	check "GPIO lines out and high" "$GPIO_ON" "$(gpio_levels)"
	check "hosts bound" "$HOSTS_ON" "$(host_states)"
	check "modules loaded" "$MODULES_ON" "$(module_states)"
	check "WiFi interfaces back" "$WIFI_DOWN" "$(wifi_states)"
}

check_objects_off() {
	check "GPIO lines out and low" "$GPIO_OFF" "$(gpio_levels)"
	check "WiFi and SD hosts unbound, QSPI bound" "$HOSTS_OFF" "$(host_states)"
	check "WiFi modules removed" "$MODULES_OFF" "$(module_states)"
	check "WiFi interfaces gone with their module" "$WIFI_ABSENT" "$(wifi_states)"
}

# The IRQ number of the interrupt named $1 in /proc/interrupts.
irq_of() {
	awk -v name="$1" '$0 ~ name { sub(":", "", $1); print $1; exit }' /proc/interrupts
}

syslog_lines() {
	wc -l </var/log/messages 2>/dev/null || echo 0
}

# The journal's cursor now (systemd).
journal_cursor() {
	journalctl -q -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p'
}

# The utility's syslog records in the journal after cursor $1, as busybox
# syslogd writes them ("user.info ollira-power-manager[PID]: TEXT"), from
# the journal's own fields (facility, priority, identifier, message).
journal_syslog() {
	journalctl --sync
	# Filtered here: journalctl's -t finds none of them after a cursor
	# (systemd 252, this guest).
	journalctl -q --no-pager --after-cursor="$1" -o export |
		grep -a -E '^(MESSAGE|PRIORITY|SYSLOG_FACILITY|SYSLOG_IDENTIFIER)=|^$' | {
		msg= id=
		while IFS= read -r line; do
			case $line in
			MESSAGE=*) msg=${line#MESSAGE=} ;;
			PRIORITY=*) pri=$(echo "emerg alert crit err warning notice info debug" | cut -d' ' -f$((${line#*=} + 1))) ;;
			SYSLOG_FACILITY=*) fac=$(echo "kern user mail daemon auth syslog" | cut -d' ' -f$((${line#*=} + 1))) ;;
			SYSLOG_IDENTIFIER=*) id=${line#*=} ;;
			"")
				[ "$id" != ollira-power-manager ] || echo "$fac.$pri $id[PID]: $msg"
				msg= id=
				;;
			esac
		done
		[ "$id" != ollira-power-manager ] || echo "$fac.$pri $id[PID]: $msg"
	}
}

# Runs the utility as root on a clean environment; leaves its status in
# $status, its output in $W/out and $W/err, the stand-ins it ran in
# $W/calls, the kernel's log of the run in $W/dmesg, and its syslog records
# in $W/syslog with the time, host and process id taken out.
pwr() {
	local before i cursor
	if [ "$VM_INIT" = systemd ]; then
		cursor=$(journal_cursor)
	else
		before=$(syslog_lines)
	fi
	: >/run/vm/calls
	rm -f /run/vm/at-sleep
	dmesg -c >/dev/null
	env -i PATH="$PATH" qz-pwr-mgmt "$@" </dev/null >"$W/out" 2>"$W/err"
	status=$?
	dmesg >"$W/dmesg"
	cp /run/vm/calls "$W/calls"
	cp /run/vm/at-sleep "$W/at-sleep" 2>/dev/null || : >"$W/at-sleep"
	if [ "$VM_INIT" = systemd ]; then
		journal_syslog "$cursor" >"$W/syslog"
		return
	fi
	# syslogd writes the records a moment later.
	for i in 1 2 3 4 5 6 7 8 9 10; do
		[ "$(syslog_lines)" -gt "$before" ] && break
		sleep 0.1
	done
	sleep 0.2
	tail -n +"$((before + 1))" /var/log/messages 2>/dev/null |
		sed -E 's/^.* ([a-z]+\.[a-z]+) ([^[]*)\[[0-9]+\]: /\1 \2[PID]: /' >"$W/syslog"
}

# A stock board in Active mode: governor "performance", RTC0 enabled, the
# given wake-up states of LAN1 and LAN2, every port enabled, no timer, the
# sample configuration, every interface up with its PHY powered, the power
# lines high, every host bound and every module loaded.
board_reset() {
	local i h m
	for i in $GPIOS; do
		[ ! -e "$gpio/gpio$i" ] || echo high >"$gpio/gpio$i/direction" || fail "cannot drive GPIO $i high"
	done
	for h in $BOARD_HOSTS; do
		[ -e "/sys/bus/platform/devices/${h%%:*}/driver" ] ||
			echo "${h%%:*}" >"/sys/bus/platform/drivers/${h#*:}/bind" || fail "cannot bind ${h%%:*}"
	done
	for m in $BOARD_MODULES; do
		$MODPROBE "$m" || fail "cannot load $m"
	done
	echo performance >"$POLICY/scaling_governor" &&
		echo enabled >"$WAKE_RTC" &&
		echo "${1:-enabled}" >"$WAKE_LAN1" &&
		echo "${2:-enabled}" >"$WAKE_LAN2" &&
		: >/run/vm/io-disabled &&
		standins_stock /run/vm &&
		cp /vm/HV-7210E.conf "$CONF" || fail "cannot reset the board"
	for i in eth0 eth1 $WIFI_IFACES; do
		ip link set "$i" up || fail "cannot bring $i up"
	done
	vmprobe bmcr eth1 1140
	# The hardware back as it boots, so no mode's record either: a reboot
	# empties /run.
	rm -f /run/qz-pwr-mgmt.transition
	if [ "$VM_INIT" = systemd ]; then
		systemctl stop qz-pwr-wakeup.timer qz-pwr-wakeup.service 2>/dev/null
		systemctl start $UNITS || fail "cannot start $UNITS"
	fi
}

# ---- systemd's side (under systemd); $UNITS are the sample
# configuration's, from stock_board.sh.

# "UNIT ACTIVESTATE" for each configured unit, as systemd says.
unit_states() {
	local u
	for u in $UNITS; do
		echo "$u $(systemctl is-active "$u")"
	done | tr '\n' ' ' | sed 's/ $//'
}

# "LOADSTATE ACTIVESTATE" of unit $1 as systemd says; "not-found
# inactive" once it is gone.
unit_load_active() {
	echo "$(systemctl show -p LoadState --value "$1") $(systemctl show -p ActiveState --value "$1")"
}

# The wake-up timer Conservation --seconds $1 asked for: under systemd, the
# transient timer and its service as systemd holds them; under busybox, the
# stand-in's journal of the call.
check_timer_made() {
	if [ "$VM_INIT" != systemd ]; then
		expect_line "the wake-up timer asked of systemd-run" "$(calls_of "$(timer_on "$1")")" "$W/calls"
		return
	fi
	check "systemd holds the transient timer, waiting" "loaded active waiting" \
		"$(unit_load_active qz-pwr-wakeup.timer) $(systemctl show -p SubState --value qz-pwr-wakeup.timer)"
	check "the timer fires once, $1 s after it was made" "{ OnActiveUSec=${1}s ;" \
		"$(systemctl show -p TimersMonotonic --value qz-pwr-wakeup.timer | sed 's/ next_elapse=.*//')"
	check "its service runs set -m active" "argv[]=/usr/bin/qz-pwr-mgmt set -m active" \
		"$(systemctl show -p ExecStart --value qz-pwr-wakeup.service | sed 's/.*\(argv\[\]=[^;]*[^ ;]\) *;.*/\1/')"
	check "the configured units stopped" "$(each inactive "$UNITS")" "$(unit_states)"
}

# The pending timer stopped by Active: gone from systemd under --collect.
check_timer_stopped() {
	if [ "$VM_INIT" != systemd ]; then
		expect_line "the pending timer stopped" "$(calls_of "$TIMER_STOP")" "$W/calls"
		return
	fi
	check "the timer is gone from systemd" "not-found inactive" "$(unit_load_active qz-pwr-wakeup.timer)"
	check "the configured units active" "$(each active "$UNITS")" "$(unit_states)"
}

# ---- scenarios

info_on_real_cpufreq() {
	scenario="info on the kernel's cpufreq"
	board_reset
	note "policy0: driver $(cat $POLICY/scaling_driver), governors: $(cat $POLICY/scaling_available_governors), cpuinfo_cur_freq $(cat $POLICY/cpuinfo_cur_freq)"
	note "/sys/power/state: $(cat /sys/power/state)"
	case " $(cat /sys/power/state) " in
	*" freeze "*) pass "the kernel offers freeze" ;;
	*) fail "the kernel does not offer freeze" ;;
	esac
	pwr info
	expect_status 0
	report_of Active performance >"$W/report"
	expect "report" "$W/out" <"$W/report"
	expect "standard error" "$W/err" </dev/null
}

conservation_then_active() {
	local lan2_before lan1_before
	scenario="Conservation --seconds 30, with both PHYs"
	board_reset
	# The sample configuration's Conservation, both LAN ports added.
	sed -i 's/^conservation = .*/& LAN1 LAN2/' "$CONF"
	lan2_before=$(vmprobe bmcr eth1)
	lan1_before=$(vmprobe bmcr eth0)
	check "e1000 BMCR before" 0x1140 "$lan2_before"
	pwr set --mode conservation --seconds 30
	expect_status 0
	expect "standard output" "$W/out" <<EOF
$STOP_OUT
System goes into Conservation mode
EOF
	expect "standard error" "$W/err" </dev/null
	check "the kernel's governor" powersave "$(governor)"
	check_objects_off
	check "e1000 BMCR with the power-down bit" 0x1940 "$(vmprobe bmcr eth1)"
	note "rtl8139 BMCR $lan1_before before, $(vmprobe bmcr eth0) after (QEMU's rtl8139 keeps no power-down bit)"
	check "LAN ports still up" "UP UP" "$(link_state eth0) $(link_state eth1)"
	check_timer_made 30
	expect "syslog" "$W/syslog" <<'EOF'
user.info ollira-power-manager[PID]: Entering Conservation mode
EOF
	pwr info
	check "info says Conservation" "  Conservation" "$(sed -n 2p "$W/out")"

	scenario="back to Active"
	pwr set --mode active
	expect_status 0
	expect "standard output" "$W/out" <<EOF
$START_OUT
System goes into Active mode
EOF
	expect "standard error" "$W/err" </dev/null
	check "the kernel's governor" performance "$(governor)"
	check_objects_on
	check "e1000 BMCR restored" "$lan2_before" "$(vmprobe bmcr eth1)"
	check_timer_stopped
	expect "syslog" "$W/syslog" <<'EOF'
user.info ollira-power-manager[PID]: Entering Active mode
EOF
}

governor_refused() {
	scenario="a governor the kernel refuses"
	board_reset
	if (echo bogus >"$POLICY/scaling_governor") 2>/dev/null; then
		fail "the kernel took the governor bogus"
	else
		pass "the kernel refuses bogus"
	fi
	sed -i 's/^governor = .*/governor = bogus/' "$CONF"
	pwr set --mode conservation
	expect_status 255
	expect "standard error" "$W/err" <<EOF
write error: $POLICY/scaling_governor: Invalid argument
EOF
	check "the kernel's governor unchanged" performance "$(governor)"
}

# Sets $slept to the RTC seconds between the last reading before a suspend
# and the first after it, and $woke_at to that first reading, from the
# watcher's log $1 ("RTC MONOTONIC_MS" each time the RTC's second changed,
# read every 50 ms): a jump of 3 s or more is the time the watcher was
# frozen.
rtc_sleep() {
	local line
	line=$(awk 'NR > 1 && ($1 - r) >= 3 { print $1 - r, $1; exit } { r = $1 }' "$1")
	slept=${line% *}
	woke_at=${line#* }
}

# One Standby cycle of $1 seconds that the host watches: "suspend" (the RTC
# must wake it) or "nowake" (nothing enabled may wake it).  The utility's
# Standby, or with "kernel" as $3 the kernel's own sleep ("freeze" written
# to /sys/power/state), which the utility refuses when nothing could end
# it.
watched_standby() {
	local watcher
	rm -f "$W/rtc.log"
	vmprobe rtcwatch "$W/rtc.log" &
	watcher=$!
	sleep 1.2
	echo "VM-HOST $2 $1"
	dmesg -n 7
	if [ "${3:-}" = kernel ]; then
		echo freeze >/sys/power/state
		status=$?
	else
		pwr set --mode standby --seconds "$1"
	fi
	dmesg -n 4
	echo "VM-HOST resumed"
	sleep 1.2
	kill "$watcher"
	wait "$watcher" 2>/dev/null
}

# The last 30 s Standby was woken by the RTC's IRQ $1 after 30 s of RTC
# time, give or take the RTC's one-second steps; sets $slept and $woke_at.
woken_by_alarm() {
	check "woken by the pl031's IRQ" "$1" "$(cat /sys/power/pm_wakeup_irq 2>&1)"
	rtc_sleep "$W/rtc.log"
	echo "measure sleep: ${slept:-none} s of RTC time (asked 30), woke at RTC ${woke_at:-?}"
	if [ -n "$slept" ] && [ "$slept" -ge 29 ] && [ "$slept" -le 32 ]; then
		pass "slept $slept s of RTC time"
	else
		fail "slept ${slept:-no} s of RTC time, asked 30"
		sed 's/^/     rtc /' "$W/rtc.log"
	fi
}

# Standby's QSPI host and the module detached with it, as its steps name
# them.
QSPI_HOST=$(printf '%s\n' "$QSPI_OFF" | sed -n 's|^write .*/unbind: ||p')
QSPI_MODULE=$(calls_of "$QSPI_OFF" | sed -n 's/^rmmod //p')

# The QSPI host's, its module's and the suspend's lines of the last run's
# kernel log, in their order, joined by "|".
kernel_steps() {
	sed -n -e "s/.* $QSPI_HOST: \\(bound\\|unbound\\)\$/$QSPI_HOST \\1/p" \
		-e "s/.*\\] $QSPI_MODULE: \\(loaded\\|removed\\)\$/$QSPI_MODULE \\1/p" \
		-e 's/.*PM: \(suspend entry\|suspend exit\).*/\1/p' "$W/dmesg" | tr '\n' '|' | sed 's/|$//'
}

alarm_of_output() {
	sed -n 's/^alarm \([0-9]*\), sys_time [0-9]*, rtc_time \([0-9]*\), seconds \([0-9]*\)$/\1 \2 \3/p' "$W/out"
}

standby_cycle() {
	local rtc_irq alarm wol
	scenario="Standby --seconds 30"
	board_reset enabled disabled
	rtc_irq=$(irq_of rtc-pl031)
	watched_standby 30 suspend
	expect_status 0
	# The first two lines and the one before the last, which says what woke
	# the board (checked below).
	{ sed -n '1,2p' "$W/out"; tail -n 2 "$W/out" | head -n 1; } >"$W/out-ends"
	expect "standard output, first and last lines" "$W/out-ends" <<EOF
$STOP_OUT
$(printf '%s\n' "$START_OUT" | tail -n 1)
EOF
	set -- $(alarm_of_output)
	alarm=${1:-}
	check "alarm 30 s after the RTC's reading" 30 "$(( ${1:-0} - ${2:-0} ))"
	expect "standard error" "$W/err" </dev/null
	woken_by_alarm "$rtc_irq"
	if [ -n "$alarm" ] && [ -n "$woke_at" ] && [ "$woke_at" -ge "$alarm" ] && [ "$woke_at" -le $((alarm + 2)) ]; then
		pass "woke at the alarm (RTC $woke_at, alarm $alarm)"
	else
		fail "woke at RTC ${woke_at:-?}, alarm ${alarm:-?}"
	fi
	check "the alarm reads back disarmed" 0 "$(vmprobe alarm | sed 's/^enabled=\([0-9]*\).*/\1/')"
	# The stand-in qz-interface-mgmt took the kernel's readings as the
	# LEDs went off, the peripherals all but off for the alarm.
	note "just before the sleep: $(tr '\n' ' ' <"$W/at-sleep")"
	wol=$(sed -n 's/^eth0 wol supported=0x[0-9a-f]* wolopts=//p' "$W/at-sleep")
	check "magic Wake-on-LAN armed on the rtl8139 before the sleep (ETHTOOL_GWOL)" 32 "$(( ${wol:-0} & 32 ))"
	check "e1000 PHY powered down for the sleep" "eth1 bmcr 0x1940" "$(grep '^eth1 bmcr' "$W/at-sleep")"
	check "WiFi interfaces gone for the sleep" "wifi $WIFI_ABSENT" "$(grep '^wifi' "$W/at-sleep")"
		check "WiFi modules removed for the sleep" "modules $(each absent "$WIFI_MODULES_OUT")" "$(grep '^modules' "$W/at-sleep")"
	check "power lines low for the sleep" "gpio $GPIO_OFF" "$(grep '^gpio' "$W/at-sleep")"
		check "WiFi and SD hosts unbound for the sleep" "hosts $(each unbound "$(unbound_by "$STANDBY_OFF")")" \
		"$(grep '^hosts' "$W/at-sleep")"
	# The QSPI host and sa2ul go after the peripherals: the kernel's log shows
	# them on either side of the suspend.
	check "the kernel's log: QSPI host and sa2ul off before the suspend, back after it" \
		"$QSPI_MODULE removed|$QSPI_HOST unbound|suspend entry|suspend exit|$QSPI_MODULE loaded|$QSPI_HOST bound" \
		"$(kernel_steps)"
	note "rtl8139 Wake-on-LAN after the wake-up: $(vmprobe wol eth0)"
	check "the kernel's governor" performance "$(governor)"
	check "e1000 BMCR restored" 0x1140 "$(vmprobe bmcr eth1)"
	check "LAN ports up" "UP UP" "$(link_state eth0) $(link_state eth1)"
	check_objects_on
	woke_line RTC0
	sed 's/Woke up after [0-9.]* s/Woke up after N s/' "$W/syslog" >"$W/syslog-masked"
	expect "syslog" "$W/syslog-masked" <<'EOF'
user.info ollira-power-manager[PID]: Entering Standby mode
user.info ollira-power-manager[PID]: Exited Standby mode
user.info ollira-power-manager[PID]: Woke up after N s: RTC0
EOF
	last_standby_kept '"asked_seconds":30' '"woken_by":"RTC0"' "\"wake_irq\":$rtc_irq"
}

# The run's last line names $1 as what woke the board after 25 to 35 s
# (a 30 s alarm, the RTC's one-second steps and a slow guest), or, with
# $2 "early", after less than 30 s; sets $woke_seconds (whole seconds) and
# $woke_exact (as printed).
woke_line() {
	local line
	line=$(tail -n 1 "$W/out")
	woke_exact=$(printf '%s\n' "$line" | sed -n 's/^Woke up after \([0-9]*\.[0-9]\) s: .*/\1/p')
	woke_seconds=${woke_exact%.*}
	check "what woke the board" "$1" "${line#Woke up after * s: }"
	if [ "${2:-}" = early ]; then
		if [ -n "$woke_seconds" ] && [ "$woke_seconds" -lt 30 ]; then
			pass "slept $woke_exact s, before the alarm"
		else
			fail "slept ${woke_exact:-no} s: $line"
		fi
	elif [ -n "$woke_seconds" ] && [ "$woke_seconds" -ge 25 ] && [ "$woke_seconds" -le 35 ]; then
		pass "slept $woke_exact s by the kernel's clocks"
	else
		fail "slept ${woke_exact:-no} s: $line"
	fi
}

# info --json's last_standby after the run: slept what the run's line said
# (to its tenth of a second: half a tenth either way, and the kept value's
# own rounding to the millisecond, so 17.15 kept is 17.2 said), and each of
# the texts $@.
last_standby_kept() {
	local kept want slept
	pwr info --json
	expect_status 0
	kept=$(sed -n 's/.*"last_standby":\({[^}]*}\).*/\1/p' "$W/out")
	note "last_standby: ${kept:-none}"
	slept=$(printf '%s\n' "$kept" | sed -n 's/.*"slept_seconds":\([0-9.]*\).*/\1/p')
	if [ -n "$slept" ] && [ -n "$woke_exact" ] &&
		awk -v a="$slept" -v b="$woke_exact" 'BEGIN { d = a - b; exit !(d <= 0.0505 && d >= -0.0505) }'; then
		pass "last_standby slept $slept s, as the run said"
	else
		fail "last_standby slept ${slept:-?} s, the run said ${woke_exact:-nothing}"
	fi
	for want in "$@"; do
		case $kept in
		*"$want"*) pass "last_standby has $want" ;;
		*) fail "last_standby lacks $want: ${kept:-none}" ;;
		esac
	done
}

standby_lan2_wakeup() {
	local successes
	scenario="Standby with LAN2 (e1000) as a wake-up source"
	board_reset disabled enabled
	note "e1000 Wake-on-LAN: $(vmprobe wol eth1 2>&1)"
	successes=$(cat /sys/power/suspend_stats/success)
	pwr set --mode standby --seconds 30
	expect_status 255
	# The cycle undoes what it did before Wake-on-LAN failed: the units are
	# started again, last first.
	expect "standard output" "$W/out" <<EOF
$STOP_OUT
$START_OUT
EOF
	expect "standard error" "$W/err" <<'EOF'
ERR: failed to set WOL: Operation not supported
Failed to set ethtool.
EOF
	check "no suspend" "$successes" "$(cat /sys/power/suspend_stats/success)"
		check "nothing switched off: WiFi" "$(each UP "$WIFI_IFACES")" "$(wifi_states)"
	check "nothing switched off: e1000 BMCR" 0x1140 "$(vmprobe bmcr eth1)"
	expect "syslog" "$W/syslog" <<'EOF'
user.info ollira-power-manager[PID]: Entering Standby mode
user.info ollira-power-manager[PID]: Exited Standby mode
EOF
}

rtc_disabled_then_enabled() {
	local rtc_irq uart_irq tty=/sys/class/tty/ttyAMA0/power/wakeup
	scenario="wakeupctl --disable RTC0, then Standby"
	board_reset disabled disabled
	rtc_irq=$(irq_of rtc-pl031)
	uart_irq=$(irq_of uart-pl011)
	pwr wakeupctl --disable RTC0
	expect_status 0
	check "the pl031's own power/wakeup" disabled "$(cat /run/vm/wakeup/rtc)"
	expect "syslog" "$W/syslog" <<EOF
user.info ollira-power-manager[PID]: Disable Wakeup Source: $WAKE_RTC
EOF
	# Nothing enabled could end a Standby: the utility refuses it before
	# anything changes.
	pwr set --mode standby --seconds 30
	expect_status 255
	check "the refusal" 'No wake-up source is enabled, so nothing could wake the board from Standby: enable one first, e.g. "qz-pwr-mgmt wakeupctl --enable RTC0"' "$(cat "$W/err")"
	check "no program run but the model check" "qz-ver -s" "$(cat "$W/calls")"
	check "no suspend" 0 "$(grep -c 'PM: suspend entry' "$W/dmesg")"
	check "the governor kept" performance "$(governor)"
	# What the refusal spares the board, the kernel's own sleep shows: with
	# nothing enabled only the host can wake the guest, by its console.
	if ! echo enabled >"$tty"; then
		fail "the console cannot be made a wake-up source; the host will have to stop the guest"
	fi
	watched_standby 30 nowake kernel
	echo disabled >"$tty"
	expect_status 0
	check "woken by the console's IRQ, not the RTC's ($rtc_irq)" "$uart_irq" "$(cat /sys/power/pm_wakeup_irq 2>&1)"
	rtc_sleep "$W/rtc.log"
	echo "measure sleep with RTC0 disabled: ${slept:-none} s of RTC time, until the host woke it by the console"

	scenario="wakeupctl --enable RTC0, then Standby"
	pwr wakeupctl --enable RTC0
	expect_status 0
	check "the pl031's own power/wakeup" enabled "$(cat /run/vm/wakeup/rtc)"
	watched_standby 30 suspend
	expect_status 0
	woken_by_alarm "$rtc_irq"
}

# Conservation's timer, made by systemd-run, fires in systemd and its
# service brings the board back to Active, stopping its own timer.
conservation_timer_fires() {
	local cursor started waited=0
	scenario="Conservation --seconds 30 under systemd"
	board_reset
	started=$(cut -d. -f1 /proc/uptime)
	pwr set --mode conservation --seconds 30
	expect_status 0
	check "the kernel's governor" powersave "$(governor)"
	check_objects_off
	check_timer_made 30
	cursor=$(journal_cursor)
	# The timer's 30 s, and at most a minute more for a slow guest.
	while :; do
		waited=$(($(cut -d. -f1 /proc/uptime) - started))
		[ "$(governor)" = performance ] &&
			[ "$(unit_load_active qz-pwr-wakeup.service)" = "not-found inactive" ] && break
		[ "$waited" -lt 90 ] || break
		sleep 1
	done
	echo "measure the timer's return to Active: ${waited} s after Conservation started (asked 30)"
	scenario="back to Active by systemd's timer"
	if [ "$waited" -ge 30 ] && [ "$waited" -lt 90 ]; then
		pass "back after $waited s, not before the 30 asked"
	else
		fail "back after $waited s (30 asked, 90 at most)"
	fi
	check "the kernel's governor" performance "$(governor)"
	check_objects_on
	check "the configured units active" "$(each active "$UNITS")" "$(unit_states)"
	check "the timer is gone" "not-found inactive" "$(unit_load_active qz-pwr-wakeup.timer)"
	check "its service is gone" "not-found inactive" "$(unit_load_active qz-pwr-wakeup.service)"
	journal_syslog "$cursor" >"$W/syslog"
	expect "syslog of the timer's run" "$W/syslog" <<'EOF'
user.info ollira-power-manager[PID]: Entering Active mode
EOF
	journalctl -q -u qz-pwr-wakeup.service -o cat >"$W/timer-run"
	expect_line "the timer's run says Active" "System goes into Active mode" "$W/timer-run"
	expect_line "the timer's run ended well" "qz-pwr-wakeup.service: Deactivated successfully." "$W/timer-run"
}

# A configured unit systemd does not know: Conservation stops at it and
# starts again what it stopped.
unit_missing() {
	scenario="a configured unit that does not exist"
	board_reset
	echo "unit3 = nosuch.service" >>"$CONF"
	pwr set --mode conservation
	expect_status 255
	expect "standard output" "$W/out" <<EOF
$STOP_OUT
Stop nosuch.service systemd.
$START_OUT
EOF
	expect "standard error: systemctl's words, then the utility's" "$W/err" <<'EOF'
Failed to stop nosuch.service: Unit nosuch.service not loaded.
Failed to stop systemd nosuch.service.
EOF
	check "the kernel's governor" performance "$(governor)"
	check "the configured units active again" "$(each active "$UNITS")" "$(unit_states)"
	check "GPIO lines untouched" "$GPIO_ON" "$(gpio_levels)"
	check "hosts untouched" "$HOSTS_ON" "$(host_states)"
	check "modules untouched" "$MODULES_ON" "$(module_states)"
}

# Each mode asked again of a board whose every object is already in it
# (the mode is read from the governor alone): every step meets an object
# in the asked state.
repeated_modes() {
	scenario="Active over a board already Active"
	board_reset
	echo powersave >"$POLICY/scaling_governor"
	pwr set --mode active
	expect_status 0
	expect "standard output" "$W/out" <<EOF
$START_OUT
System goes into Active mode
EOF
	expect "standard error: every step safe to repeat" "$W/err" </dev/null
	check "the kernel's governor" performance "$(governor)"
	check "GPIO lines" "$GPIO_ON" "$(gpio_levels)"
	check "hosts" "$HOSTS_ON" "$(host_states)"
	check "modules" "$MODULES_ON" "$(module_states)"

	scenario="Conservation over a board already in Conservation"
	board_reset
	pwr set --mode conservation
	check "the first Conservation" "0 powersave" "$status $(governor)"
	# A board whose record of the mode is gone and whose governor says
	# Active, with everything else still off: every step meets its object
	# already switched.
	rm -f /run/qz-pwr-mgmt.transition
	echo performance >"$POLICY/scaling_governor"
	pwr set --mode conservation
	expect_status 0
	expect "standard output" "$W/out" <<EOF
$STOP_OUT
System goes into Conservation mode
EOF
	expect "standard error: every step safe to repeat" "$W/err" </dev/null
	check "the kernel's governor" powersave "$(governor)"
	check_objects_off
	board_reset
}

# A killed or signalled run: the utility is sent signal $1 by the stand-in
# call whose journal line is $2, which then does its work; the rest of the
# arguments are pwr's.  The stand-in is waited for.
pwr_signalled() {
	local sig=$1 at=$2 pid i
	shift 2
	rm -f /run/vm/signalled-from /run/vm/signal-missed
	printf '%s\n%s\n' "$sig" "$at" >/run/vm/signal-at-call
	pwr "$@"
	rm -f /run/vm/signal-at-call
	for i in $(seq 100); do
		[ -s /run/vm/signalled-from ] && break
		sleep 0.1
	done
	pid=$(cat /run/vm/signalled-from 2>/dev/null)
	if [ -z "$pid" ]; then
		fail "no call '$at' sent SIG$sig"
		return 1
	fi
	for i in $(seq 100); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	[ ! -e /run/vm/signal-missed ] || fail "$(cat /run/vm/signal-missed)"
}

# A Standby preparation killed once LAN2's PHY is powered down (QEMU's
# rtl8139 of LAN1 keeps no power-down bit; the e1000 of LAN2 does): the
# board is left half-prepared, info says so, and one set --mode active
# brings back every object.
standby_killed() {
	scenario="Standby killed after LAN2's PHY went down"
	board_reset enabled disabled
	pwr_signalled KILL "qz-interface-mgmt disk USB" set --mode standby --seconds 60
	check "killed" 137 "$status"
	check "e1000 BMCR with the power-down bit" 0x1940 "$(vmprobe bmcr eth1)"
	pwr info
	check "info reports the interruption" "  Interrupted (a transition to Standby mode did not finish)" "$(sed -n 2p "$W/out")"
	check "info says how to recover" '  Run "qz-pwr-mgmt set --mode active" to bring the board back.' "$(sed -n 3p "$W/out")"

	scenario="set --mode active after the killed Standby"
	pwr set --mode active
	expect_status 0
	expect_line "rolled back" "Rolled back an interrupted transition to Standby mode." "$W/out"
	check "e1000 BMCR powered up" 0x1140 "$(vmprobe bmcr eth1)"
	check "the kernel's governor" performance "$(governor)"
	check_objects_on
	[ "$VM_INIT" != systemd ] ||
		check "the configured units active" "$(each active "$UNITS")" "$(unit_states)"
	check "no record left" absent "$([ -e /run/qz-pwr-mgmt.transition ] && echo present || echo absent)"
	board_reset
}

# SIGTERM while Conservation switches its peripherals off: the step
# finishes, the transition is undone, the board is Active as before.
conservation_sigterm() {
	scenario="SIGTERM during Conservation"
	board_reset
	pwr_signalled TERM "qz-interface-mgmt disk USB" set --mode conservation --seconds 30
	expect_status 143
	expect "standard error" "$W/err" <<'EOF'
Interrupted by SIGTERM: the transition was undone.
EOF
	check "the kernel's governor" performance "$(governor)"
	check_objects_on
	if [ "$VM_INIT" = systemd ]; then
		check "the configured units active" "$(each active "$UNITS")" "$(unit_states)"
		check "no timer" "not-found inactive" "$(unit_load_active qz-pwr-wakeup.timer)"
	fi
	check "no record left" absent "$([ -e /run/qz-pwr-mgmt.transition ] && echo present || echo absent)"
}

# A unit that was stopped before a Conservation that fails stays stopped:
# the undo starts only what the transition stopped.
unit_stopped_before_failure() {
	scenario="a unit stopped before a failed Conservation"
	board_reset
	systemctl stop avahi-daemon.service
	echo "unit3 = nosuch.service" >>"$CONF"
	pwr set --mode conservation
	expect_status 255
	check "ModemManager started again, avahi-daemon still stopped" \
		"ModemManager.service active avahi-daemon.service inactive" "$(unit_states)"
	check "the kernel's governor" performance "$(governor)"
	board_reset
}

# The WiFi presence query fails once on the way to Active from a clean
# Conservation: the record says WiFi was switched off, so the failure is
# named and the run ends with 255; the next set --mode active brings WiFi
# back: power lines high, the SDIO host bound, mlan and moal loaded, mlan0
# there.
wifi_query_fails_once() {
	scenario="the WiFi presence query fails once on the way to Active"
	board_reset
	pwr set --mode conservation
	expect_status 0
	check_objects_off
	cp /run/vm/after-qz-interface-mgmt /run/vm/after-kept
	cat >/run/vm/after-qz-interface-mgmt <<'HOOK'
# shellcheck shell=sh
. /run/vm/after-kept
if [ "$#" -eq 2 ] && [ "$1 $2" = "wifi WiFi1" ] && [ -e /run/vm/fail-wifi-query ]; then
	rm -f /run/vm/fail-wifi-query
	exit 1
fi
HOOK
	: >/run/vm/fail-wifi-query
	pwr set --mode active
	expect_status 255
	expect_line "WiFi named" "Failed to switch on WiFi1." "$W/err"
	check "the query failed once" absent "$([ -e /run/vm/fail-wifi-query ] && echo present || echo absent)"

	scenario="the next set --mode active after the failed WiFi query"
	pwr set --mode active
	expect_status 0
	check_objects_on
	check "mlan0 there" present "$([ -e /sys/class/net/mlan0 ] && echo present || echo absent)"
	check "the kernel's governor" performance "$(governor)"
	check "no record left" absent "$([ -e /run/qz-pwr-mgmt.transition ] && echo present || echo absent)"
	mv /run/vm/after-kept /run/vm/after-qz-interface-mgmt
	board_reset
}

# systemd stops the timer's service while its run is on the way to Active
# (held at the modem's power-on): the service's KillMode=mixed sends the
# SIGTERM to the utility alone, which finishes the way first.
timer_service_stopped() {
	local i
	scenario="systemctl stop of the timer's service on its way to Active"
	board_reset
	rm -f /run/vm/gate-reached
	echo "qz-interface-mgmt cellular Cellular1 set_power on" >/run/vm/gate
	# The shortest timer the utility makes; systemd fired the 30 s one
	# 43 s after Conservation began on a busy host.
	pwr set --mode conservation --seconds 30
	expect_status 0
	for i in $(seq 1200); do
		[ -e /run/vm/gate-reached ] && break
		sleep 0.1
	done
	check "the timer's run reached the modem" present "$([ -e /run/vm/gate-reached ] && echo present || echo absent)"
	systemctl stop --no-block qz-pwr-wakeup.service
	sleep 1
	rm -f /run/vm/gate
	for i in $(seq 300); do
		[ "$(unit_load_active qz-pwr-wakeup.service)" = "not-found inactive" ] && break
		sleep 0.1
	done
	check "its service is gone" "not-found inactive" "$(unit_load_active qz-pwr-wakeup.service)"
	check "the kernel's governor" performance "$(governor)"
	check_objects_on
	check "the configured units active" "$(each active "$UNITS")" "$(unit_states)"
	check "no record left" absent "$([ -e /run/qz-pwr-mgmt.transition ] && echo present || echo absent)"
	board_reset
}

# What this kernel answers where the simulated board has to assume:
# reported, for comparing the two.
kernel_notes() {
	local i
	scenario="the kernel's answers"
	note "wake-up attributes: $(tr '\n' ';' </run/vm/wakeup/sources)"
	for i in eth0 eth1; do
		ip link set "$i" down
		note "$i down: BMCR read $(vmprobe bmcr "$i" 2>&1), Wake-on-LAN $(vmprobe wol "$i" 2>&1)"
		ip link set "$i" up
	done
	i=${WIFI_IFACES%% *}
	note "the fixture's $i: $(vmprobe bmcr "$i" 2>&1); $(vmprobe wol "$i" 2>&1)"
	note "second open of /dev/rtc0 while one is open: $(vmprobe rtc 2>&1 </dev/rtc0)"
	[ "$VM_INIT" = systemd ] || return 0
	note "systemctl stop nosuch.service: $(answer_of systemctl stop nosuch.service)"
	note "systemctl start nosuch.service: $(answer_of systemctl start nosuch.service)"
	note "systemctl is-active --quiet of a timer not loaded: $(answer_of systemctl is-active --quiet qz-pwr-wakeup.timer)"
	systemd-run --unit=qz-pwr-wakeup --quiet --collect --on-active=600 /bin/true
	note "a second transient timer of a loaded name: $(answer_of systemd-run --unit=qz-pwr-wakeup --quiet --collect --on-active=600 /bin/true)"
	note "systemctl stop of the loaded timer: $(answer_of systemctl stop qz-pwr-wakeup.timer); after it: $(unit_load_active qz-pwr-wakeup.timer)"
	note "systemctl stop of it again, not loaded: $(answer_of systemctl stop qz-pwr-wakeup.timer)"
	note "the same, ignoring its ordering: $(answer_of systemctl stop --job-mode=ignore-dependencies qz-pwr-wakeup.timer)"
}

# A Standby that the console ends long before its alarm: the run names the
# console's interrupt, not RTC0, and keeps the same.
standby_console_wakeup() {
	local rtc_irq uart_irq src tty=/sys/class/tty/ttyAMA0/power/wakeup
	scenario="Standby --seconds 600 ended from the console"
	board_reset enabled disabled
	rtc_irq=$(irq_of rtc-pl031)
	uart_irq=$(irq_of uart-pl011)
	echo enabled >"$tty" || fail "the console cannot be made a wake-up source"
	# The host sends a key to the console its guard seconds after this
	# line's 5, long before the alarm.
	echo "VM-HOST nowake 5"
	dmesg -n 7
	pwr set --mode standby --seconds 600
	dmesg -n 4
	echo "VM-HOST resumed"
	echo disabled >"$tty"
	expect_status 0
	check "the kernel: woken by the console's IRQ, not the RTC's ($rtc_irq)" "$uart_irq" \
		"$(cat /sys/power/pm_wakeup_irq 2>&1)"
	woke_line "IRQ $uart_irq ($(cat "/sys/kernel/irq/$uart_irq/actions" 2>/dev/null))" early
	check "the alarm reads back disarmed" 0 "$(vmprobe alarm | sed 's/^enabled=\([0-9]*\).*/\1/')"
	last_standby_kept '"asked_seconds":600' '"woken_by":null' "\"wake_irq\":$uart_irq"
	# What this kernel gives of the facts the simulated board models.
	for src in "$WAKE_RTC" "$WAKE_LAN1" "$WAKE_LAN2"; do
		src=${src%/power/wakeup}/wakeup
		note "${src}: $(for d in "$src"/wakeup*; do printf '%s event_count %s; ' "${d##*/}" "$(cat "$d/event_count" 2>&1)"; done)"
	done
	note "/sys/power/wakeup_count: $(cat /sys/power/wakeup_count 2>&1); suspend_stats/success: $(cat /sys/power/suspend_stats/success 2>&1); pm_wakeup_irq: $(cat /sys/power/pm_wakeup_irq 2>&1)"
	note "the console's /sys/kernel/irq/$uart_irq/actions: $(cat "/sys/kernel/irq/$uart_irq/actions" 2>&1); the RTC's ($rtc_irq): $(cat "/sys/kernel/irq/$rtc_irq/actions" 2>&1)"
}

# ---- verify

# Everything of the board a run could change, one line each: the kernel's
# objects, the wake-up attributes, the RTC's alarm, the units, the record,
# the lock and the kept files.
board_state() {
	echo "governor $(governor)"
	echo "gpio $(gpio_levels)"
	echo "hosts $(host_states)"
	echo "modules $(module_states)"
	echo "wifi $(wifi_states)"
	echo "lan $(link_state eth0) $(link_state eth1) bmcr $(vmprobe bmcr eth1)"
	echo "wakeup $(cat /run/vm/wakeup/rtc /run/vm/wakeup/lan1 /run/vm/wakeup/lan2 | words)"
	echo "alarm $(vmprobe alarm)"
	[ "$VM_INIT" != systemd ] || echo "units $(unit_states); timer $(unit_load_active qz-pwr-wakeup.timer)"
	ls -ln --full-time /run/qz-pwr-mgmt.transition /run/qz-pwr-mgmt.lock "$KEPT_DIR" 2>&1
}

# The programs of the maker that verify may start, each a question: the
# model, and the interface manager's presence query of each port and device.
# Under busybox systemctl is a stand-in too: its one question is journaled.
VERIFY_CALLS="qz-ver -s
$([ "$VM_INIT" = systemd ] || echo "systemctl show --property=LoadState,ActiveState $UNITS qz-pwr-wakeup.timer")
$(printf '%s\n' "$TOOL_PORTS" | sed 's/^/qz-interface-mgmt /')"
VERIFY_CALLS=$(printf '%s\n' "$VERIFY_CALLS" | grep .)

# verify on the kernel's and systemd's own board says ok to everything the
# other scenarios use, starts no program of the maker's but its questions
# and changes nothing; with every wake-up source disabled by the utility
# it fails on that alone, and the sources are then enabled as before.
verify_real_board() {
	local wanted line enabled src
	scenario="verify on the real kernel and systemd"
	board_reset enabled disabled
	board_state >"$W/state-before"
	pwr verify
	expect_status 0
	# busybox's guest has no busctl: the question is not asked.
	if [ "$VM_INIT" = systemd ]; then
		expect "standard error" "$W/err" </dev/null
	else
		expect "standard error" "$W/err" <<'END'
qz-pwr-mgmt: cannot run busctl: No such file or directory
END
	fi
	# What the kernel and systemd answered, line by line.
	while IFS= read -r line; do
		note "verify: $line"
	done <"$W/out"
	note "policy0's scaling_available_governors: $(cat "$POLICY/scaling_available_governors"); /sys/power/state: $(cat /sys/power/state)"
	note "the wake-up sources' attributes: $(cat /run/vm/wakeup/rtc /run/vm/wakeup/lan1 /run/vm/wakeup/lan2 | words) (RTC0 LAN1 LAN2)"
	# systemd-logind is masked on this guest (and there is no system bus
	# without it), so the one question verify cannot have answered here is
	# that of the sleep locks: a warning, not a failure.
	grep -v '^ok ' "$W/out" >"$W/not-ok"
	expect "ok to everything but logind's locks" "$W/not-ok" <<'END'
warn    inhibitor: systemd-logind gave no list of its inhibitors (busctl)
END
	# What the scenarios then use, by the kernel's own words.
	while IFS= read -r wanted; do
		expect_line "${wanted#ok      }" "$wanted" "$W/out"
	done <<END
ok      governor: Active's "performance" offered by the kernel (policy0)
ok      governor: Conservation's "powersave" offered by the kernel (policy0)
ok      suspend: "freeze" offered in /sys/power/state
ok      wakeup count: /sys/power/wakeup_count readable
ok      rtc: /dev/rtc0 opens and reads its time
ok      wakeup: enabled: RTC0 LAN1
ok      wake-on-lan LAN1: eth0 offers magic-packet Wake-on-LAN
ok      record: no transition in progress
ok      timer: qz-pwr-wakeup.timer not pending, and no record asks for it
ok      state: $KEPT_DIR present and writable
END
	check "rtc alarm: reads back (RTC_WKALM_RD)" 1 "$(grep -c '^ok      rtc alarm: reads back (\(armed\|not armed\))$' "$W/out")"
	check "rtc drift within a minute" 1 "$(grep -c '^ok      rtc drift: -\{0,1\}[0-9]* s from the system clock$' "$W/out")"
	printf '%s\n' "$VERIFY_CALLS" >"$W/verify-calls"
	expect "the maker's programs run: only questions" "$W/calls" <"$W/verify-calls"
	board_state >"$W/state-after"
	expect "nothing of the board changed" "$W/state-after" <"$W/state-before"

	scenario="verify with every wake-up source disabled by wakeupctl"
	pwr wakeupctl
	enabled=$(sed -n 's/^\([A-Z0-9]*\) *enabled$/\1/p' "$W/out" | words)
	check "the sources enabled before" "RTC0 LAN1" "$enabled"
	for src in $enabled; do
		pwr wakeupctl --disable "$src"
		check "wakeupctl --disable $src" 0 "$status"
	done
	board_state >"$W/state-before"
	pwr verify
	expect_status 1
	grep -v '^ok ' "$W/out" >"$W/not-ok"
	# No LAN source is left for its Wake-on-LAN to be asked.
	expect "its one failure" "$W/not-ok" <<'END'
FAIL    wakeup: no wake-up source is enabled, and a Standby would be refused; run qz-pwr-mgmt wakeupctl --enable RTC0
warn    inhibitor: systemd-logind gave no list of its inhibitors (busctl)
END
	board_state >"$W/state-after"
	expect "nothing of the board changed" "$W/state-after" <"$W/state-before"
	for src in $enabled; do
		pwr wakeupctl --enable "$src"
		check "wakeupctl --enable $src" 0 "$status"
	done
	check "the sources as found" "enabled enabled disabled" \
		"$(cat /run/vm/wakeup/rtc /run/vm/wakeup/lan1 /run/vm/wakeup/lan2 | words)"

	# QEMU's e1000 cannot wake (the kernel's device_can_wakeup() is false
	# for it), and its driver refuses ETHTOOL_SWOL for that, so a Standby
	# with LAN2 fails (standby_lan2_wakeup); yet its ETHTOOL_GWOL, the
	# question verify asks, still lists magic packets as supported.  A read
	# alone does not tell, and verify says ok.
	scenario="verify with LAN2 (e1000) enabled"
	pwr wakeupctl --enable LAN2
	check "wakeupctl --enable LAN2" 0 "$status"
	pwr verify
	expect_status 0
	note "e1000's ETHTOOL_GWOL: $(vmprobe wol eth1 2>&1); its device's power/wakeup (there when it can wake): $(cat /sys/class/net/eth1/device/power/wakeup 2>&1); verify: $(grep 'wake-on-lan LAN2' "$W/out")"
	expect_line "e1000's answer to the question" "ok      wake-on-lan LAN2: eth1 offers magic-packet Wake-on-LAN" "$W/out"
	pwr wakeupctl --disable LAN2
	check "wakeupctl --disable LAN2" 0 "$status"
	check "the sources as found" "enabled enabled disabled" \
		"$(cat /run/vm/wakeup/rtc /run/vm/wakeup/lan1 /run/vm/wakeup/lan2 | words)"
	board_reset
}

# epoch TEXT: the seconds since the epoch of a local time written
# "YYYY-MM-DD HH:MM:SS", or nothing.
epoch() {
	date -d "$1" +%s 2>/dev/null
}

# When Conservation's timer brings the board back: info's time from the
# record alone, and systemd's own for the transient timer the utility made.
back_to_active_as_systemd() {
	local started ended shown back json next left mono
	scenario="Conservation --seconds 600: when the board comes back"
	board_reset
	started=$(date +%s)
	pwr set --mode conservation --seconds 600
	ended=$(date +%s)
	expect_status 0
	check "systemd holds the transient timer, waiting" "loaded active waiting" \
		"$(unit_load_active qz-pwr-wakeup.timer) $(systemctl show -p SubState --value qz-pwr-wakeup.timer)"
	pwr info
	expect_status 0
	shown=$(sed -n 's/^Back to Active: \(.*\), by the wake-up timer$/\1/p' "$W/out")
	check "the report says when, after the mode" "Back to Active: $shown, by the wake-up timer" "$(sed -n 3p "$W/out")"
	back=$(epoch "$shown")
	if [ -n "$back" ] && [ "$back" -ge $((started + 600)) ] && [ "$back" -le $((ended + 600)) ]; then
		pass "600 s after a second of the run"
	else
		fail "back at '${back:-nothing}', not 600 s after a second of the run ($started to $ended)"
	fi
	pwr info --json
	json=$(sed -n 's/.*"back_to_active":"\([0-9-]*\)T\([0-9:]*\)\([-+][0-9:]*\)".*/\1 \2 \3/p' "$W/out")
	check "--json's back_to_active, the same local time and the zone's offset" \
		"$shown $(date +%z | sed 's/[0-9][0-9]$/:&/')" "$json"
	# systemd's own: its list of timers, to the second, and the monotonic
	# instant it will fire at turned into the realtime clock's.
	next=$(systemctl list-timers --all --no-legend qz-pwr-wakeup.timer | sed -n 's/^[A-Z][a-z][a-z] \([0-9-]* [0-9:]*\) .*qz-pwr-wakeup\.timer.*/\1/p')
	note "systemctl list-timers: $(systemctl list-timers --all --no-legend qz-pwr-wakeup.timer)"
	mono=$(systemctl show -p NextElapseUSecMonotonic --value qz-pwr-wakeup.timer)
	note "NextElapseUSecMonotonic=$mono, NextElapseUSecRealtime=$(systemctl show -p NextElapseUSecRealtime --value qz-pwr-wakeup.timer)"
	next=$(epoch "$next")
	left=$((${next:-0} - back))
	echo "measure systemd's next elapse minus info's: $left s"
	# The record takes the time as a whole second just before systemd-run,
	# and systemd counts from its making: the same second, or the next
	# when a second began in between.
	if [ -n "$next" ] && [ "$left" -ge 0 ] && [ "$left" -le 1 ]; then
		pass "systemctl list-timers agrees to the second ($left s)"
	else
		fail "systemctl list-timers says $(systemctl list-timers --all --no-legend qz-pwr-wakeup.timer), info $back"
	fi

	scenario="back to Active before the timer"
	pwr set --mode active
	expect_status 0
	check_timer_stopped
	pwr info
	check "no time to come back" 0 "$(grep -c '^Back to Active' "$W/out")"
	board_reset
}

# ---- the metrics service (systemd's side)

METRICS=qz-pwr-mgmt-metrics
TEXTFILE_DIR=/var/lib/prometheus/node-exporter
EXPORTER=127.0.0.1:9100

# The textfile node_exporter serves, read on the guest's loopback; waits
# for the exporter to listen first.
served_metrics() {
	local i
	for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
		wget -q -O - "http://$EXPORTER/metrics" 2>/dev/null && return 0
		sleep 0.5
	done
	return 1
}

# The package's timer enabled and its service run as dpkg leaves them
# (the package's user made, the ACL entry on the textfile directory set,
# as its maintainer scripts do), after a Conservation under root's umask of
# 077: the service writes the textfile as its own user, what root's `info
# --prometheus` prints, and Debian's node_exporter, as the user nobody,
# serves it.
metrics_service() {
	local user mask
	scenario="the metrics service and node_exporter"
	board_reset
	[ -d "$TEXTFILE_DIR" ] || fail "prometheus-node-exporter made no $TEXTFILE_DIR"
	systemd-sysusers qz-pwr-mgmt.conf >"$W/sysusers" 2>&1 || fail "systemd-sysusers: $(cat "$W/sysusers")"
	systemd-tmpfiles --create qz-pwr-mgmt.conf >"$W/tmpfiles" 2>&1 || fail "systemd-tmpfiles: $(cat "$W/tmpfiles")"
	user=$(systemctl show -p User --value "$METRICS.service")
	check "the service's user is the package's" "$user" "$(sed -n 's/^u \([^ ]*\) .*/\1/p' /usr/lib/sysusers.d/qz-pwr-mgmt.conf)"
	id "$user" >/dev/null 2>&1 || fail "no user $user on the board"
	mask=$(umask)
	umask 077
	pwr set --mode conservation
	umask "$mask"
	expect_status 0
	pwr info --prometheus
	expect_status 0
	cp "$W/out" "$W/metrics-root"
	# Enabled once the board is in the state the run reports: a guest up
	# longer than the timer's first minute runs the service at once.
	systemctl enable --now "$METRICS.timer" >"$W/enable" 2>&1 || fail "cannot enable the timer: $(cat "$W/enable")"
	check "the timer enabled, active, starting the service" "enabled active $METRICS.service" \
		"$(systemctl is-enabled "$METRICS.timer") $(systemctl is-active "$METRICS.timer") $(systemctl show -p Triggers --value "$METRICS.timer")"
	systemd-run -q --unit=vm-node-exporter -p User=nobody /usr/bin/prometheus-node-exporter \
		--web.listen-address="$EXPORTER" --collector.disable-defaults --collector.textfile \
		--collector.textfile.directory="$TEXTFILE_DIR" || fail "cannot start node_exporter"
	# Joins the timer's run when one is under way.
	systemctl start "$METRICS.service"
	check "the service ran to its end" "success 0" \
		"$(systemctl show -p Result --value "$METRICS.service") $(systemctl show -p ExecMainStatus --value "$METRICS.service")"
	journalctl --sync
	journalctl -q --no-pager -b -u "$METRICS.service" -o cat >"$W/metrics-journal" 2>&1
	# The run's journal: systemd's lines of it, and nothing the utility or
	# the version tool said (an error of either would be there).
	if grep -q "^Finished $METRICS.service" "$W/metrics-journal" &&
		[ -z "$(grep -v "^Starting $METRICS.service\|^Finished $METRICS.service\|^$METRICS.service: " "$W/metrics-journal")" ]; then
		pass "the run's journal holds systemd's lines alone"
	else
		fail "the run's journal:"
		sed 's/^/     /' "$W/metrics-journal"
	fi
	check "the textfile is the service user's, every user's to read" "$user 644" \
		"$(stat -c '%U %a' "$TEXTFILE_DIR/qz-pwr-mgmt.prom" 2>&1)"
	check "nothing else in the directory" "qz-pwr-mgmt.prom" "$(ls -A "$TEXTFILE_DIR")"
	expect "the textfile is root's info --prometheus" "$TEXTFILE_DIR/qz-pwr-mgmt.prom" <"$W/metrics-root"
	expect_line "the metrics say Conservation" 'qz_pwr_mgmt_mode{mode="conservation"} 1' "$W/metrics-root"
	served_metrics >"$W/served" || fail "node_exporter does not answer on $EXPORTER"
	expect_line "node_exporter serves the mode" 'qz_pwr_mgmt_mode{mode="conservation"} 1' "$W/served"
	expect_line "node_exporter read the file without error" 'node_textfile_scrape_error 0' "$W/served"
	note "the service ran as $(systemctl show -p User --value "$METRICS.service"), uid $(id -u "$user"); its last run took $(systemctl show -p ExecMainStartTimestampMonotonic,ExecMainExitTimestampMonotonic --value "$METRICS.service" | tr '\n' ' ' | awk '{ printf "%.2f", ($2 - $1) / 1e6 }') s"

	systemctl stop vm-node-exporter.service
	systemctl disable --now "$METRICS.timer" >/dev/null 2>&1
	pwr set --mode active
	expect_status 0
}

# "status N: OUTPUT": a command's exit status and what it said.
answer_of() {
	local out rc
	out=$("$@" 2>&1)
	rc=$?
	echo "status $rc: $out"
}

# The power cuts' guest (powercut.sh) takes the readings and checks above
# and runs none of the scenarios.
[ "${VM_SCENARIOS_RUN:-1}" = 1 ] || return 0

# The scenarios named after "test" in /vm/command, or all of them; those
# of systemd's side under systemd only.
all="kernel_notes info_on_real_cpufreq conservation_then_active governor_refused repeated_modes"
all="$all standby_killed conservation_sigterm"
[ "$VM_INIT" != systemd ] || all="$all conservation_timer_fires unit_missing unit_stopped_before_failure"
all="$all standby_cycle standby_lan2_wakeup rtc_disabled_then_enabled standby_console_wakeup"
all="$all wifi_query_fails_once verify_real_board"
[ "$VM_INIT" != systemd ] || all="$all timer_service_stopped back_to_active_as_systemd metrics_service"
chosen=$(tail -n +2 /vm/command)
for f in ${chosen:-$all}; do
	case " $all " in
	*" $f "*)
		began=$(cut -d' ' -f1 /proc/uptime)
		"$f"
		echo "measure scenario $f: $(echo "$(cut -d' ' -f1 /proc/uptime) $began" | awk '{ printf "%.1f", $1 - $2 }') s"
		;;
	*)
		scenario=$f
		fail "no such scenario"
		;;
	esac
done
echo "VM-RESULT $passed $failed"
