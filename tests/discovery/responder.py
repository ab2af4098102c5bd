#!/usr/bin/env python3
"""Scripted UDP discovery responder for the discovery and root listing tests.

Started by a Windows test program (under Wine, inside the test namespace) as a
native process, so that it can send replies from chosen source addresses and
see the destination address of every query (IP_PKTINFO), neither of which Wine
sockets can do. It connects back to the test program's control port on
127.0.0.1 and takes line commands:

  ARM <k> <every>          replies follow; send them when the k-th query to
                           255.255.255.255 has arrived (0: never); every=1:
                           send them after each such query from then on
  REPLY <source> <delay_ms> <hex bytes>
  GO                       -> "OK"; recorded queries are cleared
  REPORT                   -> "Q <destination> <source> <port> <hex>" lines, then "END"

It exits when the control connection closes, and refuses to run outside the
test namespace named in VANTREL_PC_NS.
"""
import heapq
import os
import select
import socket
import struct
import subprocess
import sys
import time

IP_PKTINFO = 8
PORT = 8738
LIFETIME_S = 900
LIMITED = "255.255.255.255"


def in_test_namespace():
    wanted = os.environ.get("VANTREL_PC_NS", "")
    if not wanted:
        return False
    try:
        found = subprocess.run(["ip", "netns", "identify", str(os.getpid())], capture_output=True, text=True,
                               timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return False
    return found == wanted


def bind_listener():
    deadline = time.monotonic() + 30
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        try:
            s.bind(("0.0.0.0", PORT))
            return s
        except OSError:
            s.close()
            # The responder of the previous test program may still be closing.
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main():
    control_port = int(sys.argv[1])
    control = socket.create_connection(("127.0.0.1", control_port), timeout=10)
    control.settimeout(None)
    if not in_test_namespace():
        control.sendall(b"ERROR not inside the test namespace\n")
        return 1
    try:
        listener = bind_listener()
    except OSError as error:
        control.sendall(("ERROR cannot bind UDP %d: %s\n" % (PORT, error)).encode())
        return 1
    control.sendall(b"READY\n")

    senders = {}
    queries = []
    pending = []  # heap of (due, sequence, source, bytes, destination)
    sequence = 0
    script = {"k": 0, "every": 0, "replies": [], "limited": 0}
    building = None
    buffered = b""
    started = time.monotonic()

    def sender_for(source):
        s = senders.get(source)
        if s is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((source, 0))
            senders[source] = s
        return s

    def handle_query():
        nonlocal sequence
        data, ancillary, _, sender = listener.recvmsg(2048, 256)
        destination = "?"
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                destination = socket.inet_ntoa(struct.unpack("I4s4s", value)[2])
        queries.append((destination, sender[0], sender[1], data))
        if destination != LIMITED:
            return
        script["limited"] += 1
        k = script["k"]
        if k == 0 or script["limited"] < k or (script["limited"] > k and not script["every"]):
            return
        now = time.monotonic()
        for source, delay_ms, payload in script["replies"]:
            sequence += 1
            heapq.heappush(pending, (now + delay_ms / 1000.0, sequence, source, payload, sender))

    def send_due():
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, source, payload, target = heapq.heappop(pending)
            sender_for(source).sendto(payload, target)

    def drain(seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([listener], [], [], left)
            if ready:
                handle_query()
            send_due()

    while time.monotonic() - started < LIFETIME_S:
        timeout = 0.5
        if pending:
            timeout = max(0.0, min(timeout, pending[0][0] - time.monotonic()))
        ready, _, _ = select.select([listener, control], [], [], timeout)
        if listener in ready:
            handle_query()
        send_due()
        if control not in ready:
            continue
        chunk = control.recv(65536)
        if not chunk:
            return 0
        buffered += chunk
        while b"\n" in buffered:
            line, buffered = buffered.split(b"\n", 1)
            words = line.decode().split()
            if not words:
                continue
            if words[0] == "ARM":
                building = {"k": int(words[1]), "every": int(words[2]), "replies": [], "limited": 0}
            elif words[0] == "REPLY" and building is not None:
                payload = bytes.fromhex(words[3]) if len(words) > 3 else b""
                building["replies"].append((words[1], int(words[2]), payload))
            elif words[0] == "GO" and building is not None:
                script = building
                building = None
                queries = []
                pending = []
                control.sendall(b"OK\n")
            elif words[0] == "REPORT":
                # Queries still on their way, and replies still due, come first.
                drain(0.15)
                lines = ["Q %s %s %d %s" % (d, s, p, data.hex()) for d, s, p, data in queries]
                control.sendall(("\n".join(lines + ["END"]) + "\n").encode())
                script = {"k": 0, "every": 0, "replies": [], "limited": 0}
                pending = []
            else:
                control.sendall(b"ERROR unknown command\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
