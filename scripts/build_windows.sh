#!/usr/bin/env bash
# Cross-builds Tidewell for 64-bit Windows with MinGW-w64: build/win64/app/tidewell.exe, statically
# linked, so it needs nothing beyond the DLLs that come with Windows. Installs what is missing
# (MinGW-w64, Wine to run the tests, Xvfb for windows under Wine) with apt-get. Further words are
# build targets (default: the program).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${JOBS:-$(nproc)}
build=${WIN_BUILD_DIR:-build/win64}

scripts/install_deps.sh cmake make mingw-w64 wine wine64 xvfb googletest

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DTIDEWELL_QT=OFF -DTIDEWELL_BENCH=OFF >/dev/null
targets=("$@")
((${#targets[@]})) || targets=(tidewell)
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Only the DLLs of Windows itself may be imported.
exe="$build/app/tidewell.exe"
if [ -f "$exe" ]; then
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  allowed='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|uuid|ntdll|msvcrt|ws2_32|shlwapi|version|uxtheme|api-ms-win-[a-z0-9-]+)\.dll$'
  bad=$(grep -Ev "$allowed" <<<"$imports" || true)
  if [ -n "$bad" ]; then
    echo "tidewell.exe imports DLLs that do not come with Windows:" $bad >&2
    exit 1
  fi
  echo "built $exe (imports:" $imports")"
fi
