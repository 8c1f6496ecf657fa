#!/usr/bin/env bash
# The device build: a static 32-bit ARM morvia-install, started under qemu to
# show that the binary runs (an unknown word must exit 2 and print nothing).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== static armhf device build"
cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DMORVIA_STATIC=ON \
  -DMORVIA_TESTS=OFF -DMORVIA_TOOLS=OFF -DCMAKE_BUILD_TYPE=Release -DMORVIA_WERROR=ON >/dev/null
cmake --build build-armhf -j"$(nproc)" --target morvia-install
bin=build-armhf/bin/morvia-install
file "$bin" 2>/dev/null | grep -q 'ARM' || { echo "not an ARM binary: $bin"; exit 1; }
set +e
out=$(qemu-arm-static "$bin" --no-such-word 2>&1)
status=$?
set -e
if [ "$status" -ne 2 ] || [ -n "$out" ]; then
  echo "armhf morvia-install: expected status 2 and no output, got $status: $out"; exit 1
fi
echo "armhf morvia-install: ok"
