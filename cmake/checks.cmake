# SPDX-License-Identifier: Apache-2.0
# The checks of how the project ships, by each ecosystem's own tools:
# licence lines, the man pages as man renders them, and the Ansible
# collection by ansible-lint, ansible-test and the checkers of its sanity
# tests, and the board's package as piuparts installs, upgrades and purges
# it.  lintian runs on the packages themselves, after cpack
# (tests/lintian_test.sh, from scripts/build-board.sh).

add_test(NAME license_headers COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/license_test.sh)
set_tests_properties(license_headers PROPERTIES LABELS lint)

add_test(NAME man_pages
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/manpage_test.py
    ${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt.8 ${CMAKE_CURRENT_BINARY_DIR}/qz-pwr-mgmt-sim.1)
set_tests_properties(man_pages PROPERTIES LABELS lint)

# The JSON schemas against the man page's examples, their near misses and
# what the simulated board prints on a table of boards (python3-jsonschema
# from Debian); the sandbox validates every JSON output of its runs against
# the same files.
add_test(NAME json_schema
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/schema_test.py
    ${CMAKE_CURRENT_SOURCE_DIR}/schema ${CMAKE_CURRENT_SOURCE_DIR}/dist/qz-pwr-mgmt.8.in
    ${QZ_EMULATOR} $<TARGET_FILE:qz-pwr-mgmt-sim>)

if(NOT CMAKE_CROSSCOMPILING)
  # piuparts on the amd64 build of the board's package (it runs the
  # chroot's programs natively): it builds that package and the earlier
  # commit's it upgrades from, and keeps them and its chroot's tarball in
  # piuparts/ for the next run.  Bound: 600 s, eight times a run from
  # nothing on two cores (74 s; 51 s on 15, 55 s beside the suite at -j8).
  # COST: its seconds from nothing, so that CTest starts it among the first
  # and it overlaps the short tests.
  add_test(NAME piuparts
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/piuparts_test.sh ${CMAKE_CURRENT_BINARY_DIR}/piuparts)
  set_tests_properties(piuparts PROPERTIES LABELS lint TIMEOUT 600 COST 60)

  set(QZ_COLLECTION ${CMAKE_CURRENT_SOURCE_DIR}/ansible_collections/ollira/qz_pwr_mgmt)
  # ansible-lint from Debian, offline: nothing is fetched from Galaxy.
  add_test(NAME ansible_lint COMMAND ansible-lint --offline --profile production --nocolor
    WORKING_DIRECTORY ${QZ_COLLECTION})
  # The night play that docs/fleet.md gives operators, with the collection
  # from the source tree; its syntax check keeps Ansible's files in a home
  # of its own, not root's.
  add_test(NAME ansible_lint_night
    COMMAND ${CMAKE_COMMAND} -E env ANSIBLE_COLLECTIONS_PATH=${CMAKE_CURRENT_SOURCE_DIR}
      HOME=${CMAKE_CURRENT_BINARY_DIR}/ansible-lint-home
      ansible-lint --offline --profile production --nocolor verified_night.yml
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/ansible/playbooks)
  # The sanity tests that ansible-test would fill a virtual environment for
  # from the network: their checkers from Debian's packages.
  add_test(NAME ansible_sanity_checkers
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/ansible_sanity.py ${QZ_COLLECTION})
  # The collection's own tests, as ansible-test runs them: the option checks
  # in-process, and the targets on simulated boards (qz-pwr-mgmt-sim on
  # PATH).
  add_test(NAME ansible_units
    COMMAND ansible-test units --local --python-interpreter /usr/bin/python3
    WORKING_DIRECTORY ${QZ_COLLECTION})
  add_test(NAME ansible_integration
    COMMAND ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:$<TARGET_FILE_DIR:qz-pwr-mgmt-sim>
      ansible-test integration --local --python-interpreter /usr/bin/python3
    WORKING_DIRECTORY ${QZ_COLLECTION})
  # A home of their own, as the fleet tests have: what Ansible keeps in
  # ~/.ansible stays in the build tree, and the SSH fleet test can check
  # that nothing of its own run is left in root's.
  set_tests_properties(ansible_lint ansible_lint_night ansible_sanity_checkers ansible_units ansible_integration PROPERTIES
    LABELS ansible TIMEOUT 600 ENVIRONMENT HOME=${CMAKE_CURRENT_BINARY_DIR}/ansible-home)
  # Its quiet seconds, so that CTest starts it among the first (see the
  # sandbox's COST).
  set_tests_properties(ansible_integration PROPERTIES COST 17)
  # ansible-test keeps its work in the collection's tests/output.
  set_tests_properties(ansible_sanity ansible_units ansible_integration PROPERTIES
    RESOURCE_LOCK ansible_test_output)
  # Playbooks run as root may still keep their remote temporary files in
  # root's ~/.ansible, which the SSH fleet test checks it leaves as found.
  set_property(TEST ansible_sanity ansible_units ansible_integration APPEND PROPERTY RESOURCE_LOCK root_ansible_home)
endif()
