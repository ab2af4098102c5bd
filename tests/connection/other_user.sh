#!/usr/bin/env bash
# Stores a protected code as another user, then runs the test program that
# reads it as the usual user. Wine derives the data protection key from the
# Unix user name of the process that it starts, so the helper is started from
# here with USER changed.
#   other_user.sh <helper.exe> <test.exe> <vantrel.dll>
set -eu
helper=$1 test=$2 dll=$3
work=$(mktemp -d /tmp/vantrel-other-user.XXXXXX)
trap 'rm -rf "$work"' EXIT
ini="Z:${work//\//\\}\\vantrel.ini"
USER=vantrelother LOGNAME=vantrelother wine "$helper" "$ini" "Pixel" "ABC123" </dev/null
VANTREL_OTHER_USER_INI="$ini" wine "$test" "--dll=$dll"
