#!/usr/bin/env bash
# End-to-end tests: the built vantrel.dll, driven by vantrel-cli.exe under Wine
# on a PC namespace, against phone simulators (vantrel-phone), each in a
# namespace of its own:
#   PC 10.213.0.1 --- switch --- Pixel 7 10.213.0.61, Galaxy A54 10.213.0.62
#                        \--- router 10.213.0.254 / 10.213.2.254 --- Moto g84 10.213.2.3
# Broadcasts stay on the PC's switch, so Moto g84 is reached only by address.
#   tests/e2e/e2e.sh --arch x64|x86 [--build-dir DIR]
# scripts/test.sh runs it inside its own run (VT_RUN set); alone, it makes a
# run of its own. Either way everything it creates is removed at its end.
# With --phone-arch aarch64|armv7|x86_64 the phones run the static release
# build dist/phone/<arch>/vantrel-phone (a foreign one under qemu-user), and
# only discovery, pairing and the copies are run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${VANTREL_BUILD_DIR:-$root/build}"
arch=x64
phone_arch=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=$2; shift 2 ;;
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    --phone-arch) phone_arch=$2; shift 2 ;;
    *) echo "usage: tests/e2e/e2e.sh --arch x64|x86 [--build-dir DIR] [--phone-arch aarch64|armv7|x86_64]" >&2
       exit 2 ;;
  esac
done
case "$arch" in x64|x86) ;; *) echo "e2e: unknown architecture $arch" >&2; exit 2 ;; esac

dll="$build/$arch/vantrel.dll"
cli_exe="$build/$arch/tools/cli/vantrel-cli.exe"
canary="$build/$arch/tools/canary/canary.exe"
phone_bin="$build/native/tools/phone/vantrel-phone"
phone_cmd=("$phone_bin")
label="e2e-$arch"
tag="e${arch#x}"   # e64 / e86: the namespaces of this architecture's network
case "$phone_arch" in
  "") ;;
  aarch64) phone_cmd=(qemu-aarch64-static); tag=fa64 ;;
  armv7) phone_cmd=(qemu-arm-static); tag=fa32 ;;
  x86_64) phone_cmd=(); tag=fx64 ;;
  *) echo "e2e: unknown phone architecture $phone_arch" >&2; exit 2 ;;
esac
if [ -n "$phone_arch" ]; then
  phone_bin="$root/dist/phone/$phone_arch/vantrel-phone"
  phone_cmd+=("$phone_bin")
  label="e2e-$arch-phone-$phone_arch"
fi
for f in "$dll" "$cli_exe" "$canary" "$phone_bin"; do
  [ -f "$f" ] || { echo "e2e: $f is missing; build first (bash scripts/build.sh)" >&2; exit 1; }
done

source "$root/scripts/netns.sh"
if [ -n "${VT_RUN:-}" ] && [ -d "${VT_DIR:-}" ]; then
  VT_DIR="$VT_DIR/$label"
  mkdir -p "$VT_DIR"
  cleanup() {
    [ -d "$VT_DIR/prefix" ] && WINEPREFIX="$VT_DIR/prefix" timeout 20 wineserver -k 2>/dev/null
    vt_remove_hosts "$tag"
    rm -rf "$VT_DIR"
  }
else
  vt_begin_run || exit 1
  cleanup() { vt_end_run; }
fi
trap cleanup EXIT
trap 'vt_log "interrupted"; exit 130' INT TERM

e2e="$VT_DIR"
pc="$e2e/pc"          # the PC's folder: the plug-in and the files of the tests
plugin="$pc/plugin"
ini="$plugin/vantrel.ini"
phones="$e2e/phones"
logs="$e2e/logs"

# Phones: tag, name, address, code.
a_tag=${tag}pa; a_name="Pixel 7";    a_addr=10.213.0.61; a_code=4821-7730
b_tag=${tag}pb; b_name="Galaxy A54"; b_addr=10.213.0.62; b_code=3356-9012
f_tag=${tag}pf; f_name="Moto g84";   f_addr=10.213.2.3;  f_code=ab12-cd34
b_new_addr=10.213.0.72

random_file() {  # path KiB
  mkdir -p "$(dirname "$1")"
  head -c "$(($2 * 1024))" /dev/urandom >"$1"
}

make_folders() {
  local name
  for name in "$a_name" "$b_name" "$f_name"; do
    random_file "$phones/$name/DCIM/Camera/IMG_0001.jpg" 3072
    random_file "$phones/$name/DCIM/Camera/IMG_0002.jpg" 700
    mkdir -p "$phones/$name/Download/Docs"
    echo "hello from $name" >"$phones/$name/Download/readme.txt"
  done
  mkdir -p "$plugin" "$pc/back" "$logs"
  random_file "$pc/upload.bin" 5120
  cp "$dll" "$cli_exe" "$plugin/"
}

start_phone() {  # tag name address code
  vt_start_phone "$1" "$logs/$1.log" "${phone_cmd[@]}" --name "$2" --code "$4" --root "$phones/$2" --bind "$3"
}

setup() {
  make_folders
  vt_build_lan "$tag" && vt_add_router "$tag" || return 1
  vt_add_phone_host "$a_tag" "${tag}sw" "$a_addr" 10.213.0.254 || return 1
  vt_add_phone_host "$b_tag" "${tag}sw" "$b_addr" 10.213.0.254 || return 1
  vt_add_phone_host "$f_tag" "${tag}far" "$f_addr" 10.213.2.254 || return 1
  vt_start_wine || return 1
  vt_canary "$canary" || return 1
  start_phone "$a_tag" "$a_name" "$a_addr" "$a_code" &&
    start_phone "$b_tag" "$b_name" "$b_addr" "$b_code" &&
    start_phone "$f_tag" "$f_name" "$f_addr" "$f_code"
}

# --- helpers of the cases: each case runs in a subshell with its log in $case_log;
# fail ends the case.

fail() {
  {
    echo "FAILED: $*"
    # What the phones logged during this case.
    local log name mark lines
    for log in "$logs"/*.log; do
      name=$(basename "$log" .log)
      mark=$(awk -v n="$name" '$1 == n { print $2 }' "$case_log.marks")
      lines=$(tail -n +"$((${mark:-0} + 1))" "$log" | tail -n 12)
      [ -n "$lines" ] || continue
      echo "phone log $name during this case:"
      echo "$lines" | sed 's/^/  | /'
    done
  } >>"$case_log"
  exit 1
}

shown_command() {
  local text="vantrel-cli" arg
  for arg in "$@"; do
    if [[ -z "$arg" || "$arg" == *[[:space:]]* ]]; then text+=" \"$arg\""; else text+=" $arg"; fi
  done
  printf '%s' "$text"
}

# cli ARGS...: one run of vantrel-cli.exe on the PC, in the PC's folder, with
# input that is not a console (a question without --answer is cancelled).
# Output in $out (stdout and stderr in order), exit code in $rc.
out="$e2e/last.out"
cli() {
  local attempt
  for attempt in 1 2 3 4 5; do
    rc=0
    (cd "$pc" && timeout 120 ip netns exec "$VT_PC" wine "$plugin/vantrel-cli.exe" "$@") \
      </dev/null >"$out" 2>&1 || rc=$?
    # Wine's launcher sometimes fails to create the process on a loaded
    # machine ("Internal error"); the program never ran, so it is started again.
    grep -q "ShellExecuteEx failed: Internal error" "$out" || break
    echo "  (vantrel-cli could not be started, attempt $attempt)" >>"$case_log"
    sleep "$attempt"
  done
  {
    echo "> $(shown_command "$@")    (exit code $rc)"
    tr -d '\r' <"$out" | sed 's/^/  | /'
  } >>"$case_log"
  [ "$rc" != 124 ] || fail "vantrel-cli did not finish within 120 s"
}

expect_rc() { [ "$rc" = "$1" ] || fail "exit code $rc, expected $1"; }

# The names of a listing, one "kind name" per line (kind dir or file).
listed() { tr -d '\r' <"$out" | sed -n 's/^\(dir\|file\) \+[0-9]\+  .\{19\}  \(.*\)$/\1 \2/p'; }

expect_listed() {  # kind name: listed exactly once, as that kind
  local n
  n=$(listed | grep -cxF -- "$1 $2")
  [ "$n" = 1 ] || fail "\"$2\" is listed as $1 $n times, expected once"
}
expect_not_listed() {
  listed | grep -q " $1\$" && fail "\"$1\" is listed"
  return 0
}

ini_value() {  # section key
  vt_ini_text "$ini" | awk -v s="[$1]" -v k="$2" '
    $0 == s { inside = 1; next } /^\[/ { inside = 0 }
    inside && index($0, k "=") == 1 { print substr($0, length(k) + 2); exit }'
}
expect_ini() {  # section key value
  local v
  v=$(ini_value "$1" "$2")
  [ "$v" = "$3" ] || fail "vantrel.ini [$1] $2 is \"$v\", expected \"$3\""
}

same_file() {  # a b
  [ -f "$1" ] || fail "$1 is missing"
  [ -f "$2" ] || fail "$2 is missing"
  local x y
  x=$(sha256sum <"$1" | cut -c1-64); y=$(sha256sum <"$2" | cut -c1-64)
  echo "sha256 $x ${1#$e2e/}" >>"$case_log"
  echo "sha256 $y ${2#$e2e/}" >>"$case_log"
  [ "$x" = "$y" ] || fail "the content differs: ${1#$e2e/} and ${2#$e2e/}"
}

prompts() { grep -c "Pairing code shown on the phone:" "$out"; }

pair() {  # name code: opens the phone's folder, answering the code prompt
  cli --answer "$2" ls "\\$1"
  expect_rc 0
}

# --- the cases -------------------------------------------------------------

case_discovery() {
  cli ls '\'
  expect_rc 0
  expect_listed dir "$a_name"
  expect_listed dir "$b_name"
  expect_listed file "Add phone by address"
  expect_not_listed "$f_name"
  [ "$(listed | tail -n 1)" = "file Add phone by address" ] || fail "\"Add phone by address\" is not the last entry"
  # The root listing remembers the address each phone answered from.
  expect_ini "$a_name" address "$a_addr"
  expect_ini "$b_name" address "$b_addr"
}

case_pairing() {
  # A wrong code: the prompt comes back, the right one opens the folder.
  cli --answer 0000-0000 --answer "$a_code" ls "\\$a_name"
  expect_rc 0
  [ "$(prompts)" = 2 ] || fail "the code was asked for $(prompts) times, expected 2"
  expect_listed dir DCIM
  expect_listed dir Download
  local code
  code=$(ini_value "$a_name" code)
  [[ "$code" == dpapi:* ]] || fail "the code in vantrel.ini is not protected: \"$code\""
  [[ "$code" != *4821* && "$code" != *7730* ]] || fail "vantrel.ini holds the code in the clear: $code"
  # The stored code is used: no question any more.
  cli ls "\\$a_name\\DCIM\\Camera"
  expect_rc 0
  [ "$(prompts)" = 0 ] || fail "the remembered code was asked for again"
  expect_listed file IMG_0001.jpg
  # Only wrong codes: the listing fails once the answers run out.
  cli --answer 1234 --answer 5678 ls "\\$b_name"
  [ "$rc" != 0 ] || fail "the listing succeeded with wrong codes"
  [ "$(prompts)" = 3 ] || fail "the code was asked for $(prompts) times, expected 3 (two wrong answers, then cancelled)"
  expect_not_listed DCIM
}

case_round_trips() {
  pair "$a_name" "$a_code"
  local phone="$phones/$a_name"
  # Phone -> PC -> phone: a camera file down, and up again into another folder.
  cli get "\\$a_name\\DCIM\\Camera\\IMG_0001.jpg" back
  expect_rc 0
  same_file "$phone/DCIM/Camera/IMG_0001.jpg" "$pc/back/IMG_0001.jpg"
  cli put 'back\IMG_0001.jpg' "\\$a_name\\Download\\Docs"
  expect_rc 0
  same_file "$phone/DCIM/Camera/IMG_0001.jpg" "$phone/Download/Docs/IMG_0001.jpg"
  # PC -> phone -> PC: 5 MiB up, and down again under another name.
  cli put upload.bin "\\$a_name\\Download"
  expect_rc 0
  same_file "$pc/upload.bin" "$phone/Download/upload.bin"
  cli get "\\$a_name\\Download\\upload.bin" 'back\upload-again.bin'
  expect_rc 0
  same_file "$pc/upload.bin" "$pc/back/upload-again.bin"
  # An existing target is kept unless --overwrite is given.
  cli put upload.bin "\\$a_name\\Download"
  [ "$rc" != 0 ] || fail "a second upload onto the same name reported success without --overwrite"
  same_file "$pc/upload.bin" "$phone/Download/upload.bin"
  ls "$phone/Download" | grep -q '\.part$\|\.tmp$' && fail "a temporary file is left on the phone"
  ls "$pc/back" | grep -q '\.part$' && fail "a temporary .part file is left on the PC"
  return 0
}

case_rediscovery() {
  pair "$b_name" "$b_code"
  expect_ini "$b_name" address "$b_addr"
  # The phone gets another address and its app starts again there.
  local pid
  pid=$(ip netns pids "$(vt_ns "$b_tag")")
  [ -n "$pid" ] || fail "the simulator of $b_name is not running"
  vt_stop_pid "$pid"
  vt_move_host "$b_tag" "$b_addr" "$b_new_addr" || fail "cannot re-address $b_name"
  start_phone "$b_tag" "$b_name" "$b_new_addr" "$b_code" || fail "the simulator of $b_name did not start again"
  echo "$b_name moved from $b_addr to $b_new_addr" >>"$case_log"
  # The next operation finds it again, without a question, and remembers where.
  cli ls "\\$b_name\\Download"
  expect_rc 0
  [ "$(prompts)" = 0 ] || fail "the code was asked for again after the move"
  expect_listed file readme.txt
  expect_ini "$b_name" address "$b_new_addr"
  cli get "\\$b_name\\Download\\readme.txt" 'back\readme-b.txt'
  expect_rc 0
  same_file "$phones/$b_name/Download/readme.txt" "$pc/back/readme-b.txt"
}

case_far_phone() {
  cli ls '\'
  expect_rc 0
  expect_not_listed "$f_name"
  # Nobody at the address: the user is told, nothing is remembered.
  local before
  before=$(vt_ini_text "$ini" | grep '^\[')
  cli --answer 10.213.2.99 open '\Add phone by address'
  grep -qF "No Vantrel app answers at this address." "$out" || fail "no message about the silent address"
  [ "$(vt_ini_text "$ini" | grep '^\[')" = "$before" ] || fail "vantrel.ini got a new section for the silent address"
  # The phone's own address: it is added under its name and opened, which asks for the code.
  cli --answer "$f_addr" --answer "$f_code" open '\Add phone by address'
  expect_rc 0
  [ "$(prompts)" = 1 ] || fail "the code was asked for $(prompts) times, expected once"
  expect_listed dir DCIM
  expect_ini "$f_name" address "$f_addr"
  cli ls '\'
  expect_rc 0
  expect_listed dir "$f_name"
  expect_listed dir "$a_name"
  cli ls "\\$f_name\\DCIM\\Camera"
  expect_rc 0
  [ "$(prompts)" = 0 ] || fail "the code of $f_name was asked for again"
  expect_listed file IMG_0001.jpg
}

cases=(
  "case_discovery|discovery across hosts: both phones on the PC's network are listed, the one behind the router is not"
  "case_pairing|pairing: a wrong code is asked again, the right one is stored protected and used"
  "case_round_trips|copies both ways (3 and 5 MiB) keep every byte"
  "case_rediscovery|a phone that changes its address is found again and its new address remembered"
  "case_far_phone|a phone behind a router is added by address, then listed and opened"
)
[ -z "$phone_arch" ] || cases=("${cases[@]:0:3}")

echo "=== end-to-end tests for $arch: vantrel-cli.exe and vantrel.dll against phone simulators${phone_arch:+ (the $phone_arch build)} ==="
setup_log="$e2e/setup.log"
if ! setup >"$setup_log" 2>&1; then
  echo "$label: the network, Wine or the phone simulators could not be set up:"
  sed 's/^/  | /' "$setup_log"
  echo "$label: 0 passed, ${#cases[@]} failed"
  exit 1
fi
passed=0; failed=0
for entry in "${cases[@]}"; do
  fn=${entry%%|*}; what=${entry#*|}
  case_log="$e2e/$fn.log"
  : >"$case_log"
  for log in "$logs"/*.log; do echo "$(basename "$log" .log) $(wc -l <"$log")"; done >"$case_log.marks"
  started=$(date +%s.%N)
  ( "$fn" )
  result=$?
  took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  if [ $result = 0 ]; then
    passed=$((passed + 1))
    printf '  pass  %s (%s s)\n' "$what" "$took"
  else
    failed=$((failed + 1))
    printf '  FAIL  %s (%s s)\n' "$what" "$took"
    sed 's/^/        /' "$case_log"
  fi
done
echo "$label: $passed passed, $failed failed"
[ $failed = 0 ]
