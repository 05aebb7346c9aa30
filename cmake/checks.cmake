# SPDX-License-Identifier: Apache-2.0
# The checks of how the project ships, by each ecosystem's own tools:
# licence lines, the man pages as man renders them, and the Ansible
# collection by ansible-lint, ansible-test and the checkers of its sanity
# tests.  lintian runs on the packages themselves, after cpack
# (tests/lintian_test.sh, from scripts/build-board.sh).

add_test(NAME license_headers COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/license_test.sh)
set_tests_properties(license_headers PROPERTIES LABELS lint)

add_test(NAME man_pages
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/manpage_test.py
    ${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt.8 ${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt-sim.1)
set_tests_properties(man_pages PROPERTIES LABELS lint)
