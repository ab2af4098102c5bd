#!/usr/bin/env python3
"""Speaks the client's side of the Vantrel protocol to vantrel-phone.

Every simulator started here listens on 127.0.0.20 with a free port, and
every datagram goes to a loopback address directly: nothing is broadcast and
nothing leaves the machine.
"""
import argparse
import atexit
import hashlib
import hmac
import os
import random
import re
import resource
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ADDR = '127.0.0.20'
NAME = 'Pixel 7'
CODE = '4821-7730'
KEY = b'48217730'
PHONE = None  # path of vantrel-phone (or of a script that starts it under an emulator), from the command line
CONFINEMENT = None  # 'openat2' or 'walk': how the phone confines paths, found out before the tests

REQ_LIST, REQ_GET, REQ_PUT, REQ_DELETE, REQ_MKDIR, REQ_MOVE, REQ_COPY = range(1, 8)
OK, NOT_FOUND, EXISTS = 0, 1, 2


def free_port(addr=ADDR):
    """A port free for TCP on addr and for UDP on 0.0.0.0 (the responder binds both)."""
    for _ in range(200):
        port = random.randint(20000, 60999)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                t.bind((addr, port))
                u.bind(('0.0.0.0', port))
            return port
        except OSError:
            continue
    raise RuntimeError('no free port')


class Simulator:
    """One vantrel-phone process and the lines it prints."""

    def __init__(self, root, code=CODE, name=NAME, timeout=5, extra=(), preexec=None, env=None):
        """code or name None: the simulator picks its own."""
        self.lines = []
        self.cond = threading.Condition()
        chosen = (['--name', name] if name is not None else []) + (['--code', code] if code is not None else [])
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(
                [PHONE, *chosen, '--bind', ADDR, '--port', str(self.port), '--timeout', str(timeout), *extra, root],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec, env=env)
            first = self.proc.stdout.readline().decode('utf-8', 'replace')
            if 'serving' in first:
                self.lines.append(first.rstrip('\n'))
                threading.Thread(target=self._read, daemon=True).start()
                return
            self.proc.wait()
        raise RuntimeError('simulator did not start: ' + self.proc.stderr.read().decode())

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode('utf-8', 'replace').rstrip('\n'))
                self.cond.notify_all()

    def wait_line(self, part, timeout=10):
        end = time.time() + timeout
        with self.cond:
            while not any(part in line for line in self.lines):
                left = end - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return next(line for line in self.lines if part in line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


# --- the client's side of the wire ---------------------------------------

def recv_exact(sock, n):
    data = b''
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise ConnectionError('closed after %d of %d bytes' % (len(data), n))
        data += part
    return data


def wire_string(data):
    if isinstance(data, str):
        data = data.encode('utf-8')
    return struct.pack('>H', len(data)) + data


def recv_string(sock):
    (n,) = struct.unpack('>H', recv_exact(sock, 2))
    return recv_exact(sock, n)


def recv_u64(sock):
    return struct.unpack('>Q', recv_exact(sock, 8))[0]


def recv_status(sock):
    status = recv_exact(sock, 1)[0]
    return (status, '') if status == OK else (status, recv_string(sock).decode('utf-8', 'replace'))


def proof(key, label, first, second):
    return hmac.new(key, bytes([label]) + first + second, hashlib.sha256).digest()


def read_greeting(sock):
    magic = recv_exact(sock, 4)
    nonce = recv_exact(sock, 16)
    name = recv_string(sock)
    return magic, nonce, name


def open_raw(port, timeout=10):
    sock = socket.create_connection((ADDR, port), timeout=timeout)
    return sock


def pair(port, key=KEY):
    """A connection on which the handshake succeeded; checks the phone's proof."""
    sock = open_raw(port)
    magic, phone_nonce, _ = read_greeting(sock)
    assert magic == b'VTR1'
    client_nonce = os.urandom(16)
    sock.sendall(client_nonce + proof(key, 0x43, phone_nonce, client_nonce))
    verdict = recv_exact(sock, 1)[0]
    assert verdict == 0, 'verdict %d' % verdict
    assert recv_exact(sock, 32) == proof(key, 0x50, client_nonce, phone_nonce), 'wrong phone proof'
    return sock


def request(port, code, *fields):
    """Sends one request; returns the open socket for reading the reply."""
    sock = pair(port)
    sock.sendall(bytes([code]) + b''.join(fields))
    return sock


def simple(port, code, path):
    with request(port, code, wire_string(path)) as sock:
        return recv_status(sock)


def list_folder(port, path):
    """(status, message, {name: (kind, size, time)})"""
    with request(port, REQ_LIST, wire_string(path)) as sock:
        status, message = recv_status(sock)
        entries = {}
        if status == OK:
            while True:
                marker = recv_exact(sock, 1)[0]
                if marker == 0:
                    break
                assert marker == 1, 'marker %d' % marker
                name = recv_string(sock).decode('utf-8')
                kind = recv_exact(sock, 1)[0]
                entries[name] = (kind, recv_u64(sock), recv_u64(sock))
            assert sock.recv(1) == b'', 'bytes after the end marker'
        return status, message, entries


def get_file(port, path):
    """(status, message, size, time, content)"""
    with request(port, REQ_GET, wire_string(path)) as sock:
        status, message = recv_status(sock)
        if status != OK:
            return status, message, None, None, None
        size, mtime = recv_u64(sock), recv_u64(sock)
        content = recv_exact(sock, size)
        assert sock.recv(1) == b'', 'bytes after the content'
        return status, message, size, mtime, content


def put_file(port, path, data, overwrite=0, mtime=0, send_only=None):
    """(first status, message, final status, message); send_only cuts the upload short."""
    with request(port, REQ_PUT, wire_string(path), bytes([overwrite]),
                 struct.pack('>QQ', len(data), mtime)) as sock:
        first = recv_status(sock)
        if first[0] != OK:
            return first + (None, None)
        if send_only is not None:
            sock.sendall(data[:send_only])
            return first + (None, None)
        sock.sendall(data)
        return first + recv_status(sock)


def move_or_copy(port, code, src, dst, overwrite=0):
    with request(port, code, wire_string(src), wire_string(dst), bytes([overwrite])) as sock:
        return recv_status(sock)


def write(path, data=b'', mtime_ns=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def snapshot(folder):
    """Every path below folder with its kind and content, to see that nothing changed."""
    found = {}
    for base, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(base, d), folder)] = 'dir'
        for f in files:
            full = os.path.join(base, f)
            found[os.path.relpath(full, folder)] = os.readlink(full) if os.path.islink(full) else read(full)
    return found


class ProtocolCase(unittest.TestCase):
    def assertRefused(self, answer, what):
        status, message = answer[0], answer[1]
        self.assertNotEqual(status, OK, what)
        self.assertTrue(message, '%s: no message with status %d' % (what, status))


class ServedFolder(ProtocolCase):
    """A simulator over a fresh folder for each test class; each test works in its own subfolder."""

    timeout = 5

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='vantrel-phone-test-')
        cls.root = os.path.join(cls.tmp, 'root')
        os.mkdir(cls.root)
        cls.sim = Simulator(cls.root, timeout=cls.timeout)
        cls.port = cls.sim.port

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        return path



class DiscoveryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='vantrel-phone-test-')

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def ask(self, sock, dest, payload, wait):
        sock.settimeout(wait)
        sock.sendto(payload, dest)
        try:
            return sock.recvfrom(512)
        except socket.timeout:
            return None

    def test_answers_queries_from_its_address(self):
        sim = Simulator(self.tmp)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                sock.bind(('127.0.0.1', 0))
                # 127.0.0.1 reaches the wildcard socket that broadcasts arrive
                # on; the reply must still come from the chosen address.
                cases = [
                    ((ADDR, sim.port), b'VTR1?', b'VTR1!' + NAME.encode()),
                    (('127.0.0.1', sim.port), b'VTR1?', b'VTR1!' + NAME.encode()),
                    ((ADDR, sim.port), b'VTR1!', None),
                    ((ADDR, sim.port), b'VTR2?', None),
                    ((ADDR, sim.port), b'VTR1?x', None),
                    ((ADDR, sim.port), b'VTR1', None),
                ]
                for dest, payload, expected in cases:
                    with self.subTest(dest=dest, payload=payload):
                        # A reply comes at once; silence is waited for briefly.
                        answer = self.ask(sock, dest, payload, 0.5 if expected is None else 10)
                        if expected is None:
                            self.assertIsNone(answer)
                        else:
                            self.assertIsNotNone(answer, 'no reply')
                            data, source = answer
                            self.assertEqual(data, expected)
                            self.assertEqual(source, (ADDR, sim.port))
        finally:
            sim.stop()

    def test_name_must_fit_the_reply(self):
        longest = 'ü' * 61  # 122 bytes: the reply is exactly 127
        sim = Simulator(self.tmp, name=longest)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                sock.settimeout(2)
                sock.sendto(b'VTR1?', (ADDR, sim.port))
                data, _ = sock.recvfrom(512)
                self.assertEqual(len(data), 127)
                self.assertEqual(data[5:].decode('utf-8'), longest)
                pair(sim.port).close()
        finally:
            sim.stop()
        too_long = subprocess.run([PHONE, '--name', 'x' * 123, '--code', CODE, '--root', self.tmp,
                                   '--bind', ADDR, '--port', str(free_port())],
                                  capture_output=True, timeout=10)
        self.assertEqual(too_long.returncode, 2, too_long.stderr)


class HandshakeTest(ServedFolder):
    timeout = 1

    def test_greeting_and_phone_proof(self):
        with open_raw(self.port) as sock:
            magic, first_nonce, name = read_greeting(sock)
        self.assertEqual(magic, b'VTR1')
        self.assertEqual(name, NAME.encode())
        with open_raw(self.port) as sock:
            second_nonce = read_greeting(sock)[1]
        self.assertNotEqual(first_nonce, second_nonce, 'the phone nonce must be fresh')
        with pair(self.port) as sock:  # checks verdict 0 and the phone's proof
            sock.sendall(bytes([REQ_LIST]) + wire_string('/'))
            self.assertEqual(recv_status(sock)[0], OK)

    def test_wrong_proof_is_refused_and_nothing_served(self):
        target = os.path.join(self.root, 'never')
        wrong = [
            ('other code', lambda pn, cn: proof(b'48217731', 0x43, pn, cn)),
            ('code not normalised', lambda pn, cn: proof(CODE.encode(), 0x43, pn, cn)),
            ('phone label', lambda pn, cn: proof(KEY, 0x50, pn, cn)),
            ('nonces swapped', lambda pn, cn: proof(KEY, 0x43, cn, pn)),
            ('zero proof', lambda pn, cn: bytes(32)),
        ]
        for what, make in wrong:
            with self.subTest(what):
                with open_raw(self.port) as sock:
                    phone_nonce = read_greeting(sock)[1]
                    client_nonce = os.urandom(16)
                    # The request rides along right behind the proof.
                    sock.sendall(client_nonce + make(phone_nonce, client_nonce) +
                                 bytes([REQ_MKDIR]) + wire_string('/never'))
                    verdict = recv_exact(sock, 1)[0]
                    self.assertNotEqual(verdict, 0)
                    self.assertEqual(sock.recv(64), b'', 'no proof and no reply after a refusal')
                self.assertFalse(os.path.exists(target))
        self.assertIsNotNone(self.sim.wait_line('pairing -> wrong pairing code'))

    def test_silent_clients_are_dropped(self):
        # Silent before the proof, and silent after pairing: both closed
        # after the one-second time-out, while others are still served.
        with open_raw(self.port) as before, pair(self.port) as after:
            read_greeting(before)
            self.assertEqual(list_folder(self.port, '/')[0], OK)
            for sock in (before, after):
                sock.settimeout(15)
                self.assertEqual(sock.recv(64), b'')


class CodeNormalisationTest(unittest.TestCase):
    def test_typed_code_becomes_key(self):
        tmp = tempfile.mkdtemp(prefix='vantrel-phone-test-')
        cases = [
            ('4821-7730', b'48217730'),
            ('ab-12 c', b'AB12C'),
            ('x' * 70, b'X' * 63),
            ('é1ä2ß', b'12'),
            # 31 characters beyond the basic plane count as 62 units, so only
            # the 'a' is within the first 63.
            ('\U0001F600' * 31 + 'ab', b'A'),
        ]
        try:
            for typed, key in cases:
                with self.subTest(typed=typed):
                    sim = Simulator(tmp, code=typed)
                    try:
                        with pair(sim.port, key):
                            pass
                    finally:
                        sim.stop()
            empty = subprocess.run([PHONE, '--name', NAME, '--code', '-- ', '--root', tmp,
                                    '--bind', ADDR, '--port', str(free_port())],
                                   capture_output=True, timeout=10)
            self.assertEqual(empty.returncode, 2)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class ListGetTest(ServedFolder):
    def test_list(self):
        base = self.folder('list')
        t = 1700000000123456789
        write(os.path.join(base, 'a.jpg'), b'x' * 1234, t)
        write(os.path.join(base, 'empty.txt'), b'', t + 1000000)
        write(os.path.join(base, 'old.txt'), b'old', -86400 * 10**9)
        write(os.path.join(base, 'Camera', 'in.jpg'), b'y', t)
        os.utime(os.path.join(base, 'Camera'), ns=(t, t))
        os.mkfifo(os.path.join(base, 'pipe'))
        os.symlink('a.jpg', os.path.join(base, 'link.jpg'))
        os.symlink('/etc', os.path.join(base, 'outside'))
        os.symlink('missing', os.path.join(base, 'dangling'))
        status, _, entries = list_folder(self.port, '/list')
        self.assertEqual(status, OK)
        expected = {
            'a.jpg': (0, 1234, 1700000000123),
            'empty.txt': (0, 0, 1700000000124),
            'old.txt': (0, 3, 0),  # before 1970: no time
            'Camera': (1, 0, 1700000000123),
        }
        if CONFINEMENT == 'openat2':
            expected['link.jpg'] = (0, 1234, 1700000000123)  # a link inside the folder is followed
        self.assertEqual(entries, expected)
        for path in ('/list/', '//list', 'list'):
            with self.subTest(path=path):
                self.assertEqual(list_folder(self.port, path)[2], entries)
        self.assertIn('list', list_folder(self.port, '/')[2])
        self.assertEqual(list_folder(self.port, '/list/Camera')[2], {'in.jpg': (0, 1, 1700000000123)})
        self.assertIsNotNone(self.sim.wait_line('list /list -> ok, %d entries' % len(expected)))

    def test_list_failures(self):
        base = self.folder('listfail')
        write(os.path.join(base, 'file.txt'), b'x')
        os.mkdir(os.path.join(base, 'empty'))
        self.assertEqual(list_folder(self.port, '/listfail/empty'), (OK, '', {}))
        cases = [('/listfail/missing', NOT_FOUND), ('/listfail/file.txt/x', NOT_FOUND),
                 ('/listfail/file.txt', None)]
        for path, expected in cases:
            with self.subTest(path=path):
                answer = list_folder(self.port, path)
                self.assertRefused(answer, path)
                if expected is not None:
                    self.assertEqual(answer[0], expected)
                else:
                    self.assertGreaterEqual(answer[0], 4)

    def test_get(self):
        base = self.folder('get')
        big = os.urandom(3 * 1024 * 1024 + 17)
        write(os.path.join(base, 'big.bin'), big, 1600000000987000000)
        write(os.path.join(base, 'zero.bin'), b'', 1600000000000000000)
        os.mkdir(os.path.join(base, 'sub'))
        self.assertEqual(get_file(self.port, '/get/big.bin')[2:], (len(big), 1600000000987, big))
        self.assertEqual(get_file(self.port, '/get/zero.bin')[2:], (0, 1600000000000, b''))
        missing = get_file(self.port, '/get/none.bin')
        self.assertEqual(missing[0], NOT_FOUND)
        self.assertTrue(missing[1])
        folder = get_file(self.port, '/get/sub')
        self.assertGreaterEqual(folder[0], 4)
        self.assertTrue(folder[1])


class PutTest(ServedFolder):
    def test_put_new_and_overwrite(self):
        base = self.folder('put')
        data = os.urandom(2 * 1024 * 1024 + 3)
        self.assertEqual(put_file(self.port, '/put/new.bin', data, mtime=1650000000250), (OK, '', OK, ''))
        self.assertEqual(read(os.path.join(base, 'new.bin')), data)
        self.assertEqual(os.stat(os.path.join(base, 'new.bin')).st_mtime_ns, 1650000000250 * 10**6)

        before = time.time()
        self.assertEqual(put_file(self.port, '/put/now.txt', b'hello', mtime=0)[2], OK)
        self.assertGreaterEqual(os.stat(os.path.join(base, 'now.txt')).st_mtime, before - 5,
                                'time 0 leaves the time of writing')
        self.assertEqual(put_file(self.port, '/put/empty.txt', b'')[2], OK)
        self.assertEqual(read(os.path.join(base, 'empty.txt')), b'')

        first, message, final, _ = put_file(self.port, '/put/new.bin', b'other', overwrite=0)
        self.assertEqual((first, final), (EXISTS, None))
        self.assertTrue(message)
        self.assertEqual(read(os.path.join(base, 'new.bin')), data, 'overwrite 0 keeps the target')
        self.assertEqual(put_file(self.port, '/put/new.bin', b'other', overwrite=1)[2], OK)
        self.assertEqual(read(os.path.join(base, 'new.bin')), b'other')
        self.assertEqual(sorted(os.listdir(base)), ['empty.txt', 'new.bin', 'now.txt'],
                         'no temporary files left')

    def test_target_appearing_during_upload_is_kept(self):
        base = self.folder('race')
        data = os.urandom(512 * 1024)
        with request(self.port, REQ_PUT, wire_string('/race/f.bin'), bytes([0]),
                     struct.pack('>QQ', len(data), 0)) as sock:
            self.assertEqual(recv_status(sock)[0], OK)
            sock.sendall(data[:1000])
            write(os.path.join(base, 'f.bin'), b'theirs')
            sock.sendall(data[1000:])
            status, message = recv_status(sock)
        self.assertEqual(status, EXISTS)
        self.assertTrue(message)
        self.assertEqual(os.listdir(base), ['f.bin'])
        self.assertEqual(read(os.path.join(base, 'f.bin')), b'theirs')

    def test_put_refused(self):
        base = self.folder('putfail')
        os.mkdir(os.path.join(base, 'sub'))
        cases = [('/putfail/missing/x.txt', NOT_FOUND), ('/putfail/sub', None), ('/', None)]
        for path, expected in cases:
            for overwrite in (0, 1):
                with self.subTest(path=path, overwrite=overwrite):
                    answer = put_file(self.port, path, b'data', overwrite=overwrite)
                    self.assertRefused(answer, path)
                    if expected is not None:
                        self.assertEqual(answer[0], expected)
                    else:
                        self.assertGreaterEqual(answer[0], 4)
        self.assertEqual(sorted(os.listdir(base)), ['sub'])
        self.assertEqual(os.listdir(os.path.join(base, 'sub')), [])

    def test_aborted_put_leaves_nothing(self):
        base = self.folder('abort')
        write(os.path.join(base, 'kept.bin'), b'old content')
        data = os.urandom(1024 * 1024)
        for path, overwrite in (('/abort/new.bin', 0), ('/abort/kept.bin', 1)):
            with self.subTest(path=path):
                self.assertEqual(put_file(self.port, path, data, overwrite=overwrite,
                                          send_only=len(data) // 2)[0], OK)
                self.assertIsNotNone(self.sim.wait_line('put %s -> aborted' % path))
        self.assertEqual(os.listdir(base), ['kept.bin'])
        self.assertEqual(read(os.path.join(base, 'kept.bin')), b'old content')


class WriteFailureTest(ProtocolCase):
    """A file-size limit on the simulator makes writes fail as on a full disk."""

    def test_failed_writes_leave_nothing(self):
        tmp = tempfile.mkdtemp(prefix='vantrel-phone-test-')
        try:
            write(os.path.join(tmp, 'small.txt'), b's')
            write(os.path.join(tmp, 'big.bin'), os.urandom(3 * 1024 * 1024))
            write(os.path.join(tmp, 'kept.txt'), b'kept')
            limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1024 * 1024, 1024 * 1024))
            sim = Simulator(tmp, preexec=limit)
            try:
                data = os.urandom(3 * 1024 * 1024)
                for path, overwrite in (('/new.bin', 0), ('/kept.txt', 1)):
                    with self.subTest(path=path):
                        first, _, final, message = put_file(sim.port, path, data, overwrite=overwrite)
                        self.assertEqual(first, OK)
                        self.assertGreaterEqual(final, 4)
                        self.assertTrue(message)
                self.assertRefused(move_or_copy(sim.port, REQ_COPY, '/big.bin', '/big2.bin'), 'copy')
                self.assertEqual(move_or_copy(sim.port, REQ_COPY, '/small.txt', '/small2.txt'), (OK, ''))
            finally:
                sim.stop()
            self.assertEqual(sorted(os.listdir(tmp)), ['big.bin', 'kept.txt', 'small.txt', 'small2.txt'])
            self.assertEqual(read(os.path.join(tmp, 'kept.txt')), b'kept')
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class TreeTest(ServedFolder):
    def test_delete(self):
        base = self.folder('del')
        write(os.path.join(base, 'f.txt'), b'x')
        write(os.path.join(base, 'tree', 'a', 'b', 'c.txt'), b'c')
        write(os.path.join(base, 'tree', 'top.txt'), b't')
        outside = os.path.join(self.tmp, 'keep')
        write(os.path.join(outside, 'k.txt'), b'k')
        os.symlink(outside, os.path.join(base, 'tree', 'a', 'out'))
        self.assertEqual(simple(self.port, REQ_DELETE, '/del/f.txt'), (OK, ''))
        self.assertEqual(simple(self.port, REQ_DELETE, '/del/tree'), (OK, ''))
        self.assertEqual(os.listdir(base), [])
        self.assertEqual(read(os.path.join(outside, 'k.txt')), b'k', 'a link is removed, not followed')
        missing = simple(self.port, REQ_DELETE, '/del/f.txt')
        self.assertEqual(missing[0], NOT_FOUND)
        self.assertTrue(missing[1])
        for path in ('/', ''):
            with self.subTest(path=path):
                self.assertRefused(simple(self.port, REQ_DELETE, path), 'delete ' + path)
        self.assertTrue(os.path.isdir(base))

    def test_make_folder(self):
        base = self.folder('mk')
        self.assertEqual(simple(self.port, REQ_MKDIR, '/mk/new'), (OK, ''))
        self.assertTrue(os.path.isdir(os.path.join(base, 'new')))
        cases = [('/mk/new', EXISTS), ('/', EXISTS), ('/mk/missing/new', NOT_FOUND)]
        for path, expected in cases:
            with self.subTest(path=path):
                status, message = simple(self.port, REQ_MKDIR, path)
                self.assertEqual(status, expected)
                self.assertTrue(message)
        self.assertEqual(os.listdir(base), ['new'])

    def test_move_and_copy(self):
        for code, name in ((REQ_MOVE, 'move'), (REQ_COPY, 'copy')):
            with self.subTest(name):
                base = self.folder(name)
                write(os.path.join(base, 'a.txt'), b'A', 1500000000000000000)
                write(os.path.join(base, 'b.txt'), b'B')
                write(os.path.join(base, 'dir', 'sub', 'x.txt'), b'X', 1400000000000000000)
                os.utime(os.path.join(base, 'dir', 'sub'), ns=(1300000000000000000,) * 2)
                write(os.path.join(base, 'full', 'y.txt'), b'Y')
                os.mkdir(os.path.join(base, 'emptydir'))
                p = '/' + name + '/'

                status = move_or_copy(self.port, code, p + 'a.txt', p + 'b.txt', overwrite=0)
                self.assertEqual(status[0], EXISTS)
                self.assertEqual(read(os.path.join(base, 'b.txt')), b'B')
                self.assertTrue(status[1])
                status, message = move_or_copy(self.port, code, p + 'missing', p + 'z')
                self.assertEqual(status, NOT_FOUND)
                self.assertTrue(message)
                for src, dst in ((p + 'dir', p + 'dir/sub/inner'), (p + 'dir', p + 'dir/inner'),
                                 (p + 'dir', p + 'full'), (p + 'dir', p + 'b.txt'), (p + 'a.txt', p + 'full')):
                    self.assertRefused(move_or_copy(self.port, code, src, dst, overwrite=1), src + ' to ' + dst)
                self.assertEqual(move_or_copy(self.port, code, p + 'a.txt', p + 'b.txt', overwrite=1), (OK, ''))
                self.assertEqual(read(os.path.join(base, 'b.txt')), b'A')
                self.assertEqual(os.stat(os.path.join(base, 'b.txt')).st_mtime_ns, 1500000000000000000)
                self.assertEqual(os.path.exists(os.path.join(base, 'a.txt')), code == REQ_COPY)

                # A folder with content: to a new name, and onto an empty folder.
                self.assertEqual(move_or_copy(self.port, code, p + 'dir', p + 'dir2'), (OK, ''))
                self.assertEqual(read(os.path.join(base, 'dir2', 'sub', 'x.txt')), b'X')
                self.assertEqual(os.stat(os.path.join(base, 'dir2', 'sub', 'x.txt')).st_mtime_ns,
                                 1400000000000000000)
                self.assertEqual(os.stat(os.path.join(base, 'dir2', 'sub')).st_mtime_ns, 1300000000000000000)
                self.assertEqual(move_or_copy(self.port, code, p + 'dir2', p + 'emptydir', overwrite=1), (OK, ''))
                self.assertEqual(read(os.path.join(base, 'emptydir', 'sub', 'x.txt')), b'X')
                expected = {'b.txt', 'full', 'emptydir'} | ({'a.txt', 'dir', 'dir2'} if code == REQ_COPY else set())
                self.assertEqual(set(os.listdir(base)), expected, 'no temporary items left')
                self.assertEqual(read(os.path.join(base, 'full', 'y.txt')), b'Y')

    def test_failed_copy_leaves_nothing(self):
        base = self.folder('cpfail')
        write(os.path.join(base, 'src', 'a.txt'), b'a')
        write(os.path.join(base, 'src', 'deep', 'b.txt'), b'b')
        os.mkfifo(os.path.join(base, 'src', 'deep', 'pipe'))
        self.assertRefused(move_or_copy(self.port, REQ_COPY, '/cpfail/src', '/cpfail/dst'), 'copy with a pipe')
        self.assertEqual(os.listdir(base), ['src'])

    def test_move_between_folders(self):
        base = self.folder('mv2')
        write(os.path.join(base, 'from', 'f.txt'), b'F')
        os.mkdir(os.path.join(base, 'to'))
        self.assertEqual(move_or_copy(self.port, REQ_MOVE, '/mv2/from/f.txt', '/mv2/to/g.txt'), (OK, ''))
        self.assertEqual(read(os.path.join(base, 'to', 'g.txt')), b'F')
        self.assertEqual(os.listdir(os.path.join(base, 'from')), [])
        self.assertEqual(move_or_copy(self.port, REQ_MOVE, '/mv2/to/g.txt', '/mv2/nowhere/g.txt')[0], NOT_FOUND)

    def test_unknown_request(self):
        with request(self.port, 9, wire_string('/')) as sock:
            status, message = recv_status(sock)
        self.assertGreaterEqual(status, 4)
        self.assertTrue(message)


class SandboxTest(ServedFolder):
    def test_paths_that_leave_the_folder_are_refused(self):
        outside = os.path.join(self.tmp, 'outside')
        write(os.path.join(outside, 'secret.txt'), b'secret')
        write(os.path.join(self.root, 'inside', 'ok.txt'), b'ok')
        os.symlink(outside, os.path.join(self.root, 'out'))
        os.symlink(os.path.join(outside, 'secret.txt'), os.path.join(self.root, 'secret.txt'))
        os.symlink('../outside', os.path.join(self.root, 'up'))
        os.symlink('/', os.path.join(self.root, 'slash'))
        os.symlink('inside', os.path.join(self.root, 'in'))
        before_out, before_in = snapshot(outside), snapshot(self.root)
        abs_secret = '/' + os.path.join(outside, 'secret.txt')  # "//tmp/.../secret.txt"
        cases = [
            ('list ..', lambda: list_folder(self.port, '/..')),
            ('list a/../..', lambda: list_folder(self.port, '/inside/../..')),
            ('list .', lambda: list_folder(self.port, '/inside/.')),
            ('list link', lambda: list_folder(self.port, '/out')),
            ('list link ..', lambda: list_folder(self.port, '/up')),
            ('list link /', lambda: list_folder(self.port, '/slash/etc')),
            ('get ..', lambda: get_file(self.port, '/../outside/secret.txt')),
            ('get through link', lambda: get_file(self.port, '/out/secret.txt')),
            ('get file link', lambda: get_file(self.port, '/secret.txt')),
            ('get absolute', lambda: get_file(self.port, abs_secret)),
            ('get NUL', lambda: get_file(self.port, b'/inside/ok.txt\0/x')),
            ('put through link', lambda: put_file(self.port, '/out/new.txt', b'x', overwrite=1)),
            ('put ..', lambda: put_file(self.port, '/../outside/new.txt', b'x')),
            ('mkdir through link', lambda: simple(self.port, REQ_MKDIR, '/out/newdir')),
            ('delete through link', lambda: simple(self.port, REQ_DELETE, '/out/secret.txt')),
            ('delete ..', lambda: simple(self.port, REQ_DELETE, '/inside/../../outside')),
            ('move out of', lambda: move_or_copy(self.port, REQ_MOVE, '/out/secret.txt', '/stolen.txt')),
            ('move into', lambda: move_or_copy(self.port, REQ_MOVE, '/inside/ok.txt', '/out/ok.txt')),
            ('copy out of', lambda: move_or_copy(self.port, REQ_COPY, '/out/secret.txt', '/stolen.txt')),
            ('copy file link', lambda: move_or_copy(self.port, REQ_COPY, '/secret.txt', '/stolen.txt')),
            ('copy into', lambda: move_or_copy(self.port, REQ_COPY, '/inside/ok.txt', '/up/ok.txt')),
            ('copy NUL', lambda: move_or_copy(self.port, REQ_COPY, '/inside/ok.txt', b'/inside/x\0')),
            ('move source NUL', lambda: move_or_copy(self.port, REQ_MOVE, b'/inside/ok.txt\0', '/moved.txt')),
            ('put NUL', lambda: put_file(self.port, b'/inside/n\0ew.txt', b'x')),
            ('mkdir NUL', lambda: simple(self.port, REQ_MKDIR, b'/inside/d\0')),
            ('delete NUL', lambda: simple(self.port, REQ_DELETE, b'/inside/ok.txt\0')),
            ('list relative ..', lambda: list_folder(self.port, 'inside/../../outside')),
            ('get relative ..', lambda: get_file(self.port, '../outside/secret.txt')),
            ('get through relative link', lambda: get_file(self.port, 'up/secret.txt')),
            ('put through relative link', lambda: put_file(self.port, '/up/new.txt', b'x', overwrite=1)),
            ('move into ..', lambda: move_or_copy(self.port, REQ_MOVE, '/inside/ok.txt', '/inside/../../ok.txt')),
            ('move into absolute link', lambda: move_or_copy(self.port, REQ_MOVE, '/inside/ok.txt',
                                                             '/slash' + outside + '/ok.txt')),
            ('copy out of relative link', lambda: move_or_copy(self.port, REQ_COPY, '/up/secret.txt', '/s.txt')),
            ('copy into absolute link', lambda: move_or_copy(self.port, REQ_COPY, '/inside/ok.txt',
                                                             '/out/ok.txt', overwrite=1)),
        ]
        for what, run in cases:
            with self.subTest(what):
                answer = run()
                self.assertRefused(answer, what)
                if what.startswith('get'):
                    self.assertIsNone(answer[4], 'content served')
        self.assertEqual(snapshot(outside), before_out)
        self.assertEqual(snapshot(self.root), before_in)
        inside_link = get_file(self.port, '/in/ok.txt')
        if CONFINEMENT == 'openat2':
            # A link that stays inside is followed.
            self.assertEqual(inside_link[4], b'ok')
        else:
            # The walk follows no link at all, and says so.
            self.assertRefused(inside_link, 'a link that stays inside')
            self.assertIn('symbolic link', inside_link[1])


class PathLimitTest(ServedFolder):
    """Paths beyond what the kernel takes get a status with a short message, and serving goes on."""

    def test_long_paths(self):
        base = self.folder('long')
        write(os.path.join(base, 'f.txt'), b'f')
        cases = [
            ('6144 bytes', '/long/' + 'a/' * 3068 + 'bc'),
            ('65535 bytes', '/long/' + 'x' * 65529),
            ('control bytes', b'/long/' + b'\x01' * 65529),
            ('name of 256 bytes', '/long/' + 'n' * 256),
        ]
        requests = [
            ('list', lambda p: list_folder(self.port, p)),
            ('get', lambda p: get_file(self.port, p)),
            ('put', lambda p: put_file(self.port, p, b'x')),
            ('mkdir', lambda p: simple(self.port, REQ_MKDIR, p)),
            ('delete', lambda p: simple(self.port, REQ_DELETE, p)),
            ('move from', lambda p: move_or_copy(self.port, REQ_MOVE, p, '/long/g.txt')),
            ('copy to', lambda p: move_or_copy(self.port, REQ_COPY, '/long/f.txt', p)),
        ]
        for what, path in cases:
            for verb, run in requests:
                with self.subTest(what=what, request=verb):
                    status, message = run(path)[:2]
                    self.assertEqual(status, 4, message)
                    self.assertLess(len(message), 1000, 'the message quotes the whole path')
        # Within the plug-in's limit but beyond what the kernel takes in one
        # call: refused with openat2, not found by the walk.
        self.assertRefused(get_file(self.port, '/long/' + 'a/' * 2500 + 'b'), '5007 bytes')
        self.assertEqual(sorted(os.listdir(base)), ['f.txt'])
        self.assertEqual(list_folder(self.port, '/long')[0], OK)


class ConcurrencyTest(ServedFolder):
    def test_several_connections_at_once(self):
        base = self.folder('many')
        contents = {}
        for i in range(8):
            contents[i] = os.urandom(100000 + i)
            write(os.path.join(base, '%d.bin' % i), contents[i])
        socks = [pair(self.port) for _ in range(8)]  # all paired before any request
        try:
            for i, sock in reversed(list(enumerate(socks))):
                sock.sendall(bytes([REQ_GET]) + wire_string('/many/%d.bin' % i))
            for i, sock in enumerate(socks):
                self.assertEqual(recv_status(sock)[0], OK)
                size, _ = recv_u64(sock), recv_u64(sock)
                self.assertEqual(recv_exact(sock, size), contents[i])
        finally:
            for sock in socks:
                sock.close()

ALPHABET = set('23456789ABCDEFGHJKLMNPQRSTUVWXYZ')
CODE_LINE = re.compile(r'^  code:    (\S+)  \((.*)\)$')


def shown_code(sim):
    """The pairing code from the simulator's start banner."""
    line = sim.wait_line('  code:    ')
    match = CODE_LINE.match(line or '')
    assert match, 'no code line: %r' % line
    return match.group(1), match.group(2)


class PairingCodeTest(unittest.TestCase):
    """Without --code the simulator makes a code, keeps it and shows it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='vantrel-phone-test-')
        self.root = os.path.join(self.tmp, 'root')
        os.mkdir(self.root)
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.tmp, 'config'), HOME=os.path.join(self.tmp, 'home'))
        self.state = os.path.join(self.tmp, 'config', 'vantrel-phone', 'pairing-code')

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *extra, env=None):
        sim = Simulator(self.root, code=None, name=None, extra=extra, env=env or self.env)
        self.addCleanup(sim.stop)
        return sim

    def test_made_kept_and_renewed(self):
        sim = self.start()
        code, source = shown_code(sim)
        self.assertRegex(code, r'^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$')
        self.assertLessEqual(set(code.replace('-', '')), ALPHABET)
        self.assertIn(self.state, source)
        self.assertEqual(os.stat(self.state).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(self.state)).st_mode & 0o777, 0o700)
        self.assertEqual(read(self.state).decode().strip(), code)
        # The code the user types works; the name is the host name.
        with pair(sim.port, code.replace('-', '').encode()):
            pass
        with open_raw(sim.port) as sock:
            self.assertEqual(read_greeting(sock)[2], socket.gethostname().encode()[:122])
        self.assertIsNotNone(sim.wait_line('  address: %s' % ADDR))
        sim.stop()

        self.assertEqual(shown_code(self.start())[0], code, 'the kept code survives a restart')
        codes = {code}
        for _ in range(3):
            renewed, source = shown_code(self.start('--new-code'))
            self.assertIn('new', source)
            self.assertEqual(read(self.state).decode().strip(), renewed)
            codes.add(renewed)
        self.assertEqual(len(codes), 4, 'every new code is fresh')
        self.assertEqual(os.listdir(os.path.dirname(self.state)), ['pairing-code'], 'no temporary file left')

    def test_state_folder_fallbacks_and_refusals(self):
        home = os.path.join(self.tmp, 'home')
        env = dict(self.env, XDG_CONFIG_HOME='relative/config')  # not absolute: ignored
        code, source = shown_code(self.start(env=env))
        kept = os.path.join(home, '.config', 'vantrel-phone', 'pairing-code')
        self.assertIn(kept, source)
        self.assertEqual(read(kept).decode().strip(), code)

        os.makedirs(os.path.dirname(self.state))
        write(self.state, b'--- \n')
        cases = [
            ('a kept file without a code', [self.root], self.env, 1),
            ('no place for a code', [self.root], {'PATH': os.environ.get('PATH', '')}, 1),
            ('--code and --new-code', ['--code', CODE, '--new-code', self.root], self.env, 2),
            ('no folder', [], self.env, 2),
        ]
        for what, args, case_env, status in cases:
            with self.subTest(what):
                done = subprocess.run([PHONE, '--bind', ADDR, '--port', str(free_port()), *args],
                                      capture_output=True, timeout=10, env=case_env)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue(done.stderr)
        self.assertEqual(read(self.state), b'--- \n', 'a bad state file is not replaced behind the user')


class SlowdownTest(ProtocolCase):
    """Short timings: wrong proofs in a row 3 s apart at most, waits of 0.5 s doubling up to 1 s."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='vantrel-phone-test-')
        self.sim = Simulator(self.tmp, extra=('--slowdown-ms', '3000,500,1000'))

    def tearDown(self):
        self.sim.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def connect_from(self, source):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(15)
        sock.bind((source, 0))
        sock.connect((ADDR, self.sim.port))
        return sock

    def greeting_wait(self, sock):
        start = time.time()
        nonce = read_greeting(sock)[1]
        return time.time() - start, nonce

    def wrong_proof(self, source):
        with self.connect_from(source) as sock:
            nonce = read_greeting(sock)[1]
            client = os.urandom(16)
            sock.sendall(client + proof(b'WRONG', 0x43, nonce, client))
            self.assertNotEqual(recv_exact(sock, 1)[0], 0)

    def count(self, part):
        with self.sim.cond:
            return sum(part in line for line in self.sim.lines)

    def test_wrong_proofs_slow_down_their_address_only(self):
        for _ in range(4):
            self.wrong_proof('127.0.0.3')
        self.assertIsNotNone(self.sim.wait_line('wrong pairing code (4 in a row)'))
        self.wrong_proof('127.0.0.3')  # under the threshold until now: no wait
        self.assertEqual(self.count('slowed down'), 0)
        self.assertIsNotNone(self.sim.wait_line('(5 in a row); this address now waits 0.5 s'))

        # The next greeting waits; the right code still pairs after it.
        with self.connect_from('127.0.0.3') as sock:
            waited, nonce = self.greeting_wait(sock)
            self.assertGreaterEqual(waited, 0.4)
            client = os.urandom(16)
            sock.sendall(client + proof(KEY, 0x43, nonce, client))
            self.assertEqual(recv_exact(sock, 1)[0], 0)
        self.assertIsNotNone(self.sim.wait_line('slowed down after wrong pairing codes: greeting in'))
        # Another address is not slowed down.
        with self.connect_from('127.0.0.4') as sock:
            read_greeting(sock)
        self.assertEqual(self.count('slowed down'), 1)

        self.wrong_proof('127.0.0.3')
        self.assertIsNotNone(self.sim.wait_line('(6 in a row); this address now waits 1.0 s'))
        # Connections side by side are greeted one slot after the other, and
        # beyond four waiting ones they are closed at once.
        socks = [self.connect_from('127.0.0.3') for _ in range(6)]
        try:
            start = time.time()
            ends = []
            for sock in socks:
                try:
                    read_greeting(sock)
                    ends.append(('greeted', time.time() - start))
                except ConnectionError:
                    ends.append(('closed', time.time() - start))
        finally:
            for sock in socks:
                sock.close()
        greeted = sorted(t for what, t in ends if what == 'greeted')
        self.assertEqual(len(greeted), 4, ends)
        self.assertGreaterEqual(greeted[-1], 3 * 0.9, 'four waiting greetings spaced by the wait')
        self.assertIsNotNone(self.sim.wait_line('turned away: slowed down'))

        # A quiet spell longer than the window and the wait forgives the row.
        time.sleep(4.5)
        before = self.count('slowed down')
        with self.connect_from('127.0.0.3') as sock:
            read_greeting(sock)
        self.wrong_proof('127.0.0.3')
        self.assertIsNotNone(self.sim.wait_line('wrong pairing code (1 in a row)'))
        self.assertEqual(self.count('slowed down'), before)


class ReadOnlyTest(ProtocolCase):
    def test_every_change_is_refused_with_a_message(self):
        tmp = tempfile.mkdtemp(prefix='vantrel-phone-test-')
        self.addCleanup(shutil.rmtree, tmp, True)
        write(os.path.join(tmp, 'docs', 'a.txt'), b'A')
        before = snapshot(tmp)
        sim = Simulator(tmp, extra=('--read-only',))
        self.addCleanup(sim.stop)
        self.assertIsNotNone(sim.wait_line('read-only'))
        cases = [
            ('put', lambda: put_file(sim.port, '/docs/new.txt', b'new', overwrite=1)),
            ('put over', lambda: put_file(sim.port, '/docs/a.txt', b'new', overwrite=1)),
            ('delete', lambda: simple(sim.port, REQ_DELETE, '/docs/a.txt')),
            ('mkdir', lambda: simple(sim.port, REQ_MKDIR, '/docs/sub')),
            ('move', lambda: move_or_copy(sim.port, REQ_MOVE, '/docs/a.txt', '/docs/b.txt')),
            ('copy', lambda: move_or_copy(sim.port, REQ_COPY, '/docs/a.txt', '/docs/b.txt', overwrite=1)),
        ]
        for what, run in cases:
            with self.subTest(what):
                answer = run()
                self.assertGreaterEqual(answer[0], 4)
                self.assertIn('read-only', answer[1])
        self.assertEqual(snapshot(tmp), before)
        self.assertEqual(get_file(sim.port, '/docs/a.txt')[4], b'A')
        self.assertIn('a.txt', list_folder(sim.port, '/docs')[2])


class BadInputTest(ServedFolder):
    def test_long_paths_and_clients_that_stop_halfway(self):
        cases = [
            ('one byte beyond the limit', '/' + 'a' * 6143, True),
            ('the longest wire string', '/' + 'a' * 65534, True),
            ('at the limit', '/' + 'a' * 6142, False),
        ]
        for what, path, beyond in cases:
            with self.subTest(what):
                put = put_file(self.port, path, b'x')
                for answer in (list_folder(self.port, path), get_file(self.port, path),
                               simple(self.port, REQ_DELETE, path), put if put[0] != OK else put[2:]):
                    self.assertRefused(answer, what)
                    self.assertEqual('longer than 6143 bytes' in answer[1], beyond, answer[1][:200])
        # Stopping in the proof, inside a path, and right after the code.
        with open_raw(self.port) as sock:
            read_greeting(sock)
            sock.sendall(os.urandom(20))
        for cut in (bytes([REQ_LIST]) + struct.pack('>H', 64) + b'/DC', bytes([REQ_COPY]) + wire_string('/a')):
            with pair(self.port) as sock:
                sock.sendall(cut)
        self.assertIsNotNone(self.sim.wait_line('pairing -> no proof'))
        self.assertIsNotNone(self.sim.wait_line('copy -> connection lost before the request was complete'))
        self.assertEqual(list_folder(self.port, '/')[0], OK)

    def test_log_lines_carry_time_and_client(self):
        with pair(self.port) as sock:
            sock.sendall(bytes([REQ_LIST]) + wire_string('/'))
            recv_status(sock)
            local = '%s:%d' % sock.getsockname()
        line = self.sim.wait_line(local + ' list / -> ok')
        self.assertRegex(line, r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ' + re.escape(local) + ' list / -> ok')


class ConnectionCapTest(unittest.TestCase):
    def test_a_flood_is_capped_and_serving_goes_on(self):
        tmp = tempfile.mkdtemp(prefix='vantrel-phone-test-')
        self.addCleanup(shutil.rmtree, tmp, True)
        sim = Simulator(tmp, timeout=30)
        self.addCleanup(sim.stop)
        held = []
        try:
            for _ in range(64):
                sock = open_raw(sim.port)
                read_greeting(sock)
                held.append(sock)
            with open_raw(sim.port) as extra:
                start = time.time()
                self.assertEqual(extra.recv(64), b'', 'the 65th connection is closed without a greeting')
                self.assertLess(time.time() - start, 5)
            self.assertIsNotNone(sim.wait_line('turned away: 64 connections already open'))
        finally:
            for sock in held:
                sock.close()
        for _ in range(100):  # the held connections' threads end a moment later
            try:
                self.assertEqual(list_folder(sim.port, '/')[0], OK)
                break
            except (ConnectionError, OSError):
                time.sleep(0.1)
        else:
            self.fail('no longer serving after the flood')


def probe_confinement():
    """'openat2' when the phone follows a link that stays inside its folder, 'walk' when it follows none."""
    tmp = tempfile.mkdtemp(prefix='vantrel-phone-test-')
    try:
        write(os.path.join(tmp, 'dir', 'f.txt'), b'f')
        os.symlink('dir', os.path.join(tmp, 'in'))
        sim = Simulator(tmp)
        try:
            status = get_file(sim.port, '/in/f.txt')[0]
        finally:
            sim.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 'openat2' if status == OK else 'walk'


def emulated(emulator, phone):
    """A script that runs phone under emulator, so that the tests start it like any program."""
    folder = tempfile.mkdtemp(prefix='vantrel-phone-emulated-')
    atexit.register(shutil.rmtree, folder, True)
    script = os.path.join(folder, 'vantrel-phone')
    with open(script, 'w') as f:
        f.write('#!/bin/sh\nexec %s %s "$@"\n' % (shlex.quote(emulator), shlex.quote(phone)))
    os.chmod(script, 0o755)
    return script


def main():
    global PHONE, CONFINEMENT
    parser = argparse.ArgumentParser()
    parser.add_argument('--phone', required=True)
    parser.add_argument('--emulator', help='runs the phone under this program (qemu-user for a foreign build)')
    parser.add_argument('--fallback', choices=('walk', 'walk-nolinks'),
                        help='forces the fallbacks of old kernels (and of file systems without hard links)')
    parser.add_argument('--expect-confinement', choices=('openat2', 'walk'),
                        help='fails unless the phone confines paths this way')
    args, rest = parser.parse_known_args()
    PHONE = os.path.abspath(args.phone)
    if args.emulator:
        PHONE = emulated(args.emulator, PHONE)
    # Every phone started here, also with an environment of its own, inherits this.
    os.environ.pop('VANTREL_PHONE_TEST_FALLBACK', None)
    if args.fallback:
        os.environ['VANTREL_PHONE_TEST_FALLBACK'] = args.fallback
    CONFINEMENT = probe_confinement()
    print('the phone confines paths by', CONFINEMENT, flush=True)
    if args.expect_confinement and CONFINEMENT != args.expect_confinement:
        sys.exit('expected the phone to confine paths by ' + args.expect_confinement)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
