# SPDX-License-Identifier: Apache-2.0
# Cross-build for the HV-7210E (ARM64) with Debian's aarch64 toolchain and
# the arm64 multiarch libraries (dpkg --add-architecture arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 libraries live beside the host's in /usr: without this,
# pkg-config answers with the amd64 inih and the link fails or, worse,
# picks the wrong file.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# CTest and gtest_discover_tests run every test program through qemu-user;
# -L lets it find the arm64 loader and libraries of the cross toolchain.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
