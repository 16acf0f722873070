#!/bin/sh
# Makes the tests' Wine prefix ($WINEPREFIX) on first use, in bounded time,
# so that the tests neither pay for it nor race each other to create it.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the tests' Wine prefix}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  timeout 300 wineboot -i
fi