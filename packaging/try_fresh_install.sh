#!/usr/bin/env bash
# Installs a built Debian package with apt on a fresh, minimal Debian 12 made by debootstrap in a
# scratch folder, then runs the installed program there. Needs root and Debian's archive; it takes a
# few minutes, so it is run by hand, not by the test suite.
#
#   packaging/try_fresh_install.sh path/to/tidewell_VERSION_amd64.deb
set -euo pipefail
deb=$(realpath "${1:?usage: try_fresh_install.sh DEB}")
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
root=$(mktemp -d /tmp/tidewell-fresh.XXXXXX)
trap 'umount "$root/proc" 2>/dev/null || true; rm -rf "$root"' EXIT
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1
cp "$deb" "$root/tmp/"
mount -t proc proc "$root/proc"
chroot "$root" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/$(basename "$deb") >/dev/null"
chroot "$root" tidewell --version
chroot "$root" sh -c 'test -f /usr/share/applications/tidewell.desktop && man -w tidewell >/dev/null 2>&1 || test -f /usr/share/man/man1/tidewell.1.gz || test -f /usr/share/man/man1/tidewell.1'
echo "installed and ran on a fresh Debian 12"
