#!/usr/bin/env bash
# The device build: a static 32-bit ARM morvia-install, its size, a start under
# qemu (an unknown word must exit 2 and print nothing), the in-process tests
# built for the same target and run under qemu, and the SHA-256 engine check
# on an emulated processor with the ARMv8 SHA-2 instructions and on one
# without them.
#
# The build has no tools, so it defines only the tests that need no simulated
# player; they link statically and CTest starts each through qemu-arm-static
# (cmake/armhf.cmake). Release, like the device build, without debug data.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
echo "== static armhf device build and its in-process tests"
cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DMORVIA_STATIC=ON \
  -DMORVIA_TESTS=ON -DMORVIA_TOOLS=OFF -DCMAKE_BUILD_TYPE=Release -DMORVIA_WERROR=ON >/dev/null
cmake --build build-armhf -j"$jobs"
bin=build-armhf/bin/morvia-install
file "$bin" 2>/dev/null | grep -q 'ARM' || { echo "not an ARM binary: $bin"; exit 1; }

stripped=build-armhf/morvia-install.stripped
arm-linux-gnueabihf-strip -o "$stripped" "$bin"
echo "armhf morvia-install size: $(stat -c %s "$bin") bytes, $(stat -c %s "$stripped") stripped"
rm -f "$stripped"

set +e
out=$(qemu-arm-static "$bin" --no-such-word 2>&1)
status=$?
set -e
if [ "$status" -ne 2 ] || [ -n "$out" ]; then
  echo "armhf morvia-install: expected status 2 and no output, got $status: $out"; exit 1
fi
echo "armhf morvia-install: ok"

ctest --test-dir build-armhf -j"$jobs" --timeout 600 --output-on-failure

echo "== SHA-256 engines on the device build"
# The check needs no test framework and links the device build's own
# libraries, so it runs exactly the code morvia-install does.
check=build-armhf/bin/sha256-check
# qemu's "max" processor reports HWCAP2_SHA2; a Cortex-A15 is ARMv7 and must
# fall back to the portable engine without touching the instructions.
run_check() {
  local cpu=$1 engine=$2 active=$3 out
  if ! out=$(qemu-arm-static -cpu "$cpu" "$check" 2>&1); then
    echo "armhf sha256-check on $cpu failed:"; echo "$out"; exit 1
  fi
  if ! grep -qx "engine arm-sha2 $engine" <<<"$out" || ! grep -qx "active $active" <<<"$out"; then
    echo "armhf sha256-check on $cpu: expected arm-sha2 $engine, active $active:"; echo "$out"
    exit 1
  fi
}
run_check max ok arm-sha2
run_check cortex-a15 unsupported portable
echo "armhf sha256 engines: ok"
