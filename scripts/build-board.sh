#!/usr/bin/env bash
# Builds qz-pwr-mgmt for the board: cross-builds it for ARM64, runs the whole
# test suite under qemu-user, makes the Debian packages (arm64 for the
# board, amd64 with qz-pwr-mgmt-sim for developers) and checks them.
# Installs the Debian packages it needs, when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

scripts/setup-board.sh

cmake --workflow --preset aarch64
cmake --workflow --preset pkg-amd64

version=$(sed -n 's/^project(qz-pwr-mgmt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tests/package_test.sh "build/aarch64/qz-pwr-mgmt_${version}_arm64.deb" \
	"build/pkg-amd64/qz-pwr-mgmt_${version}_amd64.deb"
