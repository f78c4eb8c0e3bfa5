#!/usr/bin/env bash
# The native windows' tests under Wine (after scripts/build_windows.sh win32ui_tests): a private
# WINEPREFIX with a virtual desktop, so Wine draws the window frames itself and waits for no window
# manager, an X server from xvfb-run, then the test program. The pictures of the program's windows
# land in <build>/screenshots. Further words go to the test program (e.g. --gtest_filter=...).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/${WIN_BUILD_DIR:-build/win64}
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
mkdir -p "$WINEPREFIX"
if ! grep -q '"Desktop"="Default"' "$WINEPREFIX/user.reg" 2>/dev/null; then
  wineboot -i >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x960 /f >/dev/null 2>&1
  wineserver -w
fi
cd "$build"
xvfb-run -a -s "-screen 0 1280x1024x24" wine tests/win32ui_tests.exe "$@"
