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

This file runs the cases and keeps their figures; the folder tree comes from
bench_data.py, the native client from bench_client.py and the report from
bench_report.py.
"""
import json
import socket
import statistics
import subprocess
import sys
import time

from bench_client import PORT, native
from bench_data import make_data
from bench_report import report


# ---------------------------------------------------------------- running the cases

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
