#!/bin/sh
# Runs a Windows program under Wine in the test run's own prefix, never a user's.
# SUMLARK_WINEPREFIX is set by the test run; the default keeps manual runs out of ~/.wine too.
here=$(cd "$(dirname "$0")/.." && pwd)
WINEPREFIX=${SUMLARK_WINEPREFIX:-$here/build/win32/wineprefix}
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
exec wine "$@"
