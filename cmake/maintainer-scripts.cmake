# SPDX-License-Identifier: Apache-2.0
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once the board's files are staged
# and before they are packed: the postinst from its template, with the
# systemd-sysusers call that dh_installsysusers would add when the package
# ships files in /usr/lib/sysusers.d (all of them in one call, sorted), and
# none when it ships none, and dh_installtmpfiles' systemd-tmpfiles call
# for those in /usr/lib/tmpfiles.d the same way.  debhelper reads the staged package the same
# way, so the postinst follows what is installed, not a list kept here.
# staged_names DIR VAR: the names of the *.conf files the board package
# ships in DIR, sorted and joined by spaces, as debhelper lists them.
function(staged_names dir var)
  file(GLOB staged "${CPACK_TEMPORARY_DIRECTORY}/board/${dir}/*.conf")
  set(names)
  foreach(conf IN LISTS staged)
    get_filename_component(name "${conf}" NAME)
    list(APPEND names "${name}")
  endforeach()
  list(SORT names)
  list(JOIN names " " names)
  set(${var} "${names}" PARENT_SCOPE)
endfunction()

set(QZ_CONFIGURE_TEST "if [ \"$1\" = \"configure\" ] || [ \"$1\" = \"abort-upgrade\" ] || [ \"$1\" = \"abort-deconfigure\" ] || [ \"$1\" = \"abort-remove\" ] ; then\n")
staged_names(usr/lib/sysusers.d sysusers)
set(QZ_SYSUSERS_SNIPPET "")
if(sysusers)
  string(CONCAT QZ_SYSUSERS_SNIPPET "\n" "${QZ_CONFIGURE_TEST}"
    "   systemd-sysusers \${DPKG_ROOT:+--root=\"$DPKG_ROOT\"} ${sysusers}\n"
    "fi\n")
endif()
# dh_installtmpfiles' after it: the users exist when their entries are made.
staged_names(usr/lib/tmpfiles.d tmpfiles)
set(QZ_TMPFILES_SNIPPET "")
if(tmpfiles)
  string(CONCAT QZ_TMPFILES_SNIPPET "\n" "${QZ_CONFIGURE_TEST}"
    "\tif [ -x \"$(command -v systemd-tmpfiles)\" ]; then\n"
    "\t\tsystemd-tmpfiles \${DPKG_ROOT:+--root=\"$DPKG_ROOT\"} --create ${tmpfiles} >/dev/null || true\n"
    "\tfi\n"
    "fi\n")
endif()
configure_file("${CPACK_QZ_POSTINST_TEMPLATE}" "${CPACK_QZ_POSTINST}" @ONLY)
