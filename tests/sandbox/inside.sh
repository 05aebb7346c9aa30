#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The harness of the sandbox, started by run.sh inside a private mount and
# network namespace: it builds a fake HV-7210E around the production binary
# and then sources the scenarios (scenarios.sh).  Every mount and interface
# made here belongs to the namespace and vanishes with it; the one process
# started in the background (the recorder) is stopped on the way out.
#
#   inside.sh BINARY HOST_MNT_NS HOST_NET_NS [SCRIPT [ARG...]]
#
# The last line printed is "RESULT <passed> <failed>", for run.sh.  With
# SCRIPT, the same fake board is built and SCRIPT is sourced with the ARGs in
# place of the scenarios: it has the board's paths and functions at hand
# (board_reset, pwr, sync_records) and the checks of tests/lib.sh, which is
# how the benchmark and the Ansible test run the production binary.  The checkout, SCRIPT's folder and each ARG that names
# a folder stay reachable at their own paths when /tmp is hidden, so a
# script runs from a checkout under /tmp too.
set -uo pipefail

bin=$1
host_mnt_ns=$2
host_net_ns=$3
shift 3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
checkout=$(cd "$here/../.." && pwd)
script=
if [ $# -gt 0 ]; then
	# As given when its folder cannot be found: the check once the sandbox
	# is built then names it.
	script=$1
	if dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd); then
		script=$dir/${1##*/}
	fi
	shift
fi
script_args=("$@")

# shellcheck source=tests/lib.sh
. "$checkout/tests/lib.sh"
# shellcheck source=tests/stock_board.sh
. "$checkout/tests/stock_board.sh"

# Everything of the sandbox lives here, on a tmpfs of this namespace; the
# stand-ins report the programs run to the FIFO "calls" here.
S=/run/qz-sandbox
scratch=$S
# The attributes the utility only writes: FIFOs, held open by the recorder.
FIFOS=(/sys/class/gpio/export)
for n in $GPIOS; do
	FIFOS+=("/sys/class/gpio/gpio$n/direction")
done
FIFOS+=(/sys/bus/platform/drivers/cadence-qspi/bind /sys/bus/platform/drivers/cadence-qspi/unbind
	/sys/bus/platform/drivers/sdhci-am654/bind /sys/bus/platform/drivers/sdhci-am654/unbind)
# The attributes it reads too: plain files.  The recorder journals writes to
# both kinds.
FILES=("$POLICY/scaling_governor" /sys/power/state /sys/power/wakeup_count "$WAKE_RTC" "$WAKE_LAN1" "$WAKE_LAN2")
# The board's GPIO chip, where its driver puts the power lines: its first
# line and its count, as the board's wiring gives them.
GPIO_CHIP_BASE=$(sed -n 's/^#define HV7210E_GPIO_CHIP_BASE //p' "$checkout/include/qz/hv7210e.h")
GPIO_CHIP_NGPIO=$(sed -n 's/^#define HV7210E_GPIO_CHIP_NGPIO //p' "$checkout/include/qz/hv7210e.h")
# root's search order, without /usr/local: the module tools are found in
# /usr/sbin, the rest in /usr/bin.
RUN_PATH=/usr/sbin:/usr/bin:/sbin:/bin

recorder_pid=
# Set once the scenarios or SCRIPT ran to their end: a run that ended
# before (an exit, a signal) fails, whatever it counted.
reached_end=
# Further environment of the utility's runs, NAME=VALUE words.
PWR_ENV=()
# The command that runs the utility as another user, when one is given
# (e.g. setpriv's words).
PWR_AS=()
# How long a run may take before timeout ends it (status 124).
PWR_TIMEOUT=30
barrier_n=0
scenario=

finish() {
	if [ -n "$recorder_pid" ]; then
		kill "$recorder_pid" 2>/dev/null
		wait "$recorder_pid" 2>/dev/null
	fi
	if [ -z "$reached_end" ]; then
		scenario=
		fail "${script:-the scenarios} did not run to its end"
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
	local keep
	# The binary, the helpers and the scenarios are copied before /tmp is
	# hidden, since any of them may live there.
	mount -t tmpfs -o mode=0755 sandbox-run /run || fatal "cannot mount a tmpfs on /run"
	mkdir -p "$S" && cp "$bin" "$S/qz-pwr-mgmt" && cp "$here/recorder.py" "$S/" &&
		standins_render "$checkout/tests/standins" "$S" && cp "$checkout/conf/HV-7210E.conf" "$S/HV-7210E.conf" &&
		cp "$here/scenarios.sh" "$here/operator_run.sh" "$here/sweeps.sh" "$S/" ||
		fatal "cannot copy the binary and the helpers"
	# The scenarios read the stock board's expectations from the checkout,
	# and a script runs from it and may write into it (the benchmark's
	# results): the checkout, the script's folder and the folders it is
	# given stay at hand at their own paths, even under /tmp.
	local keeps=("$checkout")
	[ -z "$script" ] || keeps+=("${script%/*}" "${script_args[@]}")
	# A folder before those inside it: bound first, it brings them along
	# (the script beside the checkout, in its parent folder).
	mapfile -t keeps < <(printf '%s\n' "${keeps[@]}" | awk '{ print length($0) "\t" $0 }' | sort -n | cut -f2-)
	mkdir -p "$S/host-tmp" && mount --bind /tmp "$S/host-tmp" || fatal "cannot keep /tmp at hand"
	# A private /tmp: a shell that the utility wrongly started would leave
	# its traces here, not on the machine.
	mount -t tmpfs -o mode=1777 sandbox-tmp /tmp || fatal "cannot mount a tmpfs on /tmp"
	for keep in "${keeps[@]}"; do
		case $keep in
		/tmp/*) [ -d "$S/host-tmp/${keep#/tmp/}" ] && [ ! -e "$keep" ] || continue ;;
		*) continue ;;
		esac
		mkdir -p "$keep" && mount --bind "$S/host-tmp/${keep#/tmp/}" "$keep" || fatal "cannot keep $keep at hand"
	done
	umount "$S/host-tmp" || fatal "cannot let go of the machine's /tmp"
}

make_network() {
	local i
	ip link set lo up || fatal "cannot bring lo up"
	# The WiFi interfaces by their board names, and the two LAN ports.
	for i in $WIFI_IFACES eth0 eth1; do
		ip link add "$i" type veth peer name "${i}p" && ip link set "$i" up && ip link set "${i}p" up ||
			fatal "cannot create the veth pair $i"
	done
	# The module stand-ins make and remove moal's interfaces here.
	: >"$S/netdevs" || fatal "cannot mark the interfaces as moal's"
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
		printf '%s\n' "$FREQUENCY" >"$POLICY/cpuinfo_cur_freq" &&
		chmod 0400 "$POLICY/cpuinfo_cur_freq" &&
		printf 'freeze mem\n' >/sys/power/state &&
		touch "${FILES[@]}" &&
		printf '0\n' >/sys/power/wakeup_count &&
		mkdir -p "$gpio/gpiochip$GPIO_CHIP_BASE" &&
		printf '%s\n' "$GPIO_CHIP_BASE" >"$gpio/gpiochip$GPIO_CHIP_BASE/base" &&
		printf '%s\n' "$GPIO_CHIP_NGPIO" >"$gpio/gpiochip$GPIO_CHIP_BASE/ngpio" || fatal "cannot build /sys"
	for n in $GPIOS; do
		mkdir -p "/sys/class/gpio/gpio$n" || fatal "cannot build /sys"
	done
	for f in "${FIFOS[@]}"; do
		mkfifo "$f" || fatal "cannot make $f"
	done
	# The loaded modules, as the module stand-ins keep them.
	mkdir -p /sys/module "$S/modules" && mount --bind "$S/modules" /sys/module ||
		fatal "cannot make /sys/module"
}

make_layers() {
	layer /usr/bin usr-bin && layer /usr/sbin usr-sbin && layer /etc etc || fatal "cannot put layers over /usr/bin, /usr/sbin and /etc"
	# The directory the package makes for what the utility keeps (the last
	# Standby, the transitions' counts), so it is kept as on a board.
	layer /var/lib var-lib && mkdir -p "$KEPT_DIR" || fatal "cannot make $KEPT_DIR"
	standins_install "$S" || fatal "cannot install the stand-ins"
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
# enabled, the units active and the modules loaded (the stand-ins' stock
# state), no wake-up timer, no record of an interrupted transition, the sample configuration, the WiFi interfaces up.
board_reset() {
	local i
	printf 'performance\n' >"$POLICY/scaling_governor" &&
		printf 'enabled\n' >"$WAKE_RTC" &&
		printf '%s\n' "${1:-enabled}" >"$WAKE_LAN1" &&
		printf '%s\n' "${2:-enabled}" >"$WAKE_LAN2" &&
		: >"$S/io-disabled" &&
		rm -f "$RECORD" &&
		standins_stock "$S" &&
		cp "$S/HV-7210E.conf" "$CONF" || fatal "cannot reset the board"
	# moal is loaded: its interfaces are there (back from where the module
	# stand-ins keep them while it is out) and up.
	for i in $WIFI_IFACES; do
		ip link show "$i" >/dev/null 2>&1 || ip link set dev "$i.gone" name "$i" ||
			fatal "cannot bring $i back"
		ip link set "$i" up || fatal "cannot bring $i up"
	done
	# The writes above are not the utility's.
	sync_records || fatal "the recorder stopped answering"
}

# Waits for the records of the run that just ended, and leaves its syslog
# records in $S/syslog with the time and the process id taken out.
collect_records() {
	sync_records || fatal "the recorder stopped answering"
	sed -E 's/^<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} ([^[]*)\[[0-9]+\]: /<\1> \2[PID]: /' \
		"$S/syslog.log" >"$S/syslog"
}

# Runs the utility once, as root (or as PWR_AS runs it) on a clean
# environment, with the given
# arguments; leaves its status in $status, its output in $S/out and $S/err,
# the journal of the programs it ran and the attributes it wrote in
# $S/effects.log, and its syslog records in $S/syslog with the time and the
# process id taken out.
pwr() {
	: >"$S/effects.log"
	: >"$S/syslog.log"
	env -i PATH="$RUN_PATH" "${PWR_ENV[@]}" timeout "$PWR_TIMEOUT" "${PWR_AS[@]}" "$S/qz-pwr-mgmt" "$@" </dev/null >"$S/out" 2>"$S/err"
	status=$?
	collect_records
}

# The administrative state of the WiFi interfaces and the LAN ports.
links() {
	local i flags
	for i in $WIFI_IFACES eth0 eth1; do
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
	collect_records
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

# shellcheck source=tests/sandbox/operator_report.sh
. "$here/operator_report.sh"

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

if [ -n "$script" ]; then
	[ -f "$script" ] && [ -r "$script" ] || fatal "cannot reach $script inside the sandbox"
	. "$script" "${script_args[@]}"
	reached_end=1
	exit
fi
# A scenario file that does not parse would stop being sourced at the error
# and leave its scenarios out without a word: that is a failure.
for f in "$S/scenarios.sh" "$S/operator_run.sh" "$S/sweeps.sh"; do
	bash -n "$f" || fail "${f##*/} does not parse"
done
. "$S/scenarios.sh"
operator_report
. "$S/operator_run.sh"
. "$S/sweeps.sh"
reached_end=1
