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
#   scripts/vm.sh [--deb PACKAGE] powercuts CUTS KILLS TRANSITIONS
#                                              power cuts on the board's disk (tests/vm/powercut.sh):
#                                              at least CUTS cuts, KILLS kills of the utility and
#                                              TRANSITIONS transitions, then a clean boot; the
#                                              counts last, non-zero on a failure
#   scripts/vm.sh [--deb PACKAGE] fsync-cost PAIRS
#                                              paired runs of each mode with the kept directory on
#                                              the board's disk and on a tmpfs; their medians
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
# What one run makes and leaves, apart from what every run shares (the
# downloads, the kernel, the fixture, the probe): the power cuts have their
# own, so they may run beside the scenarios.
run=$work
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
# The metrics service's reader, for the scenarios under systemd: Debian's
# node_exporter (its textfile directory comes with it).
METRICS_PACKAGES=(prometheus-node-exporter)
# The board's persistent storage, for the power cuts: e2fsck and its
# libraries, and the kernel's virtio disk and ext4 (their dependencies come
# along).
STORAGE_PACKAGES=(e2fsprogs libext2fs2 libcom-err2 libblkid1 libuuid1)
STORAGE_MODULES=(virtio_mmio virtio_blk crc32c_generic ext4)
# The kernel's own modules the board needs, loaded at boot with modprobe
# (their dependencies come along); the fixture's follow.
MODULES=(cpufreq-dt cpufreq_powersave cpufreq_userspace 8139cp e1000)

die() {
	echo "vm: $*" >&2
	exit 1
}

usage() {
	sed -n '10,32p' "$0" | sed 's/^# \{0,1\}//' >&2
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
	"flock util-linux"
	"mkfs.ext4 e2fsprogs"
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
	known_candidates "${GUEST_PACKAGES[@]}" "${SYSTEMD_PACKAGES[@]}" "${STORAGE_PACKAGES[@]}" "${METRICS_PACKAGES[@]}"
	for pkg in "${GUEST_PACKAGES[@]}" "${SYSTEMD_PACKAGES[@]}" "${STORAGE_PACKAGES[@]}" "${METRICS_PACKAGES[@]}"; do
		fetch "$pkg" >/dev/null || exit 1
	done
	build_fixture_tree "$release"
	build_vmprobe
	echo "vm: prepared for kernel $release in $work"
}

build_guest() {
	local pkg f m release added=
	# What every run shares is made by one at a time.
	exec 8>"$work/.shared.lock" && flock 8 || die "cannot lock $work"
	unpack_kernel
	# Another image, for the test of a guest that never boots.
	kernel=${QZ_VM_KERNEL_IMAGE:-$kernel}

	groot=$run/root
	rm -rf "$groot" && mkdir -p "$groot/vm" || die "cannot make $groot"
	local packages=("${GUEST_PACKAGES[@]}")
	[ "$init" = busybox ] || packages+=("${SYSTEMD_PACKAGES[@]}")
	[ "$1" != powercut ] || packages+=("${STORAGE_PACKAGES[@]}")
	[ "$init" = busybox ] || [ "$1" != test ] || packages+=("${METRICS_PACKAGES[@]}")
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
	if [ "$1" = powercut ]; then
		for m in "${STORAGE_MODULES[@]}"; do
			add_module "$m"
		done
		printf '%s\n' "${STORAGE_MODULES[@]}" >"$groot/vm/storage-modules"
	fi
	printf '%s\n' "${MODULES[@]}" >"$groot/vm/modules" &&
		cp "$kroot/lib/modules/$release"/modules.{builtin,builtin.modinfo,order} "$groot/lib/modules/$release/" ||
		die "cannot copy the kernel's module lists"
	build_fixture "$release"
	cp "$vm_src/init" "$groot/init" &&
		cp "$vm_src/board.sh" "$vm_src/run.sh" "$vm_src/scenarios.sh" "$vm_src/powercut.sh" "$vm_src/after-qz-interface-mgmt" "$tests/lib.sh" "$tests/stock_board.sh" \
			"$groot/vm/" &&
		cp -r "$tests/standins" "$groot/vm/standins" && cp -r "$tests/stock" "$groot/vm/stock" || die "cannot copy tests/vm and the shared test files into the guest"
	build_vmprobe
	cp "$work/vmprobe" "$groot/usr/bin/vmprobe"
	printf '%s\n' "$@" >"$groot/vm/command"
	echo "$init" >"$groot/vm/init-kind"
	[ "$init" = busybox ] || systemd_root


	(cd "$groot" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1) >"$run/initrd.gz" ||
		die "cannot pack the initramfs"
	exec 8>&-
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
	local cpu fragment=$run/board.dts
	qemu-system-aarch64 "${MACHINE[@]}" -machine dumpdtb="$run/virt.dtb" -nographic -nic none \
		>/dev/null 2>&1 || die "qemu-system-aarch64 cannot dump the virt machine's device tree"
	{
		dtc -q -I dtb -O dts "$run/virt.dtb" || exit 1
		cat "$vm_src/cpufreq.dtsi.in"
		for ((cpu = 0; cpu < SMP; cpu++)); do
			printf '&{/cpus/cpu@%d} {\n\tclocks = <&board_cpu_clk>;\n\toperating-points-v2 = <&board_cpu_opp>;\n};\n' "$cpu"
		done
	} >"$fragment" || die "cannot decompile the device tree"
	dtc -q -I dts -O dtb -o "$run/board.dtb" "$fragment" || die "cannot compile $fragment"
}

# A run's own devices and kernel arguments (the power cuts' disk).
QEMU_EXTRA=()
append_extra=

qemu_args() {
	QEMU=(qemu-system-aarch64 "${MACHINE[@]}" -no-reboot -nic none
		-netdev hubport,id=lan1,hubid=1 -device rtl8139,netdev=lan1,romfile=
		-netdev hubport,id=lan2,hubid=2 -device e1000,netdev=lan2,romfile=
		-kernel "$kernel" -initrd "$run/initrd.gz" -dtb "$run/board.dtb"
		"${QEMU_EXTRA[@]}"
		-append "console=ttyAMA0 panic=-1 loglevel=4 $init_args${append_extra:+ $append_extra}")
}

# ---- running it

qemu_pid=
stamper_pid=
tmpdir=

stop_qemu() {
	local pid i
	pid=$qemu_pid
	[ -n "$pid" ] || { [ -s "$run/qemu.pid" ] && pid=$(cat "$run/qemu.pid"); }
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
	rm -f "$run/qemu.pid"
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
	local console=$run/console.log seen=0 now line stamp text start boot_at=
	local wake_by= nowake_from= nowake_until= result= poweroff= suspended_at=
	qemu_args
	tmpdir=$(mktemp -d)
	mkfifo "$tmpdir/in" || die "cannot make a FIFO"
	# Held open both ways, so QEMU never reads an end of file on the
	# console; the host writes to it to wake the guest by its console.
	exec 3<>"$tmpdir/in"
	: >"$console"
	rm -f "$run/qemu.pid"
	start=$EPOCHREALTIME
	"${QEMU[@]}" -display none -monitor none -serial stdio -pidfile "$run/qemu.pid" <&3 2>"$run/qemu.err" |
		stamp >"$console" &
	stamper_pid=$!
	echo "vm: booting; console in $console"

	while :; do
		now=$EPOCHREALTIME
		[ -z "$qemu_pid" ] && [ -s "$run/qemu.pid" ] && qemu_pid=$(cat "$run/qemu.pid")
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
	if [ -s "$run/qemu.err" ]; then
		echo "note QEMU said:"
		sed 's/^/     /' "$run/qemu.err"
	fi
	if [ "$failed" -ne 0 ]; then
		echo "---- the console (host time, line)"
		cat "$console"
	fi
	# Nothing of the run may be left running.
	if grep -qsF -- "$run/initrd.gz" /proc/[0-9]*/cmdline; then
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
		"${QEMU[@]}" -nographic -pidfile "$run/qemu.pid"
	else
		timeout --foreground "$RUN_LIMIT" "${QEMU[@]}" -nographic -pidfile "$run/qemu.pid"
	fi
}

# ---- power cuts on the board's disk

# A cut comes at a random instant of the loop's first CUT_WINDOW seconds
# of host time; STALL_LIMIT bounds the wait for the loop's next line (a
# real Standby's 89 s at most and its preparation, on a busy host); a boot
# must reach its loop within LOOP_LIMIT.
CUT_WINDOW=${QZ_VM_CUT_WINDOW:-40}
STALL_LIMIT=${QZ_VM_STALL_LIMIT:-240}
LOOP_LIMIT=${QZ_VM_LOOP_LIMIT:-300}
SOAK_LIMIT=${QZ_VM_SOAK_LIMIT:-86400}
# Out of a hundred runs of the loop: those killed, those a real Standby.
KILL_PERCENT=${QZ_VM_KILL_PERCENT:-40}
REAL_PERCENT=${QZ_VM_REAL_PERCENT:-4}
DISK_SIZE=256M

ms_now() {
	local t=${EPOCHREALTIME/./}
	echo $((10#$t / 1000))
}

# The host's tally of what the guests said, across boots.
declare -A started=() exited=() asked_of=()
transitions=0 kills=0 limited=0 cuts=0 unrecoverable=0 lost=0 replays=0 boots=0
# The --seconds of the last real Standby that exited, and of those started
# since: the kept last Standby is one of them.
last_exited_asked=none
since_asked=

# lost WHAT: kept data lost or corrupt.
lost() {
	lost=$((lost + 1))
	fail "$1"
}

# The kept counts said by the guest ("KIND.OUTCOME=N" words), against the
# runs heard: each transition's "done" at least those that exited, at most
# those that started.
check_counts() {
	local kind word n
	for kind in active conservation standby; do
		n=
		for word in $1; do
			[ "${word%%=*}" = "$kind.done" ] && n=${word#*=}
		done
		if [ -z "$n" ]; then
			lost "boot $boots: no count of $kind done is shown"
		elif [ "$n" -lt "${exited[$kind]:-0}" ]; then
			lost "boot $boots: $kind done counts $n, below the ${exited[$kind]:-0} runs that exited"
		elif [ "$n" -gt "${started[$kind]:-0}" ]; then
			lost "boot $boots: $kind done counts $n, above the ${started[$kind]:-0} runs that started"
		else
			pass "boot $boots: $kind done counts $n (${exited[$kind]:-0} exited, ${started[$kind]:-0} started)"
		fi
	done
}

check_last() {
	case " $last_exited_asked $since_asked " in
	*" $1 "*) pass "boot $boots: the last Standby kept is one that exited last or came after ($1)" ;;
	*) lost "boot $boots: the last Standby kept asked $1 s; the last that exited asked $last_exited_asked, those after it:${since_asked:- none}" ;;
	esac
}

# soak_line TEXT: one line of the guest's, into the tally.
soak_line() {
	local w
	case $1 in
	"FAIL "*)
		failed=$((failed + 1))
		echo "$1"
		;;
	"     "*) echo "$1" ;;
	"ok   "*) passed=$((passed + 1)) ;;
	"VM-SOAK mounted "*)
		mounted=1
		read -r _ _ w _ fsck_status <<<"$1"
		[ "$w" != replayed ] || replays=$((replays + 1))
		if [ "$fsck_status" = 0 ]; then
			pass "boot $boots: $DISK_NAME mounts ($w) and e2fsck -n finds it clean"
		else
			lost "boot $boots: e2fsck -n of the mounted-then-unmounted disk ended $fsck_status"
		fi
		;;
	"VM-SOAK warning "*) lost "boot $boots: ${1#VM-SOAK warning }" ;;
	"VM-SOAK kept counts"*)
		kept_seen=$((kept_seen + 1))
		check_counts "${1#VM-SOAK kept counts}"
		;;
	"VM-SOAK kept last "*)
		kept_seen=$((kept_seen + 1))
		check_last "${1#VM-SOAK kept last }"
		;;
	"VM-SOAK start "*)
		read -r _ _ w kind asked <<<"$1"
		started[$kind]=$((${started[$kind]:-0} + 1))
		transitions=$((transitions + 1))
		asked_of[$w]=$asked
		[ "$kind" != standby ] || since_asked="$since_asked $asked"
		;;
	"VM-SOAK exited "*)
		read -r _ _ w kind <<<"$1"
		exited[$kind]=$((${exited[$kind]:-0} + 1))
		exited_here=$((exited_here + 1))
		if [ "$kind" = standby ]; then
			last_exited_asked=${asked_of[$w]}
			since_asked=
		fi
		;;
	"VM-SOAK killed "*) kills=$((kills + 1)) ;;
	"VM-SOAK limited "*) limited=$((limited + 1)) ;;
	"VM-SOAK unrecoverable "*)
		unrecoverable=$((unrecoverable + 1))
		fail "boot $boots: unrecoverable: ${1#VM-SOAK unrecoverable }"
		;;
	"VM-SOAK loop") loop_at=$(ms_now) ;;
	"VM-SOAK final unmounted") final_done=1 ;;
	"VM-SOAK cost "*) echo "${1#VM-SOAK }" >>"$run/cost" ;;
	"VM-HOST poweroff"*) poweroff=1 ;;
	esac
}

# soak_boot ROLE: one boot of the board from its disk; a "loop" boot ends
# by a cut once its loop runs, the others by the guest's power-off.  False
# when the guest's way ended otherwise.
soak_boot() {
	local role=$1 console=$run/console.log seen=0 line start cut_at= last_line now ok=0
	boots=$((boots + 1))
	append_extra="qz_cut=$role,$KILL_PERCENT,$REAL_PERCENT,${started[standby]:-0},${exited[standby]:-0}"
	[ "$role" != cost ] || append_extra="qz_cut=cost,$COST_PAIRS,0,0"
	qemu_args
	mounted= kept_seen=0 loop_at= final_done= poweroff= exited_here=0
	: >"$console"
	rm -f "$run/qemu.pid"
	qemu_pid=
	start=$(ms_now)
	last_line=$start
	"${QEMU[@]}" -display none -monitor none -serial stdio -pidfile "$run/qemu.pid" <&3 2>>"$run/qemu.err" |
		stamp >"$console" &
	stamper_pid=$!
	while :; do
		now=$(ms_now)
		[ -z "$qemu_pid" ] && [ -s "$run/qemu.pid" ] && qemu_pid=$(cat "$run/qemu.pid")
		while IFS= read -r line; do
			seen=$((seen + 1))
			last_line=$now
			soak_line "${line#* }"
		done < <(tail -n +"$((seen + 1))" "$console" | sed '$!b; /^$/d')
		if [ -n "$loop_at" ] && [ -z "$cut_at" ]; then
			cut_at=$((loop_at + (RANDOM * 32768 + RANDOM) % (CUT_WINDOW * 1000)))
		fi
		if [ -n "$cut_at" ] && [ "$now" -ge "$cut_at" ]; then
			# The power cut: QEMU gone at once, with whatever the guest had
			# not yet written to its disk.
			kill -KILL "$qemu_pid" 2>/dev/null
			wait "$stamper_pid" 2>/dev/null
			stamper_pid=
			qemu_pid=
			# What the console carried before the cut counts.
			while IFS= read -r line; do
				soak_line "${line#* }"
			done < <(tail -n +"$((seen + 1))" "$console")
			cuts=$((cuts + 1))
			printf 'note boot %d: cut %.1f s into its loop, after %d runs that exited\n' "$boots" \
				"$(echo "($now - $loop_at) / 1000" | bc -l)" "$exited_here"
			ok=1
			break
		fi
		if [ -n "$poweroff" ] || { [ -n "$qemu_pid" ] && [ ! -d "/proc/$qemu_pid" ]; }; then
			for _ in 1 2 3 4 5 6 7 8 9 10; do
				[ -n "$qemu_pid" ] && [ -d "/proc/$qemu_pid" ] || break
				sleep 0.5
			done
			if [ "$role" = loop ]; then
				unrecoverable=$((unrecoverable + 1))
				fail "boot $boots: the guest ended before its cut"
			else
				[ -n "$final_done" ] || [ "$role" != final ] || fail "boot $boots: the final boot did not unmount its disk"
				[ -n "$final_done" ] || [ "$role" != final ] || unrecoverable=$((unrecoverable + 1))
				ok=1
			fi
			break
		fi
		if [ -z "$loop_at" ] && [ "$role" = loop ] && [ $((now - start)) -gt $((LOOP_LIMIT * 1000)) ]; then
			unrecoverable=$((unrecoverable + 1))
			fail "boot $boots: the guest did not reach its loop within $LOOP_LIMIT s"
			break
		fi
		if [ $((now - last_line)) -gt $((STALL_LIMIT * 1000)) ]; then
			unrecoverable=$((unrecoverable + 1))
			fail "boot $boots: nothing from the guest for $STALL_LIMIT s"
			break
		fi
		sleep 0.2
	done
	stop_qemu
	cat "$console" >>"$run/console-all.log"
	[ -n "$mounted" ] || { [ "$ok" = 1 ] && ok=0; fail "boot $boots: the guest never said its disk mounted"; }
	[ "$kept_seen" = 2 ] || { ok=0; fail "boot $boots: the guest did not say what its kept files hold"; }
	if [ "$ok" != 1 ]; then
		echo "---- the console of boot $boots (host time, line)"
		tail -n 200 "$console"
	fi
	[ "$ok" = 1 ]
}

# The disk image of this run, a fresh ext4 as the board's would be made.
make_disk() {
	disk=$run/kept.img
	rm -f "$disk"
	truncate -s "$DISK_SIZE" "$disk" &&
		mkfs.ext4 -q -F -L qz-kept -E root_owner=0:0 "$disk" || die "cannot make the ext4 image $disk"
	QEMU_EXTRA=(-drive "if=none,id=kept,file=$disk,format=raw" -device virtio-blk-device,drive=kept)
	DISK_NAME=/dev/vda
}

soak_start() {
	tmpdir=$(mktemp -d)
	mkfifo "$tmpdir/in" || die "cannot make a FIFO"
	exec 3<>"$tmpdir/in"
	: >"$run/qemu.err"
	: >"$run/console-all.log"
	make_disk
}

run_powercuts() {
	local want_cuts=$1 want_kills=$2 want_transitions=$3 began=$SECONDS
	soak_start
	echo "vm: power cuts on $disk; consoles in $run/console-all.log"
	while [ "$cuts" -lt "$want_cuts" ] || [ "$kills" -lt "$want_kills" ] || [ "$transitions" -lt "$want_transitions" ]; do
		soak_boot loop || break
		if [ $((SECONDS - began)) -gt "$SOAK_LIMIT" ]; then
			fail "not done within $SOAK_LIMIT s"
			break
		fi
	done
	scenario=host
	if soak_boot final; then
		# Unmounted by the guest: the image as it stands must be clean.
		if e2fsck -fn "$disk" >"$run/fsck" 2>&1; then
			pass "e2fsck -fn of the image after the last clean unmount: clean"
		else
			lost "e2fsck -fn of the image after the last clean unmount found errors"
			sed 's/^/     /' "$run/fsck"
		fi
	fi
	[ "$cuts" -ge "$want_cuts" ] && pass "$cuts power cuts, $want_cuts asked" || fail "$cuts power cuts, $want_cuts asked"
	[ "$kills" -ge "$want_kills" ] && pass "$kills kills, $want_kills asked" || fail "$kills kills, $want_kills asked"
	# Without one, no cut ever met a kept last Standby to check.
	[ "${exited[standby]:-0}" -gt 0 ] && pass "${exited[standby]} real Standbys exited" ||
		fail "no real Standby exited: the kept last Standby was never checked"
	[ "$transitions" -ge "$want_transitions" ] && [ "$transitions" -gt 0 ] &&
		pass "$transitions transitions, $want_transitions asked" || fail "$transitions transitions, $want_transitions asked"
	printf 'measure power cuts: %d transitions (%d exited: %d active, %d conservation, %d standby, %d dry), %d kills, %d refused by systemd'"'"'s start limit, %d cuts (%d journal replays), %d boots, %d unrecoverable endings, %d lost or corrupt kept data, %d s\n' \
		"$transitions" "$((${exited[active]:-0} + ${exited[conservation]:-0} + ${exited[standby]:-0} + ${exited[dry]:-0}))" \
		"${exited[active]:-0}" "${exited[conservation]:-0}" "${exited[standby]:-0}" "${exited[dry]:-0}" \
		"$kills" "$limited" "$cuts" "$replays" "$boots" "$unrecoverable" "$lost" "$((SECONDS - began))"
	if grep -qsF -- "$run/initrd.gz" /proc/[0-9]*/cmdline; then
		fail "a QEMU of this run is still running"
	fi
	summary
}

# The median of the numbers on standard input.
median() {
	sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

run_fsync_cost() {
	local kind d t n
	COST_PAIRS=$1
	soak_start
	: >"$run/cost"
	scenario=host
	soak_boot cost || fail "the guest's measurement did not end well"
	for kind in conservation active; do
		# Paired: each run on the disk against the tmpfs run next to it.
		d=$(paste <(awk -v k="$kind" '$2 == k && $3 == "disk" { print $4 }' "$run/cost") \
			<(awk -v k="$kind" '$2 == k && $3 == "tmpfs" { print $4 }' "$run/cost") | awk 'NF == 2 { print $1 - $2 }' | median)
		t=$(awk -v k="$kind" '$2 == k && $3 == "disk" { print $4 }' "$run/cost" | median)
		n=$(awk -v k="$kind" '$2 == k && $3 == "tmpfs"' "$run/cost" | wc -l)
		[ "$n" -gt 0 ] || { fail "no paired runs of $kind"; continue; }
		[ "$n" = "$COST_PAIRS" ] || fail "$n paired runs of $kind, $COST_PAIRS asked"
		printf 'measure set --mode %s: median %.1f ms on the disk, paired difference with a tmpfs median %.1f ms (%d pairs)\n' \
			"$kind" "$(echo "$t / 1000" | bc -l)" "$(echo "$d / 1000" | bc -l)" \
			"$n"
	done
	summary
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
powercuts | fsync-cost)
	case $1:$# in
	fsync-cost:2 | powercuts:4) ;;
	*) usage ;;
	esac
	run=$work/${QZ_VM_RUN_NAME:-$1}
	mkdir -p "$run" || die "cannot make $run"
	# Two runs in one directory would share a disk and a console.
	exec 7>"$run/.lock" && flock -n 7 || die "another run uses $run (QZ_VM_RUN_NAME names another)"
	build_guest powercut
	build_dtb
	if [ "$1" = powercuts ]; then
		run_powercuts "$2" "$3" "$4"
	else
		run_fsync_cost "$2"
	fi
	;;
*)
	[ $# -gt 0 ] || set -- info
	build_guest run "$@"
	build_dtb
	run_interactive run
	;;
esac
