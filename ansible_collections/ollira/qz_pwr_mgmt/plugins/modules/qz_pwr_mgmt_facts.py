#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: qz_pwr_mgmt_facts
short_description: Gather the power state of an HV-7210E board
description:
  - Runs C(qz-pwr-mgmt info --json) and C(qz-pwr-mgmt wakeupctl --json) on the board and returns what they print as the
    fact C(qz_pwr_mgmt).
  - Changes nothing on the board; safe in check mode.
version_added: 0.6.5
author:
  - Ollira qz-pwr-mgmt maintainers (!UNKNOWN)
extends_documentation_fragment:
  - ollira.qz_pwr_mgmt.utility
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - ansible.builtin.action_common_attributes.actiongroups
  - ansible.builtin.action_common_attributes.facts
attributes:
  check_mode:
    support: full
    details: Changes nothing; the facts are gathered in check mode too.
  diff_mode:
    support: none
  async:
    support: full
  facts:
    support: full
seealso:
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_mode
    description: Change the mode these facts report.
  - module: ollira.qz_pwr_mgmt.qz_pwr_mgmt_wakeup
    description: Change the wake-up sources these facts report.
'''

EXAMPLES = r'''
- name: Gather the power state
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_facts:

- name: Show the boards that are in Conservation
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} saves power with {{ qz_pwr_mgmt.governor }}"
  when: qz_pwr_mgmt.mode == 'conservation'

- name: Show when the boards in Conservation come back by themselves
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} is back in Active at {{ qz_pwr_mgmt.back_to_active }}"
  when: qz_pwr_mgmt.back_to_active is not none

- name: A utility installed outside PATH
  ollira.qz_pwr_mgmt.qz_pwr_mgmt_facts:
    utility: /opt/ollira/bin/qz-pwr-mgmt
'''

RETURN = r'''
ansible_facts:
  description: The facts gathered.
  returned: success
  type: dict
  contains:
    qz_pwr_mgmt:
      description:
        - The board's power state, the object C(info --json) prints, key for key, and the wake-up sources as the
          listing shows them (C(wakeup_sources_listed)).
        - Each key of C(info --json) is described once, in the JSON Schema the board's package installs
          (C(/usr/share/qz-pwr-mgmt/schema/info.schema.json)) and in the JSON OUTPUT section of C(man qz-pwr-mgmt).
      returned: success
      type: dict
      contains:
        wakeup_sources_listed:
          description: >-
            The wake-up sources as C(wakeupctl) lists them: a LAN port that the interface manager reports absent or
            not enabled is left out.
          type: list
          elements: dict
          sample: [{name: RTC0, enabled: true}, {name: LAN1, enabled: true}]
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ollira.qz_pwr_mgmt.plugins.module_utils.qz_pwr_mgmt import Utility, module_options


def main():
    module = AnsibleModule(argument_spec=module_options(), supports_check_mode=True)
    utility = Utility(module)
    facts = utility.info()
    facts['wakeup_sources_listed'] = utility.json('wakeupctl').get('wakeup_sources', [])
    module.exit_json(changed=False, ansible_facts=dict(qz_pwr_mgmt=facts))


if __name__ == '__main__':
    main()
