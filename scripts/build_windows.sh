#!/usr/bin/env bash
# Cross-builds Tidewell for 64-bit Windows with MinGW-w64: build/win64/app/tidewell.exe (the
# windowed program) and tidewell.com (the same for the console), statically linked, so they need
# nothing beyond the DLLs that come with Windows. Installs what is missing (MinGW-w64, Wine to run
# the tests, Xvfb for windows under Wine) with apt-get. Further words are build targets (default:
# both programs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${JOBS:-$(nproc)}
build=${WIN_BUILD_DIR:-build/win64}

scripts/install_deps.sh cmake make mingw-w64 wine wine64 xvfb googletest

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DTIDEWELL_QT=OFF -DTIDEWELL_BENCH=OFF >/dev/null
targets=("$@")
((${#targets[@]})) || targets=(tidewell tidewell_console)
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Only the DLLs of Windows itself may be imported; the windowed program is built for the GUI
# subsystem (2), its console companion for the console (3).
allowed='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|uuid|ntdll|msvcrt|ws2_32|shlwapi|version|uxtheme|api-ms-win-[a-z0-9-]+)\.dll$'
for exe in "$build/app/tidewell.exe" "$build/app/tidewell.com"; do
  [ -f "$exe" ] || continue
  header=$(x86_64-w64-mingw32-objdump -p "$exe")
  imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$header" | tr 'A-Z' 'a-z' | sort -u)
  bad=$(grep -Ev "$allowed" <<<"$imports" || true)
  if [ -n "$bad" ]; then
    echo "$exe imports DLLs that do not come with Windows:" $bad >&2
    exit 1
  fi
  subsystem=$(sed -n 's/^Subsystem\s*0*\([0-9a-f]*\).*/\1/p' <<<"$header")
  want=2
  [[ $exe == *.com ]] && want=3
  if [ "$subsystem" != "$want" ]; then
    echo "$exe is built for subsystem $subsystem, not $want" >&2
    exit 1
  fi
  echo "built $exe (subsystem $subsystem; imports:" $imports")"
done
