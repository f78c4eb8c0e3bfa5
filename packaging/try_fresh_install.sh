#!/usr/bin/env bash
# Installs a built Debian package with apt on a fresh, minimal Debian 12 made by debootstrap in a
# scratch folder, then runs the installed program there: its version, its man page, and an Optimize
# in the console on a fragmented FAT image, as root and as an ordinary user who owns the image, each
# leaving a volume that fsck.fat passes. Needs root and Debian's archive; it takes a few minutes, so
# it is run by hand, not by the test suite.
#
#   packaging/try_fresh_install.sh path/to/tidewell_VERSION_amd64.deb
set -euo pipefail
deb=$(realpath "${1:?usage: try_fresh_install.sh DEB}")
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
root=$(mktemp -d /tmp/tidewell-fresh.XXXXXX)
chmod 755 "$root"  # the system's root folder, which the ordinary user below must be able to enter
trap 'umount "$root/proc" 2>/dev/null || true; rm -rf "$root"' EXIT
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1
cp "$deb" "$root/tmp/"
mount -t proc proc "$root/proc"
chroot "$root" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/$(basename "$deb") >/dev/null"
chroot "$root" tidewell --version
chroot "$root" sh -c 'test -f /usr/share/applications/tidewell.desktop && test -f /usr/share/man/man1/tidewell.1.gz'

# A small fragmented image, made here with the FAT tools (the fresh system has mkfs.fat, which the
# package recommends, but not mtools): files written into the holes left by deleted ones.
command -v mcopy >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mtools dosfstools >/dev/null
image=$root/tmp/card.img
rm -f "$image"
mkfs.fat -C -F 16 -n CARD "$image" 16384 >/dev/null
for i in 1 2 3 4 5 6; do head -c 20000 /dev/urandom >"$root/tmp/f$i"; mcopy -i "$image" "$root/tmp/f$i" "::/f$i"; done
mdel -i "$image" ::/f2 ::/f4
head -c 90000 /dev/urandom >"$root/tmp/big"; mcopy -i "$image" "$root/tmp/big" ::/big
cp "$image" "$root/tmp/user.img"
for run in root user; do
  if [ "$run" = root ]; then
    chroot "$root" tidewell --console --volume C:=/tmp/card.img /drv C: /o >"$root.pass" 2>&1 ||
      { cat "$root.pass"; echo "the console pass failed as root" >&2; exit 1; }
    img=$image
  else
    # An ordinary user works on an image of their own, without root.
    chroot "$root" chown nobody /tmp/user.img
    chroot --userspec=nobody:nogroup "$root" env HOME=/tmp tidewell --console --volume C:=/tmp/user.img /drv C: /o \
      >"$root.pass" 2>&1 || { cat "$root.pass"; echo "the console pass failed as a user" >&2; exit 1; }
    img=$root/tmp/user.img
  fi
  grep -q '^figures ' "$root.pass" || { cat "$root.pass"; echo "the pass printed no figures" >&2; exit 1; }
  fsck.fat -n "$img" >/dev/null || { echo "the image is damaged after the pass ($run)" >&2; exit 1; }
  mcopy -n -i "$img" ::/big "$root/tmp/big.back" && cmp -s "$root/tmp/big" "$root/tmp/big.back" ||
    { echo "a file changed in the pass ($run)" >&2; exit 1; }
  rm -f "$root/tmp/big.back"
  echo "console pass as $run: $(grep '^pass:' "$root.pass")"
done
rm -f "$root.pass" "$root.log"
echo "installed and ran on a fresh Debian 12"
