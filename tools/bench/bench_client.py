"""A native client of the phone simulator: what the simulator itself can do,
beside the plug-in's figures. Each operation opens its own session (the
pairing handshake) and prints one RESULT line per repetition."""
import hashlib
import hmac
import json
import os
import socket
import sys
import time

PORT = 8738
CHUNK = 262144


def recv_exact(s, n):
    data = bytearray()
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            raise ConnectionError("connection lost")
        data += part
    return bytes(data)


def open_session(address, code):
    s = socket.create_connection((address, PORT), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    greeting = recv_exact(s, 22)
    if greeting[:4] != b"VTR1":
        raise ConnectionError("no greeting")
    phone_nonce = greeting[4:20]
    recv_exact(s, int.from_bytes(greeting[20:22], "big"))
    client_nonce = os.urandom(16)
    key = code.encode()
    proof = hmac.new(key, b"C" + phone_nonce + client_nonce, hashlib.sha256).digest()
    s.sendall(client_nonce + proof)
    if recv_exact(s, 1) != b"\0":
        raise ConnectionError("pairing refused")
    phone_proof = recv_exact(s, 32)
    if phone_proof != hmac.new(key, b"P" + client_nonce + phone_nonce, hashlib.sha256).digest():
        raise ConnectionError("phone proof wrong")
    return s


def wire_string(text):
    data = text.encode()
    return len(data).to_bytes(2, "big") + data


def read_status(s):
    status = recv_exact(s, 1)[0]
    if status:
        message = recv_exact(s, int.from_bytes(recv_exact(s, 2), "big"))
        raise ConnectionError("phone status %d: %s" % (status, message.decode(errors="replace")))


def native_get(address, code, path, local):
    s = open_session(address, code)
    s.sendall(bytes([2]) + wire_string(path))
    read_status(s)
    size = int.from_bytes(recv_exact(s, 8), "big")
    recv_exact(s, 8)
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    done = 0
    calls = 0
    with open(local, "wb", buffering=0) as f:
        while done < size:
            n = s.recv_into(view, min(CHUNK, size - done))
            calls += 1
            if n <= 0:
                raise ConnectionError("connection lost at %d" % done)
            f.write(view[:n])
            done += n
    s.close()
    return {"bytes": done, "recv_calls": calls}


def native_put(address, code, local, path):
    size = os.path.getsize(local)
    s = open_session(address, code)
    s.sendall(bytes([3]) + wire_string(path) + b"\1" + size.to_bytes(8, "big") + (0).to_bytes(8, "big"))
    read_status(s)
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    done = 0
    with open(local, "rb", buffering=0) as f:
        while done < size:
            n = f.readinto(view)
            if not n:
                raise OSError("file ended early")
            s.sendall(view[:n])
            done += n
    read_status(s)
    s.close()
    return {"bytes": done}


def parse_entries(data, at):
    """Returns (state, at, entries): state 1 at the end marker, 0 for more."""
    entries = 0
    while True:
        if at >= len(data):
            return 0, at, entries
        marker = data[at]
        if marker == 0:
            return 1, at, entries
        if marker != 1:
            raise ValueError("bad marker %d" % marker)
        if len(data) - at < 3:
            return 0, at, entries
        n = int.from_bytes(data[at + 1:at + 3], "big")
        if len(data) - at < 3 + n + 17:
            return 0, at, entries
        at += 3 + n + 17
        entries += 1


def native_list(address, code, path):
    s = open_session(address, code)
    s.sendall(bytes([1]) + wire_string(path))
    read_status(s)
    data = bytearray()
    at = 0
    records = 0
    calls = 0
    while True:
        part = s.recv(CHUNK)
        calls += 1
        if not part:
            raise ConnectionError("connection lost in the listing")
        data += part
        state, at, entries = parse_entries(data, at)
        records += entries
        if state:
            break
    s.close()
    return {"bytes": len(data), "records": records, "recv_calls": calls}


def native(args):
    mode = args[0]
    options = dict(a[2:].split("=", 1) for a in args[1:] if a.startswith("--"))
    reps = int(options.get("reps", "1"))
    failures = 0
    for rep in range(reps):
        stored = options.get("stored")
        if stored and os.path.exists(stored):
            os.unlink(stored)
        if mode == "get" and os.path.exists(options["local"]):
            os.unlink(options["local"])
        start = time.perf_counter()
        try:
            if mode == "get":
                figures = native_get(options["address"], options["code"], options["path"], options["local"])
            elif mode == "put":
                figures = native_put(options["address"], options["code"], options["local"], options["path"])
            else:
                figures = native_list(options["address"], options["code"], options["path"])
            figures["ok"] = 1
        except (OSError, ValueError) as e:
            print("native %s: %s" % (mode, e), file=sys.stderr)
            figures = {"ok": 0}
            failures += 1
        figures.update({"mode": mode, "rep": rep, "seconds": time.perf_counter() - start})
        print("RESULT " + json.dumps(figures), flush=True)
    stored = options.get("stored")
    if stored and os.path.exists(stored):
        os.unlink(stored)
    return 1 if failures else 0
