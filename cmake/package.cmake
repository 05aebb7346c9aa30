# The Debian package (cpack -G DEB): the utility, its configuration, the
# user scripts, the man page and the bash completion; with QZ_INSTALL_SIM,
# also qz-pwr-mgmt-sim (the amd64 developer package).

set(QZ_PACKAGE_MAINTAINER "Ollira qz-pwr-mgmt maintainers <qz-pwr-mgmt@ollira.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qz-pwr-mgmt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QZ_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "power-mode and wake-up control of the HV-7210E board")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "qz-pwr-mgmt reports the power state of the HV-7210E, switches it between\n"
  "Active, Conservation and Standby, and enables or disables its wake-up\n"
  "sources. The package holds its model configuration and the user scripts\n"
  "it runs on every transition.")
if(QZ_INSTALL_SIM)
  string(APPEND CPACK_PACKAGE_DESCRIPTION
    "\nThis developer build also holds qz-pwr-mgmt-sim, the utility on a\n"
    "simulated board.")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The target's architecture, not the build machine's (cpack asks dpkg,
# which answers amd64 when cross-building).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

# Depends from what the executables really link (dpkg-shlibdeps): inih is
# linked statically, so it is libc6, libstdc++6 and libgcc-s1.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
