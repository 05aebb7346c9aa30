#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
need=()
for pkg in cmake ninja-build g++ pkg-config libinih-dev libgtest-dev nlohmann-json3-dev iproute2 python3 tzdata ansible-core dpkg-dev lintian ansible-lint yamllint pylint pycodestyle python3-voluptuous python3-pytest python3-pytest-xdist python3-pytest-forked python3-pytest-mock python3-mock groff-base man-db; do
	dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
	echo "Installing: ${need[*]}"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -qq
	apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
