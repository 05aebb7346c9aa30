#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The virtual HV-7210E: the project's arm64 Debian package on a real arm64
# Linux kernel under QEMU system emulation, with the kernel's own RTC (pl031),
# suspend to idle, cpufreq (cpufreq-dt on a device tree with an OPP table)
# and NIC drivers (LAN1 on rtl8139, LAN2 on e1000).  Only the maker's tools,
# systemd and the board's own sysfs paths are stand-ins (tests/vm/).
#
#   scripts/vm.sh [--deb PACKAGE] test [SCENARIO...]
#                                              the scenarios of tests/vm/scenarios.sh (all,
#                                              or those named); "N passed, M failed" last,
#                                              non-zero on a failure
#   scripts/vm.sh [--deb PACKAGE] shell        a root shell on the board's console
#   scripts/vm.sh [--deb PACKAGE] ARGS...      qz-pwr-mgmt ARGS on the board, console shown,
#                                              e.g. scripts/vm.sh set --mode standby --seconds 30
#
# PACKAGE defaults to build/aarch64/qz-pwr-mgmt_VERSION_arm64.deb, built with
# the aarch64 preset when missing.  Installs the host tools it needs when
# missing (scripts/setup.sh vm, as root); downloads the guest's kernel, busybox and runtime
# libraries with apt-get from the machine's own sources into build/vm/debs
# (kept for the next run) and unpacks them there: nothing is installed into
# the host system for the guest.  QEMU is stopped on every way out.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tests=$root/tests
vm_src=$tests/vm
work=$root/build/vm
debs=$work/debs
version=$(sed -n 's/^project(qz-pwr-mgmt VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# The machine: the same options for the device tree dump and the boot.
SMP=2
MEM=512
MACHINE=(-M virt -cpu cortex-a53 -smp "$SMP" -m "$MEM")
# Bounds, in seconds of host time: no way of the test hangs.  The
# environment may shorten them, and name another kernel
# package (QZ_VM_KERNEL_PACKAGE) or image (QZ_VM_KERNEL_IMAGE); that is how
# tests/vm/faults_test.sh makes the faults it checks.
BOOT_LIMIT=${QZ_VM_BOOT_LIMIT:-120}   # kernel start to init's first line
WAKE_GUARD=30                         # past an alarm, before a guest is declared asleep for good
NOWAKE_GUARD=${QZ_VM_NOWAKE_GUARD:-15} # past an alarm that must not wake the guest
CONSOLE_WAKE_LIMIT=${QZ_VM_CONSOLE_WAKE_LIMIT:-20} # for the console to wake it then
# 0: the host does not wake such a guest by its console, so it never wakes
# (how the fault test makes a guest that never wakes).
CONSOLE_WAKE=${QZ_VM_CONSOLE_WAKE:-1}
TOTAL_LIMIT=${QZ_VM_TOTAL_LIMIT:-280} # the whole boot; CTest's own limit is 300
RUN_LIMIT=900                         # a person's single command

KERNEL_META=linux-image-arm64
GUEST_PACKAGES=(busybox-static libc6 libstdc++6 libgcc-s1)
MODULES=(cpufreq-dt cpufreq_powersave cpufreq_userspace mii 8139cp e1000 "dummy numdummies=3")

die() {
	echo "vm: $*" >&2
	exit 1
}

usage() {
	sed -n '7,14p' "$0" | sed 's/^# \{0,1\}//' >&2
	exit 2
}

# ---- host tools

# Each tool with the Debian package that brings it (scripts/setup.sh vm
# installs them all).
HOST_TOOLS=(
	"qemu-system-aarch64 qemu-system-arm"
	"dtc device-tree-compiler"
	"aarch64-linux-gnu-gcc gcc-aarch64-linux-gnu"
	"cpio cpio"
	"gzip gzip"
	"dpkg-deb dpkg"
	"apt-get apt"
	"timeout coreutils"
	"bc bc"
)

# Sets $missing and $pkgs to the host tools that are not on PATH and their
# packages; fails when there are any.
have_host_tools() {
	local entry tool pkg
	missing=()
	pkgs=()
	for entry in "${HOST_TOOLS[@]}"; do
		read -r tool pkg <<<"$entry"
		command -v "$tool" >/dev/null || { missing+=("$tool"); pkgs+=("$pkg"); }
	done
	[ ${#missing[@]} -eq 0 ]
}

# apt must know the arm64 packages to download the guest's: the machine's
# own sources, with arm64 as a foreign architecture.
have_arm64_lists() {
	apt-cache show "busybox-static:arm64" >/dev/null 2>&1
}

# The host tools and apt's arm64 lists, from scripts/setup.sh when missing
# and allowed (as root, unless QZ_VM_NO_INSTALL=1).
ensure_host() {
	have_host_tools && have_arm64_lists && return 0
	if [ "${QZ_VM_NO_INSTALL:-0}" = 1 ] || [ "$(id -u)" != 0 ]; then
		have_host_tools || die "missing host tools: ${missing[*]} (install the packages: ${pkgs[*]})"
		die "apt does not know arm64 packages; as root: scripts/setup.sh vm"
	fi
	"$root/scripts/setup.sh" vm || die "scripts/setup.sh vm failed"
	have_host_tools || die "${missing[*]} still missing after scripts/setup.sh vm"
	have_arm64_lists || die "the machine's apt sources have no arm64 packages"
}

# ---- guest packages, downloaded once into build/vm/debs

# Prints the path of the cached .deb of package $1 (arm64), downloading it
# when it is not cached yet.
fetch() {
	local pkg=$1 ver file
	ver=$(apt-cache policy "$pkg:arm64" 2>/dev/null | sed -n 's/^ *Candidate: //p')
	if [ -z "$ver" ] || [ "$ver" = "(none)" ]; then
		# Offline with a cache: the newest one kept.
		file=$(ls -1 "$debs/${pkg}_"*_arm64.deb 2>/dev/null | tail -n 1)
		[ -n "$file" ] || die "cannot download $pkg:arm64: apt knows no such package"
		echo "$file"
		return
	fi
	file=$debs/${pkg}_${ver//:/%3a}_arm64.deb
	if [ ! -s "$file" ]; then
		echo "vm: downloading $pkg:arm64 $ver" >&2
		mkdir -p "$debs"
		# apt's sandbox user may not write into the build tree; the
		# download is a plain file either way.
		if ! (cd "$debs" && apt-get -q -o APT::Sandbox::User=root download "$pkg:arm64=$ver" >&2); then
			die "cannot download $pkg:arm64 $ver"
		fi
		[ -s "$file" ] || die "downloaded $pkg:arm64 but found no $file"
	fi
	echo "$file"
}

kernel_package() {
	local name=${QZ_VM_KERNEL_PACKAGE:-}
	if [ -z "$name" ]; then
		name=$(apt-cache depends "$KERNEL_META:arm64" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
	fi
	if [ -z "$name" ]; then
		name=$(ls -1 "$debs"/linux-image-*_arm64.deb 2>/dev/null | tail -n 1)
		name=${name##*/}
		name=${name%%_*}
	fi
	[ -n "$name" ] || die "cannot find the arm64 kernel package ($KERNEL_META:arm64)"
	echo "$name"
}

# ---- the project's package

ensure_deb() {
	if [ -n "$deb" ]; then
		[ -f "$deb" ] || die "no package at $deb (scripts/build-board.sh makes it)"
		return
	fi
	deb=$root/build/aarch64/qz-pwr-mgmt_${version}_arm64.deb
	echo "vm: building $deb"
	"$root/scripts/setup.sh" build board || die "cannot install the board's build tools"
	(cd "$root" && cmake --preset aarch64 >/dev/null && cmake --build --preset aarch64 &&
		cpack --preset aarch64 >/dev/null) || die "cannot build the arm64 package"
	[ -f "$deb" ] || die "the aarch64 build made no $deb"
}

# ---- the guest

# The modules' .ko files in dependency order, each once, from "depends=".
module_deps() {
	tr '\0' '\n' <"$1" | sed -n 's/^depends=//p' | tr ',' ' '
}

add_module() {
	local name=$1 args=${2:-} file dep
	case " $added " in *" $name "*) return 0 ;; esac
	file=$(find "$kroot/lib/modules" -name "$name.ko" -print -quit)
	[ -n "$file" ] || die "the kernel has no module $name"
	for dep in $(module_deps "$file"); do
		add_module "$dep"
	done
	cp "$file" "$groot/vm/modules/" || die "cannot copy $name.ko"
	echo "$name $args" >>"$groot/vm/modules.order"
	added="$added $name"
}

build_guest() {
	local kdeb pkg f m added=
	kdeb=$(fetch "$(kernel_package)") || exit 1
	kroot=$work/kernel
	if [ ! -f "$kroot/.from" ] || [ "$(cat "$kroot/.from")" != "$kdeb" ]; then
		rm -rf "$kroot" && mkdir -p "$kroot" && dpkg-deb -x "$kdeb" "$kroot" || die "cannot unpack $kdeb"
		echo "$kdeb" >"$kroot/.from"
	fi
	kernel=$(ls -1 "$kroot"/boot/vmlinuz-* 2>/dev/null | head -n 1)
	[ -n "$kernel" ] || die "no kernel image in $kdeb"
	# Another image, for the test of a guest that never boots.
	kernel=${QZ_VM_KERNEL_IMAGE:-$kernel}

	groot=$work/root
	rm -rf "$groot" && mkdir -p "$groot/vm/modules" || die "cannot make $groot"
	for pkg in "${GUEST_PACKAGES[@]}"; do
		f=$(fetch "$pkg") || exit 1
		dpkg-deb -x "$f" "$groot" || die "cannot unpack $f"
	done
	[ -x "$groot/bin/busybox" ] || die "busybox-static has no /bin/busybox"
	dpkg-deb -x "$deb" "$groot" || die "cannot unpack $deb"
	[ -x "$groot/usr/bin/qz-pwr-mgmt" ] || die "$deb has no /usr/bin/qz-pwr-mgmt"

	for m in "${MODULES[@]}"; do
		# shellcheck disable=SC2086 # a module's name, then its arguments
		add_module $m
	done
	cp "$vm_src/init" "$groot/init" &&
		cp "$vm_src/board.sh" "$vm_src/scenarios.sh" "$vm_src/after-rmmod" "$tests/lib.sh" "$tests/stock_board.sh" \
			"$groot/vm/" &&
		cp -r "$tests/standins" "$groot/vm/standins" || die "cannot copy tests/vm and the shared test files into the guest"
	if [ ! -x "$work/vmprobe" ] || [ "$vm_src/vmprobe.c" -nt "$work/vmprobe" ]; then
		aarch64-linux-gnu-gcc -static -O2 -Wall -Wextra -Werror -o "$work/vmprobe" "$vm_src/vmprobe.c" ||
			die "cannot build tests/vm/vmprobe.c"
	fi
	cp "$work/vmprobe" "$groot/usr/bin/vmprobe"
	printf '%s\n' "$@" >"$groot/vm/command"

	(cd "$groot" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1) >"$work/initrd.gz" ||
		die "cannot pack the initramfs"
}

# The virt machine's own device tree with the CPU clock and OPP table.
build_dtb() {
	local cpu fragment=$work/board.dts
	qemu-system-aarch64 "${MACHINE[@]}" -machine dumpdtb="$work/virt.dtb" -nographic -nic none \
		>/dev/null 2>&1 || die "qemu-system-aarch64 cannot dump the virt machine's device tree"
	{
		dtc -q -I dtb -O dts "$work/virt.dtb" || exit 1
		cat "$vm_src/cpufreq.dtsi.in"
		for ((cpu = 0; cpu < SMP; cpu++)); do
			printf '&{/cpus/cpu@%d} {\n\tclocks = <&board_cpu_clk>;\n\toperating-points-v2 = <&board_cpu_opp>;\n};\n' "$cpu"
		done
	} >"$fragment" || die "cannot decompile the device tree"
	dtc -q -I dts -O dtb -o "$work/board.dtb" "$fragment" || die "cannot compile $fragment"
}

qemu_args() {
	QEMU=(qemu-system-aarch64 "${MACHINE[@]}" -no-reboot -nic none
		-netdev hubport,id=lan1,hubid=1 -device rtl8139,netdev=lan1,romfile=
		-netdev hubport,id=lan2,hubid=2 -device e1000,netdev=lan2,romfile=
		-kernel "$kernel" -initrd "$work/initrd.gz" -dtb "$work/board.dtb"
		-append "console=ttyAMA0 rdinit=/init panic=-1 loglevel=4")
}

# ---- running it

qemu_pid=
stamper_pid=
tmpdir=

stop_qemu() {
	local pid i
	pid=$qemu_pid
	[ -n "$pid" ] || { [ -s "$work/qemu.pid" ] && pid=$(cat "$work/qemu.pid"); }
	if [ -n "$pid" ] && [ -d "/proc/$pid" ] && grep -q qemu "/proc/$pid/comm" 2>/dev/null; then
		kill "$pid" 2>/dev/null
		for i in 1 2 3 4 5 6 7 8 9 10; do
			[ -d "/proc/$pid" ] || break
			sleep 0.2
		done
		[ -d "/proc/$pid" ] && kill -9 "$pid" 2>/dev/null
	fi
	if [ -n "$stamper_pid" ]; then
		kill "$stamper_pid" 2>/dev/null
		wait "$stamper_pid" 2>/dev/null
	fi
	qemu_pid=
	stamper_pid=
	rm -f "$work/qemu.pid"
}

cleanup() {
	stop_qemu
	exec 3>&- 2>/dev/null
	[ -n "$tmpdir" ] && rm -rf "$tmpdir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The host's own checks, counted with the guest's.
# shellcheck source=tests/lib.sh
. "$tests/lib.sh"
scenario=host

# The console's lines, each with the host's time in front.
stamp() {
	local line
	while IFS= read -r line; do
		printf '%s %s\n' "$EPOCHREALTIME" "${line%$'\r'}"
	done
}

run_test() {
	local console=$work/console.log seen=0 now line stamp text start boot_at=
	local wake_by= nowake_from= nowake_until= result= poweroff= suspended_at=
	qemu_args
	tmpdir=$(mktemp -d)
	mkfifo "$tmpdir/in" || die "cannot make a FIFO"
	# Held open both ways, so QEMU never reads an end of file on the
	# console; the host writes to it to wake the guest by its console.
	exec 3<>"$tmpdir/in"
	: >"$console"
	rm -f "$work/qemu.pid"
	start=$EPOCHREALTIME
	"${QEMU[@]}" -display none -monitor none -serial stdio -pidfile "$work/qemu.pid" <&3 2>"$work/qemu.err" |
		stamp >"$console" &
	stamper_pid=$!
	echo "vm: booting; console in $console"

	while :; do
		now=$EPOCHREALTIME
		[ -z "$qemu_pid" ] && [ -s "$work/qemu.pid" ] && qemu_pid=$(cat "$work/qemu.pid")
		while IFS= read -r line; do
			seen=$((seen + 1))
			stamp=${line%% *}
			text=${line#* }
			case $text in
			"ok   "* | "FAIL "* | "     "* | "note "* | "measure "*) echo "$text" ;;
			esac
			case $text in
			"VM-HOST booted "*)
				boot_at=$stamp
				printf 'measure boot: %.1f s from QEMU start to init (guest uptime %s s)\n' \
					"$(echo "$stamp - $start" | bc)" "${text#VM-HOST booted }"
				;;
			"VM-HOST board-ready "*)
				printf 'measure board ready: %.1f s from QEMU start\n' "$(echo "$stamp - $start" | bc)" ;;
			"VM-HOST suspend "*) wake_by=$(echo "$stamp + ${text#VM-HOST suspend } + $WAKE_GUARD" | bc) ;;
			"VM-HOST nowake "*)
				nowake_from=$stamp
				nowake_until=$(echo "$stamp + ${text#VM-HOST nowake } + $NOWAKE_GUARD" | bc)
				;;
			"VM-HOST resumed"*)
				if [ -n "$nowake_until" ]; then
					fail "the guest woke $(echo "$stamp - $nowake_from" | bc) s into a Standby that nothing enabled should end"
					nowake_until=
				fi
				wake_by=
				;;
			*"PM: suspend entry"*) suspended_at=$stamp ;;
			*"PM: suspend exit"*)
				[ -n "$suspended_at" ] &&
					printf 'measure suspend entry to exit on the console: %.2f s of host time\n' \
						"$(echo "$stamp - $suspended_at" | bc)"
				suspended_at=
				;;
			"VM-RESULT "*) result=${text#VM-RESULT } ;;
			"VM-FATAL "*) fail "guest: ${text#VM-FATAL }" ;;
			"VM-HOST poweroff"*) poweroff=$stamp ;;
			esac
		done < <(tail -n +"$((seen + 1))" "$console" | sed '$!b; /^$/d')

		if [ -n "$poweroff" ] || { [ -n "$qemu_pid" ] && [ ! -d "/proc/$qemu_pid" ]; }; then
			# Let QEMU end by itself after the guest's power-off.
			for _ in 1 2 3 4 5 6 7 8 9 10; do
				[ -n "$qemu_pid" ] && [ -d "/proc/$qemu_pid" ] || break
				sleep 0.5
			done
			break
		fi
		if [ -z "$boot_at" ] && [ "$(echo "$now - $start > $BOOT_LIMIT" | bc)" = 1 ]; then
			fail "the guest did not boot within $BOOT_LIMIT s"
			break
		fi
		if [ -n "$nowake_until" ] && [ "$(echo "$now > $nowake_until" | bc)" = 1 ]; then
			pass "with RTC0 disabled the guest slept on $NOWAKE_GUARD s past its alarm; waking it by its console"
			nowake_until=
			[ "$CONSOLE_WAKE" = 0 ] || printf '\r' >&3
			wake_by=$(echo "$now + $CONSOLE_WAKE_LIMIT" | bc)
		fi
		if [ -n "$wake_by" ] && [ "$(echo "$now > $wake_by" | bc)" = 1 ]; then
			fail "the guest did not wake (no resume by $(echo "$wake_by - $start" | bc) s); stopped from the host"
			break
		fi
		if [ "$(echo "$now - $start > $TOTAL_LIMIT" | bc)" = 1 ]; then
			fail "the guest did not finish within $TOTAL_LIMIT s; stopped from the host"
			break
		fi
		sleep 0.25
	done
	printf 'measure whole boot: %.1f s\n' "$(echo "$EPOCHREALTIME - $start" | bc)"
	stop_qemu
	[ -n "$boot_at" ] || fail "the guest never reached its init"
	if [ -n "$result" ]; then
		add_counts "$result"
	else
		fail "the guest gave no result"
	fi
	if [ -s "$work/qemu.err" ]; then
		echo "note QEMU said:"
		sed 's/^/     /' "$work/qemu.err"
	fi
	if [ "$failed" -ne 0 ]; then
		echo "---- the console (host time, line)"
		cat "$console"
	fi
	# Nothing of the run may be left running.
	if grep -qsF -- "$work/initrd.gz" /proc/[0-9]*/cmdline; then
		fail "a QEMU of this run is still running"
	else
		pass "no QEMU left running"
	fi
	summary
}

run_interactive() {
	qemu_args
	echo "vm: booting the virtual HV-7210E (Ctrl-A x ends QEMU)"
	if [ "$1" = shell ]; then
		"${QEMU[@]}" -nographic -pidfile "$work/qemu.pid"
	else
		timeout --foreground "$RUN_LIMIT" "${QEMU[@]}" -nographic -pidfile "$work/qemu.pid"
	fi
}

deb=
while [ $# -gt 0 ]; do
	case $1 in
	--deb)
		[ $# -ge 2 ] || usage
		deb=$(realpath -m "$2")
		shift 2
		;;
	--deb=*)
		deb=$(realpath -m "${1#--deb=}")
		shift
		;;
	-h | --help) usage ;;
	*) break ;;
	esac
done

ensure_host
mkdir -p "$work" || die "cannot make $work"
ensure_deb
case ${1:-info} in
test)
	build_guest "$@"
	build_dtb
	run_test
	;;
shell)
	build_guest shell
	build_dtb
	run_interactive shell
	;;
*)
	[ $# -gt 0 ] || set -- info
	build_guest run "$@"
	build_dtb
	run_interactive run
	;;
esac
