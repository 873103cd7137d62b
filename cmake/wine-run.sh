#!/bin/sh
# Runs a Windows program under Wine in the test run's own prefix, never a user's.
#   wine-run.sh PROGRAM ARGS...   run it (the prefix is made on first use)
#   wine-run.sh --start           make the prefix and start its persistent wineserver
#   wine-run.sh --stop            stop that wineserver
# SUMLARK_WINEPREFIX overrides the prefix; the default lies in the win32 build tree.
here=$(cd "$(dirname "$0")/.." && pwd)
WINEPREFIX=${SUMLARK_WINEPREFIX:-$here/build/win32/wineprefix}
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

prepare() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Parallel test runs meet here; only the first one makes the prefix. Nothing started
  # here may inherit the lock's descriptor, or it would hold the lock for its lifetime.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i </dev/null >/dev/null 2>&1 9>&-
    fi
    wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
    # Wine's services start with the first program and keep its output open; let them
    # start here, where no test reads that output.
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  ) 9>"$WINEPREFIX.lock"
}

case "$1" in
  --start) prepare; exit 0 ;;
  --stop) wineserver -k >/dev/null 2>&1; exit 0 ;;
esac
[ -f "$WINEPREFIX/system.reg" ] || prepare
exec wine "$@"
