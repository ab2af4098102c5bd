#!/usr/bin/env python3
"""Native side of the Vantrel bench (scripts/bench.sh).

  vtbench.py make-data ROOT [--mib N]        the phone simulator's folder tree
  vtbench.py native get|put|list ...         native client of the simulator:
                                             shows what the simulator itself can do
  vtbench.py run CASE ARCH OUT.jsonl -- CMD  runs CMD, keeps its RESULT lines
  vtbench.py curl CASE OUT.jsonl -- CMD      runs curl -w, keeps its figures
  vtbench.py rtt CASE OUT.jsonl --address=A --count=N [--interval=S]
                                             round trips of the link: TCP connects
  vtbench.py report OUT.jsonl MACHINE TXT    the table, and the listing chart
                                             (TXT with .svg for .txt)
"""
import hashlib
import hmac
import json
import os
import socket
import statistics
import subprocess
import sys
import time

PORT = 8738
CHUNK = 262144
LIST_SIZES = (1000, 20000, 100000)
SMALL_FILES = 1000


# ---------------------------------------------------------------- data

def make_data(root, mib):
    for sub in ("big", "small", "up", "dirs"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    # 16 MiB of random bytes repeated, each copy with its own first 8 bytes,
    # so a misplaced chunk shows in a comparison.
    block = bytearray(os.urandom(16 << 20))
    with open(os.path.join(root, "big", "data.bin"), "wb", buffering=0) as f:
        for i in range(mib // 16):
            block[0:8] = i.to_bytes(8, "big")
            f.write(block)
        rest = (mib % 16) << 20
        if rest:
            f.write(block[:rest])
    small = os.urandom(4096)
    for i in range(SMALL_FILES):
        with open(os.path.join(root, "small", "f%04d.bin" % i), "wb") as f:
            f.write(small)
    for n in LIST_SIZES:
        folder = os.path.join(root, "list%d" % n)
        os.makedirs(folder, exist_ok=True)
        for i in range(n):
            fd = os.open(os.path.join(folder, "IMG_20240101_%06d.jpg" % i), os.O_CREAT | os.O_WRONLY, 0o644)
            os.close(fd)


# ---------------------------------------------------------------- native client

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


def rtt(case, out, args):
    """One TCP connect is one round trip (SYN, SYN-ACK); the phone's greeting
    that follows is never read, the connection is closed at once."""
    options = dict(a[2:].split("=", 1) for a in args if a.startswith("--"))
    count = int(options.get("count", "20"))
    interval = float(options.get("interval", "0.2"))
    times = []
    for _ in range(count):
        start = time.perf_counter()
        try:
            s = socket.create_connection((options["address"], PORT), timeout=5)
            times.append(time.perf_counter() - start)
            s.close()
        except OSError:
            pass
        time.sleep(interval)
    append(out, [{"case": case, "arch": "native", "rc": 0, "ok": int(len(times) > 0), "ops": times,
                  "seconds": sum(times)}])
    print("  %-28s %-6s %d round trips, median %.2f ms" % (case, "native", len(times),
          statistics.median(times) * 1000.0 if times else 0), file=sys.stderr, flush=True)
    return 0 if times else 1


# ---------------------------------------------------------------- collecting

def append(out, records):
    with open(out, "a") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")


def run(case, arch, out, command, timeout=600):
    """Runs a bench program; its RESULT lines go to out with case and arch."""
    try:
        p = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, text=True)
        rc, stdout, stderr = p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        rc, stdout, stderr = -1, (e.stdout or b"").decode(errors="replace"), "timed out after %d s" % timeout
    records = []
    baseline = None
    for line in stdout.splitlines():
        if not line.startswith("RESULT "):
            continue
        r = json.loads(line[7:])
        if r.get("mode") == "baseline":
            baseline = r
            continue
        r.update({"case": case.replace("{mode}", r.get("mode", "")), "arch": arch, "rc": rc})
        if baseline:
            r["base_peak_ws"] = baseline.get("mem_peak_ws", 0)
            r["base_peak_pagefile"] = baseline.get("mem_peak_pagefile", 0)
            r["hooked"] = baseline.get("hooked", 0)
        records.append(r)
    append(out, records)
    summary = ", ".join("%.3fs" % r.get("seconds", 0) for r in records)
    print("  %-28s %-6s rc=%d %s" % (case, arch, rc, summary), file=sys.stderr, flush=True)
    if rc != 0:
        sys.stderr.write("".join("    | " + l + "\n" for l in stderr.splitlines()[-8:]))
    return 0 if rc == 0 and records else 1


def run_curl(case, out, command, timeout=600):
    """curl with -w '%{time_total} %{size_download} %{size_upload} %{http_code}'."""
    try:
        p = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, text=True)
        rc, stdout = p.returncode, p.stdout
    except subprocess.TimeoutExpired:
        rc, stdout = -1, ""
    fields = stdout.split()
    ok = rc == 0 and len(fields) == 4 and fields[3] in ("200", "201", "204")
    r = {"case": case, "arch": "native", "rc": rc, "ok": int(ok)}
    if len(fields) == 4:
        r.update({"seconds": float(fields[0]), "bytes": int(float(fields[1]) + float(fields[2])), "http": fields[3]})
    append(out, [r])
    print("  %-28s %-6s rc=%d %s" % (case, "native", rc, " ".join(fields)), file=sys.stderr, flush=True)
    return 0 if ok else 1


# ---------------------------------------------------------------- report

def load(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def good(r):
    if r.get("rc", 0) != 0:
        return False
    if "result" in r and r["result"] != 0:
        return False
    if "ok" in r and not r["ok"]:
        return False
    if r.get("failed"):
        return False
    return True


def pick(records, case, arch):
    return [r for r in records if r["case"] == case and r["arch"] == arch and good(r)]


def spread(values):
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return 0.0
    k = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


MIB = 1024.0 * 1024.0


def rate(r):
    return r["bytes"] / r["seconds"] / MIB if r.get("seconds") else 0.0


class Table:
    def __init__(self):
        self.rows = []
        self.medians = {}

    def section(self, title):
        self.rows.append(["section", title])

    def row(self, key, label, arch, values, unit, fmt, ratio="", bound=""):
        """Adds a row of median, min and max; returns the median or None."""
        s = spread(values)
        if s is not None:
            self.medians[key] = s[0]
        # ratio and bound may be callables, evaluated once this row's median is known
        ratio = ratio() if callable(ratio) else ratio
        bound = bound() if callable(bound) else bound
        if s is None:
            self.rows.append(["row", label, arch, "-", "-", "-", unit, ratio, bound or "no valid run"])
            return None
        self.rows.append(["row", label, arch, fmt % s[0], fmt % s[1], fmt % s[2], unit, ratio, bound])
        return s[0]

    def set_ratio(self, text):
        self.rows[-1][7] = text

    def percent(self, key, reference, label):
        a, b = self.medians.get(key), self.medians.get(reference)
        return "%.1f %% of %s" % (100.0 * a / b, label) if a and b else ""

    def times(self, key, reference, label):
        a, b = self.medians.get(key), self.medians.get(reference)
        return "%.1f x %s" % (a / b, label) if a and b else ""

    def render(self):
        widths = [52, 6, 9, 9, 9, 6, 30]
        head = ["figure", "arch", "median", "min", "max", "unit", "ratio (of medians)", "bound by"]
        left = (0, 1, 5, 6)

        def cells(values):
            text = "  ".join(v.ljust(w) if i in left else v.rjust(w) for i, (v, w) in enumerate(zip(values, widths)))
            return (text + "  " + values[7]).rstrip()

        out = [cells(head), "-" * 150]
        for r in self.rows:
            if r[0] == "section":
                out += ["", r[1]]
            else:
                out.append(cells(r[1:]))
        return "\n".join(out)


def report(results_path, machine_path, out_path):
    rs = load(results_path)
    t = Table()
    arches = ("x64", "x86")

    def values(case, arch, f):
        out = []
        for r in pick(rs, case, arch):
            try:
                out.append(f(r))
            except KeyError:  # a figure this run did not record
                pass
        return out

    def ms(r):
        return r["seconds"] * 1000.0

    def paired(case, reference, arch):
        """Median of the ratios of runs made in the same round (bench.sh runs
        every kind once per round), which cancels slow drift of the machine."""
        a = [r for r in rs if r["case"] == case and r["arch"] == arch]
        b = [r for r in rs if r["case"] == reference and r["arch"] == arch]
        if not a or len(a) != len(b):
            return ""
        ratios = [rate(x) / rate(y) for x, y in zip(a, b) if good(x) and good(y) and rate(y)]
        return "; paired %.1f %%" % (100.0 * statistics.median(ratios)) if ratios else ""

    def med(case, arch, f):
        v = values(case, arch, f)
        return "%.0f" % statistics.median(v) if v else "-"

    # 1 and 2: transfers
    for kind, title, verb, calls in (
            ("get", "1. Download of 1 GiB, phone simulator -> local file (tmpfs)", "FsGetFileW", "recv_calls"),
            ("put", "2. Upload of 1 GiB, local file (tmpfs) -> phone simulator", "FsPutFileW", "send_calls")):
        t.section(title)
        t.row(kind + ".native", "simulator, native %s (python, 256 KiB)" % ("reader" if kind == "get" else "sender"),
              "native", values(kind + ".native", "native", rate), "MiB/s", "%.0f",
              bound="the simulator and the kernel's TCP: what the sender side can do")
        t.row(kind + ".curl", "(b) curl %s local nginx" % ("<-" if kind == "get" else "-> (PUT) "), "native",
              values(kind + ".curl", "native", rate), "MiB/s", "%.0f", bound="native client and server, no Wine")
        for arch in arches:
            t.row(kind + ".ref." + arch, "(a) minimal Wine program, one 256 KiB buffer", arch,
                  values(kind + ".ref", arch, rate), "MiB/s", "%.0f",
                  ratio=lambda: t.percent(kind + ".ref." + arch, kind + ".native", "native"),
                  bound="Wine's recv/send and file calls (the limit under Wine)")
            t.medians[kind + ".run." + arch] = (statistics.median(values(kind + ".plugin", arch, ms))
                                                if values(kind + ".plugin", arch, ms) else None)
            t.row(kind + ".plugin." + arch, verb + " through the DLL", arch,
                  values(kind + ".plugin", arch, rate), "MiB/s", "%.0f",
                  ratio=lambda: t.percent(kind + ".plugin." + arch, kind + ".ref." + arch, "(a)") +
                  paired(kind + ".plugin", kind + ".ref", arch),
                  bound=lambda: "goal: at least 95 % of (a); " + t.percent(kind + ".plugin." + arch, kind + ".curl", "(b)"))
            t.row(kind + ".calls." + arch, "  %s calls of the DLL per run" % calls.split("_")[0], arch,
                  values(kind + ".plugin", arch, lambda r: r[calls]), "calls", "%.0f",
                  bound="(a) makes " + med(kind + ".ref", arch, lambda r: r[calls]))
            for field, text, ref_field in ((("recv", "recv", "transfer"), ("write", "WriteFile", "file")) if kind == "get"
                                           else (("read", "ReadFile", "file"), ("send", "send", "transfer"))):
                t.row(kind + "." + field + "." + arch, "  time inside %s (DLL)" % text, arch,
                      values(kind + ".plugin", arch, lambda r: r[field + "_seconds"] * 1000.0), "ms", "%.0f",
                      ratio=lambda: t.percent(kind + "." + field + "." + arch, kind + ".run." + arch, "the run"),
                      bound="(a): " + med(kind + ".ref", arch, lambda r: r[ref_field + "_seconds"] * 1000.0) + " ms")

    # 3: listings
    t.section("3. Folder listing through FsFindFirstW/FsFindNextW, time to the last record")
    for n in LIST_SIZES:
        case = "list%d" % n
        t.row(case + ".native", "%d entries: simulator -> native reader" % n, "native",
              values(case + ".native", "native", ms), "ms", "%.1f", bound="the simulator (readdir, stat, encoding)")
        for arch in arches:
            t.row(case + ".ref." + arch, "%d: (a) Wine reader, 256 KiB reads" % n, arch,
                  values(case + ".ref", arch, ms), "ms", "%.1f",
                  bound="the simulator; %s recv calls" % med(case + ".ref", arch, lambda r: r["recv_calls"]))
            t.row(case + ".refrec." + arch, "%d: (a) + building the find records" % n, arch,
                  values(case + ".refrec", arch, ms), "ms", "%.1f",
                  ratio=lambda: t.times(case + ".refrec." + arch, case + ".ref." + arch, "(a)"),
                  bound="the least a buffered reader takes")
            if n == 1000:
                t.row(case + ".reffields." + arch, "%d: (a) with one recv per field" % n, arch,
                      values(case + ".reffields", arch, ms), "ms", "%.1f",
                      ratio=lambda: t.times(case + ".reffields." + arch, case + ".ref." + arch, "(a)"),
                      bound="Wine's cost per recv call: %s us" % ("%.1f" % statistics.median(
                          values(case + ".reffields", arch, lambda r: r["seconds"] / r["recv_calls"] * 1e6))
                          if values(case + ".reffields", arch, ms) else "-"))
            t.row(case + ".plugin." + arch, "%d: DLL" % n, arch,
                  values(case + ".plugin", arch, ms), "ms", "%.1f",
                  ratio=lambda: t.times(case + ".plugin." + arch, case + ".refrec." + arch, "(a) + records"),
                  bound="goal: at most 1.5 x (a) + records")
            t.row(case + ".calls." + arch, "  recv calls of the DLL", arch,
                  values(case + ".plugin", arch, lambda r: r["recv_calls"]), "calls", "%.0f")
            if t.medians.get(case + ".calls." + arch):
                t.set_ratio("%.2f per entry" % (t.medians[case + ".calls." + arch] / n))
            t.row(case + ".recvtime." + arch, "  time inside those recv calls", arch,
                  values(case + ".plugin", arch, lambda r: r["recv_seconds"] * 1000.0), "ms", "%.1f",
                  ratio=lambda: t.percent(case + ".recvtime." + arch, case + ".plugin." + arch, "the listing"))
            t.row(case + ".percall." + arch, "  one recv call", arch,
                  values(case + ".plugin", arch, lambda r: r["recv_seconds"] / max(1, r["recv_calls"]) * 1e6),
                  "us", "%.1f")

    # 4: per-operation cost
    def ops_per_run(case):
        rows = [r for r in rs if r["case"] == case and "ops" in r]
        return format(len(rows[0]["ops"]), ",") if rows else "-"
    t.section("4. Per-operation cost, one connection per operation: %s per run (handshakes of (a): %s per run)"
              % (ops_per_run("mkdir"), ops_per_run("handshake")))
    for arch in arches:
        for case, label in (("connect", "(a) bare TCP connect + close"),
                            ("handshake", "(a) connect + handshake + close"),
                            ("handshake_kept", "(a) the same, generator kept open"),
                            ("handshake_pref", "(a) the same, system's preferred generator"),
                            ("getmany", "FsGetFileW of a 4 KiB file"),
                            ("mkdir", "FsMkDirW"),
                            ("rmdir", "FsRemoveDirW")):
            rows = pick(rs, case, arch)
            key = case + "." + arch
            t.row(key + ".rate", label + ": ops per second", arch,
                  [len(r["ops"]) / r["seconds"] for r in rows], "ops/s", "%.0f")
            t.row(key + ".med", "  one operation, median", arch,
                  [statistics.median(r["ops"]) * 1000.0 for r in rows], "ms", "%.2f",
                  ratio=lambda: "" if case == "connect" else t.times(key + ".med", "connect." + arch + ".med", "connect"))
            t.row(key + ".p99", "  one operation, 99th percentile", arch,
                  [percentile(r["ops"], 99) * 1000.0 for r in rows], "ms", "%.2f")
            if case in ("getmany", "mkdir", "rmdir"):
                # Where one operation's time goes, from the DLL's timed imports.
                for names, text in ((("random",), "random generator (BCryptGenRandom)"),
                                    (("recv",), "recv"), (("send",), "send"),
                                    (("connect", "select"), "connect + select"),
                                    (("profile",), "settings reads (GetPrivateProfileStringW)"),
                                    (("create", "write", "move", "attributes", "settime", "close"),
                                     "local file: create, write, move, attributes, time, close")):
                    if case != "getmany" and names[0] == "create":
                        continue
                    per_op = [sum(r[n + "_seconds"] for n in names) / len(r["ops"]) * 1000.0 for r in rows
                              if all(n + "_seconds" in r for n in names)]
                    calls = ["%.0f" % statistics.median([r[n + "_calls"] / len(r["ops"]) for r in rows if n + "_calls" in r])
                             for n in names if any(n + "_calls" in r for r in rows)]
                    t.row(key + "." + names[0], "  of which " + text, arch, per_op, "ms", "%.2f",
                          ratio=lambda: t.percent(key + "." + names[0], key + ".med", "the operation"),
                          bound=" + ".join(calls) + " call(s) per operation" if calls else "")
            if case in ("getmany", "mkdir", "rmdir"):
                # The goal: the operation less its own file work (the local
                # file of a download; the settings reads of every operation
                # are shown apart) against a handshake with the generator
                # kept open.
                # Paired: the median of the ratios of runs made in the same
                # round (bench.sh runs every kind once per round).
                own_names = ("create", "write", "move", "attributes", "settime", "close")

                def ratios(settings_too, case=case):
                    refs = [r for r in rs if r["case"] == "handshake_kept" and r["arch"] == arch]
                    ops = [r for r in rs if r["case"] == case and r["arch"] == arch]
                    if not refs or len(refs) != len(ops):
                        return []
                    out = []
                    for op, ref in zip(ops, refs):
                        if not (good(op) and good(ref)):
                            continue
                        names = (own_names if case == "getmany" else ()) + (("profile",) if settings_too else ())
                        own = sum(op.get(n + "_seconds", 0.0) for n in names) / len(op["ops"])
                        out.append((statistics.median(op["ops"]) - own) / statistics.median(ref["ops"]))
                    return out

                def goal():
                    plain, apart = ratios(False), ratios(True)
                    if not plain:
                        return ""
                    return "paired %.2f x; %.2f x with the settings reads as own file work" % (
                        statistics.median(plain), statistics.median(apart))
                t.rows.append(["row", "  goal: (operation - its file work) / (a) kept", arch, "", "", "", "",
                               goal(), "goal: at most 1.5"])
            if case == "handshake":
                for phase, text in (("connect", "TCP connect"), ("greeting", "greeting received"),
                                    ("random", "random generator: acquire, draw, release"),
                                    ("proofs", "proofs and verdict")):
                    t.row(key + "." + phase, "  of which " + text, arch,
                          [statistics.median(r["phase_" + phase]) * 1000.0 for r in rows], "ms", "%.2f",
                          ratio=lambda: t.percent(key + "." + phase, key + ".med", "the handshake"))

    # 5: root listing
    t.section("5. Root listing, FsFindFirstW(\\) to the last record")
    for arch in arches:
        t.row("root1." + arch, "one phone answering", arch, values("root1", arch, ms), "ms", "%.0f",
              bound="discovery: one 300 ms window (floor 300 ms)")
        t.row("root0." + arch, "no phone answering", arch, values("root0", arch, ms), "ms", "%.0f",
              bound="discovery: two 300 ms windows (floor 600 ms)")

    # 6: memory
    t.section("6. Peak memory of the host process: increase over the process with the DLL loaded and initialised")
    for arch in arches:
        base = values("get.plugin", arch, lambda r: r["base_peak_ws"] / MIB)
        t.row("membase." + arch, "baseline peak working set (Wine, DLL loaded)", arch, base, "MiB", "%.1f")
        for case, label, need in (("get.ref", "(a) download reference", "its 256 KiB buffer"),
                                  ("get.plugin", "download 1 GiB", "one 256 KiB buffer"),
                                  ("put.plugin", "upload 1 GiB", "one 256 KiB buffer"),
                                  ("getmany", "1,000 downloads of 4 KiB", "one 256 KiB buffer"),
                                  ("root1", "root listing", "256 records (144 KiB)"),
                                  ("list1000.plugin", "listing of 1,000", "1,024 records (0.6 MiB)"),
                                  ("list20000.plugin", "listing of 20,000", "32,768 records (18.5 MiB)"),
                                  ("list100000.refrec", "(a) + records, 100,000", "131,072 records (74 MiB)"),
                                  ("list100000.plugin", "listing of 100,000", "131,072 records (74 MiB)")):
            rows = pick(rs, case, arch)
            if rows and "base_peak_ws" not in rows[0]:
                continue
            t.row("mem." + case + "." + arch, label + ": peak working set", arch,
                  [(r["mem_peak_ws"] - r["base_peak_ws"]) / MIB for r in rows], "MiB", "%.1f", bound="needs " + need)
            t.row("memp." + case + "." + arch, "  peak pagefile usage", arch,
                  [(r["mem_peak_pagefile"] - r["base_peak_pagefile"]) / MIB for r in rows], "MiB", "%.1f")

    # 7: the link of the Wi-Fi profile (bench.sh --wifi)
    link = [r for r in rs if r["case"] == "link"]
    if link:
        delay, cap = link[0]["delay_ms"], link[0]["cap_mbit"]
        cap_mib = cap * 1e6 / 8 / MIB
        t.section("7. The Wi-Fi link: %g ms each way, %g Mbit/s (%.1f MiB/s); costs in round trips of the idle link"
                  % (delay, cap, cap_mib))
        for case, label in (("rtt.idle", "round trip, idle link (one TCP connect)"),
                            ("rtt.load", "round trip during a download through the DLL")):
            t.row(case, label, "native", [x * 1000.0 for r in pick(rs, case, "native") for x in r["ops"]], "ms", "%.2f",
                  bound="the link's delay both ways: %g ms" % (2 * delay))
        trip = t.medians.get("rtt.idle")
        for kind, verb in (("get", "download"), ("put", "upload")):
            for case, arch, label in ((kind + ".native", "native", "simulator, native client"),
                                      (kind + ".ref", "x64", "(a) minimal Wine program"),
                                      (kind + ".plugin", "x64", "the DLL"),
                                      (kind + ".ref", "x86", "(a) minimal Wine program"),
                                      (kind + ".plugin", "x86", "the DLL")):
                t.row("cap." + case + "." + arch, "%s: %s" % (verb, label), arch,
                      values(case, arch, rate), "MiB/s", "%.1f",
                      ratio=lambda: "%.1f %% of the cap" % (100.0 * t.medians["cap." + case + "." + arch] / cap_mib)
                      if t.medians.get("cap." + case + "." + arch) else "",
                      bound="goal: at least 90 % of the cap")
        needs = (("connect", "TCP connect + close", 1, "connect"),
                 ("handshake_kept", "(a) connect + handshake, generator kept", 3, "connect, greeting, proofs"),
                 ("getmany", "FsGetFileW of 4 KiB", 4, "connect, greeting, proofs, request and status"),
                 ("mkdir", "FsMkDirW", 4, "connect, greeting, proofs, request and status"),
                 ("rmdir", "FsRemoveDirW", 4, "connect, greeting, proofs, request and status"))
        for arch in arches:
            for case, label, need, why in needs:
                key = "trips." + case + "." + arch
                t.row(key, label + ", one operation", arch,
                      [statistics.median(r["ops"]) * 1000.0 for r in pick(rs, case, arch)], "ms", "%.2f",
                      ratio=lambda: "%.2f round trips" % (t.medians[key] / trip) if trip and t.medians.get(key) else "",
                      bound="the protocol needs %d: %s" % (need, why))
            for n in LIST_SIZES:
                # The reply's size, as the reference counted it.
                sizes = values("list%d.ref" % n, arch, lambda r: r["bytes"])
                wire = statistics.median(sizes) if sizes else 0
                for case, label in (("list%d.refrec" % n, "(a) + records"), ("list%d.plugin" % n, "DLL")):
                    key = "trips." + case + "." + arch
                    floor = 4 * (trip or 0) + wire / (cap * 1e6 / 8) * 1000.0
                    t.row(key, "listing of %d: %s" % (n, label), arch, values(case, arch, ms), "ms", "%.1f",
                          ratio=lambda: "%.2f round trips" % (t.medians[key] / trip) if trip and t.medians.get(key) else "",
                          bound="4 round trips + %.2f MB at the cap: %.1f ms" % (wire / 1e6, floor))

    with open(machine_path) as f:
        machine = f.read().rstrip()
    text = machine + "\n\n" + t.render() + "\n"
    svg_path = os.path.splitext(out_path)[0] + "-listing.svg"
    with open(svg_path, "w") as f:
        f.write(listing_chart(rs, values, ms, machine.splitlines()[0]))
    with open(out_path, "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return 0


def listing_chart(rs, values, ms, title):
    """Listing time against entry count, both axes logarithmic, as plain SVG."""
    import math
    series = []
    colours = {"plugin": "#c0392b", "refrec": "#2471a3", "ref": "#7f8c8d"}
    names = {"plugin": "DLL", "refrec": "(a) + building the find records", "ref": "(a) Wine reader, 256 KiB reads"}
    for kind in ("plugin", "refrec", "ref"):
        for arch, dash in (("x64", ""), ("x86", "6,4")):
            points = []
            for n in LIST_SIZES:
                v = values("list%d.%s" % (n, kind), arch, ms)
                if v:
                    points.append((n, statistics.median(v)))
            if points:
                series.append((names[kind] + ", " + arch, colours[kind], dash, points))
    width, height, left, right, top, bottom = 760, 480, 80, 20, 50, 150
    all_y = [y for s in series for _, y in s[3]] or [1.0]
    y_low = 10 ** math.floor(math.log10(max(min(all_y), 0.01)))
    y_high = 10 ** math.ceil(math.log10(max(all_y)))
    if y_high <= y_low:
        y_high = y_low * 10
    x_low, x_high = 500.0, 200000.0

    def px(n):
        return left + (math.log10(n) - math.log10(x_low)) / (math.log10(x_high) - math.log10(x_low)) * (width - left - right)

    def py(v):
        return top + (math.log10(y_high) - math.log10(v)) / (math.log10(y_high) - math.log10(y_low)) * (height - top - bottom)

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">'
           % (width, height), '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="20" font-size="14">Folder listing: time to the last record against entries</text>' % left,
           '<text x="%d" y="36" fill="#555">%s</text>' % (left, title.replace("&", "&amp;").replace("<", "&lt;"))]
    decade = y_low
    while decade <= y_high * 1.001:
        y = py(decade)
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (left, y, width - right, y))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%g ms</text>' % (left - 6, y + 4, decade))
        decade *= 10
    for n in LIST_SIZES:
        x = px(n)
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, top, x, height - bottom))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (x, height - bottom + 16, format(n, ",")))
    out.append('<text x="%d" y="%d" text-anchor="middle">entries in the folder</text>'
               % ((left + width - right) // 2, height - bottom + 34))
    for i, (label, colour, dash, points) in enumerate(series):
        path = " ".join("%.1f,%.1f" % (px(n), py(v)) for n, v in points)
        out.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="2" stroke-dasharray="%s"/>'
                   % (path, colour, dash))
        for n, v in points:
            out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (px(n), py(v), colour))
        y = height - bottom + 56 + i * 15
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="2" stroke-dasharray="%s"/>'
                   % (left, y - 4, left + 30, y - 4, colour, dash))
        out.append('<text x="%d" y="%d">%s</text>' % (left + 38, y, label))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command = argv[1]
    if command == "make-data":
        mib = 1024
        if "--mib" in argv:
            mib = int(argv[argv.index("--mib") + 1])
        make_data(argv[2], mib)
        return 0
    if command == "native":
        return native(argv[2:])
    if command in ("run", "curl"):
        split = argv.index("--")
        if command == "run":
            return run(argv[2], argv[3], argv[4], argv[split + 1:])
        return run_curl(argv[2], argv[3], argv[split + 1:])
    if command == "report":
        return report(argv[2], argv[3], argv[4])
    if command == "rtt":
        return rtt(argv[2], argv[3], argv[4:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
