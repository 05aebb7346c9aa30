# SPDX-License-Identifier: Apache-2.0
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once the board's files are staged
# and before they are packed: the postinst from its template, with the
# systemd-sysusers call that dh_installsysusers would add when the package
# ships files in /usr/lib/sysusers.d (all of them in one call, sorted), and
# none when it ships none.  debhelper reads the staged package the same
# way, so the postinst follows what is installed, not a list kept here.
file(GLOB staged_sysusers
  "${CPACK_TEMPORARY_DIRECTORY}/board/usr/lib/sysusers.d/*.conf")
set(names)
foreach(conf IN LISTS staged_sysusers)
  get_filename_component(name "${conf}" NAME)
  list(APPEND names "${name}")
endforeach()
list(SORT names)
set(QZ_SYSUSERS_SNIPPET "")
if(names)
  list(JOIN names " " names)
  string(CONCAT QZ_SYSUSERS_SNIPPET
    "\nif [ \"$1\" = \"configure\" ] || [ \"$1\" = \"abort-upgrade\" ] || [ \"$1\" = \"abort-deconfigure\" ] || [ \"$1\" = \"abort-remove\" ] ; then\n"
    "   systemd-sysusers \${DPKG_ROOT:+--root=\"$DPKG_ROOT\"} ${names}\n"
    "fi\n")
endif()
configure_file("${CPACK_QZ_POSTINST_TEMPLATE}" "${CPACK_QZ_POSTINST}" @ONLY)
