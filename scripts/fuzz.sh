#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan over every library)
# and runs them, each from a copy of its corpus fuzz/corpus/<name> with its
# dictionary fuzz/dict/<name>.dict when there is one.
#
#   scripts/fuzz.sh                     the CI run: deterministic
#   scripts/fuzz.sh --campaign MINUTES  a long campaign that grows the corpora
#
# The CI run fuzzes each target from a fixed seed for a fixed number of
# executions (the table below, a few seconds each), so a commit always gets
# the same verdict; the saved inputs are replayed first, as part of the run
# (and in every build as the fuzz_corpus_<name> tests). The seed alone does
# not fix the run: libFuzzer reloads its corpus on a timer (-reload=0 stops
# it), and what it learns from the program's comparisons depends on where the
# program and its stack lie, so each target runs without address
# randomisation (setarch -R; where the system refuses that, the run goes on
# and says it may differ) and with an environment of its own (env -i: the
# caller's variables would move the stack). FUZZ_SEED and FUZZ_RUNS
# (executions for every target) change the sample.
#
# A campaign fuzzes each target for MINUTES in libFuzzer's fork mode, keeping
# on past a failure (each failing input is saved as
# build-fuzz/campaign/<name>-crash-<hash>, -timeout-, -oom-, those of the
# last campaign only), then merges into fuzz/corpus/<name> only the new
# inputs that reach code the corpus does not (-merge=1 on edge coverage).
# FUZZ_PARALLEL targets run at a time (default 1), each on one core; the
# logs are build-fuzz/campaign/<name>.log. Commit the grown corpora, and a
# regression input for every fix.
#
# Either way FUZZ_TARGETS names a subset ("hook http"); every target runs even
# when an earlier one failed, the failures are listed at the end and make the
# exit status 1; the working copies of the corpora are removed.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=
case "${1:-}" in
  "") ;;
  --campaign)
    minutes=${2:-}
    if ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]] || [ $# -ne 2 ]; then
      echo "usage: scripts/fuzz.sh [--campaign MINUTES]" >&2
      exit 2
    fi
    ;;
  *)
    echo "usage: scripts/fuzz.sh [--campaign MINUTES]" >&2
    exit 2
    ;;
esac
[ -d fuzz ] || exit 0

# Executions per target in the CI run: about 3 s each on the development
# machine, 50 s for all of them.
declare -A ci_runs=(
  [container]=8000 [hook]=4000 [http]=12000 [json]=6000 [manifest]=15000
  [purge]=10000 [settings]=20000 [update]=12000 [version]=100000 [waits]=150000
)
seed=${FUZZ_SEED:-1}

# RapidJSON 1.1.0's member iterators declare their comparisons in a way that
# C++20 finds ambiguous when reversed; clang warns on every use of a mutable
# one, GCC does not.
flags="-fsanitize=fuzzer-no-link -fsanitize-ignorelist=$PWD/fuzz/ubsan_ignore.txt"
flags="$flags -Wno-ambiguous-reversed-operator"
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_BUILD_TYPE=Debug -DMORVIA_SANITIZE=ON -DMORVIA_FUZZ=ON -DMORVIA_TESTS=OFF \
  -DMORVIA_TOOLS=OFF -DMORVIA_WERROR=ON >/dev/null
cmake --build build-fuzz -j"${FUZZ_BUILD_JOBS:-$(nproc)}" --target morvia_fuzz_all

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=()
for t in build-fuzz/bin/fuzz_*; do
  short=${t##*/fuzz_}
  if [ -n "${FUZZ_TARGETS:-}" ] && ! [[ " $FUZZ_TARGETS " == *" $short "* ]]; then continue; fi
  targets+=("$short")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz target selected" >&2
  exit 1
fi

dict_of() {
  [ -f "fuzz/dict/$1.dict" ] && echo "-dict=fuzz/dict/$1.dict"
  return 0
}

# The last statistics line of a log: executions, coverage, features.
stats_of() {
  sed -n 's/^#\([0-9]*\):\{0,1\}[[:space:]]*[A-Z]*[[:space:]]*cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2 \3/p' \
    "$1" | tail -n 1
}

# One CI run: writes "ok" or "failed" and the summary into $work/<name>.result.
ci_target() {
  local short=$1 bin=build-fuzz/bin/fuzz_$1 log=build-fuzz/fuzz_$1.log
  local runs=${FUZZ_RUNS:-${ci_runs[$short]:-10000}}
  mkdir -p "$work/$short"
  [ -d "fuzz/corpus/$short" ] && cp -r "fuzz/corpus/$short"/. "$work/$short"/
  local status=0
  # shellcheck disable=SC2046
  "${fixed[@]}" "$bin" -seed="$seed" -runs="$runs" -reload=0 -timeout=60 -rss_limit_mb=2048 \
    $(dict_of "$short") -artifact_prefix="build-fuzz/$short-" "$work/$short" >"$log" 2>&1 ||
    status=$?
  rm -rf "${work:?}/$short"
  local s
  s=$(stats_of "$log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz_$short: ok ($runs executions from seed $seed; cov ${s#* })"
  else
    tail -n 40 "$log"
    echo "fuzz_$short: FAILED (status $status; input saved as build-fuzz/$short-*, log $log)"
    echo "$short" >>"$work/failed"
  fi
}

campaign_target() {
  local short=$1 bin=$work/bin/fuzz_$1 dir=build-fuzz/campaign
  local log=$dir/$short.log corpus=fuzz/corpus/$short
  mkdir -p "$work/$short" "$corpus"
  rm -f "$dir/$short"-crash-* "$dir/$short"-timeout-* "$dir/$short"-oom-* "$dir/$short"-leak-*
  local before
  before=$(find "$corpus" -type f | wc -l)
  local status=0
  # shellcheck disable=SC2046
  "$bin" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time=$((minutes * 60)) -timeout=60 -rss_limit_mb=2048 $(dict_of "$short") \
    -artifact_prefix="$dir/$short-" "$work/$short" "$corpus" >"$log" 2>&1 || status=$?
  # Only the inputs that reach code the committed corpus does not join it
  # (edges alone: with hit counts too, the corpus would grow by hundreds of
  # inputs per campaign).
  "$bin" -merge=1 -use_counters=0 -timeout=60 -rss_limit_mb=2048 "$corpus" "$work/$short" \
    >"$dir/$short-merge.log" 2>&1 || status=$((status == 0 ? 1 : status))
  rm -rf "${work:?}/$short"
  local after findings s
  after=$(find "$corpus" -type f | wc -l)
  findings=$(find "$dir" -maxdepth 1 -name "$short-crash-*" -o -maxdepth 1 -name "$short-timeout-*" \
    -o -maxdepth 1 -name "$short-oom-*" -o -maxdepth 1 -name "$short-leak-*" | wc -l)
  s=$(stats_of "$log")
  read -r execs cov ft <<<"${s:-0 0 0}"
  echo "fuzz_$short: $execs executions in $minutes min, cov $cov ft $ft," \
    "corpus $before -> $after, saved failing inputs $findings (log $log)"
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then echo "$short" >>"$work/failed"; fi
}

if [ -z "$minutes" ]; then
  fixed=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin setarch "$(uname -m)" -R)
  if ! "${fixed[@]}" true 2>/dev/null; then
    fixed=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin)
    echo "note: address randomisation cannot be turned off here; runs may differ slightly"
  fi
  echo "== fuzz targets (seed $seed, fixed executions per target)"
  for short in "${targets[@]}"; do ci_target "$short"; done
else
  mkdir -p build-fuzz/campaign "$work/bin"
  # Fork mode starts the program again for every job: a private copy keeps a
  # rebuild during the campaign out of it.
  for short in "${targets[@]}"; do cp "build-fuzz/bin/fuzz_$short" "$work/bin/"; done
  parallel=${FUZZ_PARALLEL:-1}
  echo "== fuzz campaign: $minutes min per target, $parallel at a time"
  running=0
  for short in "${targets[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    campaign_target "$short" &
    running=$((running + 1))
  done
  wait || true
fi

if [ -s "$work/failed" ]; then
  echo "fuzz targets failed: $(sort "$work/failed" | tr '\n' ' ')"
  exit 1
fi
echo "fuzz targets: all ${#targets[@]} passed"
