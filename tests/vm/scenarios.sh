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

wifi_states() {
	echo "mlan0 $(link_state mlan0) p2p0 $(link_state p2p0) uap0 $(link_state uap0)"
}

# The IRQ number of the interrupt named $1 in /proc/interrupts.
irq_of() {
	awk -v name="$1" '$0 ~ name { sub(":", "", $1); print $1; exit }' /proc/interrupts
}

syslog_lines() {
	wc -l </var/log/messages 2>/dev/null || echo 0
}

# Runs the utility as root on a clean environment; leaves its status in
# $status, its output in $W/out and $W/err, the programs it ran in
# $W/calls, and its syslog records in $W/syslog with the time, host and
# process id taken out.
pwr() {
	local before i
	before=$(syslog_lines)
	: >/run/vm/calls
	rm -f /run/vm/at-sleep
	env -i PATH="$PATH" qz-pwr-mgmt "$@" </dev/null >"$W/out" 2>"$W/err"
	status=$?
	cp /run/vm/calls "$W/calls"
	cp /run/vm/at-sleep "$W/at-sleep" 2>/dev/null || : >"$W/at-sleep"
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
# sample configuration, every interface up with its PHY powered.
board_reset() {
	local i
	echo performance >"$POLICY/scaling_governor" &&
		echo enabled >"$WAKE_RTC" &&
		echo "${1:-enabled}" >"$WAKE_LAN1" &&
		echo "${2:-enabled}" >"$WAKE_LAN2" &&
		: >/run/vm/io-disabled &&
		rm -f /run/vm/timer-active &&
		cp /vm/HV-7210E.conf "$CONF" || fail "cannot reset the board"
	for i in eth0 eth1 mlan0 p2p0 uap0; do
		ip link set "$i" up || fail "cannot bring $i up"
	done
	vmprobe bmcr eth1 1140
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
	sed -i 's/^conservation = .*/conservation = WiFi1 Cellular1 LAN1 LAN2 USB SD/' "$CONF"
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
	check "WiFi interfaces down in the kernel" "mlan0 DOWN p2p0 DOWN uap0 DOWN" "$(wifi_states)"
	check "e1000 BMCR with the power-down bit" 0x1940 "$(vmprobe bmcr eth1)"
	note "rtl8139 BMCR $lan1_before before, $(vmprobe bmcr eth0) after (QEMU's rtl8139 keeps no power-down bit)"
	check "LAN ports still up" "UP UP" "$(link_state eth0) $(link_state eth1)"
	expect_line "the wake-up timer asked of systemd-run" "$(calls_of "$(timer_on 30)")" "$W/calls"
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
	check "e1000 BMCR restored" "$lan2_before" "$(vmprobe bmcr eth1)"
	expect_line "the pending timer stopped" "$(calls_of "$TIMER_STOP")" "$W/calls"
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
	expect "standard error" "$W/err" <<'EOF'
write error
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
# must wake it) or "nowake" (nothing enabled may wake it).
watched_standby() {
	local watcher
	rm -f "$W/rtc.log"
	vmprobe rtcwatch "$W/rtc.log" &
	watcher=$!
	sleep 1.2
	echo "VM-HOST $2 $1"
	dmesg -n 7
	pwr set --mode standby --seconds "$1"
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
	sed -n '1,2p;$p' "$W/out" >"$W/out-ends"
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
	# The stand-in rmmod took the kernel's readings at the last step
	# before the alarm (rmmod sa2ul).
	note "just before the sleep: $(tr '\n' ' ' <"$W/at-sleep")"
	wol=$(sed -n 's/^eth0 wol supported=0x[0-9a-f]* wolopts=//p' "$W/at-sleep")
	check "magic Wake-on-LAN armed on the rtl8139 before the sleep (ETHTOOL_GWOL)" 32 "$(( ${wol:-0} & 32 ))"
	check "e1000 PHY powered down for the sleep" "eth1 bmcr 0x1940" "$(grep '^eth1 bmcr' "$W/at-sleep")"
	check "WiFi down for the sleep" "wifi mlan0 DOWN p2p0 DOWN uap0 DOWN" "$(grep '^wifi' "$W/at-sleep")"
	note "rtl8139 Wake-on-LAN after the wake-up: $(vmprobe wol eth0)"
	check "the kernel's governor" performance "$(governor)"
	check "e1000 BMCR restored" 0x1140 "$(vmprobe bmcr eth1)"
	check "LAN ports up" "UP UP" "$(link_state eth0) $(link_state eth1)"
	check "USB and WiFi GPIOs high again" "high high high high high" \
		"$(cat /sys/class/gpio/gpio322/direction /sys/class/gpio/gpio323/direction /sys/class/gpio/gpio454/direction \
			/sys/class/gpio/gpio457/direction /sys/class/gpio/gpio364/direction | tr '\n' ' ' | sed 's/ $//')"
	check "SD host bound again" fa00000.mmc "$(cat /sys/bus/platform/drivers/sdhci-am654/bind)"
	check "QSPI bound again" fc40000.spi "$(cat /sys/bus/platform/drivers/cadence-qspi/bind)"
	expect "syslog" "$W/syslog" <<'EOF'
user.info ollira-power-manager[PID]: Entering Standby mode
user.info ollira-power-manager[PID]: Exited Standby mode
EOF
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
	check "nothing switched off: WiFi" "mlan0 UP p2p0 UP uap0 UP" "$(wifi_states)"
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
	# The host wakes the guest by its console once the alarm has passed.
	if ! echo enabled >"$tty"; then
		fail "the console cannot be made a wake-up source; the host will have to stop the guest"
	fi
	watched_standby 30 nowake
	echo disabled >"$tty"
	expect_status 0
	check "woken by the console's IRQ, not the RTC's ($rtc_irq)" "$uart_irq" "$(cat /sys/power/pm_wakeup_irq 2>&1)"
	rtc_sleep "$W/rtc.log"
	echo "measure sleep with RTC0 disabled: ${slept:-none} s of RTC time (alarm due at 30 s), until the host woke it by the console"
	check "the alarm reads back disarmed" 0 "$(vmprobe alarm | sed 's/^enabled=\([0-9]*\).*/\1/')"

	scenario="wakeupctl --enable RTC0, then Standby"
	pwr wakeupctl --enable RTC0
	expect_status 0
	check "the pl031's own power/wakeup" enabled "$(cat /run/vm/wakeup/rtc)"
	watched_standby 30 suspend
	expect_status 0
	woken_by_alarm "$rtc_irq"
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
	note "dummy mlan0: $(vmprobe bmcr mlan0 2>&1); $(vmprobe wol mlan0 2>&1)"
	note "second open of /dev/rtc0 while one is open: $(vmprobe rtc 2>&1 </dev/rtc0)"
}

# The scenarios named after "test" in /vm/command, or all of them.
chosen=$(tail -n +2 /vm/command)
for f in ${chosen:-kernel_notes info_on_real_cpufreq conservation_then_active governor_refused \
	standby_cycle standby_lan2_wakeup rtc_disabled_then_enabled}; do
	case " kernel_notes info_on_real_cpufreq conservation_then_active governor_refused standby_cycle standby_lan2_wakeup rtc_disabled_then_enabled " in
	*" $f "*) "$f" ;;
	*)
		scenario=$f
		fail "no such scenario"
		;;
	esac
done
echo "VM-RESULT $passed $failed"
