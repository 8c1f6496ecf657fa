#!/usr/bin/env bash
# The main job: builds the simulator build of morvia-install, the simulated
# player, the publisher tool and the fakes into build/, then walks through what
# the installer does today on a fresh simulated player with the fake native
# program at its home menu: a signed demo package is made and verified, the
# player's idle state is probed in several native modes, and the boot
# partition's lock and Fenra guard refuse a run without changing anything.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target morvia-sim morvia-install-sim morvia-pack

echo "== morvia-install on a simulated player"
build/bin/morvia-sim --native home -- bash -c '
run() {
  echo "\$ $*"
  "$@" 2>&1
  echo "(exit status $?)"
  echo
}
run morvia-pack demo-app /tmp/demo-app
run morvia-pack package --release 0123456789abcdef0123456789abcdef --version 1.0.0 /tmp/demo-app /tmp/demo-package
run cat /tmp/demo-package/manifest.json; echo
run morvia-install --service-home
run morvia-sim native setup
run morvia-install --service-home
run morvia-sim native home
run morvia-install --service-home
run morvia-sim native status; echo
echo "\$ flock /mnt/ubi_boot morvia-install --start   # another maintainer holds the boot partition"
flock /mnt/ubi_boot morvia-install --start 2>&1; echo "(exit status $?)"; echo
run morvia-install --install
run morvia-install --bogus-word
echo "\$ ls -la /mnt/ubi_boot /mnt/ubi_boot/jb_overlay"
ls -la /mnt/ubi_boot /mnt/ubi_boot/jb_overlay
'
