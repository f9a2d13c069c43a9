#!/usr/bin/env bash
# start | stop: the persistent Wine server of the project's prefix. Tests run far faster with a
# warm server, and a server started by a test would inherit (and hold open) the test's output.
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/signbridge/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    [ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1 || true
    # Without an X display Wine makes no windows at all; its null graphics driver makes them
    # without showing them, so tests of dialogs can answer them. Set before the server starts.
    if [ -z "${DISPLAY:-}" ] && ! grep -q '^"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null; then
      /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 || true
      /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
      /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1 || true
    fi
    /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 &
    # Start Wine's services now, with their output on /dev/null.
    /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
