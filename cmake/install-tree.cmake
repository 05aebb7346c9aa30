# SPDX-License-Identifier: Apache-2.0
# cmake -DBUILD_DIR=... -DROOT=... -P install-tree.cmake
#
# A fresh install of the build tree BUILD_DIR under ROOT (as DESTDIR), with
# the prefix of the packages.  ROOT is emptied first, so nothing left from an
# earlier install can stand in for a file that is no longer installed.
file(REMOVE_RECURSE "${ROOT}")
set(ENV{DESTDIR} "${ROOT}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr
  COMMAND_ERROR_IS_FATAL ANY)
