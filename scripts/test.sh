#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite:
# unit and simulated-board tests, the sandbox of the production binary,
# then the sanitizer build, the fuzz targets, clang-tidy and cppcheck; then
# the virtual board: the arm64 package on a real arm64 kernel under QEMU.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci --no-tests=error
scripts/check.sh
scripts/setup-board.sh
cmake --preset aarch64
cmake --build --preset aarch64
cpack --preset aarch64
ctest --preset vm
