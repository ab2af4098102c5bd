#!/usr/bin/env bash
# Network namespaces and Wine prefixes for running the plug-in safely.
# Sourced by test.sh, demo.sh and bench.sh. Everything the plug-in sends
# (broadcasts included) stays inside namespaces made here; each namespace gets
# its own Wine prefix whose wineserver is started inside it, because Wine
# creates sockets in the wineserver process.
#
# Names: vt-<run>-pc (the PC: lo, v0 10.213.0.1/24, d0 10.213.9.1/24 down) and
# vt-<run>-ph (the far end of v0: p0 10.213.0.2/24). Records of live runs are
# kept in $VT_STATE so that a later run can remove what a crashed one left.

VT_STATE=${VT_STATE:-/run/vantrel}
VT_CACHE=${VT_CACHE:-/var/cache/vantrel}
VT_TEMPLATE="$VT_CACHE/prefix-template"
VT_RUN=""
VT_PIDS=()

vt_log() { echo "[vantrel] $*" >&2; }

# Removes namespaces, servers and scratch of runs whose owner process is gone.
vt_clean_leftovers() {
  mkdir -p "$VT_STATE"
  local record run owner
  for record in "$VT_STATE"/*.run; do
    [ -e "$record" ] || continue
    run=$(basename "$record" .run)
    owner=$(cat "$record" 2>/dev/null || echo 0)
    if [ "$owner" != 0 ] && kill -0 "$owner" 2>/dev/null; then continue; fi
    vt_log "removing leftovers of run $run"
    vt_remove_run "$run"
  done
  # Namespaces of ours without a record (a crash before the record was written).
  local ns
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^vt-' || true); do
    run=${ns#vt-}; run=${run%-*}
    [ -e "$VT_STATE/$run.run" ] && continue
    vt_log "removing leftover namespace $ns"
    vt_remove_namespace "$ns"
  done
}

vt_remove_namespace() {
  local ns=$1 pid
  # Stop whatever still runs inside it; these are processes of our own runs.
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}

vt_remove_run() {
  local run=$1 dir="/tmp/vt-$1"
  if [ -d "$dir/prefix" ]; then
    WINEPREFIX="$dir/prefix" timeout 20 wineserver -k 2>/dev/null || true
  fi
  local ns
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^vt-$run-" || true); do
    vt_remove_namespace "$ns"
  done
  if [ -d "$dir/mnt" ]; then
    local m
    for m in "$dir"/mnt/*; do mountpoint -q "$m" 2>/dev/null && umount -l "$m" 2>/dev/null || true; done
  fi
  rm -rf "$dir"
  rm -f "$VT_STATE/$run.run"
}

# A prefix made once per machine, copied for every run (a fresh prefix takes
# several seconds, a copy about two). wineboot itself runs inside a namespace
# with loopback only.
vt_make_template() {
  [ -f "$VT_TEMPLATE/system.reg" ] && return 0
  mkdir -p "$VT_CACHE"
  local ns="vt-tpl$$-pc"
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  rm -rf "$VT_TEMPLATE.tmp"
  vt_log "creating the Wine prefix template (once per machine)"
  ip netns exec "$ns" env WINEPREFIX="$VT_TEMPLATE.tmp" WINEDLLOVERRIDES="mscoree=;mshtml=" WINEDEBUG=-all \
    wineboot -i >/dev/null 2>&1 || true
  ip netns exec "$ns" env WINEPREFIX="$VT_TEMPLATE.tmp" wineserver -w 2>/dev/null || true
  vt_remove_namespace "$ns"
  if [ ! -f "$VT_TEMPLATE.tmp/system.reg" ]; then
    vt_log "wineboot failed to create a prefix"
    return 1
  fi
  mv "$VT_TEMPLATE.tmp" "$VT_TEMPLATE"
}

# Creates the run's namespaces and links; sets VT_RUN, VT_PC, VT_PH, VT_DIR.
vt_start_run() {
  vt_clean_leftovers
  VT_RUN="r$$"
  VT_DIR="/tmp/vt-$VT_RUN"
  VT_PC="vt-$VT_RUN-pc"
  VT_PH="vt-$VT_RUN-ph"
  mkdir -p "$VT_STATE" "$VT_DIR"
  echo $$ > "$VT_STATE/$VT_RUN.run"
  ip netns add "$VT_PC"
  ip netns add "$VT_PH"
  ip -n "$VT_PC" link set lo up
  ip -n "$VT_PH" link set lo up
  ip link add "vt$VT_RUN-a" type veth peer name "vt$VT_RUN-b"
  ip link set "vt$VT_RUN-a" netns "$VT_PC" name v0
  ip link set "vt$VT_RUN-b" netns "$VT_PH" name p0
  ip -n "$VT_PC" addr add 10.213.0.1/24 dev v0
  local i
  # Responder addresses 10.213.0.10-49 are local routes, not interface
  # addresses: each interface address is one record of the interface list, and
  # 40 more records would overflow the 32 that discovery asks for, leaving it
  # with no directed broadcast at all. Binding and ARP work the same.
  for i in $(seq 10 49); do ip -n "$VT_PC" route add local "10.213.0.$i/32" dev lo table local; done
  ip -n "$VT_PC" link set v0 up
  ip -n "$VT_PH" addr add 10.213.0.2/24 dev p0
  ip -n "$VT_PH" link set p0 up
  # Broadcasts to 255.255.255.255 need a route; keep it on the test link.
  ip -n "$VT_PC" route add 255.255.255.255 dev v0
  ip -n "$VT_PH" route add 255.255.255.255 dev p0
  # A link that is down, with an address: discovery must skip it.
  ip link add "vt$VT_RUN-c" type veth peer name "vt$VT_RUN-d"
  ip link set "vt$VT_RUN-c" netns "$VT_PC" name d0
  ip link set "vt$VT_RUN-d" netns "$VT_PC" name d1
  ip -n "$VT_PC" addr add 10.213.9.1/24 dev d0
  export VT_RUN VT_DIR VT_PC VT_PH
}

# Gives the run its own prefix with a persistent wineserver started inside the
# PC namespace; sets WINEPREFIX.
vt_start_wine() {
  vt_make_template
  cp -a "$VT_TEMPLATE" "$VT_DIR/prefix"
  export WINEPREFIX="$VT_DIR/prefix"
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES="mscoree=;mshtml="
  ip netns exec "$VT_PC" env WINEPREFIX="$WINEPREFIX" wineserver -p </dev/null >/dev/null 2>&1
  # Wine's background services start with the first program and stay for the
  # run; start them here with no pipes of ours open, or they would hold those
  # pipes (and everything reading them) until the end of the run.
  ip netns exec "$VT_PC" wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# The bench's listener (tests/support/bench_guard.h): on 127.0.0.1 inside the
# PC namespace for the rest of the run, it answers every connection with a
# token made for this run. Wine creates sockets in the wineserver, so only a
# program whose wineserver runs inside the namespace reaches it: the test
# programs check this before anything else and refuse to run otherwise. Sets
# and exports VANTREL_BENCH_PORT and VANTREL_BENCH_TOKEN.
vt_start_guard() {
  [ -n "${VT_GUARD_PID:-}" ] && [ "${VT_GUARD_NS:-}" = "$VT_PC" ] && kill -0 "$VT_GUARD_PID" 2>/dev/null && return 0
  local token ready="$VT_DIR/guard-$VT_PC.port" pid waited=0
  token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  rm -f "$ready"
  VANTREL_BENCH_TOKEN="$token" ip netns exec "$VT_PC" python3 -c '
import os, socket, sys
token = (os.environ["VANTREL_BENCH_TOKEN"] + "\n").encode()
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(128)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    c, _ = s.accept()
    try:
        c.settimeout(10)
        c.sendall(token)
    except OSError:
        pass
    c.close()
' "$ready" </dev/null >/dev/null 2>>"$VT_DIR/guard.log" &
  pid=$!
  VT_PIDS+=("$pid")
  # A loaded machine can take seconds to start Python: wait until it listens.
  while [ ! -s "$ready" ] && [ $waited -lt 600 ] && kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if [ ! -s "$ready" ]; then
    vt_log "the bench listener in $VT_PC does not start: $(tail -n 3 "$VT_DIR/guard.log" 2>/dev/null)"
    return 1
  fi
  VT_GUARD_PID=$pid
  VT_GUARD_NS=$VT_PC
  VANTREL_BENCH_PORT=$(cat "$ready")
  VANTREL_BENCH_TOKEN=$token
  export VANTREL_BENCH_PORT VANTREL_BENCH_TOKEN
}

# Proves that Wine's sockets live inside the namespace before any other Wine
# program runs: the canary makes the test programs' check on its own.
vt_canary() {
  local exe=$1 out rc attempt
  vt_start_guard || { vt_log "canary failed: no bench listener"; return 1; }
  # A start that Wine fails for a moment on a loaded machine is tried again;
  # a canary that ran and failed is not.
  for attempt in 1 2 3; do
    rc=0
    ip netns exec "$VT_PC" wine "$exe" </dev/null >"$VT_DIR/canary.out" 2>&1 || rc=$?
    out=$(cat "$VT_DIR/canary.out")
    echo "$out" | grep -q "^canary " && break
    vt_log "the canary did not start (exit $rc); trying again"
    sleep "$attempt"
  done
  if [ $rc -ne 0 ] || ! echo "$out" | grep -q "canary ok"; then
    vt_log "canary failed: Wine's sockets are not inside namespace $VT_PC ($out)"
    return 1
  fi
  vt_log "canary ok: Wine's sockets are inside $VT_PC"
}

vt_end_run() {
  [ -n "$VT_RUN" ] || return 0
  local pid
  for pid in "${VT_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  vt_remove_run "$VT_RUN"
  VT_RUN=""
}

# ---------------------------------------------------------------------------
# Small networks of several hosts (demo and end-to-end tests): every host is a
# namespace vt-<run>-<tag>, a "switch" is a namespace holding one bridge br0,
# and hosts are plugged into switches by veth links created inside the
# namespaces, so nothing of them appears in the machine's own namespace.
# Tags are short and without "-" (vt_clean_leftovers takes the run from the
# name).

VT_PORTS=0

# Starts a run of its own without the namespaces of vt_start_run: the record
# that lets a later run remove leftovers, VT_RUN and VT_DIR.
vt_begin_run() {
  vt_clean_leftovers
  VT_RUN="r$$"
  VT_DIR="/tmp/vt-$VT_RUN"
  mkdir -p "$VT_STATE" "$VT_DIR"
  echo $$ > "$VT_STATE/$VT_RUN.run"
  export VT_RUN VT_DIR
}

vt_ns() { echo "vt-$VT_RUN-$1"; }

# vt_add_host TAG: a namespace with loopback up.
vt_add_host() {
  local ns
  ns=$(vt_ns "$1")
  ip netns add "$ns" || return 1
  ip -n "$ns" link set lo up
}

# vt_add_switch TAG: a namespace with the bridge br0, up.
vt_add_switch() {
  vt_add_host "$1" || return 1
  local ns
  ns=$(vt_ns "$1")
  ip -n "$ns" link add br0 type bridge || return 1
  ip -n "$ns" link set br0 up
}

# vt_plug HOST IFNAME SWITCH ADDR/LEN: links the host (by tag) to the switch
# with a new interface IFNAME that carries ADDR.
vt_plug() {
  local host sw port
  host=$(vt_ns "$1"); sw=$(vt_ns "$3")
  VT_PORTS=$((VT_PORTS + 1))
  port="port$VT_PORTS"
  ip -n "$host" link add "$2" type veth peer name "$port" netns "$sw" || return 1
  ip -n "$sw" link set "$port" master br0 || return 1
  ip -n "$sw" link set "$port" up
  ip -n "$host" addr add "$4" dev "$2" || return 1
  ip -n "$host" link set "$2" up
}

# vt_build_lan PREFIX: the PC PREFIXpc with v0 10.213.0.1/24 on the switch
# PREFIXsw (the Wi-Fi), broadcasts leaving through v0. Phones are added with
# vt_add_phone_host. Sets VT_PC to the PC's namespace.
vt_build_lan() {
  local p=$1
  vt_add_switch "${p}sw" && vt_add_host "${p}pc" || return 1
  vt_plug "${p}pc" v0 "${p}sw" 10.213.0.1/24 || return 1
  ip -n "$(vt_ns "${p}pc")" route add 255.255.255.255 dev v0 || return 1
  VT_PC=$(vt_ns "${p}pc")
  export VT_PC
}

# vt_add_router PREFIX: a second subnet 10.213.2.0/24 (switch PREFIXfar)
# behind a router PREFIXrt (10.213.0.254 on PREFIXsw, 10.213.2.254 on
# PREFIXfar); the PC reaches it by a route, broadcasts do not cross.
vt_add_router() {
  local p=$1
  vt_add_switch "${p}far" && vt_add_host "${p}rt" || return 1
  vt_plug "${p}rt" r0 "${p}sw" 10.213.0.254/24 && vt_plug "${p}rt" r1 "${p}far" 10.213.2.254/24 || return 1
  ip netns exec "$(vt_ns "${p}rt")" sysctl -q -w net.ipv4.ip_forward=1 >/dev/null || return 1
  ip -n "$(vt_ns "${p}pc")" route add 10.213.2.0/24 via 10.213.0.254
}

# vt_add_phone_host TAG SWITCH ADDR ROUTER: a namespace for one phone at ADDR
# (a /24) on the switch, with its default route through ROUTER.
vt_add_phone_host() {
  vt_add_host "$1" && vt_plug "$1" eth0 "$2" "$3/24" || return 1
  ip -n "$(vt_ns "$1")" route add 255.255.255.255 dev eth0 || return 1
  [ -z "${4:-}" ] || ip -n "$(vt_ns "$1")" route add default via "$4"
}

# vt_move_host TAG OLD NEW: gives the host's eth0 the address NEW (a /24)
# instead of OLD, keeping its default route.
vt_move_host() {
  local ns gw
  ns=$(vt_ns "$1")
  gw=$(ip -n "$ns" route show default | awk '{print $3; exit}')
  ip -n "$ns" addr del "$2/24" dev eth0 || return 1
  ip -n "$ns" addr add "$3/24" dev eth0 || return 1
  [ -z "$gw" ] || ip -n "$ns" route replace default via "$gw"
}

# vt_start_phone TAG LOG PROGRAM ARGS...: starts a phone simulator inside the
# host's namespace with its output added to LOG, and waits until it serves TCP and
# UDP port 8738. Sets VT_LAST_PID (also added to VT_PIDS).
vt_start_phone() {
  local ns log=$2 pid i
  ns=$(vt_ns "$1"); shift 2
  ip netns exec "$ns" "$@" </dev/null >>"$log" 2>&1 &
  pid=$!
  VT_PIDS+=("$pid")
  VT_LAST_PID=$pid
  # Generous: a loaded machine can be slow to start it.
  for i in $(seq 1 600); do
    if ! kill -0 "$pid" 2>/dev/null; then
      vt_log "the phone simulator in $ns ended at once:"
      sed 's/^/    /' "$log" >&2
      return 1
    fi
    if [ -n "$(ip netns exec "$ns" ss -Hltn 'sport = :8738' 2>/dev/null)" ] &&
       [ -n "$(ip netns exec "$ns" ss -Hlun 'sport = :8738' 2>/dev/null)" ]; then
      return 0
    fi
    sleep 0.05
  done
  vt_log "the phone simulator in $ns does not serve port 8738 after 30 s"
  return 1
}

# vt_stop_pid PID: ends a process of ours and waits for it.
vt_stop_pid() {
  kill "$1" 2>/dev/null || return 0
  local i
  for i in $(seq 1 100); do
    # Gone, or ended and waiting to be reaped by a shell that is not this one.
    case "$(ps -o stat= -p "$1" 2>/dev/null)" in ""|Z*) wait "$1" 2>/dev/null; return 0 ;; esac
    sleep 0.05
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

# vt_remove_hosts PREFIX: removes the run's namespaces whose tag starts with
# PREFIX, with whatever runs in them.
vt_remove_hosts() {
  local ns
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^vt-$VT_RUN-$1" || true); do
    vt_remove_namespace "$ns"
  done
}

# Prints vantrel.ini as UTF-8 without carriage returns; the plug-in writes it
# in UTF-16 (with a byte-order mark), a file written by hand may be ANSI.
vt_ini_text() {
  local file=$1
  [ -f "$file" ] || return 0
  if [ "$(head -c 2 "$file" | od -An -tx1 | tr -d ' \n')" = "fffe" ]; then
    iconv -f UTF-16 -t UTF-8 "$file"
  else
    cat "$file"
  fi | tr -d '\r'
}
