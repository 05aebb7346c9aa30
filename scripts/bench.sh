#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What each command of qz-pwr-mgmt costs against the least it could cost,
# measured side by side in one run on this machine.
#
#   scripts/bench.sh [ROUNDS]        (as root; default 10 rounds)
#
# QZ_BENCH_BINARY=PATH measures another build of the utility in place of
# build/release/qz-pwr-mgmt, to weigh a change against the same floors.
#
# Installs what it needs when missing (scripts/setup.sh build bench:
# hyperfine, valgrind, GNU time, strace and the build's own packages), builds the release binary
# (build/release), the minimal C++ program and the floor's (build/bench/programs) and the
# simulated board (build/bench/sim), then measures in the sandbox of
# tests/sandbox: the production binary, as root in private namespaces, with
# the stand-in tools.  bench/floors.txt says which steps of tests/stock/steps
# and which reads each command must take; bench/floor-run taking them on the
# same board is its floor, measured in turns with the command.  Prints the
# table of figures and ratios and keeps it, with every raw figure, in
# build/bench/results.  Ends with 1 when a figure is a measurement fault (a
# command measured below 0.95 of its floor, or a floor that failed a step).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rounds=${1:-10}
[ "$(id -u)" = 0 ] || { echo "bench.sh: run as root: the sandbox mounts file systems and makes interfaces" >&2; exit 1; }

scripts/setup.sh build bench

echo "== building"
cmake --preset release >/dev/null
cmake --build --preset release
# The baseline program and the floor's, with the release build's compiler,
# standard and build type, and the memory probe.
cmake -S bench -B build/bench/programs -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build build/bench/programs
# The simulated board, optimised like the release.
cmake -S . -B build/bench/sim -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DQZ_BUILD_TESTS=ON >/dev/null
cmake --build build/bench/sim --target qz-pwr-mgmt-sim

results=$root/build/bench/results
rm -rf "$results"
mkdir -p "$results"
bin=$(realpath -e "${QZ_BENCH_BINARY:-$root/build/release/qz-pwr-mgmt}")
bench_build=$root/build/bench/programs
sim=$root/build/bench/sim/qz-pwr-mgmt-sim

echo "== measuring $bin in the sandbox ($rounds rounds)"
# The sandbox's own runner, which also checks that the machine is left as
# it was.
if ! tests/sandbox/run.sh "$bin" "$root/bench/in-sandbox.sh" "$results" "$bench_build" "$rounds" |
	sed 's/^/   /'; then
	echo "bench.sh: the measurements in the sandbox failed" >&2
	exit 1
fi

echo "== instructions on the simulated board"
# A stock board made before the measured run, so the count is that of
# `info` on it, not of making the board.
board=$root/build/bench/board
rm -rf "$board"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QZ_SIM_BOARD="$board" "$sim" board reset >/dev/null
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QZ_SIM_BOARD="$board" \
	valgrind --tool=callgrind --callgrind-out-file=/dev/null "$sim" info \
	>/dev/null 2>"$results/callgrind-sim-info.txt"

echo "== stripped sizes"
strip --strip-all -o "$results/qz-pwr-mgmt.amd64" "$bin"
stat -c %s "$results/qz-pwr-mgmt.amd64" >"$results/size-amd64.txt"
arm=$root/build/aarch64/qz-pwr-mgmt
if [ -x "$arm" ] && command -v aarch64-linux-gnu-strip >/dev/null; then
	aarch64-linux-gnu-strip --strip-all -o "$results/qz-pwr-mgmt.arm64" "$arm"
	stat -c %s "$results/qz-pwr-mgmt.arm64" >"$results/size-arm64.txt"
	# Built by the aarch64 preset, not here: say when it is older than the
	# sources it was built from.
	if [ -n "$(find src include CMakeLists.txt -newer "$arm" -print -quit)" ]; then
		echo "note: $arm is older than the sources; rebuild with cmake --workflow --preset aarch64" |
			tee "$results/size-arm64-note.txt"
	fi
else
	echo "skipped: no build/aarch64/qz-pwr-mgmt (cmake --workflow --preset aarch64 builds it)" >"$results/size-arm64.txt"
fi

echo "== results"
python3 bench/bench.py report "$results"
