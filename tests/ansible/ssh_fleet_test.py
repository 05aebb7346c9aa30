#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The fleet as operators drive it: ansible-playbook over OpenSSH, as a login
user who becomes root through sudo, twenty boards at once.

  ssh_fleet_test.py QZ-PWR-MGMT-SIM QZ-PWR-MGMT

Twenty boards, every one ansible_host 127.0.0.1 and reached through Debian's
sshd started here on a free port, with host and client keys made here:

  board-01 .. board-17  simulated boards, each its own board directory and
                        its own utility wrapper (as fleet_test.py's)
  board-sandbox         the production qz-pwr-mgmt in the namespace sandbox
                        (tests/sandbox/run.sh with ssh_board.sh): the wrapper
                        runs it inside the sandbox's mount and network
                        namespaces
  board-hangs           a simulated board whose utility, once told to, hangs
                        in its switch past the task's timeout
  board-drops           a simulated board behind an sshd of its own, which is
                        stopped while the board's switch runs

The login user exists only in this test's private mount namespace (copies
of /etc/passwd, /etc/group and /etc/shadow bound over them); its sudoers
drop-in is written into /etc/sudoers.d and removed at the end.  Both sshds
run as that user, as an unprivileged sshd does, so only it can log in.

Each check prints "ok   ..." or "FAIL ...", every playbook run is printed
whole, and the exit status is 1 on any failure.  QZ_FLEET_TIMING_RUNS
(default 3) is how many times the wall time of Conservation-and-back is
measured for the twenty boards and for one.
"""
import ctypes
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet_test as ft  # noqa: E402  (the local fleet test's helpers)
from fleet_test import check, expect_recap, fatal_results, recap  # noqa: E402

ROOT = ft.ROOT
PYTHON = ft.PYTHON
SSHD = '/usr/sbin/sshd'
PR_SET_CHILD_SUBREAPER = 36
USER = 'qz-fleet'
SIMULATED = ['board-%02d' % n for n in range(1, 18)]
SANDBOX = 'board-sandbox'
HANGS = 'board-hangs'
DROPS = 'board-drops'
HEALTHY = SIMULATED + [SANDBOX]
# A simulated board whose configuration gets a typo before the night.
MISCONFIGURED = 'board-05'
EVERY = HEALTHY + [HANGS, DROPS]
# Longer than any board's switch takes here, even with twenty at once on a
# loaded machine; the hanging board's wrapper sleeps far past it.
TASK_TIMEOUT = 30
SUDOERS = '/etc/sudoers.d/qz-fleet-test-%d' % os.getpid()
# The machine's root path, as the sandbox's harness runs the utility.
RUN_PATH = '/usr/sbin:/usr/bin:/sbin:/bin'


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, **kwargs).stdout


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def write(path, text, mode=0o644, owner=None):
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, mode)
    if owner:
        os.chown(path, *owner)


# ---- the login user, in this namespace only

class LoginUser:
    def __init__(self, work):
        self.home = os.path.join(work, 'login')
        with open('/etc/passwd') as f:
            taken = {int(line.split(':')[2]) for line in f if line.count(':') >= 6}
        with open('/etc/group') as f:
            taken |= {int(line.split(':')[2]) for line in f if line.count(':') >= 3}
        self.uid = next(n for n in range(64999, 60000, -1) if n not in taken)
        self.gid = self.uid
        os.makedirs(os.path.join(self.home, '.ssh'))
        for d, mode in ((self.home, 0o755), (os.path.join(self.home, '.ssh'), 0o700)):
            os.chown(d, self.uid, self.gid)
            os.chmod(d, mode)
        # Copies with the user added, bound over the machine's files in this
        # mount namespace alone.
        lines = {
            'passwd': '%s:x:%d:%d:fleet test:%s:/bin/sh\n' % (USER, self.uid, self.gid, self.home),
            'group': '%s:x:%d:\n' % (USER, self.gid),
            'shadow': '%s:*:19000:0:99999:7:::\n' % USER,
        }
        for name, line in lines.items():
            copy = os.path.join(work, 'etc-' + name)
            shutil.copy2('/etc/' + name, copy)
            with open(copy, 'a') as f:
                f.write(line)
            run(['mount', '--bind', copy, '/etc/' + name])

    def owner(self):
        return (self.uid, self.gid)


def write_sudoers():
    text = ('# The fleet test over SSH (tests/ansible/ssh_fleet_test.py), removed when it ends.\n'
            '%s ALL=(root) NOPASSWD: ALL\n' % USER)
    fd = os.open(SUDOERS, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o440)
    with os.fdopen(fd, 'w') as f:
        f.write(text)
    check('visudo accepts the drop-in', subprocess.run(['visudo', '-cqf', SUDOERS]).returncode == 0)


# ---- the sshds

class Sshd:
    """Debian's sshd in the foreground, as the login user, on 127.0.0.1."""

    def __init__(self, name, work, user, host_key):
        self.name = name
        self.port = free_port()
        self.user = user
        self.config = os.path.join(work, 'ssh', 'sshd-%s.conf' % name)
        self.log = os.path.join(work, 'ssh', 'sshd-%s.log' % name)
        self.proc = None
        write(self.config,
              'ListenAddress 127.0.0.1:%d\n'
              'HostKey %s\n'
              'PidFile none\n'
              'AuthorizedKeysFile .ssh/authorized_keys\n'
              'PubkeyAuthentication yes\n'
              'PasswordAuthentication no\n'
              'KbdInteractiveAuthentication no\n'
              'UsePAM no\n'
              'PermitRootLogin no\n'
              # Twenty boards connect at once: more than the default ten
              # unauthenticated connections must be let in.
              'MaxStartups 100\n'
              # As Debian's own sshd_config: a task run with async is not
              # pipelined, and its module reaches the board by SFTP.
              'Subsystem sftp /usr/lib/openssh/sftp-server\n'
              'MaxSessions 50\n'
              'LogLevel ERROR\n' % (self.port, host_key))

    def start(self):
        with open(self.log, 'a') as log:
            self.proc = subprocess.Popen(
                ['setpriv', '--reuid=%d' % self.user.uid, '--regid=%d' % self.user.gid, '--clear-groups',
                 SSHD, '-D', '-e', '-f', self.config],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.time() + 20
        while time.time() < deadline and self.proc.poll() is None:
            with socket.socket() as s:
                if s.connect_ex(('127.0.0.1', self.port)) == 0:
                    return True
            time.sleep(0.05)
        with open(self.log) as f:
            return check('sshd %s listens on 127.0.0.1:%d' % (self.name, self.port), False, f.read())

    def stop(self):
        """Ends the listener and every connection it forked (each leads a
        session of its own, so its process group is not enough), as a board
        that loses its sshd does: what the connections ran goes on."""
        if self.proc is None:
            return
        for pid in [self.proc.pid] + [p for p in descendants(self.proc.pid) if command(p) == 'sshd']:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        self.proc = None


def descendants(pid):
    children = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open('/proc/%s/stat' % entry) as f:
                    ppid = int(f.read().rsplit(')', 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def reap():
    """Waits for the orphans this test inherited as their subreaper; whether
    any had ended."""
    reaped = False
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return reaped
        if pid == 0:
            return reaped
        reaped = True


def command(pid):
    try:
        with open('/proc/%d/comm' % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def processes_of(work, uid):
    """The processes, other than this one, of the login user or whose
    command line or environment names the work directory."""
    mark = work.encode()
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            if os.stat('/proc/' + entry).st_uid == uid:
                found.append(entry)
                continue
            with open('/proc/%s/cmdline' % entry, 'rb') as f:
                cmdline = f.read()
            with open('/proc/%s/environ' % entry, 'rb') as f:
                environ = f.read()
        except OSError:
            continue
        if mark in cmdline or mark in environ:
            found.append('%s %s' % (entry, cmdline.replace(b'\0', b' ').decode(errors='replace')))
    return found


# ---- the boards

class SshFleet(ft.Fleet):
    def make_hanging(self, host):
        """Once DIR/hang exists, a switch hangs: the wrapper leaves its pid in
        DIR/hung and sleeps far past the task's timeout."""
        self.make(host)
        d = self.dir(host)
        write(self.utility(host),
              '#!/bin/sh\n'
              'if [ "$1" = set ] && [ -e %s/hang ]; then echo $$ >%s/hung; exec sleep 300; fi\n'
              'QZ_SIM_BOARD=%s exec %s "$@"\n' % (d, d, d, self.sim), 0o755)

    def make_held(self, host):
        """Once DIR/hold exists, a switch says so in DIR/reached and waits
        (60 s at most) for DIR/go before it runs."""
        self.make(host)
        d = self.dir(host)
        write(self.utility(host),
              '#!/bin/sh\n'
              'if [ "$1" = set ] && [ -e %s/hold ]; then\n'
              '    : >%s/reached\n'
              '    i=0\n'
              '    while [ ! -e %s/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n'
              'fi\n'
              'QZ_SIM_BOARD=%s exec %s "$@"\n' % (d, d, d, d, self.sim), 0o755)

    def make_sandboxed(self, host, pid):
        os.makedirs(self.dir(host), exist_ok=True)
        write(self.utility(host),
              '#!/bin/sh\n'
              '# The production binary, where the sandbox installed it, in its namespaces.\n'
              'exec nsenter --target %d --mount --net -- env PATH=%s /usr/bin/qz-pwr-mgmt "$@"\n'
              % (pid, RUN_PATH), 0o755)


class Sandbox:
    """tests/sandbox/run.sh with ssh_board.sh: the fake board lives until
    the fleet is done with it."""

    def __init__(self, binary, work):
        self.dir = os.path.join(work, 'sandbox')
        os.makedirs(self.dir)
        self.pid_file = os.path.join(self.dir, 'pid')
        self.done = os.path.join(self.dir, 'done')
        self.proc = subprocess.Popen(
            [os.path.join(ROOT, 'tests', 'sandbox', 'run.sh'), binary, os.path.join(HERE, 'ssh_board.sh'), self.dir],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        self.output = ''

    def pid(self):
        deadline = time.time() + 120
        while time.time() < deadline and self.proc.poll() is None:
            try:
                with open(self.pid_file) as f:
                    text = f.read()
                if text.endswith('\n'):
                    return int(text)
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        return None

    def finish(self):
        """Lets the sandbox check the board and end; its lines and counts."""
        with open(self.done, 'w'):
            pass
        try:
            self.output, _ = self.proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.output, _ = self.proc.communicate()
        return self.proc.returncode


def write_inventory(path, fleet, sshd, drops_sshd, cp_dir):
    lines = ['all:', '  vars:',
             '    ansible_connection: ssh',
             '    ansible_host: 127.0.0.1',
             '    ansible_port: %d' % sshd.port,
             '    ansible_user: %s' % USER,
             '    ansible_become: true',
             '    ansible_become_method: sudo',
             # Async jobs kept in the test's directory, not root's home.
             '    ansible_async_dir: %s' % os.path.join(os.path.dirname(path), 'async'),
             '  children:']
    for group, hosts in (('fleet', HEALTHY), ('faulty', [HANGS, DROPS])):
        lines += ['    %s:' % group, '      hosts:']
        for host in hosts:
            # Every board here is 127.0.0.1 on one port, which would share
            # one multiplexed connection: each gets its own, as boards do.
            extra = ', ansible_port: %d' % drops_sshd.port if host == DROPS else ''
            lines.append('        %s: {qz_pwr_mgmt_utility: %s, ansible_control_path: %s%s}'
                         % (host, fleet.utility(host), os.path.join(cp_dir, host), extra))
    write(path, '\n'.join(lines) + '\n')


def ssh_settings(work, keys):
    return ('timeout = 30\n'
            'host_key_checking = true\n'
            'private_key_file = %s\n'
            '\n[ssh_connection]\n'
            'pipelining = true\n'
            # A task run with async is not pipelined, and ssh then asks for
            # a terminal for sudo; an unprivileged sshd cannot make one (nor
            # write the login records of one) and drops the connection.
            # sudo needs none here: no password, no requiretty.
            'usetty = false\n'
            'control_path_dir = %s\n'
            'ssh_args = -F none -o ControlMaster=auto -o ControlPersist=60s -o IdentitiesOnly=yes '
            '-o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes\n'
            % (keys['client'], os.path.join(work, 'cp'), keys['known_hosts']))


def stop_multiplexers(cp_dir):
    for name in os.listdir(cp_dir):
        subprocess.run(['ssh', '-F', 'none', '-O', 'exit', '-o', 'ControlPath=' + os.path.join(cp_dir, name),
                        'board'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def make_keys(work, user):
    d = os.path.join(work, 'ssh')
    os.makedirs(d)
    os.chown(d, *user.owner())
    keys = {'host': os.path.join(d, 'host_ed25519'), 'client': os.path.join(d, 'client_ed25519'),
            'known_hosts': os.path.join(d, 'known_hosts')}
    for key in ('host', 'client'):
        run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', 'qz-fleet-' + key, '-f', keys[key]])
    # The unprivileged sshd reads its host key as the login user.
    os.chown(keys['host'], *user.owner())
    with open(keys['client'] + '.pub') as f:
        write(os.path.join(user.home, '.ssh', 'authorized_keys'), f.read(), 0o600, user.owner())
    return keys


def write_known_hosts(keys, sshds):
    with open(keys['host'] + '.pub') as f:
        key = ' '.join(f.read().split()[:2])
    write(keys['known_hosts'], ''.join('[127.0.0.1]:%d %s\n' % (s.port, key) for s in sshds))


# ---- the plays

def faulty_conservation(fleet, ansible, drops_sshd):
    """Conservation on all twenty while one board's switch hangs and
    another's sshd is stopped under its task."""
    for flag in ('board-hangs/hang', 'board-drops/hold'):
        write(os.path.join(fleet.boards, flag), '')
    reached = os.path.join(fleet.dir(DROPS), 'reached')
    stopped = []

    def stop_under_task():
        deadline = time.time() + 120
        while time.time() < deadline and not os.path.exists(reached):
            time.sleep(0.05)
        if os.path.exists(reached):
            drops_sshd.stop()
            stopped.append(True)
        write(os.path.join(fleet.dir(DROPS), 'go'), '')

    watcher = threading.Thread(target=stop_under_task)
    watcher.start()
    rc, out = ansible.play('Conservation; one board hangs, one loses its sshd', 'mode.yml',
                           '-e', 'qz_mode=conservation', '-e', 'qz_timeout=%d' % TASK_TIMEOUT)
    watcher.join()
    check("board-drops' sshd was stopped while its switch ran", stopped == [True])
    want = {h: recap(3, 1) for h in HEALTHY}
    want[HANGS] = recap(0, 0, failed=1)
    want[DROPS] = dict(recap(0, 0), unreachable=1)
    expect_recap('faults: the hanging board failed, the dropped one is unreachable, the eighteen changed', out, want)
    hung = os.path.join(fleet.dir(HANGS), 'hung')
    result = fatal_results(out).get(HANGS, {})
    check('the hanging board failed by the task\'s timeout, its utility reached',
          os.path.exists(hung) and 'failed to execute in the expected time frame (%d)' % TASK_TIMEOUT
          in result.get('msg', ''), result)
    check('ansible-playbook exits 4 when a host was unreachable', rc == 4, rc)
    # The hung switch is ended here, as an operator would on the board.
    if os.path.exists(hung):
        with open(hung) as f:
            try:
                os.kill(int(f.read()), signal.SIGKILL)
            except ProcessLookupError:
                pass
    for flag in ('board-hangs/hang', 'board-drops/hold', 'board-drops/go', 'board-drops/reached',
                 'board-hangs/hung'):
        if os.path.exists(os.path.join(fleet.boards, flag)):
            os.remove(os.path.join(fleet.boards, flag))
    check('the eighteen are in Conservation, board-hangs is still Active, board-drops switched without us',
          [fleet.mode(h) for h in HEALTHY] == ['conservation'] * len(HEALTHY) and
          fleet.mode(HANGS) == 'active' and fleet.mode(DROPS) == 'conservation')


def timed(ansible, limit):
    """The wall time of Conservation-and-back on the boards of limit, each
    run on fresh connections."""
    stop_multiplexers(ansible.cp_dir)
    start = time.monotonic()
    _, into = ansible.play('timed: Conservation', 'mode.yml', '-l', limit, '-e', 'qz_mode=conservation')
    _, back = ansible.play('timed: back to Active', 'mode.yml', '-l', limit, '-e', 'qz_mode=active')
    seconds = time.monotonic() - start
    hosts = EVERY if limit == 'all' else [limit]
    expect_recap('timed on %s: changed into Conservation' % limit, into, {h: recap(3, 1) for h in hosts})
    expect_recap('timed on %s: changed back to Active' % limit, back, {h: recap(3, 1) for h in hosts})
    return seconds


def measure(ansible, runs):
    one, twenty = [], []
    for _ in range(runs):
        one.append(timed(ansible, 'board-01'))
        twenty.append(timed(ansible, 'all'))
    m1, m20 = statistics.median(one), statistics.median(twenty)
    print('\ntiming: Conservation-and-back over SSH, median of %d: one board %.2f s %s, '
          'twenty boards (forks 20) %.2f s %s, ratio %.2f'
          % (runs, m1, ['%.2f' % t for t in one], m20, ['%.2f' % t for t in twenty], m20 / m1))


def plays(fleet, ansible, drops_sshd, runs):
    everyone = {h: recap(3, 1) for h in EVERY}

    expected = os.path.join(ansible.cwd, 'expected.json')
    with open(expected, 'w') as f:
        json.dump({'qz_expected_facts': ft.stock_facts()}, f)
    rc, out = ansible.play('facts from all twenty', 'facts.yml', '-e', '@' + expected)
    expect_recap('facts: every board gathered over SSH and as stocked', out, {h: recap(3, 0) for h in EVERY})

    rc, out = ansible.play('check mode', 'mode.yml', '--check', '-e', 'qz_mode=conservation')
    expect_recap('check mode: every board would change', out, everyone)
    check('check mode changed nothing', [fleet.mode(h) for h in EVERY] == ['active'] * len(EVERY))

    faulty_conservation(fleet, ansible, drops_sshd)
    drops_sshd.start()

    rc, out = ansible.play('the same again, all twenty', 'mode.yml', '-e', 'qz_mode=conservation')
    want = {h: recap(3, 0) for h in EVERY}
    want[HANGS] = recap(3, 1)
    expect_recap('again: changed=0 but on board-hangs, which never switched', out, want)
    check('ansible-playbook exits 0', rc == 0, rc)

    rc, out = ansible.play('back to Active', 'mode.yml', '-e', 'qz_mode=active')
    expect_recap('Active: every board changed', out, everyone)

    rc, out = ansible.play('toggle a wake-up source', 'wakeup.yml', '-e', 'qz_source=LAN1')
    expect_recap('wake-up source: toggled once on every board', out, {h: recap(5, 1) for h in EVERY})
    check('LAN1 is disabled on every board, RTC0 and LAN2 still enabled',
          all(not fleet.wakeup(h, 'LAN1') and fleet.wakeup(h, 'RTC0') and fleet.wakeup(h, 'LAN2') for h in EVERY))

    # Every board is verified before its Standby dry run. MISCONFIGURED's
    # configuration names a governor the kernel does not offer; the
    # sandbox's verify runs for real and fails too: its LAN ports are veth
    # pairs, which answer no Wake-on-LAN query, so no magic packet could
    # wake it.  Both stay Active.
    ft.misspell_governor(fleet, MISCONFIGURED)
    rc, out = ft.night(ansible)
    want = {h: recap(3, 1) for h in EVERY}
    want.update({h: recap(2, 0, ignored=1, skipped=1) for h in (MISCONFIGURED, SANDBOX)})
    expect_recap('night: the two that failed verify stayed Active, the eighteen cycled', out, want)
    ft.check_verify_failure(fleet, MISCONFIGURED, out)
    sandbox = fatal_results(out).get(SANDBOX, {})
    check('the sandbox failed verify on the real kernel: its veth LAN2 answers no Wake-on-LAN query',
          sandbox.get('ok') is False and
          any(c['check'] == 'wake-on-lan' and c['status'] == 'fail' and c['detail'].startswith('wake-on-lan LAN2: ')
              for c in sandbox.get('checks', [])), sandbox)
    check('every board is Active after the night', [fleet.mode(h) for h in EVERY] == ['active'] * len(EVERY))
    # Its configuration as stocked again, for the timed runs' Conservation.
    fleet.reset(MISCONFIGURED)

    measure(ansible, runs)


def snapshot():
    """What this test could leave on the machine outside its directory."""
    paths = ['/etc/sudoers.d', '/run/sudo', '/run/sshd', '/var/log/wtmp', '/var/log/btmp', '/var/log/lastlog',
             '/var/log/auth.log', '/root/.ansible', '/root/.ssh', '/usr/bin/qz-pwr-mgmt', '/var/lib/qz-pwr-mgmt']
    state = []
    for p in paths:
        try:
            if os.path.isdir(p):
                state.append((p, sorted(os.listdir(p))))
            else:
                st = os.stat(p)
                state.append((p, st.st_size, st.st_mtime_ns))
        except FileNotFoundError:
            state.append((p, 'absent'))
    return state


def main(argv):
    if len(argv) != 3:
        print('usage: ssh_fleet_test.py QZ-PWR-MGMT-SIM QZ-PWR-MGMT', file=sys.stderr)
        return 2
    if os.environ.get('QZ_FLEET_NAMESPACE') != '1':
        # The login user is bound in over /etc in a mount namespace of the
        # test's own, which ends with it.
        if os.geteuid() != 0:
            check('the test runs as root (it starts sshd as a user it makes)', False)
            return 1
        for tool in ('ansible-playbook', SSHD, 'ssh', 'sudo', 'visudo', 'setpriv', 'nsenter', 'unshare'):
            if not shutil.which(tool):
                check('%s is installed (scripts/setup.sh build)' % tool, False)
                return 1
        env = dict(os.environ, QZ_FLEET_NAMESPACE='1')
        os.execvpe('unshare', ['unshare', '--mount', '--propagation', 'private', '--', PYTHON,
                               os.path.abspath(__file__)] + argv[1:], env)
    sim, binary = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    # What the stopped sshd's connections ran, and the multiplexers that
    # ssh puts in the background, are orphaned to this test, not to init:
    # it sees them end, or ends them.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    # CTest's timeout and an operator's ^C end the test through its cleanup,
    # so the drop-in, the sshds and the sandbox do not outlive it.
    def stop(signum, _frame):
        raise SystemExit('ssh fleet: stopped by signal %d' % signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop)
    runs = int(os.environ.get('QZ_FLEET_TIMING_RUNS', '3'))
    before = snapshot()
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix='qz-fleet-ssh-')
    os.chmod(work, 0o711)
    sshds, sandbox, user, cp_dir = [], None, None, os.path.join(work, 'cp')
    try:
        user = LoginUser(work)
        write_sudoers()
        keys = make_keys(work, user)
        sshd = Sshd('fleet', work, user, keys['host'])
        drops_sshd = Sshd('board-drops', work, user, keys['host'])
        sshds = [sshd, drops_sshd]
        write_known_hosts(keys, sshds)
        if all(s.start() for s in sshds):
            sandbox = Sandbox(binary, work)
            fleet = SshFleet(sim, work)
            for host in SIMULATED:
                fleet.make(host)
            fleet.make_hanging(HANGS)
            fleet.make_held(DROPS)
            pid = sandbox.pid()
            if check('the sandbox built its board', pid is not None, sandbox.proc.poll()):
                fleet.make_sandboxed(SANDBOX, pid)
                os.makedirs(cp_dir)
                inventory = os.path.join(work, 'inventory.yml')
                write_inventory(inventory, fleet, sshd, drops_sshd, cp_dir)
                ansible = ft.Ansible(work, inventory, forks=20, settings=ssh_settings(work, keys))
                ansible.cp_dir = cp_dir
                plays(fleet, ansible, drops_sshd, runs)
    finally:
        if os.path.isdir(cp_dir):
            stop_multiplexers(cp_dir)
        for s in sshds:
            s.stop()
        if sandbox is not None:
            rc = sandbox.finish()
            print('\n=== the sandbox\n    ' + sandbox.output.rstrip().replace('\n', '\n    '))
            check('the sandbox checked the board the fleet left and ended cleanly', rc == 0, rc)
        if os.path.exists(SUDOERS):
            os.remove(SUDOERS)
        if user is not None:
            # Connections whose task was cut off end once their pipes close.
            deadline = time.time() + 30
            while reap() or (processes_of(work, user.uid) and time.time() < deadline):
                time.sleep(0.2)
            left = processes_of(work, user.uid)
            check('every process the test started has ended (sshds, connections, multiplexers)', not left,
                  '\n'.join(left))
            # Those of a run cut short are ended here all the same.
            for entry in left:
                try:
                    os.kill(int(entry.split()[0]), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.5)
            reap()
        for name in ('passwd', 'group', 'shadow'):
            subprocess.run(['umount', '/etc/' + name], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    after = snapshot()
    check('nothing is left outside the test\'s directory', before == after,
          '\n'.join('%s -> %s' % (b, a) for b, a in zip(before, after) if b != a))
    print('\nssh fleet: %.0f s' % (time.monotonic() - started))
    print('ssh fleet: %s' % ('all checks passed' if ft.failures == 0 else '%d check(s) failed' % ft.failures))
    return 1 if ft.failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
