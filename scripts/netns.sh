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

# Proves that Wine's sockets live inside the namespace: a listener that exists
# only there must be reachable from a Windows program.
vt_canary() {
  local exe=$1 port=47231
  ip netns exec "$VT_PC" python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.213.0.1", int(sys.argv[1]))); s.listen(1); s.settimeout(60)
try:
    c, _ = s.accept(); c.sendall(b"canary"); c.close()
except Exception:
    pass
' "$port" &
  local listener=$!
  sleep 0.3
  local out rc=0
  ip netns exec "$VT_PC" wine "$exe" 10.213.0.1 "$port" </dev/null >"$VT_DIR/canary.out" 2>&1 || rc=$?
  out=$(cat "$VT_DIR/canary.out")
  kill "$listener" 2>/dev/null || true
  wait "$listener" 2>/dev/null || true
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
