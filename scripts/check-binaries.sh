#!/usr/bin/env bash
# Static checks of a built vantrel.dll: its export table holds exactly the
# host's names, undecorated, and its imports are Windows system DLLs only.
#   scripts/check-binaries.sh DLL
set -uo pipefail
dll=$1
expected="FsDeleteFileW FsExecuteFileW FsFindClose FsFindFirst FsFindFirstW FsFindNext FsFindNextW FsGetBackgroundFlags
FsGetDefRootName FsGetFileW FsInit FsInitW FsMkDirW FsPutFileW FsRemoveDirW FsRenMovFileW FsStatusInfoW"
system_dlls="ADVAPI32.dll bcrypt.dll CRYPT32.dll KERNEL32.dll msvcrt.dll WS2_32.dll USER32.dll"
dump=$(x86_64-w64-mingw32-objdump -p "$dll") || { echo "cannot read $dll"; exit 1; }
exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)
want=$(echo $expected | tr ' ' '\n' | sort)
status=0
if [ "$exports" != "$want" ]; then
  echo "export table of $dll differs from the host's names:"
  diff <(echo "$want") <(echo "$exports") | sed 's/^/  /'
  status=1
else
  echo "exports ok: $(echo "$exports" | wc -l) names, undecorated"
fi
imports=$(echo "$dump" | sed -n 's/^\s*DLL Name: //p')
for name in $imports; do
  found=0
  for allowed in $system_dlls; do
    [ "${name,,}" = "${allowed,,}" ] && found=1
  done
  if [ $found = 0 ]; then
    echo "import of a non-system DLL: $name"
    status=1
  fi
done
[ $status = 0 ] && echo "imports ok: $(echo $imports)"
exit $status
