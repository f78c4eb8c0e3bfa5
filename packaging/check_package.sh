#!/usr/bin/env bash
# Installs a built tree into a scratch folder and builds its Debian package, then checks both:
# every file in place, the menu entry valid, the man page rendered, the package's metadata and contents.
set -euo pipefail
build=${1:?usage: check_package.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
root=$work/root/usr
for f in bin/tidewell share/applications/tidewell.desktop share/icons/hicolor/scalable/apps/tidewell.svg \
         share/man/man1/tidewell.1.gz share/doc/tidewell/changelog.gz share/doc/tidewell/copyright \
         share/polkit-1/actions/org.tidewell.policy; do
  [ -s "$root/$f" ] || fail "$f is not installed"
done
for s in 16 32 48 64 128 256; do
  png=$root/share/icons/hicolor/${s}x${s}/apps/tidewell.png
  [ -s "$png" ] || fail "the ${s}x${s} icon is not installed"
  # A PNG's IHDR holds its width and height as 32-bit big-endian numbers at bytes 16 and 20.
  dims=$(od -An --endian=big -tu4 -j16 -N8 "$png" | tr -s ' ')
  [ "$dims" = " $s $s" ] || fail "the ${s}x${s} icon is ${dims}"
done
[ -x "$root/bin/tidewell" ] || fail "the program is not executable"
"$root/bin/tidewell" --version | grep -q '^Tidewell ' || fail "the installed program does not run"
desktop-file-validate "$root/share/applications/tidewell.desktop" || fail "the desktop entry is not valid"
grep -qx 'Exec=tidewell' "$root/share/applications/tidewell.desktop" || fail "the desktop entry starts something else"
# Its second action asks polkit for the right to open devices, through the installed action.
grep -qx 'Exec=pkexec /usr/bin/tidewell' "$root/share/applications/tidewell.desktop" ||
  fail "the desktop entry offers no way to open devices as administrator"
policy=$root/share/polkit-1/actions/org.tidewell.policy
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/tidewell</annotate>' "$policy" ||
  fail "the polkit action does not name the installed program"
grep -q '"org.freedesktop.policykit.exec.allow_gui">true<' "$policy" || fail "the polkit action keeps no display"
if command -v xmllint >/dev/null; then xmllint --noout "$policy" || fail "the polkit action is not well-formed"; fi
man=$root/share/man/man1/tidewell.1.gz
rendered=$(MANWIDTH=80 man --warnings -l "$man" 2>"$work/man.err")
[ ! -s "$work/man.err" ] || fail "the man page renders with warnings: $(cat "$work/man.err")"
for heading in NAME SYNOPSIS DESCRIPTION "PROGRAM OPTIONS" "JOB OPTIONS" "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -q "^$heading" <<<"$rendered" || fail "the man page has no $heading section"
done
# Every option of --help is in the man page.
for opt in $("$root/bin/tidewell" --help | grep -oE '^  (--[a-z-]+|/[a-z]+)' | tr -d ' '); do
  grep -qF -- "$opt" <<<"$rendered" || fail "the man page does not mention $opt"
done

# Every exit status of the README's table is in --help and in the man page.
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for status in $(grep -oE '^\| [0-9]+ \|' "$source_dir/README.md" | tr -dc '0-9\n'); do
  "$root/bin/tidewell" --help | grep -qE "^ +$status  " || fail "--help does not list exit status $status"
  zcat "$man" | grep -qx ".B $status" || fail "the man page does not list exit status $status"
done

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null) || fail "cpack could not build the package"
deb=$(ls "$work"/pkg/tidewell_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no tidewell_*.deb was built"
info=$(dpkg-deb -I "$deb")
grep -q '^ Package: tidewell$' <<<"$info" || fail "the package is not named tidewell"
grep -q '^ Depends: .*libc6' <<<"$info" || fail "the package declares no dependencies: $info"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tidewell ./usr/share/applications/tidewell.desktop ./usr/share/man/man1/tidewell.1.gz \
         ./usr/share/icons/hicolor/48x48/apps/tidewell.png ./usr/share/doc/tidewell/copyright \
         ./usr/share/doc/tidewell/changelog.gz ./usr/share/polkit-1/actions/org.tidewell.policy; do
  grep -qF " $f" <<<"$contents" || fail "the package lacks $f"
done
grep -q '^ Maintainer: .*@' <<<"$info" || fail "the package names no maintainer"
grep -q '^ Maintainer: .*@localhost' <<<"$info" && fail "the maintainer's address is not one mail reaches"
# Debian's own checker finds no error and no warning (its informational notes are let be).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1 || true
  if grep -E '^(E|W): ' "$work/lintian.out"; then fail "lintian finds errors or warnings in the package"; fi
else
  echo "lintian is not installed: the package's Debian checks are skipped" >&2
fi
echo "package $(basename "$deb") checked"
