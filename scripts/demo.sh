#!/usr/bin/env bash
# The main job: builds the simulator build of morvia-install, the simulated
# player, the publisher tool and the fakes into build/, then tells, step by
# checked step, what the installer does on a fresh simulated player with the
# fake native program at its home menu. Every step declares its exit status
# and what it prints; the demo stops with status 1 at the first step that
# deviates, naming it (helpers in scripts/story.sh).
#
# The story runs inside the player: story() below is handed to it as text,
# together with the helpers, so it works wherever the checkout lives. A new
# flow is a new heading and its steps at the end of story().
set -euo pipefail
cd "$(dirname "$0")/.."

readonly RELEASE=0123456789abcdef0123456789abcdef

# Every entry of the boot partition with its type, mode, size and time of
# change, for comparing before and after.
boot_tree() {
  find /mnt/ubi_boot -printf '%M %s %C@ %p\n' | sort -k4
}

story() {
  heading "A signed demo package"
  say "morvia-pack writes the demo application's components and signs a package of them"
  say "with the simulator's key, which the player brings in."
  step -- morvia-pack demo-app /tmp/demo-app
  step -- morvia-pack package --release "$RELEASE" --version 1.0.0 /tmp/demo-app /tmp/demo-package
  step --out "$(printf '%s\n' emby-client logo.png lvgl-morvia manifest.json manifest.sig \
    morvia-browser morvia-config morvia-entry morvia-install morvia-manager morvia-playback \
    oppo-osd scene-builder start.sh)" -- ls /tmp/demo-package
  step --match "^\{\"schema\":1,\"release\":\"$RELEASE\",\"revision\":1,\"version\":\"1\.0\.0\",\"product\":\"oppo-morvia-app\",\"update_format\":1,\"files\":\[" \
    --match '"name":"start\.sh","size":[0-9]+,"sha256":"[0-9a-f]{64}"' \
    -- cat /tmp/demo-package/manifest.json
  step --title "the signature verifies with the simulator's public key" --out "Verified OK" \
    -- openssl dgst -sha256 -verify /tmp/morvia-sim/share/publisher-public.pem \
    -signature /tmp/demo-package/manifest.sig /tmp/demo-package/manifest.json

  heading "Is the player idle at its home menu? (--service-home, silent)"
  say "Exit status 0 when the native program shows the home menu, 3 otherwise."
  step -- morvia-install --service-home
  step -- morvia-sim native setup
  step --status 3 -- morvia-install --service-home
  step -- morvia-sim native home
  step -- morvia-install --service-home
  step --match '^\{"pid":[0-9]+,"mode":"home",' --match '"getglobalinfo":[1-9][0-9]*,' \
    --match '"home_presses":0,' -- morvia-sim native status

  heading "Another maintainer holds the boot partition"
  say "flock(1) holds the lock on /mnt/ubi_boot for as long as the installer it runs;"
  say "the installer refuses and changes nothing."
  step --title "the boot partition before" --match '^d[rwx-]{9} .* /mnt/ubi_boot/jb_overlay$' \
    -- boot_tree
  local before=$STORY_OUT
  step --status 3 --err "INSTALL_ERROR shared boot environment busy" \
    -- flock /mnt/ubi_boot morvia-install --start
  step --title "the boot partition after, unchanged" --out "$before" -- boot_tree

  heading "The command grammar"
  say "A command line that is not one of the accepted forms: status 2, nothing printed."
  step --status 2 -- morvia-install --bogus-word
  step --status 2 -- morvia-install --install --install
  say "An install without a package source is refused with one error line."
  step --status 3 --err "INSTALL_ERROR installation rejected" -- morvia-install --install
  step --title "the boot partition is still the fresh overlay" --out "$(printf '%s\n' \
    autostart.sh bin config.ini etc)" -- ls /mnt/ubi_boot/jb_overlay

  story_end
}

scripts/deps.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target morvia-sim morvia-install-sim morvia-pack

echo "== morvia-install on a simulated player"
if ! build/bin/morvia-sim --native home -- bash -c "set -uo pipefail
STORY_NAME=demo
RELEASE=$RELEASE
$(cat scripts/story.sh)
$(declare -f boot_tree story)
story"; then
  echo "demo: FAILED" >&2
  exit 1
fi
