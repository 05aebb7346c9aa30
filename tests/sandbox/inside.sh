#!/usr/bin/env bash
# The sandbox itself, started by run.sh inside a private mount and network
# namespace: it builds a fake HV-7210E around the production binary and runs
# the scenarios.  Every mount and interface made here belongs to the
# namespace and vanishes with it; the one process started in the background
# (the recorder) is stopped on the way out.
#
#   inside.sh BINARY HOST_MNT_NS HOST_NET_NS [SCRIPT [ARG...]]
#
# The last line printed is "RESULT <passed> <failed>", for run.sh.  With
# SCRIPT, the same fake board is built and SCRIPT is sourced with the ARGs in
# place of the scenarios: it has the board's paths and functions at hand
# (board_reset, pwr, sync_records), which is how the benchmark runs the
# production binary.
set -uo pipefail

bin=$1
host_mnt_ns=$2
host_net_ns=$3
shift 3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Everything of the sandbox lives here, on a tmpfs of this namespace; the
# stand-ins report the programs run to the FIFO "calls" here.
S=/run/qz-sandbox
POLICY=/sys/devices/system/cpu/cpufreq/policy0
WAKE_RTC=/sys/devices/platform/bus@f0000/20010000.i2c/i2c-1/1-0068/power/wakeup
WAKE_LAN1=/sys/devices/platform/lan-wakeup1/power/wakeup
WAKE_LAN2=/sys/devices/platform/lan-wakeup2/power/wakeup
CONF=/etc/ollira/ollira-power-manager/model.conf.d/HV-7210E.conf
SCRIPTS=/etc/ollira/ollira-power-manager/scripts
GPIOS=(322 323 454 457 364)
# The attributes the utility only writes: FIFOs, held open by the recorder.
FIFOS=(/sys/class/gpio/export)
for n in "${GPIOS[@]}"; do
	FIFOS+=("/sys/class/gpio/gpio$n/direction")
done
FIFOS+=(/sys/bus/platform/drivers/cadence-qspi/bind /sys/bus/platform/drivers/cadence-qspi/unbind
	/sys/bus/platform/drivers/sdhci-am654/bind /sys/bus/platform/drivers/sdhci-am654/unbind)
# The attributes it reads too: plain files.  The recorder journals writes to
# both kinds.
FILES=("$POLICY/scaling_governor" /sys/power/state "$WAKE_RTC" "$WAKE_LAN1" "$WAKE_LAN2")
# root's search order, without /usr/local: the module tools are found in
# /usr/sbin, the rest in /usr/bin.
RUN_PATH=/usr/sbin:/usr/bin:/sbin:/bin

passed=0
failed=0
recorder_pid=
# Further environment of the utility's runs, NAME=VALUE words.
PWR_ENV=()
barrier_n=0
scenario=

finish() {
	if [ -n "$recorder_pid" ]; then
		kill "$recorder_pid" 2>/dev/null
		wait "$recorder_pid" 2>/dev/null
	fi
	echo "RESULT $passed $failed"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

fatal() {
	echo "FAIL: ${scenario:+$scenario: }$*"
	failed=$((failed + 1))
	exit 1
}

pass() {
	passed=$((passed + 1))
	echo "ok   $scenario: $1"
}

fail() {
	failed=$((failed + 1))
	echo "FAIL $scenario: $1"
}

# expect WHAT FILE: FILE holds exactly the text on standard input.
expect() {
	cat >"$S/expected"
	if cmp -s "$S/expected" "$2"; then
		pass "$1"
	else
		fail "$1"
		diff -u --label expected --label actual "$S/expected" "$2" | sed 's/^/     /'
	fi
}

# The same, for texts with lines that end in blanks: such a line is written
# with a "$" after its last blank, which is not part of the text.
expect_marked() {
	sed 's/\$$//' | expect "$@"
}

expect_status() {
	if [ "$status" = "$1" ]; then
		pass "exit status $1"
	else
		fail "exit status $status, expected $1"
	fi
}

# ---- the fake board

# A writable layer over DIR: overlayfs where the kernel allows it, else a
# tmpfs copy of DIR bound over it.
layer() {
	local dir=$1 name=$2
	mkdir -p "$S/layers/$name/upper" "$S/layers/$name/work" || return 1
	if mount -t overlay "sandbox-$name" \
		-o "lowerdir=$dir,upperdir=$S/layers/$name/upper,workdir=$S/layers/$name/work" "$dir" 2>/dev/null; then
		return 0
	fi
	echo "note: overlayfs refused on $dir, using a tmpfs copy"
	mkdir -p "$S/layers/$name/copy" && cp -a "$dir/." "$S/layers/$name/copy/" &&
		mount --bind "$S/layers/$name/copy" "$dir"
}

make_namespace_private() {
	[ "$(readlink /proc/self/ns/mnt)" != "$host_mnt_ns" ] || fatal "not in a private mount namespace"
	[ "$(readlink /proc/self/ns/net)" != "$host_net_ns" ] || fatal "not in a private network namespace"
	# Nothing mounted from here on may propagate back to the machine.
	mount --make-rprivate / || fatal "cannot make the mounts private"
}

make_scratch() {
	# The binary and the helpers are copied before /tmp is hidden, since
	# either may live there.
	mount -t tmpfs -o mode=0755 sandbox-run /run || fatal "cannot mount a tmpfs on /run"
	mkdir -p "$S" && cp "$bin" "$S/qz-pwr-mgmt" && cp "$here/recorder.py" "$here/standins/calls.sh" "$S/" &&
		cp -r "$here/standins" "$S/standins" && cp "$here/../../conf/HV-7210E.conf" "$S/HV-7210E.conf" ||
		fatal "cannot copy the binary and the helpers"
	# A private /tmp: a shell that the utility wrongly started would leave
	# its traces here, not on the machine.
	mount -t tmpfs -o mode=1777 sandbox-tmp /tmp || fatal "cannot mount a tmpfs on /tmp"
}

make_network() {
	local i
	ip link set lo up || fatal "cannot bring lo up"
	# The WiFi interfaces by their board names, and the two LAN ports.
	for i in mlan0 p2p0 uap0 eth0 eth1; do
		ip link add "$i" type veth peer name "${i}p" && ip link set "$i" up && ip link set "${i}p" up ||
			fatal "cannot create the veth pair $i"
	done
}

make_dev() {
	# /dev/log is the recorder's, and there is no /dev/rtc0.  The few nodes
	# that programs need are the machine's own, bound in before the tmpfs
	# covers /dev.
	local node
	mkdir -p "$S/dev" && mount -t tmpfs -o mode=0755 sandbox-dev "$S/dev" || fatal "cannot make /dev"
	for node in null zero full random urandom; do
		: >"$S/dev/$node" && mount --bind "/dev/$node" "$S/dev/$node" || fatal "cannot bind /dev/$node"
	done
	ln -s /proc/self/fd "$S/dev/fd"
	ln -s /proc/self/fd/0 "$S/dev/stdin"
	ln -s /proc/self/fd/1 "$S/dev/stdout"
	ln -s /proc/self/fd/2 "$S/dev/stderr"
	mount --move "$S/dev" /dev || fatal "cannot move the tmpfs onto /dev"
}

make_sys() {
	local n f
	mount -t tmpfs -o mode=0755 sandbox-sys /sys || fatal "cannot mount a tmpfs on /sys"
	mkdir -p "$POLICY" /sys/power "${WAKE_RTC%/*}" "${WAKE_LAN1%/*}" "${WAKE_LAN2%/*}" \
		/sys/bus/platform/drivers/cadence-qspi /sys/bus/platform/drivers/sdhci-am654 /sys/.parked &&
		printf 'performance powersave\n' >"$POLICY/scaling_available_governors" &&
		printf '1400000\n' >"$POLICY/cpuinfo_cur_freq" &&
		printf 'freeze mem\n' >/sys/power/state &&
		touch "${FILES[@]}" || fatal "cannot build /sys"
	for n in "${GPIOS[@]}"; do
		mkdir -p "/sys/class/gpio/gpio$n" || fatal "cannot build /sys"
	done
	for f in "${FIFOS[@]}"; do
		mkfifo "$f" || fatal "cannot make $f"
	done
}

make_layers() {
	local t
	layer /usr/bin usr-bin && layer /usr/sbin usr-sbin && layer /etc etc || fatal "cannot put layers over /usr/bin, /usr/sbin and /etc"
	for t in qz-ver qz-interface-mgmt systemctl systemd-run; do
		cp "$S/standins/$t" /usr/bin/ || fatal "cannot install $t"
	done
	for t in modprobe rmmod; do
		cp "$S/standins/$t" /usr/sbin/ || fatal "cannot install $t"
	done
	mkdir -p "${CONF%/*}" "$SCRIPTS" && cp "$S/standins/custom-suspend.sh" "$S/standins/custom-resume.sh" "$SCRIPTS/" ||
		fatal "cannot install the scripts"
}

start_recorder() {
	local py
	# Debian's own interpreter when there is one: the recorder needs
	# nothing but the standard library.
	py=/usr/bin/python3
	[ -x "$py" ] || py=$(command -v python3) || fatal "no python3"
	PY=$py
	mkfifo "$S/calls" || fatal "cannot make the FIFO of programs run"
	"$PY" "$S/recorder.py" serve /dev/log "$S/syslog.log" "$S/effects.log" "$S/ack" \
		"$S/calls" "${FIFOS[@]}" "${FILES[@]}" </dev/null &
	recorder_pid=$!
	sync_records || fatal "the recorder did not start"
}

# Waits until the recorder holds everything the last run sent out.
sync_records() {
	barrier_n=$((barrier_n + 1))
	"$PY" "$S/recorder.py" barrier /dev/log "$S/ack" "$barrier_n"
}

# A stock board in Active mode: governor "performance", the given wake-up
# attribute texts for LAN1 and LAN2 (RTC0 enabled), every port and device
# enabled, no wake-up timer, the sample configuration, the WiFi interfaces up.
board_reset() {
	local i
	printf 'performance\n' >"$POLICY/scaling_governor" &&
		printf 'enabled\n' >"$WAKE_RTC" &&
		printf '%s\n' "${1:-enabled}" >"$WAKE_LAN1" &&
		printf '%s\n' "${2:-enabled}" >"$WAKE_LAN2" &&
		: >"$S/io-disabled" &&
		rm -f "$S/timer-active" &&
		cp "$S/HV-7210E.conf" "$CONF" || fatal "cannot reset the board"
	for i in mlan0 p2p0 uap0; do
		ip link set "$i" up || fatal "cannot bring $i up"
	done
	# The writes above are not the utility's.
	sync_records || fatal "the recorder stopped answering"
}

# Runs the utility once, as root on a clean environment, with the given
# arguments; leaves its status in $status, its output in $S/out and $S/err,
# the journal of the programs it ran and the attributes it wrote in
# $S/effects.log, and its syslog records in $S/syslog with the time and the
# process id taken out.
pwr() {
	: >"$S/effects.log"
	: >"$S/syslog.log"
	env -i PATH="$RUN_PATH" "${PWR_ENV[@]}" timeout 30 "$S/qz-pwr-mgmt" "$@" </dev/null >"$S/out" 2>"$S/err"
	status=$?
	sync_records || fatal "the recorder stopped answering"
	sed -E 's/^<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} ([^[]*)\[[0-9]+\]: /<\1> \2[PID]: /' \
		"$S/syslog.log" >"$S/syslog"
}

# The administrative state of the WiFi interfaces and the LAN ports.
links() {
	local i flags
	for i in mlan0 p2p0 uap0 eth0 eth1; do
		if ! flags=$(ip -o link show "$i" 2>/dev/null); then
			echo "$i absent"
			continue
		fi
		flags=${flags#*<}
		flags=${flags%%>*}
		case ",$flags," in
		*,UP,*) echo "$i UP" ;;
		*) echo "$i DOWN" ;;
		esac
	done
}

# ---- scenarios

# Paths in the journals below.
gpio=/sys/class/gpio
sdhci=/sys/bus/platform/drivers/sdhci-am654
qspi=/sys/bus/platform/drivers/cadence-qspi

info_report() {
	scenario="info on an Active board"
	board_reset
	pwr info
	expect_status 0
	expect_marked "report" "$S/out" <<'EOF'
Current Power Mode:
  Active
Current CPU Frequency:
  1400000
Current Scaling Governor:
  performance

Supported Power Mode:
  Active Conservation Standby

Peripherals are turned off in Conservation mode:
  WiFi1 Cellular1 USB SD $
Peripherals are turned off in Standby mode:
  WiFi1 Cellular1 LAN1 LAN2 USB SD LEDs $
LEDs are Turned off in Conservation or Standby modes:
  status wwan $

EOF
	expect "standard error" "$S/err" </dev/null
	expect "effects" "$S/effects.log" <<<"run qz-ver -s"
	expect "syslog" "$S/syslog" </dev/null
}

conservation_and_back() {
	scenario="Conservation with a 600 s timer"
	board_reset
	links >"$S/links"
	expect "interfaces up before" "$S/links" <<'EOF'
mlan0 UP
p2p0 UP
uap0 UP
eth0 UP
eth1 UP
EOF
	pwr set --mode conservation --seconds 600
	expect_status 0
	expect "standard output" "$S/out" <<'EOF'
Stop ModemManager.service systemd.
Stop avahi-daemon.service systemd.
System goes into Conservation mode
EOF
	expect "standard error" "$S/err" </dev/null
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
run custom-suspend.sh
run systemctl stop ModemManager.service
run systemctl stop avahi-daemon.service
run qz-interface-mgmt wifi WiFi1
run rmmod moal
run rmmod mlan
write $sdhci/unbind: fa20000.mmc
write $gpio/gpio323/direction: low
write $gpio/gpio322/direction: low
run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power off
run qz-interface-mgmt disk USB
write $gpio/gpio364/direction: low
write $gpio/gpio457/direction: low
write $gpio/gpio454/direction: low
run qz-interface-mgmt disk SD
write $sdhci/unbind: fa00000.mmc
write $POLICY/scaling_governor: powersave
run systemd-run --unit=qz-pwr-wakeup --quiet --collect --on-active=600 qz-pwr-mgmt set -m active
EOF
	links >"$S/links"
	expect "WiFi interfaces down, LAN ports untouched" "$S/links" <<'EOF'
mlan0 DOWN
p2p0 DOWN
uap0 DOWN
eth0 UP
eth1 UP
EOF
	expect "syslog" "$S/syslog" <<<"<14> ollira-power-manager[PID]: Entering Conservation mode"

	scenario="info in Conservation"
	pwr info
	expect_status 0
	expect_marked "report" "$S/out" <<'EOF'
Current Power Mode:
  Conservation
Current CPU Frequency:
  1400000
Current Scaling Governor:
  powersave

Supported Power Mode:
  Active Conservation Standby

Peripherals are turned off in Conservation mode:
  WiFi1 Cellular1 USB SD $
Peripherals are turned off in Standby mode:
  WiFi1 Cellular1 LAN1 LAN2 USB SD LEDs $
LEDs are Turned off in Conservation or Standby modes:
  status wwan $

EOF

	scenario="back to Active"
	pwr set --mode active
	expect_status 0
	expect "standard output" "$S/out" <<'EOF'
Start avahi-daemon.service systemd.
Start ModemManager.service systemd.
System goes into Active mode
EOF
	expect "standard error" "$S/err" </dev/null
	expect "effects, the pending timer stopped" "$S/effects.log" <<EOF
run qz-ver -s
run custom-resume.sh
run systemctl start avahi-daemon.service
run systemctl start ModemManager.service
run qz-interface-mgmt wifi WiFi1
write $gpio/gpio322/direction: high
write $gpio/gpio323/direction: high
write $sdhci/bind: fa20000.mmc
run modprobe mlan
run modprobe moal
run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power on
run qz-interface-mgmt disk USB
write $gpio/gpio454/direction: high
write $gpio/gpio457/direction: high
write $gpio/gpio364/direction: high
run qz-interface-mgmt disk SD
write $sdhci/bind: fa00000.mmc
write $POLICY/scaling_governor: performance
run systemctl is-active --quiet qz-pwr-wakeup.timer
run systemctl stop qz-pwr-wakeup.timer
EOF
	expect "syslog" "$S/syslog" <<<"<14> ollira-power-manager[PID]: Entering Active mode"
}

gpio_not_exported() {
	scenario="Conservation with GPIO 364 not exported"
	board_reset
	mv "$gpio/gpio364" /sys/.parked/ || fatal "cannot hide gpio364"
	pwr set --mode conservation
	mv /sys/.parked/gpio364 "$gpio/" || fatal "cannot restore gpio364"
	# The kernel would make the directory on export; without it the USB
	# hook stops at its first line, and the sequence goes on with SD.
	expect_status 0
	expect "standard error" "$S/err" <<<"ERR: cannot open $gpio/gpio364/direction"
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
run custom-suspend.sh
run systemctl stop ModemManager.service
run systemctl stop avahi-daemon.service
run qz-interface-mgmt wifi WiFi1
run rmmod moal
run rmmod mlan
write $sdhci/unbind: fa20000.mmc
write $gpio/gpio323/direction: low
write $gpio/gpio322/direction: low
run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power off
run qz-interface-mgmt disk USB
write $gpio/export: 364
run qz-interface-mgmt disk SD
write $sdhci/unbind: fa00000.mmc
write $POLICY/scaling_governor: powersave
EOF
}

standby_dry_run() {
	local phy="ERR: failed to get ethernet phy info: Operation not supported"

	scenario="Standby dry run, LAN wake-up disabled"
	board_reset disabled disabled
	pwr set --mode standby --dry-run --seconds 60
	expect_status 0
	expect "standard output" "$S/out" <<'EOF'
Stop ModemManager.service systemd.
Stop avahi-daemon.service systemd.
Start avahi-daemon.service systemd.
Start ModemManager.service systemd.
EOF
	# No MII on a veth, no RTC: reported, passed over, and the board is
	# restored all the same.
	expect "standard error" "$S/err" <<EOF
$phy
$phy
/dev/rtc0: unable to find device
$phy
$phy
EOF
	# Neither the governor nor the sleep state is written.
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
run custom-suspend.sh
run systemctl stop ModemManager.service
run systemctl stop avahi-daemon.service
run qz-interface-mgmt wifi WiFi1
run rmmod moal
run rmmod mlan
write $sdhci/unbind: fa20000.mmc
write $gpio/gpio323/direction: low
write $gpio/gpio322/direction: low
run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power off
run qz-interface-mgmt ethernet LAN1
run qz-interface-mgmt ethernet LAN2
run qz-interface-mgmt disk USB
write $gpio/gpio364/direction: low
write $gpio/gpio457/direction: low
write $gpio/gpio454/direction: low
run qz-interface-mgmt disk SD
write $sdhci/unbind: fa00000.mmc
run qz-interface-mgmt led status set_state off
run qz-interface-mgmt led wwan set_state off
run rmmod sa2ul
write $qspi/unbind: fc40000.spi
run modprobe sa2ul
write $qspi/bind: fc40000.spi
run qz-interface-mgmt wifi WiFi1
write $gpio/gpio322/direction: high
write $gpio/gpio323/direction: high
write $sdhci/bind: fa20000.mmc
run modprobe mlan
run modprobe moal
run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power on
run qz-interface-mgmt ethernet LAN1
run qz-interface-mgmt ethernet LAN2
run qz-interface-mgmt disk USB
write $gpio/gpio454/direction: high
write $gpio/gpio457/direction: high
write $gpio/gpio364/direction: high
run qz-interface-mgmt disk SD
write $sdhci/bind: fa00000.mmc
run qz-interface-mgmt led status set_state on
run qz-interface-mgmt led wwan set_state on
run systemctl start avahi-daemon.service
run systemctl start ModemManager.service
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
	expect "standard output" "$S/out" <<'EOF'
Stop ModemManager.service systemd.
Stop avahi-daemon.service systemd.
Start avahi-daemon.service systemd.
Start ModemManager.service systemd.
EOF
	expect "standard error" "$S/err" <<'EOF'
ERR: failed to get ethernet info: Operation not supported
Failed to set ethtool.
EOF
	expect "effects" "$S/effects.log" <<'EOF'
run qz-ver -s
run custom-suspend.sh
run systemctl stop ModemManager.service
run systemctl stop avahi-daemon.service
run qz-interface-mgmt ethernet LAN1
run systemctl start avahi-daemon.service
run systemctl start ModemManager.service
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
	expect "effects" "$S/effects.log" <<'EOF'
run qz-ver -s
run qz-interface-mgmt ethernet LAN1
run qz-interface-mgmt ethernet LAN2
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
	expect_status 0
	expect "standard output" "$S/out" <<'EOF'
Stop x.service; touch /tmp/pwned systemd.
System goes into Conservation mode
EOF
	expect "each word reaches systemctl as an argument of its own" "$S/effects.log" <<EOF
run qz-ver -s
run custom-suspend.sh
run systemctl stop 'x.service;' touch /tmp/pwned
write $POLICY/scaling_governor: powersave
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
	expect "standard output: no closing line" "$S/out" <<'EOF'
Start avahi-daemon.service systemd.
Start ModemManager.service systemd.
EOF
	expect "standard error" "$S/err" <<<"write error"
	expect "effects: the transition ends at the governor" "$S/effects.log" <<EOF
run qz-ver -s
run custom-resume.sh
run systemctl start avahi-daemon.service
run systemctl start ModemManager.service
run qz-interface-mgmt wifi WiFi1
write $gpio/gpio322/direction: high
write $gpio/gpio323/direction: high
write $sdhci/bind: fa20000.mmc
run modprobe mlan
run modprobe moal
run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power on
run qz-interface-mgmt disk USB
write $gpio/gpio454/direction: high
write $gpio/gpio457/direction: high
write $gpio/gpio364/direction: high
run qz-interface-mgmt disk SD
write $sdhci/bind: fa00000.mmc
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
	expect "standard output" "$S/out" <<'EOF'
Stop ModemManager.service systemd.
Stop avahi-daemon.service systemd.
Start avahi-daemon.service systemd.
Start ModemManager.service systemd.
EOF
	expect "standard error" "$S/err" <<<"write error"
	expect "effects: switched off, refused, switched back on" "$S/effects.log" <<EOF
run qz-ver -s
run custom-suspend.sh
run systemctl stop ModemManager.service
run systemctl stop avahi-daemon.service
run qz-interface-mgmt wifi WiFi1
run rmmod moal
run rmmod mlan
write $sdhci/unbind: fa20000.mmc
write $gpio/gpio323/direction: low
write $gpio/gpio322/direction: low
run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power off
run qz-interface-mgmt disk USB
write $gpio/gpio364/direction: low
write $gpio/gpio457/direction: low
write $gpio/gpio454/direction: low
run qz-interface-mgmt disk SD
write $sdhci/unbind: fa00000.mmc
run qz-interface-mgmt wifi WiFi1
write $gpio/gpio322/direction: high
write $gpio/gpio323/direction: high
write $sdhci/bind: fa20000.mmc
run modprobe mlan
run modprobe moal
run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power on
run qz-interface-mgmt disk USB
write $gpio/gpio454/direction: high
write $gpio/gpio457/direction: high
write $gpio/gpio364/direction: high
run qz-interface-mgmt disk SD
write $sdhci/bind: fa00000.mmc
run systemctl start avahi-daemon.service
run systemctl start ModemManager.service
run custom-resume.sh
EOF
	expect "governor untouched" "$POLICY/scaling_governor" <<<"performance"
}

# Starts the utility in the background, as pwr() runs it but without the
# time limit, so that $bg_pid is the utility's own pid; its output goes to
# $S/out-NAME and $S/err-NAME.
pwr_bg() {
	local name=$1
	shift
	env -i PATH="$RUN_PATH" "$S/qz-pwr-mgmt" "$@" </dev/null >"$S/out-$name" 2>"$S/err-$name" &
	bg_pid=$!
}

# Waits up to 10 s until the shell test in $1 holds.
wait_until() {
	local i
	for i in $(seq 200); do
		eval "$1" && return 0
		sleep 0.05
	done
	return 1
}

run_lock() {
	local first second args
	scenario="two runs of set at once, the first held inside a slow tool"
	board_reset
	: >"$S/effects.log"
	: >"$S/syslog.log"
	rm -f "$S/gate-reached"
	echo "systemctl stop ModemManager.service" >"$S/gate"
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
	expect "the first run's output" "$S/out-first" <<'EOF'
Stop ModemManager.service systemd.
Stop avahi-daemon.service systemd.
System goes into Conservation mode
EOF
	expect "the second run finds the board in Conservation" "$S/out-second" \
		<<<"Warning: System is already in Conservation mode!"
	sync_records || fatal "the recorder stopped answering"
	# The second run's model check, and those of info and help, fall while
	# the first is held; after that only the first run acts.
	expect "effects" "$S/effects.log" <<EOF
run qz-ver -s
run custom-suspend.sh
run systemctl stop ModemManager.service
run qz-ver -s
run qz-ver -s
run qz-ver -s
run systemctl stop avahi-daemon.service
run qz-interface-mgmt wifi WiFi1
run rmmod moal
run rmmod mlan
write $sdhci/unbind: fa20000.mmc
write $gpio/gpio323/direction: low
write $gpio/gpio322/direction: low
run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power off
run qz-interface-mgmt disk USB
write $gpio/gpio364/direction: low
write $gpio/gpio457/direction: low
write $gpio/gpio454/direction: low
run qz-interface-mgmt disk SD
write $sdhci/unbind: fa00000.mmc
write $POLICY/scaling_governor: powersave
EOF
	expect "the lock file names the last holder" /run/qz-pwr-mgmt.lock <<<"$second"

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

# What a consumer of --json sees: python3's own parser, strict about UTF-8.
parse_json() {
	"$PY" -c '
import json, sys
raw = open(sys.argv[1], "rb").read()
assert raw.endswith(b"\n") and raw.count(b"\n") == 1, "not one line"
doc = json.loads(raw.decode("utf-8"))
for key, value in doc.items():
    print(key, ascii(value))
' "$1"
}

json_output() {
	scenario="info --json with hostile strings from the board"
	board_reset enabled enabled
	# Quotes, a backslash, control bytes and bytes that are not UTF-8.
	printf 'gov"er\\nor\001\377\n' >"$POLICY/scaling_governor" &&
		printf '[LED]\nleds = a"b c\\d e\002\200\n' >"$CONF" || fatal "cannot write the hostile strings"
	# The write above is not the utility's.
	sync_records || fatal "the recorder stopped answering"
	pwr info --json
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	parse_json "$S/out" >"$S/parsed" 2>&1
	expect "parsed by python3" "$S/parsed" <<'EOF'
mode 'conservation'
cpu_frequency_khz 1400000
governor 'gov"er\\nor\x01\ufffd'
supported_modes ['active', 'conservation', 'standby']
peripherals_off {'conservation': ['WiFi1', 'Cellular1', 'LAN1', 'LAN2', 'USB', 'SD', 'LED'], 'standby': ['WiFi1', 'Cellular1', 'LAN1', 'LAN2', 'USB', 'SD', 'LED']}
leds ['a"b', 'c\\d', 'e\x02\ufffd']
wakeup_sources [{'name': 'RTC0', 'enabled': True}, {'name': 'LAN1', 'enabled': True}, {'name': 'LAN2', 'enabled': True}]
EOF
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

[ "$(id -u)" = 0 ] || fatal "not root"
# The utility is to start with descriptors 0 to 2 only, so that the
# stand-ins can tell a descriptor it leaked from one it was handed.
for fd in /proc/"$$"/fd/*; do
	fd=${fd##*/}
	[ "$fd" -gt 2 ] && [ "$fd" -ne 255 ] && eval "exec $fd>&-"
done
make_namespace_private
make_scratch
make_network
make_dev
make_sys
make_layers
start_recorder

if [ $# -gt 0 ]; then
	script=$1
	shift
	. "$script" "$@"
	exit
fi
info_report
conservation_and_back
gpio_not_exported
standby_dry_run
wakeup_sources
hostile_unit_name
posixly_correct

# ---- starting and waiting for programs

# pwr, with the utility leading a session and process group of its own, as a
# terminal's foreground job does (a signal sent to "the process group"
# reaches it and its programs, and nothing of the sandbox), and with only
# the environment given before "--": PATH as given, or none at all.
pwr_env() {
	local env=()
	while [ "$1" != -- ]; do
		env+=("$1")
		shift
	done
	shift
	: >"$S/effects.log"
	: >"$S/syslog.log"
	timeout 30 setsid env -i "${env[@]}" "$S/qz-pwr-mgmt" "$@" </dev/null >"$S/out" 2>"$S/err"
	status=$?
	sync_records || fatal "the recorder stopped answering"
	sed -E 's/^<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} ([^[]*)\[[0-9]+\]: /<\1> \2[PID]: /' \
		"$S/syslog.log" >"$S/syslog"
}

ctrl_c_during_unit_stop() {
	scenario="Ctrl-C during systemctl stop"
	board_reset
	cp "$S/standins/systemctl-interrupted" /usr/bin/systemctl &&
		echo avahi-daemon.service >"$S/interrupt-unit" || fatal "cannot install the interrupted systemctl"
	pwr_env PATH="$RUN_PATH" -- set --mode conservation
	cp "$S/standins/systemctl" /usr/bin/systemctl && rm -f "$S/interrupt-unit" ||
		fatal "cannot restore systemctl"
	expect_status 255
	expect "standard output" "$S/out" <<'EOF2'
Stop ModemManager.service systemd.
Stop avahi-daemon.service systemd.
Start ModemManager.service systemd.
EOF2
	expect "the step's own failure, nothing else" "$S/err" <<<"Failed to stop systemd avahi-daemon.service."
	expect "effects: the transition fails at that step and undoes what it did" "$S/effects.log" <<'EOF2'
run qz-ver -s
run custom-suspend.sh
run systemctl stop ModemManager.service
run systemctl stop avahi-daemon.service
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
	expect "rmmod found in /usr/sbin" "$S/picked" <<'EOF2'
run rmmod moal
run rmmod mlan
EOF2

	scenario="Active with cron's PATH=/usr/bin:/bin"
	pwr_env PATH=/usr/bin:/bin -- set --mode active
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	grep -x 'run modprobe .*' "$S/effects.log" >"$S/picked"
	expect "modprobe found in /usr/sbin" "$S/picked" <<'EOF2'
run modprobe mlan
run modprobe moal
EOF2
}

unset_path() {
	scenario="Conservation and back with PATH unset"
	board_reset
	pwr_env -- set --mode conservation
	expect_status 0
	expect "standard error" "$S/err" </dev/null
	grep '^run ' "$S/effects.log" >"$S/picked"
	expect "every program found" "$S/picked" <<'EOF2'
run qz-ver -s
run custom-suspend.sh
run systemctl stop ModemManager.service
run systemctl stop avahi-daemon.service
run qz-interface-mgmt wifi WiFi1
run rmmod moal
run rmmod mlan
run qz-interface-mgmt cellular Cellular1
run qz-interface-mgmt cellular Cellular1 set_power off
run qz-interface-mgmt disk USB
run qz-interface-mgmt disk SD
EOF2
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
	expect_status 0
	expect "one line per program that cannot run" "$S/err" <<'EOF2'
qz-pwr-mgmt: cannot run rmmod: No such file or directory
qz-pwr-mgmt: cannot run rmmod: No such file or directory
EOF2
	expect "standard output, the hook's own warnings after each line" "$S/out" <<'EOF2'
Stop ModemManager.service systemd.
Stop avahi-daemon.service systemd.
Warning: Failed to remove WiFi moal module.
Warning: Failed to remove WiFi mlan module.
System goes into Conservation mode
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
	expect "the board is supported" "$S/picked" <<'EOF2'
Current Power Mode:
  Active
EOF2
}

ctrl_c_during_unit_stop
cron_path
unset_path
missing_rmmod
slow_version_tool
refused_governor
run_lock
json_output
