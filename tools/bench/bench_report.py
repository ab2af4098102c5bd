"""The bench's report: the table of medians with their bounds, and the chart
of listing time against entries."""
import json
import os
import statistics
import sys

from bench_data import LIST_SIZES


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
        # A section that no run of this bench measured (bench.sh --ops) is
        # left out rather than shown as rows of dashes.
        sections, current = [], None
        for r in self.rows:
            if r[0] == "section":
                current = [r[1], []]
                sections.append(current)
            elif current is not None:
                current[1].append(r)
        for title, rows in sections:
            if not any(r[3] != "-" for r in rows):
                continue
            out += ["", title]
            out += [cells(r[1:]) for r in rows]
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
                                    (("socket", "closesocket", "ioctlsocket", "setsockopt"),
                                     "socket, close, options"),
                                    (("malloc", "free"), "memory: malloc, free"),
                                    (("profile", "profilesection"), "settings reads (GetPrivateProfileSectionW, -StringW)"),
                                    (("unprotect",), "stored code unprotected (CryptUnprotectData)"),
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
                # kept open. The reference handshakes are made in the same
                # run, one after every operation, so that both are timed
                # under the same load; then the median over the runs.
                own_names = ("create", "write", "move", "attributes", "settime", "close")
                t.row(key + ".ref", "  reference handshake after each, median", arch,
                      [statistics.median(r["ref_ops"]) * 1000.0 for r in rows if r.get("ref_ops")], "ms", "%.2f")

                def ratios(settings_too, case=case):
                    out = []
                    for op in pick(rs, case, arch):
                        if not op.get("ref_ops"):
                            continue
                        names = (own_names if case == "getmany" else ()) + (("profile", "profilesection") if settings_too else ())
                        own = sum(op.get(n + "_seconds", 0.0) for n in names) / len(op["ops"])
                        out.append((statistics.median(op["ops"]) - own) / statistics.median(op["ref_ops"]))
                    return out

                def goal():
                    plain, apart = ratios(False), ratios(True)
                    if not plain:
                        return ""
                    return "%.2f x (runs %s); %.2f x with the settings reads as own file work" % (
                        statistics.median(plain), ", ".join("%.2f" % v for v in plain), statistics.median(apart))
                t.rows.append(["row", "  goal: (operation - its file work) / the reference after it", arch, "", "", "",
                               "", goal(), "goal: at most 1.5"])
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
