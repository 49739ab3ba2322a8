#!/bin/sh
# Runs a Windows program under Wine in a given prefix:
#   wine-run.sh PREFIX PROGRAM [ARGS...]
# The first start creates the prefix, which takes several seconds; a lock keeps
# programs that start at the same time from creating it twice.
set -eu

# Wine takes only an absolute prefix.
mkdir -p "$1"
WINEPREFIX=$(cd "$1" && pwd)
shift
export WINEPREFIX
export WINEDEBUG=-all
# The programs are 32-bit, so the prefix needs no 64-bit half.
export WINEARCH=win32
# No offer to install Mono or Gecko when the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="

(
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot --init >/dev/null 2>&1
        wineserver --wait
    fi
) 9>"$WINEPREFIX.lock"

exec wine "$@"
