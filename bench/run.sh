#!/usr/bin/env bash
# Benchmarks, side by side in one run, with the ratios to standard tools and
# the goals they are held to:
#   - SHA-256 of one 64 MiB file: each engine this processor runs against
#     sha256sum and openssl dgst;
#   - the JSON layer's worst cases at its input limit (memory and time);
#   - in one simulated player (bench/player.sh): --install and --ota-apply
#     (ZIP and stream) of maximal inputs against baselines doing the same
#     unavoidable work with standard tools, the peak memory of each command,
#     and the in-use scan with 1,000 extra processes;
#   - --install against its physical floor (bench/fair.sh: a one-pass
#     program, dd conv=fsync with one hash, a minimal standard-tool script),
#     with the boot partition on tmpfs and on the real disk file system under
#     build-bench/, and the scaling tables (package size, processes, stored
#     releases);
#   - instruction counts (valgrind's callgrind) of --install against hashing
#     the package and the native executable once, in a second tree
#     (build-bench-portable/) whose SHA-256 is forced to the portable engine
#     the player runs: the stable figure on a busy machine.
# Builds what it needs (Release) into build-bench/. Needs root, as the
# simulated player does. Not part of the test suite.
#
#   bench/run.sh              every figure the median of 5 runs
#   BENCH_REPS=N bench/run.sh N runs
#   BENCH_JOBS=N              build jobs (default: all processors)
#   BENCH_CALLGRIND=0         skip the instruction counts (they take minutes)
#   BENCH_PART=scan           only the table of processes and stored releases
#                             (bench/fair.sh scan, boot partition on tmpfs)
#
# The report goes to standard output and to build-bench/bench-report.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh: run as root (the simulated player needs namespaces and mounts)" >&2
  exit 1
fi
reps=${BENCH_REPS:-5}
jobs=${BENCH_JOBS:-$(nproc)}
build=build-bench
work=$build/bench-work

scripts/deps.sh
echo "== build (Release) into $build" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVIA_TESTS=OFF -DMORVIA_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
part=${BENCH_PART:-all}
callgrind=${BENCH_CALLGRIND:-1}
[ "$part" = all ] || callgrind=0
# The system-call counts of the table of processes and stored releases.
command -v strace >/dev/null || apt-get install -y strace >/dev/null
portable=build-bench-portable
if [ "$callgrind" = 1 ]; then
  command -v valgrind >/dev/null || apt-get install -y valgrind >/dev/null
  echo "== build (Release, portable SHA-256 forced) into $portable" >&2
  cmake -S . -B "$portable" -DCMAKE_BUILD_TYPE=Release -DMORVIA_TESTS=OFF -DMORVIA_BENCH=ON \
    -DMORVIA_BENCH_PORTABLE_SHA=ON >/dev/null
  cmake --build "$portable" -j"$jobs" >/dev/null
fi
bin=$(cd "$build/bin" && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)
report=$build/bench-report.txt

# The SHA-256 runs all use one processor of those this run may use, so that
# every tool gets the same core and none moves between cores.
sha_cpu=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | tail -n 1 | sed 's/.*-//')

median() {
  sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# Wall seconds of REPS runs of a command (output dropped), the median.
timed() {
  local out=$work/timed.txt
  rm -f "$out"
  for _ in $(seq "$reps"); do "$bin/bench-measure" "$out" -- "$@" >/dev/null; done
  awk '{print $1}' "$out" | median
}

{
  echo "morvia-install benchmarks"
  echo "  date:     $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "  machine:  $(lscpu | sed -n 's/^Model name: *//p' | head -n 1)," \
       "$(nproc --all) processors ($(uname -m), Linux $(uname -r))"
  echo "  run on:   processors $(taskset -pc $$ | sed 's/.*: //'); SHA-256 runs on $sha_cpu alone"
  echo "  load:     $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 minutes) at the start"
  echo "  commit:   $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "  command:  bench/run.sh with BENCH_REPS=$reps${BENCH_PART:+ BENCH_PART=$part}"
  echo

  if [ "$part" = scan ]; then
    cp bench/fair.sh "$work/fair.sh"
    "$bin/morvia-sim" --native home --bind "$(cd "$build" && pwd):/tmp/morvia-bench/build" \
      -- bash /tmp/morvia-bench/build/bench-work/fair.sh "$reps" tmpfs /tmp/morvia-bench/build scan
    echo
    echo "  load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    exit 0
  fi

  # --- SHA-256 --------------------------------------------------------------
  file=$work/sha256-64MiB
  [ -f "$file" ] && [ "$(stat -c %s "$file")" -eq 67108864 ] ||
    head -c 67108864 /dev/urandom >"$file"
  cat "$file" >/dev/null  # in the page cache for every tool alike
  want=$(sha256sum "$file" | cut -d' ' -f1)
  engines=$("$bin/bench-sha256" --engines)
  active=$(echo "$engines" | tail -n 1)
  for e in $engines; do
    got=$("$bin/bench-sha256" "$file" "$e" | cut -d' ' -f1)
    [ "$got" = "$want" ] || { echo "engine $e gives $got, sha256sum $want" >&2; exit 1; }
  done
  [ "$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)" = "$want" ]

  echo "SHA-256 of a 64 MiB file from the page cache, median of $reps runs"
  echo "(wall time of the whole program: start, reads of 32 KiB or so, hashing)"
  declare -A secs
  for e in $engines; do secs[$e]=$(timed taskset -c "$sha_cpu" "$bin/bench-sha256" "$file" "$e"); done
  secs[sha256sum]=$(timed taskset -c "$sha_cpu" sha256sum "$file")
  secs[openssl]=$(timed taskset -c "$sha_cpu" openssl dgst -sha256 "$file")
  for k in $engines sha256sum openssl; do
    label=$k
    case $k in
      sha256sum) label="sha256sum" ;;
      openssl) label="openssl dgst -sha256" ;;
      *) label="ours, engine $k" ;;
    esac
    printf '  %-24s %7.3f s  %6.0f MB/s\n' "$label" "${secs[$k]}" \
      "$(awk -v s="${secs[$k]}" 'BEGIN {print 67108864 / s / 1e6}')"
  done
  printf '  %-45s %5.2f   (goal <= 1.00)\n' "portable / sha256sum:" \
    "$(awk -v a="${secs[portable]}" -v b="${secs[sha256sum]}" 'BEGIN {print a / b}')"
  if [ "$active" != portable ]; then
    printf '  %-45s %5.2f   (goal <= 1.20)\n' "$active / openssl dgst:" \
      "$(awk -v a="${secs[$active]}" -v b="${secs[openssl]}" 'BEGIN {print a / b}')"
  else
    echo "  (this processor has no SHA-256 instructions the program uses)"
  fi
  echo "The compression alone, 64 MiB held in memory, best of three:"
  for e in $engines; do
    printf '  %-24s %6s MB/s\n' "ours, engine $e" \
      "$(taskset -c "$sha_cpu" "$bin/bench-sha256" --memory "$e" 64)"
  done
  echo

  # --- JSON -----------------------------------------------------------------
  echo "JSON: documents of the largest accepted length (1,129,216 bytes)"
  echo "(memory the parse made resident, above what the process held before)"
  "$bin/bench-json" | awk '{printf "  %-24s %-8s %7.1f MiB %8.1f ms\n", $1, $2, $3 / 1024, $4}'
  echo

  # --- the simulated player -------------------------------------------------
  cp bench/player.sh "$work/player.sh"
  "$bin/morvia-sim" --native home --bind "$(cd "$build" && pwd):/tmp/morvia-bench/build" \
    -- bash /tmp/morvia-bench/build/bench-work/player.sh "$reps"
  echo

  # --- the physical floor, on tmpfs and on a disk file system ----------------
  cp bench/fair.sh "$work/fair.sh"
  "$bin/morvia-sim" --native home --bind "$(cd "$build" && pwd):/tmp/morvia-bench/build" \
    -- bash /tmp/morvia-bench/build/bench-work/fair.sh "$reps" tmpfs /tmp/morvia-bench/build
  echo
  state=$work/disk-state
  rm -rf "$state"
  mkdir -p "$state"
  disk_fs=$(stat -f -c %T "$state")
  "$bin/morvia-sim" --state "$state" --native home \
    --bind "$(cd "$build" && pwd):/tmp/morvia-bench/build" \
    -- bash /tmp/morvia-bench/build/bench-work/fair.sh "$reps" "$disk_fs (disk)" \
    /tmp/morvia-bench/build
  rm -rf "$state"
  echo

  # --- instruction counts -----------------------------------------------------
  if [ "$callgrind" = 1 ]; then
    "$portable/bin/morvia-sim" --native home \
      --bind "$(cd "$build" && pwd):/tmp/morvia-bench/build" \
      --bind "$(cd "$portable" && pwd):/tmp/morvia-bench/portable" \
      -- bash /tmp/morvia-bench/build/bench-work/fair.sh 1 tmpfs /tmp/morvia-bench/portable \
      callgrind
    echo
  fi
  echo "  load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$report"
