#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine, in the project's own Wine prefix. Used by CTest as
# the emulator of the Windows x64 build. Start the prefix's server first (tools/wine-server.sh).
#
# SB_WINE_LOCALE=ru_RU.UTF-8 runs the program under that locale (its ANSI code page is then 1251,
# its OEM code page 866); the locale is generated once into ~/.cache/signbridge/locale.
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/signbridge/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ -n "${SB_WINE_LOCALE:-}" ]; then
  locales=$HOME/.cache/signbridge/locale
  if [ ! -d "$locales/$SB_WINE_LOCALE" ]; then
    mkdir -p "$locales"
    staging=$(mktemp -d "$locales/.new.XXXXXX")
    localedef -i "${SB_WINE_LOCALE%%.*}" -f "${SB_WINE_LOCALE#*.}" "$staging/$SB_WINE_LOCALE" >/dev/null 2>&1 || true
    mv -T "$staging/$SB_WINE_LOCALE" "$locales/$SB_WINE_LOCALE" 2>/dev/null || true
    rm -rf "$staging"
  fi
  exec env LOCPATH="$locales" LC_ALL="$SB_WINE_LOCALE" /usr/lib/wine/wine64 "$@"
fi
exec /usr/lib/wine/wine64 "$@"
