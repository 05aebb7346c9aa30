#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The virtual board's faults: a host tool missing, a package that cannot be
# downloaded, a package that is not there, a guest that never boots, a guest
# that never wakes.  Each
# must end scripts/vm.sh with a clear message and a failure within a bounded
# time, and leave no QEMU running.
#
#   tests/vm/faults_test.sh PACKAGE
#
# Prints "N passed, M failed" last; non-zero on a failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
vm=$root/scripts/vm.sh
deb=${1:?usage: faults_test.sh PACKAGE}
# shellcheck source=tests/lib.sh
. "$root/tests/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# run NAME LIMIT [VAR=VALUE...] -- ARGS: vm.sh with ARGS in the given
# environment, at most LIMIT seconds; leaves $status, $T/out and $T/err.
run() {
	local name=$1 limit=$2 start
	shift 2
	local envs=()
	while [ "$1" != -- ]; do
		envs+=("$1")
		shift
	done
	shift
	start=$SECONDS
	env "${envs[@]}" timeout "$limit" "$vm" "$@" >"$tmp/out" 2>"$tmp/err"
	status=$?
	if [ "$status" = 124 ]; then
		fail "$name: still running after $limit s"
	elif [ "$status" = 0 ]; then
		fail "$name: succeeded"
	else
		pass "$name: failed with status $status in $((SECONDS - start)) s"
	fi
	if grep -qsF -- "$root/build/vm/initrd.gz" /proc/[0-9]*/cmdline; then
		fail "$name: a QEMU is left running"
	fi
}

# expect_text NAME FILE TEXT: FILE's last line is TEXT.
expect_text() {
	check "$1" "$3" "$(tail -n 1 "$2")"
}

# expect_stopped NAME PATTERN: the run reported a line matching PATTERN and
# that no QEMU was left running.
expect_stopped() {
	if grep -q "$2" "$tmp/out" && grep -qxF "ok   host: no QEMU left running" "$tmp/out"; then
		pass "$1: reported, and QEMU stopped"
	else
		fail "$1: not reported as such"
		sed 's/^/     /' "$tmp/out" "$tmp/err"
	fi
}

# Every program of the machine but QEMU.
mkdir -p "$tmp/bin"
for dir in /usr/local/bin /usr/bin /bin /usr/sbin /sbin; do
	for f in "$dir"/*; do
		n=${f##*/}
		[ "$n" = qemu-system-aarch64 ] || [ -e "$tmp/bin/$n" ] || ln -s "$f" "$tmp/bin/$n"
	done
done
run "no qemu-system-aarch64" 30 PATH="$tmp/bin" QZ_VM_NO_INSTALL=1 -- --deb "$deb" test
expect_text "no qemu-system-aarch64: the message" "$tmp/err" \
	"vm: missing host tools: qemu-system-aarch64 (install the packages: qemu-system-arm)"

run "a kernel package apt does not have" 60 QZ_VM_KERNEL_PACKAGE=linux-image-0.0.0-0-none -- --deb "$deb" test
expect_text "a kernel package apt does not have: the message" "$tmp/err" \
	"vm: cannot download linux-image-0.0.0-0-none:arm64: apt knows no such package"

run "no package to boot" 30 -- --deb "$tmp/none.deb" test
expect_text "no package to boot: the message" "$tmp/err" \
	"vm: no package at $tmp/none.deb (scripts/build-board.sh makes it)"

# An image of zeros: the CPU never reaches a kernel.
head -c 1048576 /dev/zero >"$tmp/zero.img"
run "a guest that never boots" 90 QZ_VM_BOOT_LIMIT=10 QZ_VM_KERNEL_IMAGE="$tmp/zero.img" -- --deb "$deb" test
expect_stopped "a guest that never boots" "^FAIL host: the guest did not boot within 10 s$"

# RTC0 disabled and no console to wake it: the guest sleeps for good.  The
# host's watch is the same whatever the guest's init: busybox's boots in
# seconds.
run "a guest that never wakes" 120 QZ_VM_CONSOLE_WAKE=0 QZ_VM_NOWAKE_GUARD=2 QZ_VM_CONSOLE_WAKE_LIMIT=5 -- \
	--deb "$deb" --busybox test rtc_disabled_then_enabled
expect_stopped "a guest that never wakes" "^FAIL host: the guest did not wake (no resume by [0-9.]* s); stopped from the host$"

summary
