#!/usr/bin/env bash
# Builds qz-pwr-mgmt for the board: cross-builds it for ARM64, runs the whole
# test suite under qemu-user, makes the Debian packages (arm64: the board's
# qz-pwr-mgmt and qz-pwr-mgmt-sim; amd64: qz-pwr-mgmt-sim for developers)
# and checks them, lintian included.
# Installs the Debian packages it needs, when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

scripts/setup-board.sh

cmake --workflow --preset aarch64
cmake --workflow --preset pkg-amd64

version=$(sed -n 's/^project(qz-pwr-mgmt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
debs=("build/aarch64/qz-pwr-mgmt_${version}_arm64.deb" "build/aarch64/qz-pwr-mgmt-sim_${version}_arm64.deb"
	"build/pkg-amd64/qz-pwr-mgmt-sim_${version}_amd64.deb")
tests/package_test.sh "${debs[@]}"
tests/lintian_test.sh "${debs[@]}"
