#!/usr/bin/env bash
# Builds qz-pwr-mgmt for the board: cross-builds it for ARM64, runs the whole
# test suite under qemu-user, makes the Debian packages (arm64 for the
# board, amd64 with qz-pwr-mgmt-sim for developers) and checks them.
# Installs the Debian packages it needs, when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

# The cross toolchain, qemu-user, the arm64 libraries to link and run the
# tests with, and dpkg-shlibdeps (dpkg-dev), which reads the arm64 C++
# runtime's symbols for the package's Depends.
need=()
for pkg in g++-aarch64-linux-gnu qemu-user dpkg-dev \
	libinih-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64; do
	dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
	echo "Installing: ${need[*]}"
	export DEBIAN_FRONTEND=noninteractive
	dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
	apt-get update -qq
	# Installing arm64 libraries may upgrade the host's libc6 to the same
	# version: multiarch packages must match.
	apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

cmake --workflow --preset aarch64
cmake --workflow --preset pkg-amd64

version=$(sed -n 's/^project(qz-pwr-mgmt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tests/package_test.sh "build/aarch64/qz-pwr-mgmt_${version}_arm64.deb" \
	"build/pkg-amd64/qz-pwr-mgmt_${version}_amd64.deb"
