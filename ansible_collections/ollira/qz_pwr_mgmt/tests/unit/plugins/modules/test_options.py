# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
"""The modules' option checks: what the utility would refuse is refused
before the board is asked, the same in check mode and in a real run, so
that check mode predicts the real run."""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import pytest

from ansible_collections.ollira.qz_pwr_mgmt.plugins.modules import (
    qz_pwr_mgmt_facts, qz_pwr_mgmt_mode, qz_pwr_mgmt_standby, qz_pwr_mgmt_wakeup)

from .board import Board, stock_info

SECONDS_REFUSED = [0, 5, 29, 864001, -30]
SECONDS_TAKEN = [30, 600, 864000]
BOTH_RUNS = pytest.mark.parametrize('check_mode', [True, False], ids=['check mode', 'real run'])


@BOTH_RUNS
@pytest.mark.parametrize('seconds', SECONDS_REFUSED)
@pytest.mark.parametrize('module, args', [
    (qz_pwr_mgmt_mode, dict(mode='conservation')),
    (qz_pwr_mgmt_mode, dict(mode='active')),
    (qz_pwr_mgmt_standby, dict()),
    (qz_pwr_mgmt_standby, dict(dry_run=True)),
], ids=['conservation', 'active', 'standby', 'standby dry run'])
def test_seconds_out_of_bounds_refused_before_the_board_is_asked(monkeypatch, tmp_path, module, args, seconds,
                                                                 check_mode):
    board = Board(monkeypatch, tmp_path)
    failed, result = board.run(module, dict(args, seconds=seconds), check_mode)
    assert failed
    assert result['msg'] == 'value of seconds must be from 30 to 864000, got: %d' % seconds
    assert board.runs == []


@pytest.mark.parametrize('seconds', SECONDS_TAKEN)
def test_seconds_in_bounds_reach_the_utility(monkeypatch, tmp_path, seconds):
    board = Board(monkeypatch, tmp_path)
    failed, result = board.run(qz_pwr_mgmt_mode, dict(mode='conservation', seconds=seconds))
    assert not failed and result['changed']
    assert board.commands() == [['info', '--json'], ['set', '--mode', 'conservation', '--seconds', str(seconds)]]

    board = Board(monkeypatch, tmp_path)
    failed, result = board.run(qz_pwr_mgmt_standby, dict(seconds=seconds))
    assert not failed and result['changed']
    assert board.commands() == [['info', '--json'], ['set', '--mode', 'standby', '--seconds', str(seconds)]]


@BOTH_RUNS
def test_seconds_with_active_is_ignored_with_a_warning(monkeypatch, tmp_path, check_mode):
    board = Board(monkeypatch, tmp_path, info=stock_info('conservation'))
    failed, result = board.run(qz_pwr_mgmt_mode, dict(mode='active', seconds=600), check_mode)
    assert not failed and result['changed']
    assert result['warnings'] == ['seconds is ignored with mode=active: only Conservation has a timer back to Active']
    assert board.commands() == [['info', '--json']] + ([] if check_mode else [['set', '--mode', 'active']])


@BOTH_RUNS
@pytest.mark.parametrize('dry_run', [False, True], ids=['cycle', 'dry run'])
def test_standby_that_nothing_could_wake_is_refused(monkeypatch, tmp_path, check_mode, dry_run):
    board = Board(monkeypatch, tmp_path, info=stock_info(enabled=(False, False, False)))
    failed, result = board.run(qz_pwr_mgmt_standby, dict(seconds=60, dry_run=dry_run), check_mode)
    assert failed
    assert result['msg'] == ('Standby refused: no wake-up source is enabled, so nothing could wake the board; '
                             'enable RTC0, LAN1 or LAN2 first (ollira.qz_pwr_mgmt.qz_pwr_mgmt_wakeup)')
    assert board.commands() == [['info', '--json']]


@pytest.mark.parametrize('enabled', [(True, False, False), (False, True, False), (False, False, True)],
                         ids=['RTC0', 'LAN1', 'LAN2'])
def test_standby_with_any_one_source_enabled_runs(monkeypatch, tmp_path, enabled):
    board = Board(monkeypatch, tmp_path, info=stock_info(enabled=enabled))
    failed, result = board.run(qz_pwr_mgmt_standby, dict(seconds=60), check_mode=True)
    assert not failed and result['changed']
    assert result['msg'] == 'would run one Standby cycle of 60 seconds'


@pytest.mark.parametrize('module, args, info', [
    (qz_pwr_mgmt_facts, dict(), stock_info()),
    (qz_pwr_mgmt_mode, dict(mode='conservation', seconds=600), stock_info()),
    (qz_pwr_mgmt_wakeup, dict(name='LAN2', enabled=True), stock_info()),
    (qz_pwr_mgmt_standby, dict(seconds=60, dry_run=True), stock_info()),
], ids=['facts', 'mode', 'wakeup', 'standby'])
def test_every_run_of_the_utility_is_in_the_c_locale(monkeypatch, tmp_path, module, args, info):
    board = Board(monkeypatch, tmp_path, info=info)
    failed, result = board.run(module, args)
    assert not failed, result
    assert len(board.runs) >= 2
    assert [r['env'].get('LC_ALL') for r in board.runs] == ['C'] * len(board.runs)


def test_already_in_the_mode_after_waiting_is_unchanged(monkeypatch, tmp_path):
    # Another run put the board into Conservation while this one waited for
    # the run lock: the utility refuses with 255 and its warning.
    board = Board(monkeypatch, tmp_path, answers={
        ('set',): (255, 'Warning: System is already in Conservation mode!\n', 'Waiting for another qz-pwr-mgmt run\n')})
    failed, result = board.run(qz_pwr_mgmt_mode, dict(mode='conservation'))
    assert not failed
    assert not result['changed'] and result['previous_mode'] == 'conservation'


def test_utility_is_a_path_with_home_and_variables_expanded(monkeypatch, tmp_path):
    board = Board(monkeypatch, tmp_path)
    monkeypatch.setenv('HOME', str(tmp_path))
    failed, result = board.run(qz_pwr_mgmt_mode, dict(mode='conservation', utility='~/qz-pwr-mgmt'))
    assert not failed, result
    assert result['cmd'][0] == board.utility

    monkeypatch.setenv('QZ_TEST_BIN', str(tmp_path))
    failed, result = board.run(qz_pwr_mgmt_mode, dict(mode='conservation', utility='$QZ_TEST_BIN/qz-pwr-mgmt'))
    assert not failed, result
    assert result['cmd'][0] == board.utility


STOCK_OUT = 'Stop ModemManager.service systemd.\nwakeup using /dev/rtc0 at Wed Jun 17 06:01:00 2026\n'


@pytest.mark.parametrize('out, slept_seconds, woken_by', [
    (STOCK_OUT + 'Woke up after 59.9 s: RTC0\n', 59.9, 'RTC0'),
    (STOCK_OUT + 'Woke up after 5.0 s: LAN2\n', 5.0, 'LAN2'),
    (STOCK_OUT + 'Woke up after 12.3 s: IRQ 42 (uart-pl011)\n', 12.3, 'IRQ 42 (uart-pl011)'),
    (STOCK_OUT + 'Woke up after 0.0 s: unknown\n', 0.0, 'unknown'),
    # A dry run says nothing of a sleep.
    (STOCK_OUT, None, None),
], ids=['rtc', 'lan2 early', 'console irq', 'unknown', 'dry run'])
def test_standby_returns_how_long_it_slept_and_what_woke_it(monkeypatch, tmp_path, out, slept_seconds, woken_by):
    board = Board(monkeypatch, tmp_path, answers={('set', '--mode', 'standby'): (0, out, '')})
    failed, result = board.run(qz_pwr_mgmt_standby, dict(seconds=60))
    assert not failed
    assert (result['slept_seconds'], result['woken_by']) == (slept_seconds, woken_by)


@pytest.mark.parametrize('mode, key, value', [
    ('active', 'last_standby', {'started': '2026-12-17T14:00:03+01:00', 'asked_seconds': 60, 'slept_seconds': 59.9,
                                'woken_by': 'RTC0', 'wake_irq': 38}),
    ('conservation', 'back_to_active', '2027-01-04T06:00:03+01:00'),
], ids=['last standby', 'back to active'])
def test_facts_carry_what_the_board_keeps(monkeypatch, tmp_path, mode, key, value):
    info = stock_info(mode)
    info[key] = value
    board = Board(monkeypatch, tmp_path, info=info)
    failed, result = board.run(qz_pwr_mgmt_facts, dict())
    assert not failed
    assert result['ansible_facts']['qz_pwr_mgmt'][key] == value
