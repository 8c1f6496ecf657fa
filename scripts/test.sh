#!/usr/bin/env bash
# The whole suite: dependencies, the normal build and its tests, the main job
# (scripts/demo.sh) on that build, the sanitizer build and its tests, the fuzz
# targets for a short run each, and the static armhf device build started
# under qemu. Needs root (the simulated player uses Linux namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh

echo "== build (release with debug info)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIA_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --timeout 900 --output-on-failure | tee build/ctest.log

# The main job on the same build: it stops at the first step that deviates.
scripts/demo.sh

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMORVIA_SANITIZE=ON -DMORVIA_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
# The device-profile build test compiles the product once more without the
# sanitizers, and the crash points judge files on disk, not memory: the
# normal run above has done both.
ctest --test-dir build-asan -j"$jobs" --timeout 900 --output-on-failure -LE 'device|crash' |
  tee build-asan/ctest.log

scripts/fuzz.sh
scripts/armhf.sh

# One closing line for both test runs (each ctest already failed the script
# above if any test failed).
total=0
for log in build/ctest.log build-asan/ctest.log; do
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9][0-9]*\).*/\1/p' "$log")
  total=$((total + ${n:-0}))
done
echo "suite: $total passed, 0 failed"
