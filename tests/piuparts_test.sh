#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The board's package as Debian tries a package before it enters the
# archive: piuparts, in a bookworm chroot that debootstrap makes from this
# machine's own apt sources, on the amd64 build of qz-pwr-mgmt (piuparts
# runs the chroot's programs natively; the arm64 package's maintainer
# scripts are the same files, which tests/package_test.sh checks).
#
# Three runs, side by side, each an install and purge followed by an
# upgrade from the package of an earlier commit (in a local repository, as
# apt would find it in the archive) and a purge:
#   plain               the package alone;
#   in-use              after each install the board in use
#                       (tests/piuparts/in-use): the metrics timer enabled
#                       with systemctl, kept files, the textfile beside
#                       another collector's;
#   in-use-reinstalled  the same with --install-remove-install: a remove
#                       and an install again before each purge and before
#                       the upgrade.
# tests/piuparts/check finds the timer disabled after a fresh install and
# as the operator left it after an upgrade or a reinstall, and after each
# purge nothing of the package left and no link under /etc/systemd that
# points nowhere; piuparts itself fails on any file left, changed or
# removed, and on a broken symlink.
#
#   tests/piuparts_test.sh WORK
#
# WORK keeps what a later run reuses: the chroot's tarball, the packages'
# builds.  QZ_PIUPARTS_FROM is the git revision whose package the upgrade
# starts from; by default the parent of the commit that brought the
# package's maintainer scripts (HEAD while they are not committed), so the
# upgrade is the one a board makes from a package without them.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
suite=bookworm
# shellcheck source=tests/lib.sh
. "$src/tests/lib.sh"

[ "$(id -u)" = 0 ] || { echo "FAIL: piuparts needs root"; exit 1; }
for tool in piuparts debootstrap dpkg-scanpackages git; do
	command -v "$tool" >/dev/null || {
		echo "FAIL: $tool is not installed (scripts/setup.sh lint)"
		exit 1
	}
done

# The first mirror of this machine's apt sources that serves the suite, in
# either format (one-line .list, deb822 .sources).
mirror=$(python3 - "$suite" <<'EOF'
import glob, re, sys
suite = sys.argv[1]
found = []
for name in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(name).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r"deb\s+(\[[^]]*\]\s+)?(\S+)\s+(\S+)", line.split("#", 1)[0].strip())
        if m and m.group(3) == suite:
            found.append(m.group(2))
for name in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n\s*\n", open(name).read()):
        fields = {}
        for line in stanza.splitlines():
            if not line.startswith("#") and ":" in line:
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.split()
        if ("deb" in fields.get("types", []) and suite in fields.get("suites", [])
                and fields.get("enabled", ["yes"])[0].lower() != "no"):
            found += fields.get("uris", [])
print(found[0] if found else "")
EOF
)
[ -n "$mirror" ] || { echo "FAIL: no apt source of this machine serves $suite"; exit 1; }

# The revision the upgrade starts from.
if [ -n "${QZ_PIUPARTS_FROM:-}" ]; then
	from=$QZ_PIUPARTS_FROM
else
	first=$(git -C "$src" rev-list --reverse HEAD -- dist/maintainer-scripts) || {
		echo "FAIL: $src is no git checkout: name the revision to upgrade from in QZ_PIUPARTS_FROM"
		exit 1
	}
	first=${first%%$'\n'*}
	from=${first:+$first^}
	from=${from:-HEAD}
fi
from_commit=$(git -C "$src" rev-parse --verify "$from^{commit}") || {
	echo "FAIL: no commit '$from' to upgrade from (a shallow clone? set QZ_PIUPARTS_FROM)"
	exit 1
}

# board_deb SOURCE BUILD: the amd64 board package of SOURCE, made in BUILD
# as the board's is, its path on standard output.
board_deb() {
	local source=$1 build=$2
	rm -f "$build"/qz-pwr-mgmt_*.deb
	{
		cmake -G Ninja -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX=/usr \
			-DQZ_BUILD_TESTS=OFF -DQZ_BOARD_PACKAGE=ON -DQZ_INSTALL_SIM=OFF -DQZ_HARDENING=ON -DQZ_LTO=ON &&
			cmake --build "$build" -j 4 && (cd "$build" && cpack -G DEB)
	} >"$build.log" 2>&1 || {
		cat "$build.log" >&2
		return 1
	}
	local debs=("$build"/qz-pwr-mgmt_*_amd64.deb)
	if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
		echo "no single package in $build" >&2
		return 1
	fi
	echo "${debs[0]}"
}

start=$SECONDS
# The package of the earlier commit: a commit's package is made once.
old=$work/from-$from_commit
if ! compgen -G "$old/build/qz-pwr-mgmt_*_amd64.deb" >/dev/null; then
	rm -rf "$old"
	mkdir -p "$old/source"
	git -C "$src" archive "$from_commit" | tar -x -C "$old/source"
	board_deb "$old/source" "$old/build" >/dev/null &
	old_build=$!
else
	old_build=
fi
# This tree's package.
board_deb "$src" "$work/build" >"$work/new-deb" &
new_build=$!

# The chroot's tarball: debootstrap's minimal system with what the package
# depends on beyond it (systemd, kmod), made once.
base=$work/$suite-base.tar.gz
if [ ! -f "$base" ]; then
	rm -rf "$work/base-root"
	debootstrap --variant=minbase --include=systemd,kmod "$suite" "$work/base-root" "$mirror" \
		>"$work/debootstrap.log" 2>&1 || {
		tail -20 "$work/debootstrap.log"
		echo "FAIL: debootstrap $suite from $mirror"
		exit 1
	}
	tar -C "$work/base-root" -czf "$base.new" . && mv "$base.new" "$base"
	rm -rf "$work/base-root"
	echo "the $suite chroot's tarball made in $((SECONDS - start)) s"
fi
wait "$new_build" || { echo "FAIL: the package of this tree did not build"; exit 1; }
[ -z "$old_build" ] || wait "$old_build" || { echo "FAIL: the package of $from did not build"; exit 1; }
new_deb=$(cat "$work/new-deb")
old_deb=$(compgen -G "$old/build/qz-pwr-mgmt_*_amd64.deb")
echo "packages and chroot ready in $((SECONDS - start)) s"

# The earlier package is an upgrade only if its version is lower: apt takes
# a package of the version installed for installed, and upgrades nothing.
# While the project's version is the same, the earlier package is repacked
# as a version just below it ("~": before the version itself), its files
# and scripts as they were.
new_version=$(dpkg-deb --field "$new_deb" Version)
old_version=$(dpkg-deb --field "$old_deb" Version)
if dpkg --compare-versions "$old_version" ge "$new_version"; then
	old_version=$new_version~git$(git -C "$src" rev-parse --short "$from_commit")
	rm -rf "$work/repack"
	dpkg-deb --raw-extract "$old_deb" "$work/repack"
	sed -i "s/^Version: .*/Version: $old_version/" "$work/repack/DEBIAN/control"
	dpkg-deb --root-owner-group --build "$work/repack" "$work/from.deb" >/dev/null
	rm -rf "$work/repack"
	old_deb=$work/from.deb
fi
echo "upgrade: $old_version (from $from) to $new_version (this tree)"

# run NAME OPTIONS...: one piuparts run, its log in WORK/NAME.log; the
# earlier package in a local repository of the run's own (piuparts takes a
# process reading a file of its bind mount for one left in its chroot).
run() {
	local name=$1
	shift
	local repo=$work/from-repo-$name
	rm -rf "$work/tmp-$name" "$work/$name.log" "$repo"
	mkdir -p "$work/tmp-$name" "$repo"
	cp "$old_deb" "$repo/qz-pwr-mgmt_${old_version}_amd64.deb"
	(cd "$repo" && dpkg-scanpackages . >Packages 2>/dev/null)
	local begin=$SECONDS rc=0
	piuparts --basetgz "$base" --distribution "$suite" --mirror "$mirror main" \
		--extra-repo "deb [trusted=yes] file://$repo ./" --bindmount "$repo" \
		--fail-on-broken-symlinks --scriptsdir "$src/tests/piuparts/check" \
		--tmpdir "$work/tmp-$name" --log-file "$work/$name.log" "$@" "$new_deb" >/dev/null 2>&1 || rc=$?
	echo "$rc $((SECONDS - begin))" >"$work/$name.status"
}
in_use=(--scriptsdir "$src/tests/piuparts/in-use")
run plain &
pids=($!)
run in-use "${in_use[@]}" &
pids+=($!)
run in-use-reinstalled --install-remove-install "${in_use[@]}" &
pids+=($!)
wait "${pids[@]}" || true

# count_lines FILE TEXT: how many lines of FILE hold TEXT.
count_lines() { grep -cF -- "$2" "$1" || true; }

# NAME UPGRADED_OVER INSTALLS IN_USE ENABLED: each run's expectations.
# The upgrade unpacks the package over the earlier one, but after a
# remove.  piuparts installs three times (the package, the earlier one, the
# upgrade), with --install-remove-install twice more after the remove (the
# second a reinstall); the in-use script, where the run has it, runs after
# each, and the timer is found enabled after those that follow an install
# in use but no purge.
while read -r name upgraded_over installs in_use enabled; do
	scenario=$name
	log=$work/$name.log
	read -r rc seconds <"$work/$name.status"
	echo "== piuparts $name: exit $rc in $seconds s (log $log)"
	grep -E '(PASS|FAIL|SKIP): ' "$log" | sed 's/^[0-9:]* *[0-9]*m[0-9.]*s //' || true
	check "piuparts exit status" 0 "$rc"
	check "install and purge" 1 "$(count_lines "$log" "PASS: Installation and purging test.")"
	check "upgrade from $(git -C "$src" rev-parse --short "$from_commit") and purge" 1 \
		"$(count_lines "$log" "PASS: Installation, upgrade and purging tests.")"
	check "all tests" 1 "$(count_lines "$log" "PASS: All tests.")"
	# The upgrade installed the earlier package, from the repository.
	check "the earlier package installed by apt" 1 "$(count_lines "$log" "qz-pwr-mgmt $old_version [")"
	check "the upgrade unpacked over the earlier package" "$upgraded_over" \
		"$(count_lines "$log" "Unpacking qz-pwr-mgmt ($new_version) over ($old_version)")"
	# Our checks ran after both purges, not only piuparts'.
	check "nothing left after each purge" 2 \
		"$(count_lines "$log" "qz-piuparts: the purge left nothing of qz-pwr-mgmt")"
	check "the board in use after each install" "$([ "$in_use" = yes ] && echo "$installs" || echo 0)" \
		"$(count_lines "$log" "qz-piuparts: the timer enabled and the files of a board in use written")"
	check "the timer enabled after an upgrade or reinstall in use" "$enabled" \
		"$(count_lines "$log" "qz-piuparts: the metrics timer enabled after the install, as before it")"
	check "the timer disabled after every other install" "$((installs - enabled))" \
		"$(count_lines "$log" "qz-piuparts: the metrics timer disabled after the install, as before it")"
	check "another collector's textfile kept by each purge" "$([ "$in_use" = yes ] && echo 2 || echo 0)" \
		"$(count_lines "$log" "qz-piuparts: the purge kept another collector's textfile")"
	grep -F "qz-piuparts: FAIL" "$log" | sort -u || true
	if [ "$rc" != 0 ]; then
		echo "-- the end of $log:"
		tail -60 "$log"
	fi
done <<'EOF'
plain 1 3 no 0
in-use 1 3 yes 1
in-use-reinstalled 0 5 yes 3
EOF
echo "piuparts test: $((SECONDS - start)) s in all"
summary
