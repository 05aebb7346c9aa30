# SPDX-License-Identifier: Apache-2.0
# The Debian packages (cpack -G DEB), one per install component:
#   qz-pwr-mgmt      the board's: the utility, its configuration and user
#                    scripts (conffiles), the man page, the completions, the
#                    metrics units, maintainer scripts; with QZ_BOARD_PACKAGE
#                    (the board is ARM64; amd64 for piuparts)
#   qz-pwr-mgmt-sim  the utility on a simulated board, for any machine; no
#                    conffiles, nothing under /etc; with QZ_INSTALL_SIM
# Each carries /usr/share/doc/PACKAGE/copyright and changelog.gz.

option(QZ_BOARD_PACKAGE "Make the board's package qz-pwr-mgmt" ON)
set(QZ_PACKAGE_MAINTAINER "Ollira qz-pwr-mgmt maintainers <qz-pwr-mgmt@ollira.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
if(QZ_BOARD_PACKAGE)
  list(APPEND CPACK_COMPONENTS_ALL board)
endif()
if(QZ_INSTALL_SIM)
  list(APPEND CPACK_COMPONENTS_ALL sim)
endif()

set(CPACK_PACKAGE_NAME qz-pwr-mgmt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QZ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE qz-pwr-mgmt)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_DEBIAN_BOARD_PACKAGE_NAME qz-pwr-mgmt)
set(CPACK_DEBIAN_BOARD_PACKAGE_SECTION admin)
string(CONCAT CPACK_DEBIAN_BOARD_DESCRIPTION
  "power-mode and wake-up control of the HV-7210E board\n"
  "qz-pwr-mgmt reports the power state of the HV-7210E, switches it between\n"
  "Active, Conservation and Standby, and enables or disables its wake-up\n"
  "sources. The package holds its model configuration and the user scripts\n"
  "it runs on every transition.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME qz-pwr-mgmt-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
string(CONCAT CPACK_DEBIAN_SIM_DESCRIPTION
  "HV-7210E power-management utility on a simulated board\n"
  "qz-pwr-mgmt-sim is qz-pwr-mgmt, the power-management utility of the\n"
  "HV-7210E board, built against a simulated board kept in a directory, so\n"
  "that its commands can be tried, scripted and tested on any machine\n"
  "without root. Each run also prints what it did to the board.\n"
  "The board itself takes the qz-pwr-mgmt package instead.")

# The target's architecture, not the build machine's (cpack asks dpkg,
# which answers amd64 when cross-building).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

# Depends from what the executables really link (dpkg-shlibdeps): inih is
# linked statically, so it is libc6, libstdc++6 and libgcc-s1.  The board's
# package also names what the utility runs: systemctl and systemd-run
# (systemd), modprobe and rmmod (kmod); node_exporter reads its metrics.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_BOARD_PACKAGE_DEPENDS "systemd, kmod")
set(CPACK_DEBIAN_BOARD_PACKAGE_SUGGESTS prometheus-node-exporter)
set(CPACK_STRIP_FILES ON)

# The files under /etc are absolute install paths; the package is staged
# with DESTDIR so that they land in it and not on the build machine.
set(CPACK_SET_DESTDIR ON)

# conffiles: an upgrade keeps an operator's configuration and scripts.
set(QZ_CONFFILES
  ${QZ_ETC_DIR}/model.conf.d/HV-7210E.conf
  ${QZ_ETC_DIR}/scripts/custom-suspend.sh
  ${QZ_ETC_DIR}/scripts/custom-resume.sh)
list(JOIN QZ_CONFFILES "\n" QZ_CONFFILES_TEXT)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "${QZ_CONFFILES_TEXT}\n")
# The maintainer scripts: what debhelper (dh_installsystemd --no-enable,
# dh_installsysusers) would write, and a purge of what the utility and its
# metrics service wrote (dist/maintainer-scripts/).  The postinst is
# completed once the package is staged (cmake/maintainer-scripts.cmake).
set(QZ_MAINTAINER_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/dist/maintainer-scripts)
set(CPACK_QZ_POSTINST_TEMPLATE ${QZ_MAINTAINER_SCRIPTS}/postinst.in)
set(CPACK_QZ_POSTINST ${CMAKE_CURRENT_BINARY_DIR}/debian/postinst)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/maintainer-scripts.cmake)
set(CPACK_DEBIAN_BOARD_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles
  ${CPACK_QZ_POSTINST} ${QZ_MAINTAINER_SCRIPTS}/prerm ${QZ_MAINTAINER_SCRIPTS}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
