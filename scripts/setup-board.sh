#!/usr/bin/env bash
# Installs what the board's cross build needs, when missing: arm64 as a dpkg
# foreign architecture, the cross toolchain, qemu-user, the arm64 libraries
# to link and run the tests with, and dpkg-shlibdeps (dpkg-dev), which reads
# the arm64 C++ runtime's symbols for the package's Depends.
set -euo pipefail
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
