#!/usr/bin/env bash
# Kill soak: the built program killed (SIGKILL) at random moments of Full, Defrag and Optimize on
# small fragmented FAT12, FAT16 and FAT32 images and on the standard NTFS image, hundreds of times
# for each file system and pass, each kill judged after the next open by the volumes' own tools
# (tests/kill/kill_soak_test.cpp, run with a count). Prints every case's figures and a table:
# kills, where they landed, groups recovered from the journal, and what the issue counts as a
# failure: files lost, lost chains, leaked clusters, volumes that need a repair tool, passes that
# cannot run again. Exits 1 when any kill found a fault (the first ones are printed, each with the
# seed and delay that draw it again).
# CALLS=pwrite64 (or fdatasync, ...) kills at every call of that system call in turn instead of
# at random moments (through strace's fault injection; needs strace).
# Options by environment: KILLS (200 for each file system and pass), SEED (from the clock; printed),
# JOBS (4 cases at once), FILTER (a gtest pattern of cases, e.g. '*NTFS*'), BUILD_DIR (build/ci,
# where app/tidewell and tests/kill_tests are built).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$top/build/ci}" && pwd)
tool="$build/tests/kill_tests"
[ -x "$tool" ] && [ -x "$build/app/tidewell" ] ||
  { echo "build $tool and the program first (cmake --build $build --target kill_tests tidewell)" >&2; exit 1; }
kills=${KILLS:-200}
seed=${SEED:-$(date +%s)}
jobs=${JOBS:-4}
filter=${FILTER:-*}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/tidewell-kill-soak-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The cases as gtest lists them: "Passes/KillSoak." then "  Name/FAT12_Full  # GetParam() = ...".
cases=$(cd "$build" && "$tool" --gtest_list_tests --gtest_filter="Passes/KillSoak.$filter" |
  awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}')
[ -n "$cases" ] || { echo "no case matches $filter" >&2; exit 1; }
if [ -n "${CALLS:-}" ]; then
  command -v strace >/dev/null || { echo "CALLS needs strace" >&2; exit 1; }
  export TIDEWELL_KILL_AT=$CALLS
  echo "== kill soak: a kill at every $CALLS of each file system and pass, $jobs at once"
else
  echo "== kill soak: $kills kills for each file system and pass, TIDEWELL_KILL_SEED=$seed, $jobs at once"
fi
start=$(date +%s)
export TIDEWELL_KILL_COUNT=$kills TIDEWELL_KILL_SEED=$seed work
# Each case in its own process, its output in its own file.
echo "$cases" | xargs -P "$jobs" -I{} sh -c \
  'cd "$0" && "$1" --gtest_filter="{}" > "$work/$(echo "{}" | tr / _).log" 2>&1 || true' "$build" "$tool"
echo "== $(( $(date +%s) - start )) s"

figures=$(grep -h '^kill soak ' "$work"/*.log || true)
echo "$figures" | sed 's/^kill soak //'
echo
# The table: one row a case, then the sums.
echo "$figures" | awk '
  function n(key,   at, rest) {
    at = index($0, key " ")
    if (at == 0) return 0
    rest = substr($0, at + length(key) + 1)
    return rest + 0
  }
  BEGIN {
    printf "%-6s %-9s %6s %8s %9s %6s %6s %6s %7s %7s %7s %7s\n", "fs", "pass", "kills", "mid-pass",
           "recovered", "files", "lost", "leaked", "repair", "rerun", "report", "report"
    printf "%-6s %-9s %6s %8s %9s %6s %6s %6s %7s %7s %7s %7s\n", "", "", "", "", "(journal)", "lost",
           "chains", "", "needed", "failed", "leaked", "pending"
  }
  /^kill soak / {
    split($0, head, ":"); split(head[1], words, " ")
    row["kills"] = n("kills"); row["mid"] = n("mid-pass"); row["rec"] = n("recovered from the journal")
    row["lost"] = n("files lost"); row["chains"] = n("lost chains"); row["leaked"] = n("leaked clusters")
    row["repair"] = n("volumes needing a repair tool"); row["rerun"] = n("reruns failed")
    row["report"] = n("after the report alone"); row["pending"] = n("for the next open for writing")
    printf "%-6s %-9s %6d %8d %9d %6d %6d %6d %7d %7d %7d %7d\n", words[3], words[4], row["kills"], row["mid"],
           row["rec"], row["lost"], row["chains"], row["leaked"], row["repair"], row["rerun"], row["report"],
           row["pending"]
    for (k in row) sum[k] += row[k]
  }
  END {
    printf "%-16s %6d %8d %9d %6d %6d %6d %7d %7d %7d %7d\n", "all", sum["kills"], sum["mid"], sum["rec"],
           sum["lost"], sum["chains"], sum["leaked"], sum["repair"], sum["rerun"], sum["report"], sum["pending"]
  }'
echo "(leaked: clusters in use that nothing owns, after the report and after the pass run again; report"
echo " leaked: the same after the report alone, the next open, which writes where it may; report pending:"
echo " volumes the report left for a later open for writing, each a fault)"

failed=0
for log in "$work"/*.log; do
  # gtest closes with "[  PASSED  ] 0 tests." even when a test failed: its FAILED lines tell.
  if grep -q '^\[  FAILED  \]' "$log" || ! grep -q '^kill soak ' "$log"; then
    failed=1
    echo
    echo "== $(basename "$log" .log): FAILED"
    grep -A3 -e 'Failure$' -e '^Failed$' "$log" | head -40
  fi
done
exit $failed
