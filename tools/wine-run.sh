#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine, in the project's own Wine prefix. Used by CTest as
# the emulator of the Windows x64 build. Start the prefix's server first (tools/wine-server.sh).
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/signbridge/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec /usr/lib/wine/wine64 "$@"
