#!/usr/bin/env bash
# Installs, on Debian 12 as root, whatever the build and the tests need and the machine lacks;
# given package names, only those of them that are missing; given --example, only what the Linux
# program and its example volume need (no cross tools, no sanitizer compiler, no package checks).
#
#   scripts/install_deps.sh [--example | PACKAGE ...]
set -euo pipefail
# The Linux program, its tests' framework (the build always has them) and the example volume's tools.
example=(cmake g++ make libgtest-dev libgmock-dev qt6-base-dev dosfstools mtools ntfs-3g ntfs-3g-dev)
# Everything the whole test suite uses besides: benchmarks, the fuzzing and sanitizer compiler, the
# package checks, the Windows build under Wine.
packages=("${example[@]}" libbenchmark-dev clang-14 libclang-rt-14-dev desktop-file-utils man-db dpkg-dev
          lintian libxml2-utils mingw-w64 wine wine64 xvfb googletest)
if [ "${1:-}" = "--example" ]; then
  packages=("${example[@]}")
elif (($#)); then
  packages=("$@")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (${missing[*]}); run as root or install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
