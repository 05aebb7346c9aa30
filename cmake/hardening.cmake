# SPDX-License-Identifier: Apache-2.0
# Debian's standard hardening for the builds that reach a board or a
# package (presets release, aarch64, pkg-amd64): the flags dpkg-buildflags
# gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all, for the target's
# architecture.  A root tool gets fortified libc calls, stack protector,
# full RELRO with BIND_NOW and PIE, as every Debian package does.
#
# Only the hardening is taken: the words that +all adds to -all (which
# also drops the no-PIE specs).  The optimisation and debug flags stay the
# build type's own, so MinSizeRel stays -Os.
option(QZ_HARDENING "Build with the hardening flags of dpkg-buildflags (hardening=+all)" OFF)

if(QZ_HARDENING)
  find_program(QZ_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(qz_deb_arch arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(qz_deb_arch amd64)
  else()
    message(FATAL_ERROR "QZ_HARDENING: no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()

  # qz_buildflags(VAR FLAGS OPTIONS): dpkg-buildflags --get FLAGS, as a list.
  function(qz_buildflags var flags options)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${options} DEB_HOST_ARCH=${qz_deb_arch}
        ${QZ_DPKG_BUILDFLAGS} --get ${flags}
      OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(out UNIX_COMMAND "${out}")
    set(${var} ${out} PARENT_SCOPE)
  endfunction()

  foreach(flags CPPFLAGS CXXFLAGS LDFLAGS)
    qz_buildflags(with ${flags} hardening=+all)
    qz_buildflags(without ${flags} hardening=-all)
    list(REMOVE_ITEM with ${without})
    set(QZ_HARDENING_${flags} ${with})
  endforeach()
  list(JOIN QZ_HARDENING_CPPFLAGS " " cppflags)
  list(JOIN QZ_HARDENING_CXXFLAGS " " cxxflags)
  list(JOIN QZ_HARDENING_LDFLAGS " " ldflags)
  message(STATUS "Hardening (dpkg-buildflags, ${qz_deb_arch}): ${cppflags} ${cxxflags} ${ldflags}")
  # The C flags are the C++ ones for every hardening feature.
  add_compile_options(${QZ_HARDENING_CPPFLAGS} ${QZ_HARDENING_CXXFLAGS})
  add_link_options(${QZ_HARDENING_LDFLAGS})

  # PIE: Debian's compilers default to it; say so, so that CMake passes
  # -fPIE and -pie itself and no toolchain default can drop it.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)

  # The compiler's and the C library's version strings (.comment) are of no
  # use on a board: stripped from what is installed, as dh_strip does.
  function(qz_strip_comment)
    foreach(target qz-pwr-mgmt qz-pwr-mgmt-sim)
      if(TARGET ${target})
        add_custom_command(TARGET ${target} POST_BUILD
          COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${target}>
          VERBATIM)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qz_strip_comment)
endif()
