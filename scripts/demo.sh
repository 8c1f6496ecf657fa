#!/usr/bin/env bash
# The main job: builds the simulator build of morvia-install, the simulated
# player, the publisher tool, the fakes and the two helpers that play the
# application's update and web services into build/, then tells, step by
# checked step, the whole life of the application on one simulated player
# with the fake native program at its home menu: packages and update files
# made and signed, plan, install, service control, updates (one that
# succeeds, one whose new release never becomes ready, one killed after its
# commit point), uninstalls with and without the settings, and the web
# service's uninstall. Every step declares its exit status and what it
# prints; the demo stops with status 1 at the first step that deviates,
# naming it (helpers in scripts/story.sh).
#
# The story runs inside the player: story() below is handed to it as text,
# together with the helpers, so it works wherever the checkout lives. The
# build tree is shown in the player at /tmp/morvia-sim/build, as the tests
# see it. A new flow is a new heading and its steps at the end of story().
set -euo pipefail
cd "$(dirname "$0")/.."

readonly RELEASE=0123456789abcdef0123456789abcdef
readonly RELEASE2=1123456789abcdef0123456789abcdef
readonly RELEASE3=2123456789abcdef0123456789abcdef

# Every entry of the boot partition with its type, mode, size and time of
# change, for comparing before and after.
boot_tree() {
  find /mnt/ubi_boot -printf '%M %s %C@ %p\n' | sort -k4
}

# The demo application's log line of its latest start.
last_start() {
  grep ' start ' /tmp/morvia-sim/app.log | tail -n 1
}

# Places an update file as the application's update service does: a private
# runtime directory on a memory file system, the file as its `package`.
place_update() {
  mkdir -p -m 0700 /tmp/oppo-morvia-runtime "$UPDATES"
  cp "$1" "$UPDATES/package"
  chmod 0600 "$UPDATES/package"
}

# A setting of the user's, written as the application writes its settings:
# a private file in config/.
write_setting() {
  (umask 077 && echo "$1" >/mnt/ubi_boot/oppo-morvia/config/user-settings)
}

# The application's update service, played by the tests' helper: it holds
# update.lock in the runtime directory, hands it to the command as an
# inherited descriptor (@LEASE becomes its number) and reports every new
# content of status.json. While the command runs, the phases grow on one
# line of the story's output (descriptor 9); afterwards each status document
# is printed, then how the command ended ("exit N", or "killed" and
# "signal 9" with --kill-at TEXT).
update_service() {
  local line doc phase sep=""
  printf '  status.json:' >&9
  while IFS= read -r line; do
    case $line in
      "status "*)
        doc=${line#status }
        phase=""
        [[ $doc =~ \"status\":\"([a-z_]+)\" ]] && phase=${BASH_REMATCH[1]}
        [[ $doc =~ \"phase\":\"([a-z_]+)\" ]] && phase+="/${BASH_REMATCH[1]}"
        printf '%s %s' "$sep" "$phase" >&9
        sep=" >"
        printf '%s\n' "$doc"
        ;;
      *) printf '%s\n' "$line" ;;
    esac
  done < <("$TOOLS/morvia-update-service" "$@" 9>&-)
  printf '\n' >&9
  wait $!
}

# The application's web service, played by the tests' helper: the update
# lease taken in the runtime directory and held on descriptor 4, an accepted
# HTTP connection on descriptor 3; what the program answers on the
# connection lands in the file $1.
web_service() {
  local response=$1
  shift
  (cd "$UPDATES" && exec 4>>update.lock && flock -n 4 &&
    exec "$TOOLS/morvia-web-peer" tcp "$response" "$@")
}

# A power loss as the application lives it: every process running from its
# release store dies at once (the killed installer's start of the trial may
# still be on its way, so look until two rounds find nothing).
power_loss() {
  local p exe found quiet=0 round
  for round in $(seq 50); do
    found=0
    for p in /proc/[0-9]*; do
      exe=$(readlink "$p/exe" 2>/dev/null) || continue
      case $exe in
        /mnt/ubi_boot/oppo-morvia/releases/*) kill -KILL "${p#/proc/}" 2>/dev/null && found=1 ;;
      esac
    done
    if [ "$found" -eq 0 ]; then
      quiet=$((quiet + 1))
      [ "$quiet" -lt 2 ] || break
    else
      quiet=0
    fi
    sleep 0.2
  done
  [ "$quiet" -ge 2 ] || return 1
  echo "no process of the application is left"
}

story() {
  local root=/mnt/ubi_boot/oppo-morvia overlay=/mnt/ubi_boot/jb_overlay

  heading "The stock boot overlay"
  say "A fresh player: the boot overlay as the factory left it, and no application."
  step --out "$(printf '%s\n' jb_overlay)" -- ls -A /mnt/ubi_boot
  step --out "$(printf '%s\n' autostart.sh bin config.ini etc)" -- ls -A "$overlay"
  step --line "AUTOSTART_WAIT_NETWORK=1" --line "AUTOSTART_WAIT_USB=0" -- cat "$overlay/config.ini"
  say "Their digests now, to compare with after the last uninstall; copies for diff."
  step --match "^[0-9a-f]{64}  $overlay/autostart\.sh$" \
    --match "^[0-9a-f]{64}  $overlay/config\.ini$" \
    -- sha256sum "$overlay/autostart.sh" "$overlay/config.ini"
  local stock_digests=$STORY_OUT
  step -- cp "$overlay/autostart.sh" "$overlay/config.ini" /tmp/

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

  heading "Signed update files"
  say "Two later releases, each with a higher revision, made into the update files the"
  say "application's update service downloads: the stream form and the ZIP form."
  step -- morvia-pack package --release "$RELEASE2" --revision 2 --version 1.1.0 \
    /tmp/demo-app /tmp/demo-package-2
  step -- morvia-pack update --format stream /tmp/demo-package-2 /tmp/demo-update-2
  step --title "the stream form starts with its magic line" --out "MORUPD1" \
    -- head -n 1 /tmp/demo-update-2
  step -- morvia-pack package --release "$RELEASE3" --revision 3 --version 1.2.0 \
    /tmp/demo-app /tmp/demo-package-3
  step -- morvia-pack update --format zip /tmp/demo-package-3 /tmp/demo-update-3
  step --title "any zip tool reads the ZIP form: manifest, signature, then the files" \
    --out "$(printf '%s\n' manifest.json manifest.sig morvia-manager morvia-playback \
      morvia-browser emby-client scene-builder morvia-entry morvia-config lvgl-morvia logo.png \
      start.sh morvia-install oppo-osd)" -- zipinfo -1 /tmp/demo-update-3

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

  heading "The plan (--plan): what an install would need, nothing changed"
  step --title "the boot partition before" --match ' /mnt/ubi_boot/jb_overlay/config\.ini$' -- boot_tree
  before=$STORY_OUT
  step --match '^INSTALL_STORAGE free_bytes=[0-9]+ required_bytes=[0-9]+ reclaimable_bytes=0 reuse=0 read_only=1$' \
    --match "^INSTALL_PLAN release=$RELEASE payload_bytes=[0-9]+ hook=autostart\.sh preserve_legacy=1 wait_network=0 wait_usb=0 firmware_changes=0$" \
    --line "INSTALL_DONE action=plan boot_files_verified=1" \
    -- morvia-install --plan --source /tmp/demo-package
  step --title "the boot partition after, unchanged" --out "$before" -- boot_tree

  heading "The install (--install)"
  say "The package is verified, staged in the release store, the boot script gets its"
  say "managed blocks, the application starts and reports ready; then the history is"
  say "collected."
  step --match '^INSTALL_STORAGE free_bytes=[0-9]+ required_bytes=[0-9]+ read_only=0$' \
    --line "INSTALL_ENTRY_READY native_callback_confirmed=1" \
    --line "INSTALL_HISTORY removed=0 remaining=0" \
    --line "INSTALL_DONE action=install boot_files_verified=1" \
    -- morvia-install --install --source /tmp/demo-package
  say "autostart.sh before and after: the shared apps loader, then the managed hook that"
  say "keeps the network wait and runs the user's own commands, saved beside it."
  step --status 1 --match '^\+#!/bin/bash$' --match '^\+# OPPO_APPS_BEGIN_V1$' \
    --match '^\+# OPPO_MORVIA_MANAGED_V2$' \
    --match "^\+  \. '/mnt/ubi_boot/jb_overlay/\.oppo-morvia-autostart\.saved'$" \
    -- diff -u /tmp/autostart.sh "$overlay/autostart.sh"
  say "config.ini: the boot overlay no longer waits; the managed hook does it instead."
  step --status 1 --match '^-AUTOSTART_WAIT_NETWORK=1$' --match '^\+AUTOSTART_WAIT_NETWORK=0$' \
    -- diff -u /tmp/config.ini "$overlay/config.ini"
  step --title "the application root" --out "$(printf '%s\n' config current install-backup \
    install.json install.lock releases start.sh)" -- ls "$root"
  step --out "$RELEASE" -- cat "$root/current"
  step --out "$RELEASE" -- ls "$root/releases"
  say "The user makes a setting; the application keeps its settings in config/."
  step -- write_setting subtitles=on

  heading "Service control (--stop, --start, --restart-services)"
  step --out "INSTALL_DONE action=stop boot_files_verified=1" -- morvia-install --stop
  step --title "the application's components went down" --match '^entry [0-9]+ down$' \
    --match '^manager [0-9]+ down$' -- tail -n 4 /tmp/morvia-sim/app.log
  step --out "INSTALL_DONE action=start boot_files_verified=1" -- morvia-install --start
  step --out "INSTALL_DONE action=restart-services boot_files_verified=1" \
    -- morvia-install --restart-services
  step --title "the restarted release" --match "^entry [0-9]+ start release=$RELEASE trial=0 entry=[0-9]+$" \
    -- last_start

  heading "An update (--ota-inspect, --ota-apply)"
  say "The update service places the file in its runtime directory; --ota-inspect"
  say "verifies it and prints its identity, and leaves nothing behind."
  step -- place_update /tmp/demo-update-2
  step --out "{\"version\":\"1.1.0\",\"release\":\"$RELEASE2\",\"revision\":2}" \
    -- morvia-install --ota-inspect --source "$UPDATES"
  step --out package -- ls -A "$UPDATES"
  say "--ota-apply under the service's lease prints nothing: status.json tells the"
  say "service how far it got (waiting, installing, restarting, checking the new"
  say "release on trial, cleanup) and how it ended."
  step --live --out "$(printf '%s\n' \
    "{\"status\":\"installing\",\"phase\":\"waiting\",\"version\":\"1.1.0\",\"release\":\"$RELEASE2\"}" \
    "{\"status\":\"installing\",\"phase\":\"installing\",\"version\":\"1.1.0\",\"release\":\"$RELEASE2\"}" \
    "{\"status\":\"installing\",\"phase\":\"restarting\",\"version\":\"1.1.0\",\"release\":\"$RELEASE2\"}" \
    "{\"status\":\"installing\",\"phase\":\"checking\",\"version\":\"1.1.0\",\"release\":\"$RELEASE2\"}" \
    "{\"status\":\"installing\",\"phase\":\"cleanup\",\"version\":\"1.1.0\",\"release\":\"$RELEASE2\"}" \
    "{\"status\":\"installed\",\"version\":\"1.1.0\",\"release\":\"$RELEASE2\"}" \
    "exit 0")" \
    -- update_service "$UPDATES" -- morvia-install --ota-apply --source "$UPDATES" --lease @LEASE
  step --out "$RELEASE2" -- cat "$root/current"
  step --title "only the new release is kept" --out "$RELEASE2" -- ls "$root/releases"
  step --out "$(printf '%s\n' status.json update.lock)" -- ls -A "$UPDATES"
  step --title "the user's setting moved along" --out "subtitles=on" -- cat "$root/config/user-settings"

  heading "An update whose new release never becomes ready"
  say "The next release fails to start (its runtime entry exits 1), so it never reports"
  say "ready: the update rolls back to the previous release and starts it again."
  say "(A release that runs but stays silent ends the same way after the 120-second"
  say "readiness wait.)"
  step -- morvia-sim app entry-exit-1 "$RELEASE3"
  step --out "entry-exit-1 $RELEASE3" -- morvia-sim app status
  step -- place_update /tmp/demo-update-3
  step --live --out "$(printf '%s\n' \
    "{\"status\":\"installing\",\"phase\":\"waiting\",\"version\":\"1.2.0\",\"release\":\"$RELEASE3\"}" \
    "{\"status\":\"installing\",\"phase\":\"installing\",\"version\":\"1.2.0\",\"release\":\"$RELEASE3\"}" \
    "{\"status\":\"installing\",\"phase\":\"restarting\",\"version\":\"1.2.0\",\"release\":\"$RELEASE3\"}" \
    "{\"status\":\"installing\",\"phase\":\"checking\",\"version\":\"1.2.0\",\"release\":\"$RELEASE3\"}" \
    "{\"status\":\"installing\",\"phase\":\"rollback\",\"version\":\"1.2.0\",\"release\":\"$RELEASE3\"}" \
    "{\"status\":\"rolled_back\",\"version\":\"1.2.0\",\"release\":\"$RELEASE3\"}" \
    "exit 3")" \
    -- update_service "$UPDATES" -- morvia-install --ota-apply --source "$UPDATES" --lease @LEASE
  step --out "$RELEASE2" -- cat "$root/current"
  step --title "the previous release runs again" \
    --match "^entry [0-9]+ start release=$RELEASE2 trial=0 entry=[0-9]+$" \
    -- last_start
  step --out "subtitles=on" -- cat "$root/config/user-settings"
  step -- morvia-sim app clear

  heading "An update killed after its commit point (--ota-recover)"
  say "The same update again, and the player loses power while the new release is on"
  say "trial: the installer is killed once status.json says \"checking\", and every"
  say "process of the application dies with it."
  step -- place_update /tmp/demo-update-3
  step --live --out "$(printf '%s\n' \
    "{\"status\":\"installing\",\"phase\":\"waiting\",\"version\":\"1.2.0\",\"release\":\"$RELEASE3\"}" \
    "{\"status\":\"installing\",\"phase\":\"installing\",\"version\":\"1.2.0\",\"release\":\"$RELEASE3\"}" \
    "{\"status\":\"installing\",\"phase\":\"restarting\",\"version\":\"1.2.0\",\"release\":\"$RELEASE3\"}" \
    "{\"status\":\"installing\",\"phase\":\"checking\",\"version\":\"1.2.0\",\"release\":\"$RELEASE3\"}" \
    "killed" "signal 9")" \
    -- update_service --kill-at '"checking"' "$UPDATES" \
    -- morvia-install --ota-apply --source "$UPDATES" --lease @LEASE
  step --out "no process of the application is left" -- power_loss
  say "The journal .update-transaction is left, and the new release is switched in."
  step --line ".update-transaction" -- ls -A "$root"
  step --out "$RELEASE3" -- cat "$root/current"
  say "Until the journal is resolved, every other command refuses."
  step --status 3 --err "INSTALL_ERROR application update recovery pending" \
    -- morvia-install --start
  say "--ota-recover puts the previous release back (it prints nothing; it tells the"
  say "update service through status.json), and the application can start again."
  step -- morvia-install --ota-recover
  step --out "{\"status\":\"restored_start_unconfirmed\",\"release\":\"$RELEASE3\"}" \
    -- cat "$UPDATES/status.json"
  step --out "$(printf '%s\n' config current install-backup install.json install.lock \
    releases start.sh)" -- ls -A "$root"
  step --out "$RELEASE2" -- cat "$root/current"
  step --out "subtitles=on" -- cat "$root/config/user-settings"
  step --out "INSTALL_DONE action=start boot_files_verified=1" -- morvia-install --start
  step --title "nothing left to recover" -- morvia-install --ota-recover

  heading "Uninstall keeping the settings, and a new install that finds them"
  step --out "$(printf '%s\n' "UNINSTALL_RETAINED settings_preserved=1" \
    "INSTALL_DONE action=uninstall-keep-settings boot_files_verified=1")" \
    -- morvia-install --uninstall-keep-settings
  step --title "the boot files are the stock ones again" --out "$stock_digests" \
    -- sha256sum "$overlay/autostart.sh" "$overlay/config.ini"
  step --title "only the settings, the record and the pointer remain" \
    --out "$(printf '%s\n' config current install.json)" -- ls -A "$root"
  step --out "subtitles=on" -- cat "$root/config/user-settings"
  step --match '^INSTALL_STORAGE free_bytes=[0-9]+ required_bytes=[0-9]+ read_only=0$' \
    --line "INSTALL_ENTRY_READY native_callback_confirmed=1" \
    --line "INSTALL_DONE action=install boot_files_verified=1" \
    -- morvia-install --install --source /tmp/demo-package-2
  step --title "the setting survived" --out "subtitles=on" -- cat "$root/config/user-settings"

  heading "The web service's uninstall (--uninstall-keep-settings --web-reply)"
  say "The application's web service hands over the user's HTTP connection (descriptor"
  say "3) and its update lease (descriptor 4); the installer runs the keep-settings"
  say "uninstall and answers the browser itself."
  step --out "$(printf '%s\n' "UNINSTALL_RETAINED settings_preserved=1" \
    "INSTALL_DONE action=uninstall-keep-settings boot_files_verified=1")" \
    -- web_service /tmp/web-response morvia-install --uninstall-keep-settings --web-reply
  step --title "what the browser received" --out "$(printf '%s\n' "HTTP/1.1 200 OK^M" \
    "Content-Type: application/json; charset=utf-8^M" "Cache-Control: no-store^M" \
    "X-Content-Type-Options: nosniff^M" "Connection: close^M" "Content-Length: 36^M" "^M" \
    '{"ok":true,"settings_retained":true}')" -- cat -v /tmp/web-response
  step --out "subtitles=on" -- cat "$root/config/user-settings"

  heading "The full uninstall (--uninstall)"
  step --out "$(printf '%s\n' "UNINSTALL_PURGED application_root_removed=1" \
    "INSTALL_DONE action=uninstall boot_files_verified=1")" -- morvia-install --uninstall
  step --title "no application root is left" --out jb_overlay -- ls -A /mnt/ubi_boot
  say "autostart.sh and config.ini are byte for byte the stock ones: the same digests as"
  say "before the first install. (The shared apps loader's directory oppo-apps.d stays,"
  say "empty, for other applications.)"
  step --out "$stock_digests" -- sha256sum "$overlay/autostart.sh" "$overlay/config.ini"
  step -- cmp /tmp/autostart.sh "$overlay/autostart.sh"
  step -- cmp /tmp/config.ini "$overlay/config.ini"

  story_end
}

scripts/deps.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target morvia-sim morvia-install-sim morvia-pack \
  morvia-update-service morvia-web-peer

echo "== morvia-install on a simulated player"
if ! build/bin/morvia-sim --bind "$PWD/build:/tmp/morvia-sim/build" --native home -- bash -c "set -uo pipefail
STORY_NAME=demo
RELEASE=$RELEASE
RELEASE2=$RELEASE2
RELEASE3=$RELEASE3
TOOLS=/tmp/morvia-sim/build/bin
UPDATES=/tmp/oppo-morvia-runtime/app-update
$(cat scripts/story.sh)
$(declare -f boot_tree write_setting last_start place_update update_service web_service power_loss story)
story"; then
  echo "demo: FAILED" >&2
  exit 1
fi
