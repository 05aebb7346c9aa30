#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test of qz-pwr-mgmt, the README's test command and all that CI
# runs (.ci/run), each part once and in this order:
#   setup      scripts/setup.sh build lint check board vm: the Debian packages
#   suite      the ci build (warnings as errors) and its whole suite: unit and
#              simulated-board tests, the real platform, the sandbox of the
#              production binary, the install tree, the completion, Ansible
#   checks     scripts/check.sh: sanitizers, fuzzing, clang-tidy, cppcheck
#   board      scripts/build-board.sh: the arm64 cross build with its suite
#              under qemu-user and its package, the amd64 package, and
#              tests/package_test.sh on both
#   vm         the arm64 package on the virtual board (ctest --preset vm:
#              scripts/vm.sh test and tests/vm/faults_test.sh)
# Each part's wall time is printed as it ends, and those of all the parts
# that ended at the end, also when one failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Every ctest of every part runs its tests on all cores: most of them are
# short processes, and the longest (the sandbox, the fleet) then overlap
# with the rest.  Tests that share a resource say so (RESOURCE_LOCK).
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

times=()
trap '[ ${#times[@]} -eq 0 ] || printf "%s\n" "${times[@]}"' EXIT
# part NAME COMMAND...: runs one part and notes its wall time.
part() {
	local name=$1 start=$SECONDS
	shift
	echo "==== $name"
	"$@"
	times+=("$(printf '%-8s %5d s' "$name" $((SECONDS - start)))")
	echo "==== $name: $((SECONDS - start)) s"
}

suite() {
	cmake --preset ci
	cmake --build --preset ci
	ctest --preset ci --no-tests=error
}

part setup scripts/setup.sh build lint check board vm
part suite suite
part checks scripts/check.sh
part board scripts/build-board.sh
part vm ctest --preset vm
