#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds qz-pwr-mgmt for the board: cross-builds it for ARM64 and runs the
# whole test suite under qemu-user, makes the Debian packages (arm64: the
# board's qz-pwr-mgmt and qz-pwr-mgmt-sim; amd64: qz-pwr-mgmt-sim for
# developers, and qz-pwr-mgmt, the board's package as piuparts tries it in
# the suite) and checks them with tests/package_test.sh and lintian.
# Installs what it needs first (scripts/setup.sh build lint board).
# scripts/test.sh runs it once, as its board step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh build lint board

cmake --workflow --preset aarch64
# The amd64 packages alone, without the tests: their sources' suite is the ci build's, on this
# machine, and the same MinSizeRel build's is the arm64 one above.
cmake --preset pkg-amd64
cmake --build --preset pkg-amd64
cpack --preset pkg-amd64

version=$(sed -n 's/^project(qz-pwr-mgmt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
debs=("build/aarch64/qz-pwr-mgmt_${version}_arm64.deb" "build/pkg-amd64/qz-pwr-mgmt_${version}_amd64.deb"
	"build/aarch64/qz-pwr-mgmt-sim_${version}_arm64.deb" "build/pkg-amd64/qz-pwr-mgmt-sim_${version}_amd64.deb")
tests/package_test.sh "${debs[@]}"
tests/lintian_test.sh "${debs[@]}"
