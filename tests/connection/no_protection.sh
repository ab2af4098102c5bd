#!/usr/bin/env bash
# Runs the no-protection test program with the cryptographic provider library
# turned off for that one process: CryptProtectData then fails as it does for
# a Windows user without a usable key.
#   no_protection.sh <test.exe> <vantrel.dll>
set -eu
test=$1 dll=$2
WINEDLLOVERRIDES="rsaenh=d" wine "$test" "--dll=$dll" </dev/null
