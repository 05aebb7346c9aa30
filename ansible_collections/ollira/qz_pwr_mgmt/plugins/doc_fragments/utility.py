# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
# The option every module of the collection takes, and the attributes they
# share (the others are each module's own).
from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  utility:
    description:
      - The qz-pwr-mgmt executable on the board.
      - A name without C(/) is looked up in C(PATH) and the system's sbin directories; a path is used as it is,
        after C(~) and environment variables are expanded.
      - A utility that is missing or not executable fails the host with a message that says so.
      - Set it once for a whole play with C(module_defaults) and the action group C(group/ollira.qz_pwr_mgmt.qz_pwr_mgmt).
    type: path
    default: qz-pwr-mgmt
attributes:
  platform:
    platforms: posix
    details: The HV-7210E board's Linux, where qz-pwr-mgmt is installed.
  action_group:
    support: full
    membership: [ollira.qz_pwr_mgmt.qz_pwr_mgmt]
  action:
    support: none
  bypass_host_loop:
    support: none
requirements:
  - Python 3 on the board.
  - qz-pwr-mgmt with C(--json) on the board, run as root (C(become)).
notes:
  - The utility runs with C(LC_ALL=C), so that its messages are the ones the modules recognise.
'''
