#!/usr/bin/env python3
"""Runs vantrel-phone-check against vantrel-phone, where every check must
pass, and against each fault of vantrel-phone-faulty, where the check that
looks for it must fail.

The phones listen on 127.0.0.22 with a free port, and the checker sends its
discovery query to that address only: nothing leaves loopback.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'phone'))
from phone_test import free_port  # noqa: E402

ADDR = '127.0.0.22'
CODE = 'K7Q2-M9XA-4TPV'
CHECK = PHONE = FAULTY = None

# Each fault, and the checks that must catch it.
FAULTS = {
    'silent-discovery': ['discovery'],
    'bad-magic': ['greeting'],
    'same-nonce': ['fresh-nonces'],
    'accept-wrong-proof': ['wrong-proof'],
    'bad-phone-proof': ['right-proof'],
    'empty-messages': ['list', 'get', 'put', 'mkdir', 'delete', 'move-copy', 'unknown-codes'],
    'keep-cut-upload': ['cut-upload'],
    'escape': ['escape-dotdot', 'escape-relative', 'escape-nul', 'escape-link'],
    'unknown-code-ok': ['unknown-codes'],
    'one-at-a-time': ['parallel'],
    'corrupt-large-get': ['large-transfer'],
    'long-path-exit': ['long-paths'],
}


def snapshot(folder):
    found = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(base, name)
            found[os.path.relpath(full, folder)] = os.path.getsize(full) if os.path.isfile(full) else None
    return found


class Phone:
    """A phone process on a free port, serving root."""

    def __init__(self, program, root, extra=()):
        for _ in range(5):
            self.port = free_port(ADDR)
            self.proc = subprocess.Popen([program, *extra, '--name', 'check me', '--code', CODE,
                                          '--bind', ADDR, '--port', str(self.port), root],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                try:
                    socket.create_connection((ADDR, self.port), timeout=1).close()
                    return
                except OSError:
                    if self.proc.poll() is not None:
                        break
                    time.sleep(0.05)
            self.stop()
        raise RuntimeError('the phone did not start')

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)


def run_check(port, *extra, timeout=300):
    done = subprocess.run([CHECK, ADDR, '--code', CODE, '--port', str(port), *extra],
                          capture_output=True, text=True, timeout=timeout)
    lines = done.stdout.splitlines()
    verdicts = {}
    for line in lines:
        word, _, rest = line.partition(' ')
        if word in ('PASS', 'FAIL', 'SKIP'):
            verdicts[rest.split(':')[0]] = word
    return done.returncode, verdicts, done.stdout + done.stderr


class CheckerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='vantrel-check-test-')
        self.root = os.path.join(self.tmp, 'root')
        self.outside = os.path.join(self.tmp, 'outside')
        os.makedirs(os.path.join(self.root, 'Download', 'check'))
        os.makedirs(self.outside)
        with open(os.path.join(self.outside, 'secret.txt'), 'w') as f:
            f.write('secret')
        with open(os.path.join(self.root, 'photo.jpg'), 'w') as f:
            f.write('photo')
        os.symlink(self.outside, os.path.join(self.root, 'out'))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_against(self, program, *extra, scratch=True):
        before_out = snapshot(self.outside)
        phone = Phone(program, self.root, extra)
        try:
            args = ['--outside', '/out', '--size', '8', '--timeout', '3']
            if scratch:
                args += ['--scratch', '/Download/check']
            result = run_check(phone.port, *args)
        finally:
            phone.stop()
        self.assertEqual(snapshot(self.outside), before_out, 'the checker changed files outside')
        return result

    def test_good_phone_passes_every_check(self):
        before = snapshot(self.root)
        rc, verdicts, output = self.run_against(PHONE)
        self.assertEqual(rc, 0, output)
        self.assertEqual(set(verdicts.values()), {'PASS'}, output)
        for name in set(sum(FAULTS.values(), [])) | {'scratch', 'cleanup', 'flood', 'stalled-clients'}:
            self.assertIn(name, verdicts, output)
        self.assertEqual(snapshot(self.root), before, 'the checker left something behind')

    def test_without_scratch_nothing_changes(self):
        before = snapshot(self.root)
        rc, verdicts, output = self.run_against(PHONE, scratch=False)
        self.assertEqual(rc, 0, output)
        self.assertEqual(verdicts['put'], 'SKIP', output)
        self.assertEqual(verdicts['large-transfer'], 'SKIP', output)
        self.assertNotIn('FAIL', verdicts.values(), output)
        self.assertEqual(snapshot(self.root), before)

    def test_each_fault_is_caught(self):
        for fault, checks in FAULTS.items():
            with self.subTest(fault):
                rc, verdicts, output = self.run_against(FAULTY, '--fault=' + fault)
                self.assertEqual(rc, 1, output)
                for check in checks:
                    self.assertEqual(verdicts.get(check), 'FAIL', '%s not caught by %s:\n%s' % (fault, check, output))
                # Only a fault that breaks pairing itself may spoil the
                # unrelated checks.
                if fault not in ('bad-magic', 'bad-phone-proof', 'long-path-exit', 'escape', 'empty-messages',
                                 'one-at-a-time'):
                    self.assertEqual(sorted(n for n, v in verdicts.items() if v == 'FAIL'), sorted(checks), output)

    def test_refuses_addresses_that_are_not_one_phone(self):
        for address in ('255.255.255.255', '0.0.0.0', '224.0.0.1', 'phone.local', '10.0.0'):
            with self.subTest(address):
                done = subprocess.run([CHECK, address, '--code', CODE], capture_output=True, timeout=10)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b'', 'nothing is checked')
        for scratch in ('/', 'relative', '/a/../b'):
            with self.subTest(scratch=scratch):
                done = subprocess.run([CHECK, ADDR, '--code', CODE, '--scratch', scratch], capture_output=True, timeout=10)
                self.assertEqual(done.returncode, 2)


def main():
    global CHECK, PHONE, FAULTY
    parser = argparse.ArgumentParser()
    parser.add_argument('--check', required=True)
    parser.add_argument('--phone', required=True)
    parser.add_argument('--faulty', required=True)
    args, rest = parser.parse_known_args()
    CHECK, PHONE, FAULTY = (os.path.abspath(p) for p in (args.check, args.phone, args.faulty))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
