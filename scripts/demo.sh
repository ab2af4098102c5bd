#!/usr/bin/env bash
# Shows Vantrel at work: a PC and two simulated phones on a private network
# made of namespaces (removed again at the end, also after a failure or
# Ctrl-C), and a tour through vantrel-cli.exe (x64) under Wine on the PC.
#   scripts/demo.sh           the tour; exits non-zero when a step fails
#   scripts/demo.sh --shell   the same network, then the interactive vantrel-cli
# The phones' folders, the PC's files and vantrel.ini stay in a folder under
# /tmp until the next demo; the story names it.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=tour
case "${1:-}" in
  "") ;;
  --shell) mode=shell ;;
  *) echo "usage: scripts/demo.sh [--shell]" >&2; exit 2 ;;
esac

arch=x64
dll="$root/dist/$arch/vantrel.dll"
cli="$root/dist/$arch/vantrel-cli.exe"
phone_bin="$root/dist/native/vantrel-phone"
canary="${VANTREL_BUILD_DIR:-$root/build}/$arch/tools/canary/canary.exe"
for f in "$dll" "$cli" "$phone_bin" "$canary"; do
  [ -f "$f" ] || { echo "demo: $f is missing; build first (./run.sh build)" >&2; exit 1; }
done

source "$root/scripts/netns.sh"
trap 'vt_end_run' EXIT
trap 'vt_log "interrupted"; exit 130' INT TERM

# The two phones: name, address, pairing code, namespace tag.
p1_name="Pixel 7";    p1_addr=10.213.0.21; p1_code=4821-7730; p1_tag=dph1
p2_name="Galaxy A54"; p2_addr=10.213.0.22; p2_code=3356-9012; p2_tag=dph2
p2_new_addr=10.213.0.37

# The files of the previous demo go (only folders that carry our mark); this
# demo's stay until the next one, for a look at them afterwards.
for old in /tmp/vantrel-demo.*; do
  [ -f "$old/.vantrel-demo" ] && rm -rf "$old"
done
work=$(mktemp -d /tmp/vantrel-demo.XXXXXX)
touch "$work/.vantrel-demo"
pc="$work/pc"
plugin="$pc/plugin"
ini="$plugin/vantrel.ini"

# --- story output -----------------------------------------------------------

bold=""; plain=""
if [ -t 1 ]; then bold=$'\e[1m'; plain=$'\e[0m'; fi
step_no=0
step() { step_no=$((step_no + 1)); printf '\n%s%d. %s%s\n' "$bold" "$step_no" "$1" "$plain"; }
say() { printf '   %s\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }

# Phone logs of the run, shown when a step fails.
fail() {
  printf '\n%sFAILED%s in step %d: %s\n' "$bold" "$plain" "$step_no" "$*"
  local log
  for log in "$work"/logs/*.log; do
    [ -s "$log" ] || continue
    printf '   last lines of %s:\n' "$log"
    tail -n 8 "$log" | sed 's/^/     | /'
  done
  exit 1
}

# The command as the user types it at the Windows prompt.
shown_command() {
  local out="vantrel-cli" arg
  for arg in "$@"; do
    if [[ -z "$arg" || "$arg" == *[[:space:]]* ]]; then out+=" \"$arg\""; else out+=" $arg"; fi
  done
  printf '%s' "$out"
}

# run_cli ARGS...: runs vantrel-cli.exe on the PC (current folder $pc, input
# not a console, so a question without --answer is cancelled), shows the
# command and what it printed; progress lines are shortened to the first and
# the last two. Leaves the output in $out and the exit code in $rc.
out="$work/last.out"
rc=0
run_cli() {
  printf '   %spc> %s%s\n' "$bold" "$(shown_command "$@")" "$plain"
  rc=0
  (cd "$pc" && timeout --foreground 120 ip netns exec "$VT_PC" wine "$plugin/vantrel-cli.exe" "$@") \
    </dev/null >"$out" 2>&1 || rc=$?
  tr -d '\r' <"$out" | awk '
    /^ *[0-9]+% \[/ { bar[++n] = $0; next }
    { flush(); print }
    function flush() {
      if (n > 3) { print bar[1]; print "  ..."; print bar[n-1]; print bar[n] }
      else for (i = 1; i <= n; i++) print bar[i]
      n = 0
    }
    END { flush() }' | sed 's/^/     /'
  [ "$rc" = 124 ] && fail "vantrel-cli did not finish within 120 s"
  return 0
}

expect_rc() { [ "$rc" = "$1" ] || fail "vantrel-cli exited with $rc, expected $1"; }
expect_text() { grep -qF -- "$1" "$out" || fail "the output does not show: $1"; }
same_hash() {
  local a b
  a=$(sha256sum <"$1" | cut -c1-64); b=$(sha256sum <"$2" | cut -c1-64)
  say "sha256 on the phone: $a"
  say "sha256 on the PC:    $b"
  [ "$a" = "$b" ] || fail "the copies differ"
}
ini_value() {  # section key: the value in vantrel.ini, or nothing
  vt_ini_text "$ini" | awk -v s="[$1]" -v k="$2" '
    $0 == s { inside = 1; next } /^\[/ { inside = 0 }
    inside && index($0, k "=") == 1 { print substr($0, length(k) + 2); exit }'
}

# --- sample folders ---------------------------------------------------------

# make_file PATH KiB DATE: random content, last change at DATE.
make_file() {
  mkdir -p "$(dirname "$1")"
  head -c "$(($2 * 1024))" /dev/urandom >"$1"
  touch -d "$3" "$1"
}

make_phone_folders() {
  local r="$work/phones/$p1_name"
  make_file "$r/DCIM/Camera/IMG_20240612_091504.jpg" 1830 "2024-06-12 09:15:04"
  make_file "$r/DCIM/Camera/IMG_20240612_091522.jpg" 2210 "2024-06-12 09:15:22"
  make_file "$r/DCIM/Camera/IMG_20240613_174811.jpg" 1544 "2024-06-13 17:48:11"
  make_file "$r/DCIM/Camera/VID_20240614_183012.mp4" 24576 "2024-06-14 18:30:12"
  make_file "$r/Download/boarding-pass.pdf" 96 "2024-06-10 07:02:00"
  make_file "$r/Download/old-list.txt" 2 "2024-05-02 20:14:00"
  make_file "$r/Download/Trips/Lisbon/tickets.pdf" 140 "2024-06-01 12:00:00"
  printf 'Day 1: Alfama\nDay 2: Belem\n' >"$r/Download/Trips/Lisbon/plan.txt"
  touch -d "2024-06-02 08:30:00" "$r/Download/Trips/Lisbon/plan.txt"
  r="$work/phones/$p2_name"
  make_file "$r/DCIM/Camera/IMG_20240701_120000.jpg" 2048 "2024-07-01 12:00:00"
  make_file "$r/Download/menu.pdf" 64 "2024-07-02 19:45:00"
  make_file "$r/Download/Manuals/bike/manual.pdf" 300 "2024-03-15 10:00:00"
  mkdir -p "$pc/Downloads" "$pc/Documents" "$plugin" "$work/logs"
  make_file "$pc/Documents/trip-notes.pdf" 3072 "2024-06-20 21:10:00"
  cp "$dll" "$cli" "$plugin/"
}

start_phone() {  # tag name address code
  vt_start_phone "$1" "$work/logs/$1.log" "$phone_bin" --name "$2" --code "$4" \
    --root "$work/phones/$2" --bind "$3"
}

# --- the network ------------------------------------------------------------

vt_begin_run || exit 1
make_phone_folders
echo "Setting up: a PC and two phones on a private network (namespaces vt-$VT_RUN-*)"
vt_build_lan d || fail "cannot create the network"
vt_add_phone_host "$p1_tag" dsw "$p1_addr" || fail "cannot create the phone $p1_name"
vt_add_phone_host "$p2_tag" dsw "$p2_addr" || fail "cannot create the phone $p2_name"
vt_start_wine || fail "cannot start Wine on the PC"
# Started here, not in the canary's pipe below, so that this shell keeps it.
vt_start_guard || fail "cannot start the listener that proves where Wine's sockets are"
vt_canary "$canary" 2>&1 | sed 's/^\[vantrel\] /   /'
[ "${PIPESTATUS[0]}" = 0 ] || fail "the canary failed: Wine would not be confined to the PC's namespace"
start_phone "$p1_tag" "$p1_name" "$p1_addr" "$p1_code" || fail "the phone simulator $p1_name did not start"
p1_pid=$VT_LAST_PID
start_phone "$p2_tag" "$p2_name" "$p2_addr" "$p2_code" || fail "the phone simulator $p2_name did not start"
p2_pid=$VT_LAST_PID

cat <<EOF

   PC            10.213.0.1    vantrel-cli.exe and vantrel.dll ($arch) under Wine, in $plugin
   $p1_name       $p1_addr   vantrel-phone, pairing code $p1_code, serves $work/phones/$p1_name
   $p2_name    $p2_addr   vantrel-phone, pairing code $p2_code, serves $work/phones/$p2_name
EOF

if [ "$mode" = shell ]; then
  cat <<EOF

The PC's folder $pc is the shell's current folder (Downloads, Documents).
Try:  ls \\      cd "\\$p1_name"  (asks for the code $p1_code)
      get "\\$p1_name\\DCIM\\Camera\\VID_20240614_183012.mp4" Downloads
      put Documents\\trip-notes.pdf "\\$p1_name\\Download"
      help      exit (or Ctrl-D) ends the shell and removes the network.

EOF
  # A handler that does nothing: Ctrl-C belongs to vantrel-cli (it cancels a
  # transfer), and a handler, unlike an ignored signal, is not inherited.
  trap ':' INT
  (cd "$pc" && ip netns exec "$VT_PC" wine "$plugin/vantrel-cli.exe")
  rc=$?
  trap 'vt_log "interrupted"; exit 130' INT
  echo "The shell ended (exit code $rc). The files stay in $work until the next demo."
  exit 0
fi

# --- the tour ---------------------------------------------------------------

step "The plug-in root: the PC asks the network who is there"
run_cli ls '\'
expect_rc 0
for name in "$p1_name" "$p2_name" "Add phone by address"; do expect_text "$name"; done
ok "both phones answered the broadcast; \"Add phone by address\" is there for phones it does not reach"

step "Opening a phone: the plug-in asks for the code the phone shows"
run_cli --answer "$p1_code" ls "\\$p1_name"
expect_rc 0
expect_text "Pairing code shown on the phone:"
expect_text DCIM; expect_text Download
code=$(ini_value "$p1_name" code)
[[ "$code" == dpapi:* ]] || fail "vantrel.ini does not hold the code in protected form (code=$code)"
[[ "$code" != *"$p1_code"* ]] || fail "vantrel.ini holds the code in the clear"
say "vantrel.ini beside the DLL now remembers the phone:"
say "  [$p1_name]"
say "  address=$(ini_value "$p1_name" address)"
say "  code=${code:0:24}...  (${#code} characters, protected for this Windows user)"
ok "paired; the code is not asked for again"

step "A folder listing"
run_cli ls "\\$p1_name\\DCIM\\Camera"
expect_rc 0
expect_text IMG_20240612_091504.jpg; expect_text VID_20240614_183012.mp4
items=$(grep -cE '^(file|dir) ' "$out")
[ "$items" = 4 ] || fail "the listing shows $items items, the phone's folder holds 4"
ok "$items items, with the sizes and times the phone reports"

step "Download: a 24 MiB video from the phone to the PC"
run_cli get "\\$p1_name\\DCIM\\Camera\\VID_20240614_183012.mp4" Downloads
expect_rc 0
[ -f "$pc/Downloads/VID_20240614_183012.mp4" ] || fail "the video is not in the PC's Downloads folder"
same_hash "$work/phones/$p1_name/DCIM/Camera/VID_20240614_183012.mp4" "$pc/Downloads/VID_20240614_183012.mp4"
ok "the bytes match"

step "Upload: a document from the PC to the phone"
run_cli put 'Documents\trip-notes.pdf' "\\$p1_name\\Download"
expect_rc 0
[ -f "$work/phones/$p1_name/Download/trip-notes.pdf" ] || fail "the document is not on the phone"
same_hash "$work/phones/$p1_name/Download/trip-notes.pdf" "$pc/Documents/trip-notes.pdf"
ok "the bytes match"

step "Rename, new folder, delete"
say "Rename boarding-pass.pdf, make a folder for receipts, delete an old list; then look at the folder."
run_cli mv "\\$p1_name\\Download\\boarding-pass.pdf" "\\$p1_name\\Download\\boarding-pass-LIS.pdf"
expect_rc 0
run_cli mkdir "\\$p1_name\\Download\\Receipts"
expect_rc 0
run_cli rm "\\$p1_name\\Download\\old-list.txt"
expect_rc 0
run_cli ls "\\$p1_name\\Download"
expect_rc 0
r="$work/phones/$p1_name/Download"
[ -f "$r/boarding-pass-LIS.pdf" ] && [ ! -e "$r/boarding-pass.pdf" ] || fail "the rename did not happen on the phone"
[ -d "$r/Receipts" ] || fail "the new folder is not on the phone"
[ ! -e "$r/old-list.txt" ] || fail "old-list.txt is still on the phone"
expect_text boarding-pass-LIS.pdf; expect_text Receipts
grep -qF old-list.txt "$out" && fail "the listing still shows old-list.txt"
ok "the listing and the phone's own folder show all three changes"

step "A phone changes its address"
run_cli --answer "$p2_code" ls "\\$p2_name"
expect_rc 0
say "paired with $p2_name at $(ini_value "$p2_name" address)."
say "Now $p2_name gets a new address from the Wi-Fi: $p2_addr -> $p2_new_addr (its app restarts there)."
vt_stop_pid "$p2_pid"
vt_move_host "$p2_tag" "$p2_addr" "$p2_new_addr" || fail "cannot re-address $p2_name"
start_phone "$p2_tag" "$p2_name" "$p2_new_addr" "$p2_code" || fail "the phone simulator $p2_name did not start again"
p2_pid=$VT_LAST_PID
started=$(date +%s.%N)
run_cli ls "\\$p2_name\\Download"
expect_rc 0
expect_text menu.pdf
took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
address=$(ini_value "$p2_name" address)
say "vantrel.ini: [$p2_name] address=$address"
[ "$address" = "$p2_new_addr" ] || fail "vantrel.ini does not hold the new address"
ok "the old address did not answer, discovery found the phone again (${took} s in all), and the new address is remembered"

step "Where the files are"
say "phones' folders:  $work/phones/$p1_name, $work/phones/$p2_name"
say "PC:               $pc (Downloads, Documents)"
say "plug-in:          $plugin (vantrel.dll, vantrel-cli.exe, vantrel.ini)"
say "phone logs:       $work/logs"
say "(the network is removed now; the folder stays until the next demo)"
printf '\nThe demo went through all %d steps.\n' "$step_no"
