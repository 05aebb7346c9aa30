#!/usr/bin/env bash
# Builds qz-pwr-mgmt for the board: cross-builds it for ARM64 and runs the
# whole test suite under qemu-user, makes the Debian packages (arm64 for the
# board, amd64 with qz-pwr-mgmt-sim for developers) and checks them with
# tests/package_test.sh.  Installs what it needs first (scripts/setup.sh
# build board).  scripts/test.sh runs it once, as its board step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh build board

cmake --workflow --preset aarch64
# The amd64 package alone: its sources' suite is the ci build's, on this
# machine, and the same MinSizeRel build's is the arm64 one above.
cmake --preset pkg-amd64
cmake --build --preset pkg-amd64
cpack --preset pkg-amd64

version=$(sed -n 's/^project(qz-pwr-mgmt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tests/package_test.sh "build/aarch64/qz-pwr-mgmt_${version}_arm64.deb" \
	"build/pkg-amd64/qz-pwr-mgmt_${version}_amd64.deb"
