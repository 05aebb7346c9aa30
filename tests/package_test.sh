#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as a board (arm64: qz-pwr-mgmt, and qz-pwr-mgmt-sim
# beside it) and a developer's PC (amd64: qz-pwr-mgmt-sim alone) get them,
# and the amd64 build of the board's package that piuparts tries
# (tests/piuparts_test.sh): control fields, files and modes, conffiles,
# the copyright file and changelog, Depends against what the executables
# really link and run, and the board's maintainer scripts: the same in
# both architectures, and what debhelper would write for the package's
# files (dh_installsysusers, dh_installtmpfiles, dh_installsystemd
# --no-enable), the purge of what the utility wrote after them; the
# simulator's package has none.  Then the packages are installed with dpkg
# into throw-away roots, and the installed programs run there in a chroot:
# the board's root stands in for a board (the model tool, the sysfs files
# the utility reads at start-up, /bin/sh) and runs under qemu-user; the PC's runs the simulator natively.
# Reinstalling keeps an operator's edits of the conffiles.
#
#   tests/package_test.sh ARM64_DEB AMD64_DEB SIM_ARM64_DEB SIM_AMD64_DEB
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
arm64_deb=$(realpath "$1")
amd64_deb=$(realpath "$2")
sim_arm64_deb=$(realpath "$3")
sim_amd64_deb=$(realpath "$4")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The release the packages must carry: the project's one version.
version=$(sed -n 's/^project(qz-pwr-mgmt VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in $src/CMakeLists.txt" >&2; exit 1; }
# The man pages' date: that of the changelog's newest entry.
man_date=$(sed -n 's/^ -- .*, \([0-9]\{1,2\} [A-Z][a-z][a-z] [0-9]\{4\}\) .*/\1/p' "$src/dist/changelog" | head -1)
man_date=$(date -d "$man_date" +%F)
etc=/etc/ollira/ollira-power-manager
conffiles="$etc/model.conf.d/HV-7210E.conf
$etc/scripts/custom-suspend.sh
$etc/scripts/custom-resume.sh"

# shellcheck source=tests/lib.sh
. "$src/tests/lib.sh"
# shellcheck source=tests/stock_board.sh
. "$src/tests/stock_board.sh"

# The package that provides a library the executables need.
package_of() {
	case $1 in
	libc.so.6 | libm.so.6 | ld-linux-aarch64.so.1 | ld-linux-x86-64.so.2) echo libc6 ;;
	libstdc++.so.6) echo libstdc++6 ;;
	libgcc_s.so.1) echo libgcc-s1 ;;
	*) echo "unexpected:$1" ;;
	esac
}

# check_package DEB PACKAGE ARCH MACHINE EXECUTABLES...
check_package() {
	local deb=$1 package=$2 arch=$3 machine=$4
	shift 4
	local name
	name=$(basename "$deb")
	echo "== $name"
	check "$name Package" "$package" "$(dpkg-deb --field "$deb" Package)"
	check "$name Version" "$version" "$(dpkg-deb --field "$deb" Version)"
	check "$name Architecture" "$arch" "$(dpkg-deb --field "$deb" Architecture)"

	local files=(
		"-rw-r--r-- ./usr/share/doc/$package/changelog.gz"
		"-rw-r--r-- ./usr/share/doc/$package/copyright"
	) want_conffiles="" man_page title runs="" suggests="" control="control md5sums"
	case $package in
	qz-pwr-mgmt)
		files+=(
			"-rw-r--r-- ./etc/ollira/ollira-power-manager/model.conf.d/HV-7210E.conf"
			"-rwxr-xr-x ./etc/ollira/ollira-power-manager/scripts/custom-resume.sh"
			"-rwxr-xr-x ./etc/ollira/ollira-power-manager/scripts/custom-suspend.sh"
			"-rw-r--r-- ./usr/share/bash-completion/completions/qz-pwr-mgmt"
			"-rw-r--r-- ./usr/share/zsh/vendor-completions/_qz-pwr-mgmt"
			"-rw-r--r-- ./usr/share/fish/vendor_completions.d/qz-pwr-mgmt.fish"
			"-rw-r--r-- ./usr/share/qz-pwr-mgmt/schema/info.schema.json"
			"-rw-r--r-- ./usr/share/qz-pwr-mgmt/schema/verify.schema.json"
			"-rw-r--r-- ./usr/share/qz-pwr-mgmt/schema/wakeupctl.schema.json"
			"-rw-r--r-- ./usr/lib/sysusers.d/qz-pwr-mgmt.conf"
			"-rw-r--r-- ./usr/lib/tmpfiles.d/qz-pwr-mgmt.conf"
			"-rw-r--r-- ./lib/systemd/system/qz-pwr-mgmt-metrics.service"
			"-rw-r--r-- ./lib/systemd/system/qz-pwr-mgmt-metrics.timer"
		)
		want_conffiles=$conffiles
		# systemctl and systemd-run, modprobe and rmmod.
		runs="kmod systemd"
		suggests=prometheus-node-exporter
		control="conffiles control md5sums postinst postrm prerm"
		man_page=man8/qz-pwr-mgmt.8.gz
		title='.TH QZ-PWR-MGMT 8 "'$man_date'" "qz-pwr-mgmt '$version'" "System Administration"'
		;;
	qz-pwr-mgmt-sim)
		man_page=man1/qz-pwr-mgmt-sim.1.gz
		title='.TH QZ-PWR-MGMT-SIM 1 "'$man_date'" "qz-pwr-mgmt '$version'" "User Commands"'
		;;
	esac
	files+=("-rw-r--r-- ./usr/share/man/$man_page")
	local exe
	for exe in "$@"; do
		files+=("-rwxr-xr-x ./usr/bin/$exe")
	done
	check "$name files" \
		"$(printf '%s\n' "${files[@]}" | sort)" \
		"$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort)"
	check "$name owners" root/root "$(dpkg-deb --contents "$deb" | awk '{print $2}' | sort -u)"

	dpkg-deb --control "$deb" "$work/$package-$arch-control"
	check "$name conffiles" "$want_conffiles" "$(cat "$work/$package-$arch-control/conffiles" 2>/dev/null)"
	check "$name control files" "$control" "$(cd "$work/$package-$arch-control" && echo *)"
	local script
	for script in postinst postrm prerm; do
		[ -e "$work/$package-$arch-control/$script" ] || continue
		check "$name $script mode" -rwxr-xr-x "$(stat -c %A "$work/$package-$arch-control/$script")"
	done
	check "$name Suggests" "$suggests" "$(dpkg-deb --field "$deb" Suggests)"

	local tree=$work/$package-$arch-tree
	dpkg-deb --extract "$deb" "$tree"
	if [ "$package" = qz-pwr-mgmt ]; then
		cmp -s "$tree$etc/model.conf.d/HV-7210E.conf" "$src/conf/HV-7210E.conf" || fail "$name: configuration differs from conf/"
		cmp -s "$tree$etc/scripts/custom-suspend.sh" "$src/dist/scripts/custom-suspend.sh" || fail "$name: suspend script differs"
		cmp -s "$tree$etc/scripts/custom-resume.sh" "$src/dist/scripts/custom-resume.sh" || fail "$name: resume script differs"
		cmp -s "$tree/usr/share/bash-completion/completions/qz-pwr-mgmt" "$src/dist/bash-completion/qz-pwr-mgmt" \
			|| fail "$name: bash completion differs"
		cmp -s "$tree/usr/share/zsh/vendor-completions/_qz-pwr-mgmt" "$src/dist/zsh-completion/_qz-pwr-mgmt" \
			|| fail "$name: zsh completion differs"
		cmp -s "$tree/usr/share/fish/vendor_completions.d/qz-pwr-mgmt.fish" \
			"$src/dist/fish-completion/qz-pwr-mgmt.fish" || fail "$name: fish completion differs"
		cmp -s "$tree/lib/systemd/system/qz-pwr-mgmt-metrics.timer" "$src/dist/systemd/qz-pwr-mgmt-metrics.timer" \
			|| fail "$name: metrics timer differs"
		check "$name: the metrics service runs the installed utility" \
			"ExecStart=/usr/bin/qz-pwr-mgmt info --prometheus --output /var/lib/prometheus/node-exporter/qz-pwr-mgmt.prom" \
			"$(grep '^ExecStart=' "$tree/lib/systemd/system/qz-pwr-mgmt-metrics.service")"
		"$src/tests/metrics_security_test.sh" "$tree" || fail "$name: the metrics service's sandbox"
		[ -d "$tree/var/lib/qz-pwr-mgmt" ] || fail "$name: no /var/lib/qz-pwr-mgmt"
		check_maintainer_scripts "$deb" "$tree" "$work/$package-$arch-control"
	fi
	check "$name man page title" "$title" "$(gzip -dc "$tree/usr/share/man/$man_page" | head -1)"
	cmp -s "$tree/usr/share/doc/$package/copyright" "$src/dist/copyright" || fail "$name: copyright differs from dist/"
	gzip -dc "$tree/usr/share/doc/$package/changelog.gz" | cmp -s - "$src/dist/changelog" \
		|| fail "$name: changelog differs from dist/"

	# Depends names exactly the packages of the shared libraries the
	# executables need (inih is linked in, so it is none of them).
	local needed=() lib
	for exe in "$@"; do
		check "$name $exe machine" "$machine" \
			"$(readelf -h "$tree/usr/bin/$exe" | awk -F: '/Machine/ {gsub(/^ +/, "", $2); print $2}')"
		readelf -S "$tree/usr/bin/$exe" | grep -q '\.symtab' && fail "$name: $exe is not stripped"
		mapfile -t -O "${#needed[@]}" needed < <(readelf -d "$tree/usr/bin/$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
	done
	printf '%s\n' "${needed[@]}" | grep -q '^libc\.so\.6$' || fail "$name: no libc.so.6 among NEEDED (${needed[*]})"
	printf '%s\n' "${needed[@]}" | grep -q inih && fail "$name: inih is linked dynamically"
	check "$name Depends (package names)" \
		"$({ for lib in "${needed[@]}"; do package_of "$lib"; done; echo "$runs" | tr ' ' '\n'; } | sort -u | xargs)" \
		"$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g' | sort -u | xargs)"
}

# without_comments FILE: a maintainer script's commands alone (no comment,
# blank line, "set -e" or final "exit 0"), to hold against debhelper's.
without_comments() {
	[ -f "$1" ] || return 0
	grep -v -E '^[[:space:]]*(#.*)?$|^set -e$|^exit 0$' "$1" || true
}

# check_maintainer_scripts DEB TREE CONTROL: the board package's scripts
# (in CONTROL) hold what debhelper writes for a package of its files (in
# TREE), and nothing else but the postrm's purge of what the utility and
# its metrics service wrote.
check_maintainer_scripts() {
	local deb=$1 tree=$2 control=$3 dh=$work/debhelper script name
	name=$(basename "$deb")
	rm -rf "$dh"
	mkdir -p "$dh/debian"
	cp -a "$tree" "$dh/debian/qz-pwr-mgmt"
	printf '%s\n' "Source: qz-pwr-mgmt" "Maintainer: $(dpkg-deb --field "$deb" Maintainer)" \
		"Build-Depends: debhelper-compat (= 13)" "" "Package: qz-pwr-mgmt" "Architecture: any" \
		"Description: $(dpkg-deb --field "$deb" Description | head -1)" " ." >"$dh/debian/control"
	cp "$src/dist/changelog" "$dh/debian/changelog"
	if ! (cd "$dh" && dh_installsysusers && dh_installtmpfiles && dh_installsystemd --no-enable && dh_installdeb) >"$work/dh.log" 2>&1; then
		cat "$work/dh.log"
		fail "$name: debhelper could not write the reference scripts"
		return
	fi
	for script in preinst postinst prerm; do
		check "$name $script: debhelper's" "$(without_comments "$dh/debian/qz-pwr-mgmt/DEBIAN/$script")" \
			"$(without_comments "$control/$script")"
	done
	local want
	want=$(without_comments "$dh/debian/qz-pwr-mgmt/DEBIAN/postrm")
	check "$name postrm: debhelper's first" "$want" \
		"$(without_comments "$control/postrm" | head -n "$(printf '%s\n' "$want" | wc -l)")"
	# The conffiles in any order: dpkg reads them as a set.
	check "$name conffiles: debhelper's" "$(sort "$dh/debian/qz-pwr-mgmt/DEBIAN/conffiles")" "$(sort "$control/conffiles")"
}

# Copies files of the build machine into the root, at the same path.
copy_in() { # ROOT FILE...
	local root=$1 f
	shift
	for f in "$@"; do
		mkdir -p "$root$(dirname "$f")"
		cp -L "$f" "$root$f"
	done
}
# Copies the libraries (and the loader) that ldd finds for a native program.
copy_libs() { # ROOT PROGRAM
	# shellcheck disable=SC2046
	copy_in "$1" $(ldd "$2" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}')
}
# Copies a native program of the build machine and its libraries.
copy_program() { # ROOT PROGRAM
	copy_in "$1" "$2"
	copy_libs "$1" "$2"
}

# install_root DEB ROOT: dpkg installs the package into a fresh root that
# stands in for the board.
install_root() {
	local deb=$1 root=$2
	mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/tmp"
	: >"$root/var/lib/dpkg/status"
	# dpkg runs the maintainer scripts in the root; without debhelper's
	# helpers there (piuparts runs them with) they change nothing, but the
	# package's system user is made by systemd-sysusers (systemd, which it
	# depends on) as on a board.
	copy_program "$root" /bin/sh
	copy_program "$root" "$(command -v systemd-sysusers)"
	if ! dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-architecture \
		-i "$deb" >"$work/dpkg.log" 2>&1 </dev/null; then
		cat "$work/dpkg.log"
		fail "dpkg could not install $(basename "$deb")"
		return 1
	fi
	check "$(basename "$deb") status" "install ok installed" \
		"$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$(dpkg-deb --field "$deb" Package)")"
	if [ -e "$root/usr/lib/sysusers.d/qz-pwr-mgmt.conf" ]; then
		check "$(basename "$deb"): the metrics service's user made" "_qz-pwr-mgmt-metrics /nonexistent" \
			"$(awk -F: '$1 == "_qz-pwr-mgmt-metrics" { print $1, $6 }' "$root/etc/passwd" 2>/dev/null)"
	fi
	# The metrics' units are installed, never enabled by the package.
	check "$(basename "$deb"): no unit enabled" "" \
		"$(find "$root/etc/systemd" -name 'qz-pwr-mgmt-metrics.*' 2>/dev/null)"

	# The maker's tools are the stand-ins of the other layers, their state
	# in the root's /run/qz-standins.
	standins_render "$src/tests/standins" /run/qz-standins "$root" &&
		standins_install /run/qz-standins "$root" && standins_stock /run/qz-standins "$root" ||
		fail "cannot install the stand-ins"
	local wakeup
	mkdir -p "$root$POLICY" "$root/sys/power"
	echo performance >"$root$POLICY/scaling_governor"
	echo "$FREQUENCY" >"$root$POLICY/cpuinfo_cur_freq"
	echo "freeze mem" >"$root/sys/power/state"
	for wakeup in "$WAKE_RTC" "$WAKE_LAN1" "$WAKE_LAN2"; do
		mkdir -p "$root${wakeup%/*}"
		echo enabled >"$root$wakeup"
	done
}

# run_installed ROOT RUNNER... : the installed utility's version and info.
run_installed() {
	local root=$1 label=$2
	shift 2
	local out
	out=$(chroot "$root" "$@" /usr/bin/qz-pwr-mgmt --version 2>&1) || fail "$label: --version exit $?"
	check "$label: qz-pwr-mgmt --version" "qz_pwr_mgmt version $version" "$out"
	# info reads the installed configuration.
	out=$(chroot "$root" "$@" /usr/bin/qz-pwr-mgmt info 2>&1) || fail "$label: info exit $?"
	check "$label: qz-pwr-mgmt info" "$(report_of Active performance)" "$out"
	local script
	for script in custom-suspend.sh custom-resume.sh; do
		out=$(chroot "$root" /bin/sh -c "$etc/scripts/$script" 2>&1) || fail "$label: $script exit $?"
		check "$label: $script output" "" "$out"
	done
}

check_package "$arm64_deb" qz-pwr-mgmt arm64 AArch64 qz-pwr-mgmt
check_package "$amd64_deb" qz-pwr-mgmt amd64 "Advanced Micro Devices X86-64" qz-pwr-mgmt
# The maintainer scripts that piuparts runs on amd64 are the board's.
for script in conffiles postinst prerm postrm; do
	if cmp -s "$work/qz-pwr-mgmt-arm64-control/$script" "$work/qz-pwr-mgmt-amd64-control/$script"; then
		pass "the board packages' $script: the same in arm64 and amd64"
	else
		fail "the board packages' $script: arm64's and amd64's differ"
	fi
done
check_package "$sim_arm64_deb" qz-pwr-mgmt-sim arm64 AArch64 qz-pwr-mgmt-sim
check_package "$sim_amd64_deb" qz-pwr-mgmt-sim amd64 "Advanced Micro Devices X86-64" qz-pwr-mgmt-sim

echo "== qz-pwr-mgmt-sim (amd64) alone on a PC's throw-away root"
root=$work/amd64-root
if install_root "$sim_amd64_deb" "$root"; then
	copy_libs "$root" "$root/usr/bin/qz-pwr-mgmt-sim"
	check "amd64: qz-pwr-mgmt-sim installs nothing under /etc" "" \
		"$(dpkg-query --admindir="$root/var/lib/dpkg" -L qz-pwr-mgmt-sim | grep '^/etc' || true)"
	out=$(QZ_SIM_BOARD=/tmp/board chroot "$root" /usr/bin/qz-pwr-mgmt-sim --version 2>/dev/null) \
		|| fail "amd64: qz-pwr-mgmt-sim --version exit $?"
	check "amd64: qz-pwr-mgmt-sim --version" "qz_pwr_mgmt version $version" "$out"
	out=$(QZ_SIM_BOARD=/tmp/board chroot "$root" /usr/bin/qz-pwr-mgmt-sim info --json 2>/dev/null) \
		|| fail "amd64: qz-pwr-mgmt-sim info --json exit $?"
	check "amd64: qz-pwr-mgmt-sim info --json on a stock board" active \
		"$(printf '%s' "$out" | python3 -c 'import json, sys; print(json.load(sys.stdin)["mode"])')"
fi

echo "== arm64: both packages installed in a throw-away root, run under qemu-user"
root=$work/arm64-root
if install_root "$arm64_deb" "$root"; then
	# The simulator beside the board's package: no file of one is the other's.
	dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-architecture \
		-i "$sim_arm64_deb" >"$work/dpkg.log" 2>&1 </dev/null \
		|| { cat "$work/dpkg.log"; fail "dpkg could not install $(basename "$sim_arm64_deb") beside the board's package"; }
	# The arm64 loader and libraries where the board has them.
	for lib in ld-linux-aarch64.so.1 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1; do
		mkdir -p "$root/lib"
		cp -L "/usr/aarch64-linux-gnu/lib/$lib" "$root/lib/$lib"
	done
	copy_program "$root" "$(command -v qemu-aarch64)"
	run_installed "$root" arm64 "$(command -v qemu-aarch64)"
	out=$(QZ_SIM_BOARD=/tmp/board chroot "$root" "$(command -v qemu-aarch64)" /usr/bin/qz-pwr-mgmt-sim --version 2>/dev/null) \
		|| fail "arm64: qz-pwr-mgmt-sim --version exit $?"
	check "arm64: qz-pwr-mgmt-sim --version" "qz_pwr_mgmt version $version" "$out"

	# An upgrade (here: the same package again) keeps the operator's edits
	# of conffiles, and only of those.
	echo "; edited on the board" >>"$root$etc/model.conf.d/HV-7210E.conf"
	echo "# edited on the board" >>"$root$etc/scripts/custom-suspend.sh"
	echo "# edited on the board" >>"$root/usr/share/bash-completion/completions/qz-pwr-mgmt"
	dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-architecture --force-confold \
		-i "$arm64_deb" >"$work/dpkg.log" 2>&1 </dev/null || { cat "$work/dpkg.log"; fail "reinstall failed"; }
	grep -q "edited on the board" "$root$etc/model.conf.d/HV-7210E.conf" || fail "reinstall overwrote the configuration"
	grep -q "edited on the board" "$root$etc/scripts/custom-suspend.sh" || fail "reinstall overwrote the suspend script"
	grep -q "edited on the board" "$root/usr/share/bash-completion/completions/qz-pwr-mgmt" \
		&& fail "reinstall did not rewrite the files that are not conffiles"
fi

summary
