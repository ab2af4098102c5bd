#!/usr/bin/env bash
# Benchmarks the built DLLs against references measured in the same run, inside
# a fresh network namespace pair with its own Wine prefix (scripts/netns.sh):
# the phone simulator and nginx serve from the phone namespace (10.213.0.2),
# the Wine programs, curl and the native client run in the PC namespace, and
# every file lives on a tmpfs mounted for the run. Builds nothing (run.sh
# bench builds first). Writes out/bench.txt (the table) and out/bench.jsonl
# (every single run), and out/bench-listing.svg (listing time against entries).
#   scripts/bench.sh [--build-dir DIR] [--quick] [--wifi] [--ops]
# --quick: one repetition of everything, 64 MiB transfers (a smoke test).
# --ops: only the per-operation costs (section 4), for work on what one
#   connection costs; writes out/bench-ops.txt (with --wifi bench-wifi-ops).
# --wifi: the same over a link of 3 ms each way and 200 Mbit/s (a Wi-Fi of a
#   good home router): the link runs through wirefilter in a namespace of its
#   own. Smaller transfers and fewer operations, since the link is slower.
#   Writes out/bench-wifi.txt, .jsonl and -listing.svg.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${VANTREL_BUILD_DIR:-$root/build}"
quick=0
wifi=0
only_ops=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    --quick) quick=1; shift ;;
    --wifi) wifi=1; shift ;;
    --ops) only_ops=1; shift ;;
    *) echo "usage: scripts/bench.sh [--build-dir DIR] [--quick] [--wifi] [--ops]" >&2; exit 2 ;;
  esac
done

# Repetitions, chosen so that the whole bench stays near 3 minutes here. A
# transfer of 1 GiB takes half a second and single runs swing by a fifth, so
# transfers get nine rounds.
reps_transfer=9; reps_list=5; reps_list_large=3; reps_ops=3; reps_root=5; mib=1024
ops_count=1000; handshake_count=300
# The Wi-Fi link: delay each way in ms, bandwidth cap in Mbit/s.
wifi_delay=3; wifi_mbit=200
if [ $wifi = 1 ]; then
  # 256 MiB take about 11 s at the cap, an operation about 25 ms.
  reps_transfer=3; reps_list=3; reps_list_large=3; reps_ops=2; reps_root=2; mib=256
  ops_count=200; handshake_count=100
fi
if [ $quick = 1 ]; then
  reps_transfer=1; reps_list=1; reps_list_large=1; reps_ops=1; reps_root=1; mib=64
fi
# Without transfers the big file need not be big.
[ $only_ops = 1 ] && mib=1

phone_bin="$root/dist/native/vantrel-phone"
[ -x "$phone_bin" ] || phone_bin="$build/native/tools/phone/vantrel-phone"
for f in "$phone_bin" "$build/x64/tools/bench/vtbench-plugin.exe" "$build/x86/tools/bench/vtbench-ref.exe"; do
  [ -e "$f" ] || { echo "bench.sh: $f is missing; run ./run.sh build first" >&2; exit 1; }
done

# nginx and curl are needed by the bench only, so they are not in install.sh.
bench_install() {
  local need=() pkg
  for pkg in nginx curl; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  [ "$(id -u)" = 0 ] || { echo "bench.sh: missing ${need[*]}; run as root" >&2; return 1; }
  echo "Installing for the bench: ${need[*]}"
  # Keep the package from starting nginx as a system service; only the bench
  # starts it, inside its namespace. An existing policy file is left alone.
  local policy=/usr/sbin/policy-rc.d made=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod 755 "$policy"; made=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; }
  local rc=$?
  [ $made = 1 ] && rm -f "$policy"
  return $rc
}
bench_install || exit 1

source "$root/scripts/netns.sh"
py="python3 $root/tools/bench/vtbench.py"
phone_pid=""
nginx_pid=""
stop_servers() {
  [ -n "$phone_pid" ] && { kill "$phone_pid" 2>/dev/null; wait "$phone_pid" 2>/dev/null; }
  [ -n "$nginx_pid" ] && { kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; }
  phone_pid=""; nginx_pid=""
}

# The Wi-Fi link: the PC's and the phone's links end in a namespace of their
# own (vt-<run>-wl), each on a bridge with a tap device; a vde_switch hub on
# the PC side's tap and a wirefilter between that hub and the phone side's
# tap delay and cap both directions. (This kernel has no netem.)
wifi_dir=""
start_wifi_link() {
  local wl
  wl=$(vt_ns wl)
  wifi_dir="$VT_DIR/wifi"
  mkdir -p "$wifi_dir"
  vt_add_host wl || return 1
  ip -n "$VT_PC" link del v0 || return 1  # its peer p0 goes with it
  ip -n "$VT_PC" link add v0 type veth peer name w0 netns "$wl" || return 1
  ip -n "$VT_PH" link add p0 type veth peer name w1 netns "$wl" || return 1
  ip -n "$VT_PC" addr add 10.213.0.1/24 dev v0 && ip -n "$VT_PC" link set v0 up || return 1
  ip -n "$VT_PH" addr add 10.213.0.2/24 dev p0 && ip -n "$VT_PH" link set p0 up || return 1
  ip -n "$VT_PC" route add 255.255.255.255 dev v0 && ip -n "$VT_PH" route add 255.255.255.255 dev p0 || return 1
  local side
  for side in a b; do
    ip -n "$wl" link add br$side type bridge || return 1
    ip -n "$wl" tuntap add dev tap$side mode tap || return 1
    ip -n "$wl" link set tap$side master br$side && ip -n "$wl" link set tap$side up || return 1
    ip -n "$wl" link set br$side up || return 1
  done
  ip -n "$wl" link set w0 master bra && ip -n "$wl" link set w0 up || return 1
  ip -n "$wl" link set w1 master brb && ip -n "$wl" link set w1 up || return 1
  ip netns exec "$wl" vde_switch --daemon --hub --tap tapa --sock "$wifi_dir/hub" --pidfile "$wifi_dir/hub.pid" \
    </dev/null >"$wifi_dir/hub.log" 2>&1 || return 1
  local i
  for i in $(seq 50); do [ -S "$wifi_dir/hub/ctl" ] && break; sleep 0.1; done
  # wirefilter ends when its console (stdin) closes; sleep keeps it open. The
  # shell in front writes its process group, which ends the pair at the end.
  local bytes=$((wifi_mbit * 1000000 / 8))
  ip netns exec "$wl" setsid -f sh -c 'echo $$ >"$1/filter.pid"; sleep infinity |
    exec wirefilter -v "$1/hub:tap://tapb" -d "$2" -b "$3"' sh "$wifi_dir" "$wifi_delay" "$bytes" \
    </dev/null >"$wifi_dir/filter.log" 2>&1 || return 1
  for i in $(seq 100); do
    ip netns exec "$VT_PC" python3 -c "import socket; s=socket.socket(); s.settimeout(0.5); s.connect_ex(('10.213.0.2', 9)); s.close()" 2>/dev/null
    ip netns exec "$VT_PC" ip neigh show 10.213.0.2 | grep -q lladdr && return 0
    sleep 0.1
  done
  vt_log "the Wi-Fi link does not carry packets (see $wifi_dir)"
  return 1
}
stop_wifi_link() {
  [ -n "$wifi_dir" ] || return 0
  local pid
  pid=$(cat "$wifi_dir/filter.pid" 2>/dev/null) && [ -n "$pid" ] && kill -- "-$pid" 2>/dev/null
  pid=$(cat "$wifi_dir/hub.pid" 2>/dev/null) && [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wifi_dir=""
}
trap 'stop_servers; stop_wifi_link; vt_end_run' EXIT
trap 'vt_log "interrupted"; exit 130' INT TERM

started=$(date +%s)
vt_start_run || { vt_log "cannot create the bench namespace"; exit 1; }
# The per-operation section opens some 8,000 connections a round, and each
# leaves its port in TIME_WAIT for a minute: by the third round connect would
# search the nearly used-up port range, five times slower than at the first.
# Reusing those ports for new connections (a setting of this namespace only)
# keeps every round at the same cost.
ip netns exec "$VT_PC" sysctl -q -w net.ipv4.tcp_tw_reuse=1 >/dev/null ||
  { vt_log "cannot set tcp_tw_reuse in the bench namespace"; exit 1; }
if [ $wifi = 1 ]; then
  start_wifi_link || exit 1
  vt_log "Wi-Fi link: $wifi_delay ms each way, $wifi_mbit Mbit/s"
fi
# Everything on a tmpfs that vt_remove_run unmounts, also after a crash. It
# is mounted before the wineserver starts: the server opens the files, and
# "ip netns exec" gives it a mount namespace that later mounts do not reach.
B="$VT_DIR/mnt/bench"
mkdir -p "$B"
mount -t tmpfs -o size=$((mib * 3 / 1024 + 2))g tmpfs "$B" || { vt_log "cannot mount the bench tmpfs"; exit 1; }
vt_start_wine || { vt_log "cannot start Wine in the bench namespace"; exit 1; }
for arch in x64 x86; do
  vt_canary "$build/$arch/tools/canary/canary.exe" || exit 1
done
win() { local p=${1//\//\\}; echo "Z:$p"; }
mkdir -p "$B/local" "$B/www/up" "$B/nginx" "$B/plugin-x64" "$B/plugin-x86"
vt_log "making the test data (${mib} MiB file, 1,000 small files, folders of 1,000 to 100,000 entries)"
$py make-data "$B/phone" --mib "$mib" || exit 1
ln "$B/phone/big/data.bin" "$B/www/big.bin"
ln "$B/phone/big/data.bin" "$B/local/source.bin"

out="$root/out"
mkdir -p "$out"
name=bench; [ $wifi = 1 ] && name=bench-wifi
[ $only_ops = 1 ] && name=$name-ops
results="$out/$name.jsonl"
: >"$results"
machine="$out/$name-machine.txt"
{
  echo "Vantrel bench, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo) memory, load $(cut -d' ' -f1-3 /proc/loadavg) at start"
  echo "software: $(wine --version 2>/dev/null), $(uname -sr), $(nginx -v 2>&1 | sed 's/.*: //'), $(curl --version | head -1 | cut -d' ' -f1-2)"
  [ $wifi = 1 ] && echo "link: $wifi_delay ms each way, $wifi_mbit Mbit/s (vde_switch hub and wirefilter between the PC and the phone)"
  echo "runs: transfers of $mib MiB x $reps_transfer, listings of 1,000 x $reps_list (20,000 and 100,000: x $reps_list_large), $ops_count operations x $reps_ops, root x $reps_root; median (min, max) of the runs"
} >"$machine"
[ $wifi = 1 ] && echo "{\"case\": \"link\", \"arch\": \"native\", \"rc\": 0, \"delay_ms\": $wifi_delay, \"cap_mbit\": $wifi_mbit}" >>"$results"

pc() { ip netns exec "$VT_PC" "$@"; }
wine_pc() { ip netns exec "$VT_PC" env WINEPREFIX="$WINEPREFIX" wine "$@"; }
phone_addr=10.213.0.2
phone_name=BenchPhone
code=BENCH1
status=0  # any failed run or differing copy makes the bench fail, after the table
plugin() {  # plugin ARCH CASE ARGS...
  local arch=$1 case=$2; shift 2
  $py run "$case" "$arch" "$results" -- ip netns exec "$VT_PC" env WINEPREFIX="$WINEPREFIX" wine \
    "$build/$arch/tools/bench/vtbench-plugin.exe" "--dll=$(win "$build/$arch/vantrel.dll")" \
    "--dir=$(win "$B/plugin-$arch")" "--phone=$phone_name" "--address=$phone_addr" "--code=$code" "$@" || status=1
}
reference() {  # reference ARCH CASE ARGS...
  local arch=$1 case=$2; shift 2
  $py run "$case" "$arch" "$results" -- ip netns exec "$VT_PC" env WINEPREFIX="$WINEPREFIX" wine \
    "$build/$arch/tools/bench/vtbench-ref.exe" "--address=$phone_addr" "--code=$code" "$@" || status=1
}
native() {  # native CASE ARGS...
  local case=$1; shift
  $py run "$case" native "$results" -- ip netns exec "$VT_PC" $py native "$@" "--address=$phone_addr" "--code=$code" ||
    status=1
}

# 5 (first half): the root with nobody answering, before the simulator starts.
if [ $only_ops = 0 ]; then
  vt_log "root listing, no phone answering"
  for arch in x64 x86; do plugin $arch root0 --mode=root --reps=$reps_root; done
fi

# The phone simulator, serving the tmpfs tree from the phone namespace.
ip netns exec "$VT_PH" "$phone_bin" --name "$phone_name" --code "$code" --root "$B/phone" --bind "$phone_addr" \
  >"$B/phone.log" 2>&1 &
phone_pid=$!
VT_PIDS+=("$phone_pid")
cat >"$B/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $B/nginx/error.log;
pid $B/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $B/www/up;
  client_max_body_size 0;
  client_body_buffer_size 256k;
  server {
    listen $phone_addr:8080;
    root $B/www;
    location /up/ { dav_methods PUT; create_full_put_path on; }
  }
}
EOF
ip netns exec "$VT_PH" nginx -c "$B/nginx/nginx.conf" -p "$B/nginx" >"$B/nginx/stdout.log" 2>&1 &
nginx_pid=$!
VT_PIDS+=("$nginx_pid")
# Up to 30 s: a loaded machine can be slow to start them; the bench stops
# rather than timing runs against servers that are not there.
servers_up=0
for i in $(seq 300); do
  pc python3 -c "import socket,sys; [socket.create_connection(('$phone_addr', p), 1).close() for p in (8738, 8080)]" \
    2>/dev/null && { servers_up=1; break; }
  sleep 0.1
done
[ $servers_up = 1 ] || { vt_log "the phone simulator or nginx does not answer after 30 s"; exit 1; }

if [ $only_ops = 0 ]; then
vt_log "root listing, one phone answering"
for arch in x64 x86; do plugin $arch root1 --mode=root --reps=$reps_root; done

check_copy() {  # the first copy of each kind is compared byte for byte
  local file=$1 what=$2
  if ! cmp -s "$B/phone/big/data.bin" "$file"; then vt_log "$what: the copy differs from the source"; status=1; fi
}

# 1: downloads. One run of each kind per round, so drift on a shared machine
# touches all of them alike.
if [ $wifi = 1 ]; then
  vt_log "round trips of the idle link"
  pc $py rtt rtt.idle "$results" --address=$phone_addr --count=30 --interval=0.1 || status=1
fi
vt_log "1. download of $mib MiB"
for rep in $(seq "$reps_transfer"); do
  native get.native get "--path=/big/data.bin" "--local=$B/local/native.bin"
  [ $rep = 1 ] && check_copy "$B/local/native.bin" "native reader"; rm -f "$B/local/native.bin"
  $py curl get.curl "$results" -- ip netns exec "$VT_PC" curl -s -o "$B/local/curl.bin" \
    -w '%{time_total} %{size_download} %{size_upload} %{http_code}' "http://$phone_addr:8080/big.bin"  || status=1
  [ $rep = 1 ] && check_copy "$B/local/curl.bin" "curl"; rm -f "$B/local/curl.bin"
  for arch in x64 x86; do
    reference $arch get.ref --mode=get "--path=/big/data.bin" "--local=$(win "$B/local/ref.bin")"
    [ $rep = 1 ] && check_copy "$B/local/ref.bin" "reference $arch"; rm -f "$B/local/ref.bin"
    # The round trip while the link is full, once.
    probe=""
    if [ $wifi = 1 ] && [ $rep = 1 ] && [ $arch = x64 ]; then
      pc $py rtt rtt.load "$results" --address=$phone_addr --count=20 --interval=0.2 &
      probe=$!
    fi
    plugin $arch get.plugin --mode=get "--remote=\\$phone_name\\big\\data.bin" "--local=$(win "$B/local/plugin.bin")"
    [ -n "$probe" ] && { wait "$probe" || status=1; }
    [ $rep = 1 ] && check_copy "$B/local/plugin.bin" "FsGetFileW $arch"; rm -f "$B/local/plugin.bin"
  done
done

# 2: uploads; the phone's copy is compared and removed after each run.
vt_log "2. upload of $mib MiB"
for rep in $(seq "$reps_transfer"); do
  native put.native put "--local=$B/local/source.bin" "--path=/up/native.bin"
  [ $rep = 1 ] && check_copy "$B/phone/up/native.bin" "native sender"; rm -f "$B/phone/up/native.bin"
  $py curl put.curl "$results" -- ip netns exec "$VT_PC" curl -s -T "$B/local/source.bin" -o /dev/null \
    -w '%{time_total} %{size_download} %{size_upload} %{http_code}' "http://$phone_addr:8080/up/curl.bin" || status=1
  [ $rep = 1 ] && check_copy "$B/www/up/curl.bin" "curl upload"; rm -f "$B/www/up/curl.bin"
  for arch in x64 x86; do
    reference $arch put.ref --mode=put "--path=/up/ref.bin" "--local=$(win "$B/local/source.bin")"
    [ $rep = 1 ] && check_copy "$B/phone/up/ref.bin" "reference upload $arch"; rm -f "$B/phone/up/ref.bin"
    plugin $arch put.plugin --mode=put "--remote=\\$phone_name\\up\\plugin.bin" "--local=$(win "$B/local/source.bin")"
    [ $rep = 1 ] && check_copy "$B/phone/up/plugin.bin" "FsPutFileW $arch"; rm -f "$B/phone/up/plugin.bin"
  done
done

# 3: listings.
for n in 1000 20000 100000; do
  vt_log "3. listing of $n entries"
  reps=$reps_list; [ $n != 1000 ] && reps=$reps_list_large
  for rep in $(seq "$reps"); do
    native list$n.native list "--path=/list$n"
    for arch in x64 x86; do
      reference $arch list$n.ref --mode=list "--path=/list$n"
      reference $arch list$n.refrec --mode=list "--path=/list$n" --records=1
      # One receive per field, like the protocol's layout: 1,000 entries show
      # the cost of a call well enough, the larger folders would only take long.
      [ $n = 1000 ] && reference $arch list$n.reffields --mode=listfields "--path=/list$n"
      plugin $arch list$n.plugin --mode=list "--remote=\\$phone_name\\list$n"
    done
  done
done
fi  # only_ops

# 4: per-operation cost, in rounds like the transfers: a run of each kind per
# round, so that the ratios of one round compare runs made side by side.
vt_log "4. $ops_count small downloads and $ops_count folder commands"
for rep in $(seq "$reps_ops"); do
  for arch in x64 x86; do
    reference $arch connect --mode=connect --count=$ops_count
    reference $arch handshake --mode=handshake --count=$handshake_count
    reference $arch handshake_kept --mode=handshake --random=kept --count=$handshake_count
    reference $arch handshake_pref --mode=handshake --random=preferred --count=$handshake_count
    # Each operation is followed by a reference handshake in the same
    # process, so that the goal compares the two under the same load.
    plugin $arch getmany --mode=getmany "--remote=\\$phone_name\\small" "--local=$(win "$B/local/small")" \
      --count=$ops_count --interleave=1
    rm -rf "$B/local/small"
    plugin $arch "{mode}" --mode=mkdirs "--remote=\\$phone_name\\dirs" --count=$ops_count --interleave=1
  done
done

stop_servers
stop_wifi_link
echo "whole bench: $(( $(date +%s) - started )) s, load $(cut -d' ' -f1-3 /proc/loadavg) at the end" >>"$machine"
$py report "$results" "$machine" "$out/$name.txt" || status=1
[ $status = 0 ] || vt_log "some runs failed or gave wrong copies: see the lines above and $results"
exit $status
