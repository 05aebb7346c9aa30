# What a board needs, as `cmake --install` lays it out (DESTDIR honoured).
#
# The configuration and the user scripts go to their absolute paths under
# /etc whatever the prefix: the utility reads them only there.

set(QZ_ETC_DIR /etc/ollira/ollira-power-manager)

install(FILES conf/HV-7210E.conf DESTINATION ${QZ_ETC_DIR}/model.conf.d)

# Conservation and Standby fail while a user script is missing, so a fresh
# install brings scripts that do nothing and succeed.  PROGRAMS: mode 0755.
install(PROGRAMS dist/scripts/custom-suspend.sh dist/scripts/custom-resume.sh
  DESTINATION ${QZ_ETC_DIR}/scripts)

configure_file(dist/qz-pwr-mgmt.8.in qz-pwr-mgmt.8 @ONLY)
add_custom_command(OUTPUT qz-pwr-mgmt.8.gz
  COMMAND gzip -9 -n -f -k qz-pwr-mgmt.8
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt.8
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  VERBATIM)
add_custom_target(qz_man_page ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt.8.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES dist/bash-completion/qz-pwr-mgmt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

if(QZ_INSTALL_SIM)
  if(NOT TARGET qz-pwr-mgmt-sim)
    message(FATAL_ERROR "QZ_INSTALL_SIM needs QZ_BUILD_TESTS, which builds qz-pwr-mgmt-sim")
  endif()
  install(TARGETS qz-pwr-mgmt-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
