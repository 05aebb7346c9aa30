#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The virtual HV-7210E: the project's arm64 Debian package on a real arm64
# Linux kernel under QEMU system emulation, with Debian's systemd as PID 1,
# the kernel's own RTC (pl031), suspend to idle, cpufreq (cpufreq-dt on a
# device tree with an OPP table) and NIC drivers (LAN1 on rtl8139, LAN2 on
# e1000), and the board's GPIO chip, hosts and WiFi modules as kernel
# objects of the module fixture (tests/vm/fixture), loaded and removed with
# Debian's kmod.  Only the maker's tools are stand-ins (tests/vm/).
#
#   scripts/vm.sh [--deb PACKAGE] [--busybox] test [SCENARIO...]
#                                              the scenarios of tests/vm/scenarios.sh (all,
#                                              or those named); "N passed, M failed" last,
#                                              non-zero on a failure
#   scripts/vm.sh [--deb PACKAGE] [--busybox] shell
#                                              a root shell on the board's console
#   scripts/vm.sh prepare                      downloads and builds what a boot needs, ahead
#                                              (scripts/setup.sh vm runs it)
#   scripts/vm.sh [--deb PACKAGE] [--busybox] ARGS...
#                                              qz-pwr-mgmt ARGS on the board, console shown,
#                                              e.g. scripts/vm.sh set --mode standby --seconds 30
#
# --busybox boots busybox's init instead of systemd, with stand-ins of
# systemctl and systemd-run: a guest up in seconds, without systemd's side.
# PACKAGE defaults to build/aarch64/qz-pwr-mgmt_VERSION_arm64.deb, built with
# the aarch64 preset when missing.  Installs the host tools it needs when
# missing (scripts/setup.sh vm, as root); downloads the guest's kernel and
# its headers, systemd, kmod, busybox and runtime libraries with apt-get
# from the machine's own sources into build/vm/debs (kept for the next run)
# and unpacks them there: nothing is installed into the host system for the
# guest.  QEMU is stopped on every way out.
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
TOTAL_LIMIT=${QZ_VM_TOTAL_LIMIT:-1020} # the whole boot (about 340 s quiet); CTest's own limit is 1040
RUN_LIMIT=900                         # a person's single command

KERNEL_META=linux-image-arm64
# kmod's tools and their libraries beside busybox: the utility's modprobe
# and rmmod are Debian's own.
GUEST_PACKAGES=(busybox-static libc6 libstdc++6 libgcc-s1 kmod libkmod2 liblzma5 libssl3 libzstd1)
# systemd as PID 1 (--systemd): systemd, its libraries and util-linux's
# mount, only unpacked; Debian's systemd 252 needs these and nothing more
# to boot to its units, journald and systemctl.
SYSTEMD_PACKAGES=(systemd libsystemd-shared libsystemd0 mount libacl1 libapparmor1 libargon2-1 libaudit1
	libblkid1 libcap-ng0 libcap2 libcrypt1 libcryptsetup12 libdevmapper1.02.1 libfdisk1 libgcrypt20
	libgpg-error0 libip4tc2 libjson-c5 liblz4-1 libmount1 libp11-kit0 libffi8 libpam0g libpcre2-8-0
	libseccomp2 libselinux1 libudev1 libuuid1 libsmartcols1 zlib1g)
SYSTEMD_MASKED=(systemd-firstboot.service systemd-repart.service systemd-pcrphase.service
	systemd-pcrphase-sysinit.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount
	systemd-random-seed.service systemd-machine-id-commit.service systemd-update-utmp.service
	systemd-modules-load.service systemd-sysctl.service systemd-journal-flush.service
	systemd-sysusers.service dev-hugepages.mount dev-mqueue.mount sys-kernel-debug.mount
	sys-kernel-tracing.mount sys-kernel-config.mount sys-fs-fuse-connections.mount
	cryptsetup.target integritysetup.target veritysetup.target systemd-ask-password-console.path
	systemd-initctl.socket systemd-journald-audit.socket kmod-static-nodes.service
	systemd-logind.service systemd-remount-fs.service)
# The kernel's own modules the board needs, loaded at boot with modprobe
# (their dependencies come along); the fixture's follow.
MODULES=(cpufreq-dt cpufreq_powersave cpufreq_userspace 8139cp e1000)

die() {
	echo "vm: $*" >&2
	exit 1
}

usage() {
	sed -n '10,23p' "$0" | sed 's/^# \{0,1\}//' >&2
	exit 2
}

# ---- host tools

# Each tool with the Debian package that brings it (scripts/setup.sh vm
# installs them all).
HOST_TOOLS=(
	"qemu-system-aarch64 qemu-system-arm"
	"dtc device-tree-compiler"
	"aarch64-linux-gnu-gcc gcc-aarch64-linux-gnu"
	"make make"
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

declare -A candidate=()

# The candidate versions of the arm64 packages named, into $candidate, from
# one call of apt-cache: each call reads apt's lists, seconds each time.
known_candidates() {
	local line pkg=
	while IFS= read -r line; do
		case $line in
		[!\ ]*:arm64:) pkg=${line%:arm64:} ;;
		*"Candidate: "*) [ -z "$pkg" ] || candidate[$pkg]=${line##*Candidate: } ;;
		esac
	done < <(apt-cache policy "${@/%/:arm64}" 2>/dev/null)
}

# Prints the path of the cached .deb of package $1 (arm64), downloading it
# when it is not cached yet.
fetch() {
	local pkg=$1 ver file
	ver=${candidate[$pkg]-}
	[ -n "$ver" ] || ver=$(apt-cache policy "$pkg:arm64" 2>/dev/null | sed -n 's/^ *Candidate: //p')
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

# The modules' .ko files each with the ones it needs (from "depends="),
# at their places in the guest's module tree, for its depmod.
module_deps() {
	tr '\0' '\n' <"$1" | sed -n 's/^depends=//p' | tr ',' ' '
}

add_module() {
	local name=$1 file dep rel
	case " $added " in *" $name "*) return 0 ;; esac
	file=$(find "$kroot/lib/modules" -name "$name.ko" -print -quit)
	[ -n "$file" ] || die "the kernel has no module $name"
	for dep in $(module_deps "$file"); do
		add_module "$dep"
	done
	rel=${file#"$kroot"/}
	mkdir -p "$groot/${rel%/*}" && cp "$file" "$groot/$rel" || die "cannot copy $name.ko"
	added="$added $name"
}

# The fixture's modules for kernel $1, built again when a source is newer
# than the last build (the board's wiring header among them).
build_fixture_tree() {
	local tree=$work/fixture-tree stamp=$work/fixture-tree/.built
	if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$1" ] ||
		[ -n "$(find "$vm_src/fixture" "$root/include/qz/hv7210e.h" -newer "$stamp" -print -quit)" ]; then
		echo "vm: building the kernel module fixture for $1"
		rm -rf "$tree"
		QZ_VM_DEBS=$debs "$vm_src/fixture/build.sh" --release "$1" "$tree" || die "cannot build the module fixture"
		echo "$1" >"$stamp"
	fi
}

build_fixture() {
	build_fixture_tree "$1"
	cp -a "$work/fixture-tree/." "$groot/" && rm -f "$groot/.built" || die "cannot copy the module fixture into the guest"
}

# The guest's kernel package, downloaded and unpacked into $kroot when it
# is not yet; sets $kernel (its image) and $release.
unpack_kernel() {
	local kdeb
	kdeb=$(fetch "$(kernel_package)") || exit 1
	kroot=$work/kernel
	if [ ! -f "$kroot/.from" ] || [ "$(cat "$kroot/.from")" != "$kdeb" ]; then
		rm -rf "$kroot" && mkdir -p "$kroot" && dpkg-deb -x "$kdeb" "$kroot" || die "cannot unpack $kdeb"
		echo "$kdeb" >"$kroot/.from"
	fi
	kernel=$(ls -1 "$kroot"/boot/vmlinuz-* 2>/dev/null | head -n 1)
	[ -n "$kernel" ] || die "no kernel image in $kdeb"
	release=${kernel##*/vmlinuz-}
}

# The probe of the guest, built again when its source is newer.
build_vmprobe() {
	if [ ! -x "$work/vmprobe" ] || [ "$vm_src/vmprobe.c" -nt "$work/vmprobe" ]; then
		aarch64-linux-gnu-gcc -static -O2 -Wall -Wextra -Werror -o "$work/vmprobe" "$vm_src/vmprobe.c" ||
			die "cannot build tests/vm/vmprobe.c"
	fi
}

# Everything a boot needs from the network and the compilers, done once
# ahead (scripts/setup.sh vm runs it): the kernel, the packages of both
# inits, the fixture's headers and its build, the probe.  A boot after it
# downloads and builds nothing.
prepare() {
	local pkg
	unpack_kernel
	known_candidates "${GUEST_PACKAGES[@]}" "${SYSTEMD_PACKAGES[@]}"
	for pkg in "${GUEST_PACKAGES[@]}" "${SYSTEMD_PACKAGES[@]}"; do
		fetch "$pkg" >/dev/null || exit 1
	done
	build_fixture_tree "$release"
	build_vmprobe
	echo "vm: prepared for kernel $release in $work"
}

build_guest() {
	local pkg f m release added=
	unpack_kernel
	# Another image, for the test of a guest that never boots.
	kernel=${QZ_VM_KERNEL_IMAGE:-$kernel}

	groot=$work/root
	rm -rf "$groot" && mkdir -p "$groot/vm" || die "cannot make $groot"
	local packages=("${GUEST_PACKAGES[@]}")
	[ "$init" = busybox ] || packages+=("${SYSTEMD_PACKAGES[@]}")
	known_candidates "${packages[@]}"
	for pkg in "${packages[@]}"; do
		f=$(fetch "$pkg") || exit 1
		dpkg-deb -x "$f" "$groot" || die "cannot unpack $f"
	done
	[ -x "$groot/bin/busybox" ] || die "busybox-static has no /bin/busybox"
	dpkg-deb -x "$deb" "$groot" || die "cannot unpack $deb"
	[ -x "$groot/usr/bin/qz-pwr-mgmt" ] || die "$deb has no /usr/bin/qz-pwr-mgmt"

	for m in "${MODULES[@]}"; do
		add_module "$m"
	done
	printf '%s\n' "${MODULES[@]}" >"$groot/vm/modules" &&
		cp "$kroot/lib/modules/$release"/modules.{builtin,builtin.modinfo,order} "$groot/lib/modules/$release/" ||
		die "cannot copy the kernel's module lists"
	build_fixture "$release"
	cp "$vm_src/init" "$groot/init" &&
		cp "$vm_src/board.sh" "$vm_src/run.sh" "$vm_src/scenarios.sh" "$vm_src/after-qz-interface-mgmt" "$tests/lib.sh" "$tests/stock_board.sh" \
			"$groot/vm/" &&
		cp -r "$tests/standins" "$groot/vm/standins" && cp -r "$tests/stock" "$groot/vm/stock" || die "cannot copy tests/vm and the shared test files into the guest"
	build_vmprobe
	cp "$work/vmprobe" "$groot/usr/bin/vmprobe"
	printf '%s\n' "$@" >"$groot/vm/command"
	echo "$init" >"$groot/vm/init-kind"
	[ "$init" = busybox ] || systemd_root


	(cd "$groot" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1) >"$work/initrd.gz" ||
		die "cannot pack the initramfs"
}

# The root systemd boots: the board's units (tests/vm/systemd), and the
# files a Debian system has from its base packages and maintainer scripts,
# which an unpacked root lacks.
systemd_root() {
	local d=$vm_src/systemd u
	[ -x "$groot/lib/systemd/systemd" ] || die "the systemd package has no /lib/systemd/systemd"
	mkdir -p "$groot/etc/systemd/system" "$groot/usr/sbin" "$groot/var/log" "$groot/root" "$groot/tmp" || return 1
	for u in "$d"/*.service "$d"/*.target; do
		cp "$u" "$groot/etc/systemd/system/" || die "cannot copy $u"
	done
	cp "$d/busybox-links" "$groot/vm/" && install -m 0755 "$d/unit-standin" "$groot/usr/sbin/" &&
		ln -sf busybox "$groot/bin/sh" || die "cannot lay out the systemd root"
	printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$groot/etc/passwd"
	printf 'root:x:0:\ntty:x:5:\nsystemd-journal:x:101:\nnogroup:x:65534:\n' >"$groot/etc/group"
	echo hv-7210e >"$groot/etc/hostname"
	# A fixed machine id: the journal needs one, and the run is the same
	# every time.
	echo 7a3d0c9e5b2f4e61a8d4c0b17e92f3a5 >"$groot/etc/machine-id"
	printf 'PRETTY_NAME="HV-7210E virtual board"\nID=debian\n' >"$groot/etc/os-release"
	chmod 1777 "$groot/tmp"
	# What a board in a RAM root has no use for, and costs seconds of boot
	# under emulation: masked.
	for u in "${SYSTEMD_MASKED[@]}"; do
		ln -sf /dev/null "$groot/etc/systemd/system/$u" || die "cannot mask $u"
	done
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
		-append "console=ttyAMA0 panic=-1 loglevel=4 $init_args")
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
init=systemd
while [ $# -gt 0 ]; do
	case $1 in
	--busybox)
		init=busybox
		shift
		;;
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

if [ "$init" = systemd ]; then
	init_args="rdinit=/lib/systemd/systemd systemd.unit=vm-board.target systemd.show_status=error"
else
	init_args="rdinit=/init"
fi
ensure_host
mkdir -p "$work" || die "cannot make $work"
if [ "${1:-}" = prepare ]; then
	prepare
	exit
fi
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
