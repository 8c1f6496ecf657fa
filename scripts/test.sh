#!/usr/bin/env bash
# The whole suite: dependencies; the source format (scripts/format.sh); the
# normal build with every test (the crash points as a sample spread over each
# flow) and the main job (scripts/demo.sh)
# on it; the in-process tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer; the fuzz targets for a fixed sample each; the
# static armhf device build and its in-process tests under qemu; the player in
# a box (scripts/box.sh) under qemu-system-arm. Needs root
# (the simulated player uses Linux namespaces).
#
# Sized for a 2-core machine. Most player tests wait on the player's clock
# rather than compute, so they run more at a time than there are cores. The
# sanitizer build leaves out the simulated player and the tests that start it:
# under the sanitizers every process of a player run (the installer, the
# simulator, the fake native program and application) is several times slower,
# more than such a machine can afford; the fuzz targets run the parsers of
# untrusted input under the same sanitizers. `cmake --build build-asan` with
# -DMORVIA_TOOLS=ON followed by `ctest --test-dir build-asan` runs them all.
#
# The crash points run a sample of each flow: 8 calls spread evenly over it
# and every write of a final name killed (the power cut at every 4th of
# those, the recovery itself crashed at every 8th, the persistence model at
# every 2nd with two of its variants), and every 24th sync, rename or write
# failed with an error; the offset of the sample follows the commit, so the
# same commit gets the same verdict. Every run also lints the reference run's
# calls and cuts the power after it exits. tests/RELIABILITY.md has the runs
# of every point and the commands that repeat them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh
scripts/format.sh --check

echo "== build (release with debug info)"
# Line tables only: full debug information doubles the optimised compile.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIA_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$((jobs * 2))" --timeout 900 --output-on-failure -LE 'crash|box' |
  tee build/ctest.log
export MORVIA_CRASH_SAMPLE=${MORVIA_CRASH_SAMPLE:-8}
export MORVIA_CRASH_CUT_STRIDE=${MORVIA_CRASH_CUT_STRIDE:-4}
export MORVIA_CRASH_ERROR_STRIDE=${MORVIA_CRASH_ERROR_STRIDE:-24}
export MORVIA_CRASH_SECOND_STRIDE=${MORVIA_CRASH_SECOND_STRIDE:-8}
export MORVIA_CRASH_MODEL_STRIDE=${MORVIA_CRASH_MODEL_STRIDE:-2}
export MORVIA_CRASH_MODEL_VARIANTS=${MORVIA_CRASH_MODEL_VARIANTS:-2}
ctest --test-dir build -j"$jobs" --timeout 900 --output-on-failure -L crash |
  tee build/ctest-crash.log

# The main job on the same build: it stops at the first step that deviates.
scripts/demo.sh

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer, in-process tests)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMORVIA_SANITIZE=ON -DMORVIA_TOOLS=OFF \
  -DMORVIA_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -j"$jobs" --timeout 900 --output-on-failure | tee build-asan/ctest.log

# A fixed seed and a fixed number of executions per target: the same
# commit always gets the same verdict (scripts/fuzz.sh).
scripts/fuzz.sh
scripts/armhf.sh

# The player in a box: the armhf build booted on Debian's ARM kernel with the
# boot partition on UBIFS (scripts/box.sh ci: the boot checks, the whole-life
# story and a sample of power cuts; it has the machine to itself).
ctest --test-dir build --timeout 2400 --output-on-failure -L box | tee build/ctest-box.log

# One closing line for the test runs (each ctest already failed the script
# above if any test failed).
total=0
for log in build/ctest.log build/ctest-crash.log build-asan/ctest.log build/ctest-box.log; do
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9][0-9]*\).*/\1/p' "$log")
  total=$((total + ${n:-0}))
done
echo "suite: $total passed, 0 failed"
