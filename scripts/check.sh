#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The checks beyond the test suite: the suite under AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer; each fuzz target for a
# bounded time from its starting corpus; clang-tidy and cppcheck.
# FUZZ_SECONDS sets the time per fuzz target (default 60).  Installs what
# it needs first (scripts/setup.sh build check).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh build check

echo "== sanitizers: the test suite (its checks of texts and the collection's linters run once, in the ci suite)"
cmake --preset asan
cmake --build --preset asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 ctest --preset asan --no-tests=error

echo "== fuzzing"
cmake --preset fuzz
cmake --build --preset fuzz
seconds=${FUZZ_SECONDS:-60}
# One target from its starting corpus, for $seconds.
fuzz_one() {
	local target=$1 corpus log runs
	corpus=$(mktemp -d)
	cp fuzz/corpus/"$target"/* "$corpus"/
	log=build/fuzz/$target.log
	if ! build/fuzz/fuzz/"${target}"_fuzz -max_total_time="$seconds" -print_final_stats=1 \
		-artifact_prefix=build/fuzz/"$target"- "$corpus" >"$log" 2>&1; then
		tail -40 "$log"
		echo "fuzz target $target failed"
		rm -rf "$corpus"
		return 1
	fi
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
	echo "$target: $runs executions in ${seconds}s, corpus $(find "$corpus" -type f | wc -l) inputs"
	rm -rf "$corpus"
}
export -f fuzz_one
export seconds
# A libFuzzer run keeps to one core: as many targets at once as there are
# cores, each with a core to itself for its whole time, as when they ran
# one after the other.  xargs fails when any of them does.
# shellcheck disable=SC2016 # the target is expanded by the shell xargs starts
printf '%s\n' config options tool_output | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$1"' fuzz_one {}

echo "== clang-tidy"
# The asan build compiles the simulated board in batches; clang-tidy checks
# each file by its own command, from a build configured file by file.
cmake --preset tidy >/dev/null
# A file per clang-tidy, on all cores: xargs fails when any of them does.
printf '%s\n' src/*.cpp src/platform/*.cpp sim/*.cpp fuzz/*.cpp | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p build/tidy

echo "== cppcheck"
cppcheck --enable=warning,performance,portability --std=c++20 --inline-suppr --error-exitcode=1 -q \
	--include=cmake/cppcheck-macros.h -I include -I src -I sim src sim fuzz
echo "checks: all passed"
