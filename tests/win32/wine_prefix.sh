#!/bin/sh
# wine_prefix.sh start|stop: starts the tests' Wine session on $WINEPREFIX
# (making the prefix on first use, in bounded time) and keeps its wineserver
# running while the tests run, so that no test pays for booting Wine or races
# another test to do it; stop ends that wineserver. $WINE is the loader
# (default wine; /usr/lib/wine/wine64 for the 64-bit programs).
set -eu
wine=${WINE:-wine}
: "${WINEPREFIX:?WINEPREFIX must name the tests' Wine prefix}"
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    # The session outlives this script: its processes must not hold on to
    # the script's output, which ctest reads to its end.
    log="$WINEPREFIX/session.log"
    # Stays up to a minute after its last Wine process, so that a run cut
    # short leaves nothing behind for long. Fails (harmlessly) when a
    # wineserver of this prefix runs already.
    wineserver -p60 </dev/null >>"$log" 2>&1 || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      timeout 300 "$wine" wineboot -i </dev/null >>"$log" 2>&1
    else
      timeout 120 "$wine" wineboot </dev/null >>"$log" 2>&1
    fi
    ;;
  stop)
    wineserver -k || true
    ;;
  *)
    echo "usage: wine_prefix.sh start|stop" >&2
    exit 2
    ;;
esac
