#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each briefly from its
# corpus, with its dictionary (fuzz/dict/<name>.dict) when there is one.
# FUZZ_SECONDS sets the time per target (CI: 10 s each, so the whole run stays
# within a few minutes); FUZZ_TARGETS names a subset ("hook http"). Each
# target's line reports its executions; the libFuzzer log is build-fuzz/<name>.log
# and an input that failed is saved as build-fuzz/<name>-crash-<hash>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-10}
[ -d fuzz ] || exit 0
echo "== fuzz targets (${seconds}s each)"
# Every library is built with coverage for the fuzzer and with ASan and UBSan,
# not only the fuzz targets themselves.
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
for t in build-fuzz/bin/fuzz_*; do
  name=$(basename "$t")
  short=${name#fuzz_}
  if [ -n "${FUZZ_TARGETS:-}" ] && ! [[ " $FUZZ_TARGETS " == *" $short "* ]]; then continue; fi
  corpus=fuzz/corpus/$short
  dict=()
  [ -f "fuzz/dict/$short.dict" ] && dict=(-dict="fuzz/dict/$short.dict")
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
    -artifact_prefix="build-fuzz/$short-" "$work" \
    >"build-fuzz/$name.log" 2>&1 || {
    tail -n 40 "build-fuzz/$name.log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$work"
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 executions in \2 s/p' "build-fuzz/$name.log")
  echo "$name: ok (${runs:-no summary})"
done
