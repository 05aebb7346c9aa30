# SPDX-License-Identifier: Apache-2.0
# What a board needs, as `cmake --install` lays it out (DESTDIR honoured),
# in two components, one Debian package each: "board" (qz-pwr-mgmt, for
# the board) and, with QZ_INSTALL_SIM, "sim" (qz-pwr-mgmt-sim, the utility
# on a simulated board, for any machine).  `cmake --install BUILD
# --component board` lays out the board's files alone.
#
# The configuration and the user scripts go to their absolute paths under
# /etc whatever the prefix: the utility reads them only there.

set(QZ_ETC_DIR /etc/ollira/ollira-power-manager)

# bin under /usr or /usr/local: on an operator's PATH and on systemd's
# default PATH, which the Conservation wake-up timer runs it from.
install(TARGETS qz-pwr-mgmt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT board)

install(FILES conf/HV-7210E.conf DESTINATION ${QZ_ETC_DIR}/model.conf.d COMPONENT board)

# Conservation and Standby fail while a user script is missing, so a fresh
# install brings scripts that do nothing and succeed.  PROGRAMS: mode 0755.
install(PROGRAMS dist/scripts/custom-suspend.sh dist/scripts/custom-resume.sh
  DESTINATION ${QZ_ETC_DIR}/scripts COMPONENT board)

install(FILES dist/bash-completion/qz-pwr-mgmt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT board)
# zsh's and fish's, where Debian's zsh and fish look for a package's
# completions (tests/completion_shells_test.sh checks that they do).
set(QZ_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
set(QZ_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES dist/zsh-completion/_qz-pwr-mgmt DESTINATION ${QZ_ZSH_COMPLETION_DIR} COMPONENT board)
install(FILES dist/fish-completion/qz-pwr-mgmt.fish DESTINATION ${QZ_FISH_COMPLETION_DIR} COMPONENT board)

# The JSON schemas of `info --json`, `wakeupctl --json` and `verify --json`,
# for the scripts on the board that check what they parse.
install(FILES schema/info.schema.json schema/wakeupctl.schema.json schema/verify.schema.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/qz-pwr-mgmt/schema COMPONENT board)

# Metrics for node_exporter's textfile collector: a service and a timer
# that run `info --prometheus --output` every minute, installed but not
# enabled, as a system user of the package's own (sysusers.d) whom an ACL
# entry (tmpfiles.d) lets write the textfile directory and nothing else.
# /var/lib/qz-pwr-mgmt keeps the last Standby and the transitions' counts.
set(QZ_UTILITY ${CMAKE_INSTALL_FULL_BINDIR}/qz-pwr-mgmt)
set(QZ_TEXTFILE_DIR /var/lib/prometheus/node-exporter)
set(QZ_TEXTFILE ${QZ_TEXTFILE_DIR}/qz-pwr-mgmt.prom)
set(QZ_METRICS_USER _qz-pwr-mgmt-metrics)
configure_file(dist/systemd/qz-pwr-mgmt-metrics.service.in qz-pwr-mgmt-metrics.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt-metrics.service dist/systemd/qz-pwr-mgmt-metrics.timer
  DESTINATION /lib/systemd/system COMPONENT board)
configure_file(dist/sysusers.d/qz-pwr-mgmt.conf.in sysusers.d/qz-pwr-mgmt.conf @ONLY)
configure_file(dist/tmpfiles.d/qz-pwr-mgmt.conf.in tmpfiles.d/qz-pwr-mgmt.conf @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sysusers.d/qz-pwr-mgmt.conf DESTINATION /usr/lib/sysusers.d COMPONENT board)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tmpfiles.d/qz-pwr-mgmt.conf DESTINATION /usr/lib/tmpfiles.d COMPONENT board)
install(DIRECTORY DESTINATION /var/lib/qz-pwr-mgmt COMPONENT board)

# qz_gzip(FILE): FILE.gz in the build tree, as Debian ships documentation
# (-n: no name or time stamp, so the package is reproducible).
function(qz_gzip file)
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz
    COMMAND gzip -9 -n -c ${file} > ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz
    DEPENDS ${file}
    VERBATIM)
  string(MAKE_C_IDENTIFIER ${name} id)
  add_custom_target(qz_gzip_${id} ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
endfunction()

# The man pages, each in its package, dated as the newest entry of the
# changelog (its trailer line), so a rebuild of the same version makes the
# same pages.
file(STRINGS dist/changelog QZ_CHANGELOG_TRAILER REGEX "^ -- " LIMIT_COUNT 1)
if(NOT QZ_CHANGELOG_TRAILER MATCHES ", ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "dist/changelog: no date in \"${QZ_CHANGELOG_TRAILER}\"")
endif()
set(QZ_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND QZ_MONTHS ${CMAKE_MATCH_2} QZ_MONTH)
if(QZ_MONTH LESS 0)
  message(FATAL_ERROR "dist/changelog: no month \"${CMAKE_MATCH_2}\" in \"${QZ_CHANGELOG_TRAILER}\"")
endif()
math(EXPR QZ_MONTH "${QZ_MONTH} + 1")
string(LENGTH "${CMAKE_MATCH_1}" QZ_DAY_DIGITS)
set(QZ_DAY ${CMAKE_MATCH_1})
if(QZ_DAY_DIGITS EQUAL 1)
  set(QZ_DAY 0${QZ_DAY})
endif()
if(QZ_MONTH LESS 10)
  set(QZ_MONTH 0${QZ_MONTH})
endif()
set(QZ_MAN_DATE ${CMAKE_MATCH_3}-${QZ_MONTH}-${QZ_DAY})
configure_file(dist/qz-pwr-mgmt.8.in qz-pwr-mgmt.8 @ONLY)
configure_file(dist/qz-pwr-mgmt-sim.1.in qz-pwr-mgmt-sim.1 @ONLY)
qz_gzip(${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt.8)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT board)

# The licence and the history, in /usr/share/doc/PACKAGE of each package as
# Debian wants them: a machine-readable copyright file and the changelog of
# a native package.  The changelog's newest entry must be this version.
file(STRINGS dist/changelog QZ_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QZ_CHANGELOG_TOP MATCHES "^qz-pwr-mgmt \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "dist/changelog starts with \"${QZ_CHANGELOG_TOP}\", not version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS dist/changelog)
qz_gzip(${CMAKE_CURRENT_SOURCE_DIR}/dist/changelog)
set(QZ_DOC_FILES dist/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${QZ_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qz-pwr-mgmt COMPONENT board)

if(QZ_INSTALL_SIM)
  install(TARGETS qz-pwr-mgmt-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  qz_gzip(${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt-sim.1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt-sim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT sim)
  install(FILES ${QZ_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qz-pwr-mgmt-sim COMPONENT sim)
endif()
