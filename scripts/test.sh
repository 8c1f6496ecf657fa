#!/usr/bin/env bash
# The whole suite: dependencies; the sanitizer build and every test but the
# crash points and the device build; the normal build with the crash points,
# the device build and the main job (scripts/demo.sh); the fuzz targets for a
# short run each; the static armhf device build and its unit tests under qemu.
# Needs root (the simulated player uses Linux namespaces).
#
# Each test is built and run once: the unit and player tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the crash points (which
# judge files on disk, not memory, and trace the program call by call) in the
# normal build. `ctest --test-dir build` after a full normal build still runs
# everything there.
#
# The crash points run a sample that spreads over every flow (every 7th point
# killed, every 8th of those also cut off the power, every 32nd call failed
# with an error); tests/RELIABILITY.md has the runs of every point and the
# command that repeats them. MORVIA_CRASH_STRIDE=1 here does the same.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMORVIA_SANITIZE=ON -DMORVIA_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -j"$jobs" --timeout 900 --output-on-failure -LE 'device|crash' |
  tee build-asan/ctest.log

echo "== build (release with debug info): the product, the crash points, the device build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIA_WERROR=ON >/dev/null
cmake --build build -j"$jobs" --target morvia-install morvia-install-sim crash_test
export MORVIA_CRASH_STRIDE=${MORVIA_CRASH_STRIDE:-7}
export MORVIA_CRASH_CUT_STRIDE=${MORVIA_CRASH_CUT_STRIDE:-8}
export MORVIA_CRASH_ERROR_STRIDE=${MORVIA_CRASH_ERROR_STRIDE:-32}
export MORVIA_CRASH_SECOND_STRIDE=${MORVIA_CRASH_SECOND_STRIDE:-32}
ctest --test-dir build -j"$jobs" --timeout 900 --output-on-failure -L 'device|crash' |
  tee build/ctest.log

# The main job on the same build: it stops at the first step that deviates.
scripts/demo.sh

scripts/fuzz.sh
scripts/armhf.sh

# One closing line for both test runs (each ctest already failed the script
# above if any test failed).
total=0
for log in build-asan/ctest.log build/ctest.log; do
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9][0-9]*\).*/\1/p' "$log")
  total=$((total + ${n:-0}))
done
echo "suite: $total passed, 0 failed"
