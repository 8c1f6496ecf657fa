#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each briefly from its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-15}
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
cmake --build build-fuzz -j"$(nproc)" --target morvia_fuzz_all
for t in build-fuzz/bin/fuzz_*; do
  name=$(basename "$t")
  corpus=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$work" >"build-fuzz/$name.log" 2>&1 || {
    tail -n 40 "build-fuzz/$name.log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$work"
  echo "$name: ok"
done
