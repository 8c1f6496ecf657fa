#!/usr/bin/env bash
# The main job: builds morvia-install's simulator build and the simulated
# player into build/, then runs the installer on a fresh simulated player and
# shows its result lines, its exit statuses and the boot partition it left.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(morvia-sim morvia-install-sim)
# The player carries the publisher tool when it is built.
if cmake --build build --target help | grep -qw morvia-pack; then targets+=(morvia-pack); fi
cmake --build build -j"$(nproc)" --target "${targets[@]}"

echo "== morvia-install on a simulated player"
build/bin/morvia-sim -- bash -c '
run() {
  echo "\$ $*"
  "$@" 2>&1
  echo "(exit status $?)"
  echo
}
run morvia-install --install
run morvia-install --plan --source /nonexistent
echo "\$ ls -lR /mnt/ubi_boot"
ls -lR /mnt/ubi_boot
'
