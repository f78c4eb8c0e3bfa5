#!/usr/bin/env bash
# Installs, on Debian 12 as root, whatever the build and the tests need and the machine lacks;
# given package names, only those of them that are missing.
#
#   scripts/install_deps.sh [PACKAGE ...]
set -euo pipefail
packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev qt6-base-dev dosfstools mtools
          clang-14 libclang-rt-14-dev desktop-file-utils man-db dpkg-dev
          ntfs-3g ntfs-3g-dev
          mingw-w64 wine wine64 xvfb googletest)
(($#)) && packages=("$@")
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
