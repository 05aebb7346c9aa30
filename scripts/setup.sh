#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that building and testing qz-pwr-mgmt need,
# when missing, with apt-get from the machine's own sources.  The one script
# that installs anything: the others call it for their group first.
#
#   scripts/setup.sh [GROUP...]      (default: build; as root when something is missing)
#
#   build   the build and the test suite: the compiler, CMake, Ninja, the
#           libraries, iproute2 and python3 for the sandbox, python3-jsonschema
#           for the JSON schema checks, ansible-core, and OpenSSH's server and
#           client with sudo for the fleet test over SSH, Prometheus' promtool and
#           node_exporter with curl for the metrics, systemd-analyze for the
#           metrics service's sandbox
#   lint    the checks of the packages, the man pages, the completions and
#           the Ansible collection: lintian, piuparts with debootstrap,
#           debhelper (the maintainer scripts it would write), groff, man-db
#           and mandoc, zsh and fish, ansible-lint and the checkers of
#           ansible-test's sanity tests, pytest for its unit tests
#   check   scripts/check.sh: clang with its sanitizer runtime, clang-tidy, cppcheck
#   board   the board's cross build and its packages: arm64 as a dpkg foreign
#           architecture, the cross compiler, qemu-user, the arm64 libraries to
#           link and run the tests with, dpkg-dev (dpkg-shlibdeps reads the
#           arm64 C++ runtime's symbols for the package's Depends)
#   vm      the virtual board's host tools (QEMU system emulation, dtc, the
#           cross C compiler for its probe, cpio, bc) and apt's lists of arm64
#           packages; then `scripts/vm.sh prepare` downloads the guest's
#           packages into build/vm/debs and builds its module fixture
#   bench   scripts/bench.sh: hyperfine, valgrind, GNU time, strace
set -euo pipefail

packages_of() {
	case $1 in
	build) echo cmake ninja-build g++ pkg-config libinih-dev libgtest-dev nlohmann-json3-dev \
		iproute2 python3 python3-jsonschema tzdata ansible-core openssh-server openssh-client sudo \
		prometheus prometheus-node-exporter curl systemd ;;
	lint) echo dpkg-dev lintian piuparts debootstrap debhelper groff-base man-db mandoc zsh fish \
		ansible-lint yamllint pylint pycodestyle \
		python3-voluptuous python3-pytest python3-pytest-xdist python3-pytest-forked \
		python3-pytest-mock python3-mock ;;
	check) echo clang clang-tidy cppcheck libclang-rt-14-dev ;;
	board) echo g++-aarch64-linux-gnu qemu-user dpkg-dev libinih-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64 ;;
	vm) echo qemu-system-arm device-tree-compiler gcc-aarch64-linux-gnu make cpio gzip dpkg apt coreutils bc util-linux e2fsprogs ;;
	bench) echo hyperfine valgrind time strace util-linux ;;
	esac
}

[ $# -gt 0 ] || set -- build
need=()
arm64=0
for group in "$@"; do
	case $group in
	build | lint | check | bench) ;;
	board | vm) arm64=1 ;;
	*)
		echo "setup.sh: no group '$group' (build, lint, check, board, vm, bench)" >&2
		exit 2
		;;
	esac
	for pkg in $(packages_of "$group"); do
		dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
	done
done

# The arm64 packages, the board's libraries and the guest's, come from the
# same sources as the host's once arm64 is a foreign architecture and the
# lists are read again.
arm64_lists() {
	compgen -G '/var/lib/apt/lists/*_binary-arm64_Packages*' >/dev/null
}
update=0
if [ "$arm64" = 1 ]; then
	if ! dpkg --print-foreign-architectures | grep -qx arm64; then
		[ "$(id -u)" = 0 ] || { echo "setup.sh: arm64 is not a dpkg architecture here; run as root" >&2; exit 1; }
		dpkg --add-architecture arm64
		update=1
	fi
	arm64_lists || update=1
fi
# The virtual board's guest: its packages downloaded and the module fixture
# built once here, so that a test run only boots and runs.
prepare_vm() {
	case " $* " in
	*" vm "*) QZ_VM_NO_INSTALL=1 "$(dirname "$0")/vm.sh" prepare ;;
	esac
}
if [ ${#need[@]} -eq 0 ] && [ "$update" = 0 ]; then
	prepare_vm "$@"
	exit
fi

if [ "$(id -u)" != 0 ]; then
	echo "setup.sh: missing ${need[*]:-the lists of arm64 packages}; run as root" >&2
	exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" update -qq
if [ ${#need[@]} -gt 0 ]; then
	echo "Installing: ${need[*]}"
	# Installing arm64 libraries may upgrade the host's libc6 to the same
	# version: multiarch packages must match.
	"${apt[@]}" install -y -qq --no-install-recommends "${need[@]}"
fi
if [ "$arm64" = 1 ] && ! arm64_lists; then
	echo "setup.sh: the machine's apt sources have no arm64 packages" >&2
	exit 1
fi
prepare_vm "$@"
