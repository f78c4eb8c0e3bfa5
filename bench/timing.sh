# Timing helpers the benchmark scripts share (sourced, not run).
now() { date +%s.%N; }
best_of() {  # runs a command three times, prints the shortest wall time
  local best=""
  for _ in 1 2 3; do
    local t0 t1 d
    t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
    d=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$d < $best" | bc -l)" = 1 ]; then best=$d; fi
  done
  echo "$best"
}
