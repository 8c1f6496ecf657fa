# The box's jobs (sourced by the job script with scripts/story.sh and
# tests/box/player.sh): each is a checked story whose steps run on the
# player in the box. The packages and update files made on the host are in
# $DATA: package-1 (release 1, 1.0.0), package-2 and update-2 (stream form,
# 1.1.0), package-3 and update-3 (ZIP form, 1.2.0), package-own-start (release
# 2 with a start.sh of its own).

OVERLAY=/mnt/ubi_boot/jb_overlay
ROOT=/mnt/ubi_boot/oppo-morvia
UPDATES=/tmp/oppo-morvia-runtime/app-update
TOOLS=/box/bin
STOCK=/box/share/morvia-sim/overlay/jb_overlay

# The application after a boot: the entry of release $1 started outside a
# trial, every component up, and the ready report reached the native
# program. The boot itself is over when the wrapper is, but the managed hook
# starts the application in the background, so give it a minute.
app_up_after_boot() {
  local release=$1 i
  for i in $(seq 300); do
    if grep -Eq "^entry [0-9]+ start release=$release trial=0 " /tmp/morvia-sim/app.log 2>/dev/null &&
      grep -Eq '^entry [0-9]+ entry-ready native=[1-9][0-9]*$' /tmp/morvia-sim/app.log; then
      grep -E "^entry [0-9]+ (start|entry-ready)" /tmp/morvia-sim/app.log | sed -E 's/^entry [0-9]+/entry N/; s/entry=[0-9]+/entry=N/; s/native=[0-9]+/native=N/'
      return 0
    fi
    sleep 0.2
  done
  echo "no ready application after 60 s; app.log:"
  cat /tmp/morvia-sim/app.log 2>/dev/null
  return 1
}

# How the boot went: the wrapper waited for the network when config.ini asked
# it to (the default route comes 2 s after the boot starts), and not
# otherwise.
boot_waits() {
  local wait
  wait=$(sed -n 's/^AUTOSTART_WAIT_NETWORK=//p' "$OVERLAY/config.ini")
  if [ "$wait" = 1 ] && [ "$BOX_BOOT_SECONDS" -ge 2 ]; then
    echo "the wrapper waited for the network"
  elif [ "$wait" = 0 ] && [ "$BOX_BOOT_SECONDS" -lt 2 ]; then
    echo "the wrapper did not wait"
  else
    echo "AUTOSTART_WAIT_NETWORK=$wait, yet the boot took $BOX_BOOT_SECONDS s"
    return 1
  fi
}

# No process runs from the application's release store.
no_app_process() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in "$ROOT"/*)
      echo "still running: ${p#/proc/} $exe"
      return 1
      ;;
    esac
  done
}

stock_bytes() {
  cmp "$STOCK/autostart.sh" "$OVERLAY/autostart.sh" && cmp "$STOCK/config.ini" "$OVERLAY/config.ini" &&
    cmp "$STOCK/etc/autostart_wrap.sh" "$OVERLAY/etc/autostart_wrap.sh"
}

job_boot() {
  STORY_NAME=box-boot

  heading "A blank NAND: UBI, one volume, UBIFS, the stock overlay"
  step --match '^Linux .* armv7l( |$)' -- uname -a
  step -- box_flash_new
  step --line 'mtd0: 10000000 00020000 "NAND simulator partition 0"' -- cat /proc/mtd

  heading "The player boots the stock overlay"
  say "UBI attaches the NAND and UBIFS mounts; the native program starts at its home"
  say "menu; the overlay's wrapper waits for the network as config.ini asks, then runs"
  say "the stock autostart.sh."
  step -- box_boot
  step --match '^ubi0:boot /mnt/ubi_boot ubifs rw' -- grep ' /mnt/ubi_boot ' /proc/mounts
  step --out "$(printf '%s\n' autostart.sh bin config.ini etc)" -- ls -A "$OVERLAY"
  step --out "the wrapper waited for the network" -- boot_waits
  step -- morvia-install --service-home

  heading "Install, reboot: the application comes up from the managed hook"
  step --line "INSTALL_ENTRY_READY native_callback_confirmed=1" \
    --line "INSTALL_DONE action=install boot_files_verified=1" \
    -- morvia-install --install --source "$DATA/package-1"
  step --line '#!/bin/bash' --line '# OPPO_MORVIA_MANAGED_V2' -- cat "$OVERLAY/autostart.sh"
  step -- sh -n "$OVERLAY/autostart.sh"
  say "A reboot: every process ends, UBIFS is unmounted and UBI detached; then UBI"
  say "attaches again, UBIFS mounts and the boot sequence runs."
  step -- box_reboot
  step --out "the wrapper did not wait" -- boot_waits
  step --out "$(printf '%s\n' "entry N start release=$RELEASE trial=0 entry=N" \
    "entry N entry-ready native=N")" --title "the application is up and ready" \
    -- app_up_after_boot "$RELEASE"
  step --out "INSTALL_DONE action=stop boot_files_verified=1" -- morvia-install --stop

  heading "Uninstall, reboot: the stock overlay, byte for byte"
  step --out "$(printf '%s\n' "UNINSTALL_PURGED application_root_removed=1" \
    "INSTALL_DONE action=uninstall boot_files_verified=1")" -- morvia-install --uninstall
  step -- box_reboot
  step --out "the wrapper waited for the network" -- boot_waits
  step -- stock_bytes
  step --out jb_overlay -- ls -A /mnt/ubi_boot
  step -- no_app_process
  step --status 1 -- test -e /tmp/morvia-sim/app.log
  story_end
}

job_shell() {
  box_flash_new && box_boot
  echo "box: a player booted with the stock overlay; the packages are in $DATA"
  PS1='(box player) # ' /bin/bash --norc -i </dev/console >/dev/console 2>&1
}

# ---- the whole life of scripts/demo.sh, in the box -------------------------

# Every entry of the boot partition with its type, mode, size and time of
# change, for comparing before and after (busybox's find has no -printf).
boot_tree() {
  find /mnt/ubi_boot | sort | while IFS= read -r p; do stat -c '%A %s %Z %n' "$p"; done
}

last_start() {
  grep ' start ' /tmp/morvia-sim/app.log | tail -n 1
}

place_update() {
  mkdir -p -m 0700 /tmp/oppo-morvia-runtime "$UPDATES"
  cp "$1" "$UPDATES/package"
  chmod 0600 "$UPDATES/package"
}

write_setting() {
  (umask 077 && echo "$1" >"$ROOT/config/user-settings")
}

# The application's update service, played by the tests' helper, as in
# scripts/demo.sh: the phases grow on one line of the story's output while
# the command runs; afterwards each status document and how it ended.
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

web_service() {
  local response=$1
  shift
  (cd "$UPDATES" && exec 4>>update.lock && "$TOOLS/fdlock" 4 &&
    exec "$TOOLS/morvia-web-peer" tcp "$response" "$@")
}

# Another maintainer holding the lock on the boot partition while $@ runs
# (flock(1) on the host).
hold_boot_lock() {
  (exec 5</mnt/ubi_boot && "$TOOLS/fdlock" 5 && "$@")
}

# The updates' status documents, one a line, for a release and a version.
statuses() {
  local version=$1 release=$2 s
  shift 2
  for s in "$@"; do
    case $s in
      */*) printf '{"status":"%s","phase":"%s","version":"%s","release":"%s"}\n' "${s%/*}" "${s#*/}" \
        "$version" "$release" ;;
      exit* | killed | signal*) printf '%s\n' "$s" ;;
      *) printf '{"status":"%s","version":"%s","release":"%s"}\n' "$s" "$version" "$release" ;;
    esac
  done
}

job_story() {
  STORY_NAME=box-story
  local stock_digests before

  heading "The player: ARM, UBIFS on NAND, the stock overlay"
  step --match '^Linux .* armv7l( |$)' -- uname -a
  step -- box_flash_new
  step -- box_boot
  step --match '^ubi0:boot /mnt/ubi_boot ubifs rw' -- grep ' /mnt/ubi_boot ' /proc/mounts
  step --out "the wrapper waited for the network" -- boot_waits
  step --out "$(printf '%s\n' autostart.sh bin config.ini etc)" -- ls -A "$OVERLAY"
  step --match "^[0-9a-f]{64}  $OVERLAY/autostart\.sh$" --match "^[0-9a-f]{64}  $OVERLAY/config\.ini$" \
    -- sha256sum "$OVERLAY/autostart.sh" "$OVERLAY/config.ini"
  stock_digests=$STORY_OUT
  step -- cp "$OVERLAY/autostart.sh" "$OVERLAY/config.ini" /box/work/

  heading "Packages and update files made on the host"
  say "morvia-pack made them on the host with the box build's simulator key; openssl in"
  say "the box checks the package's signature with the public half."
  step --match "^\{\"schema\":1,\"release\":\"$RELEASE\",\"revision\":1,\"version\":\"1\.0\.0\"," \
    -- cat "$DATA/package-1/manifest.json"
  step --title "the signature verifies with openssl on the player" --out "Verified OK" \
    -- openssl dgst -sha256 -verify /tmp/morvia-sim/share/publisher-public.pem \
    -signature "$DATA/package-1/manifest.sig" "$DATA/package-1/manifest.json"
  step --out "MORUPD1" -- head -n 1 "$DATA/update-2"
  step --out "$(printf 'PK\003\004')" -- head -c 4 "$DATA/update-3"

  heading "Is the player idle at its home menu? (--service-home)"
  step -- morvia-install --service-home
  step -- morvia-sim native setup
  step --status 3 -- morvia-install --service-home
  step -- morvia-sim native home
  step -- morvia-install --service-home

  heading "Another maintainer holds the boot partition"
  step --title "the boot partition before" --match ' /mnt/ubi_boot/jb_overlay$' -- boot_tree
  before=$STORY_OUT
  step --status 3 --err "INSTALL_ERROR shared boot environment busy" \
    -- hold_boot_lock morvia-install --start
  step --title "the boot partition after, unchanged" --out "$before" -- boot_tree

  heading "The command grammar"
  step --status 2 -- morvia-install --bogus-word
  step --status 3 --err "INSTALL_ERROR installation rejected" -- morvia-install --install

  heading "The plan (--plan): nothing changed"
  step --title "the boot partition before" --match ' /mnt/ubi_boot/jb_overlay/config\.ini$' -- boot_tree
  before=$STORY_OUT
  step --match "^INSTALL_PLAN release=$RELEASE payload_bytes=[0-9]+ hook=autostart\.sh preserve_legacy=1 wait_network=0 wait_usb=0 firmware_changes=0$" \
    --match '^INSTALL_STORAGE free_bytes=[0-9]+ required_bytes=[0-9]+ reclaimable_bytes=0 reuse=0 read_only=1$' \
    --line "INSTALL_DONE action=plan boot_files_verified=1" -- morvia-install --plan --source "$DATA/package-1"
  step --title "the boot partition after, unchanged" --out "$before" -- boot_tree

  heading "The install (--install), and a reboot"
  step --match '^INSTALL_STORAGE free_bytes=[0-9]+ required_bytes=[0-9]+ read_only=0$' \
    --line "INSTALL_ENTRY_READY native_callback_confirmed=1" \
    --line "INSTALL_HISTORY removed=0 remaining=0" \
    --line "INSTALL_DONE action=install boot_files_verified=1" \
    -- morvia-install --install --source "$DATA/package-1"
  step --status 1 --match '^\+#!/bin/bash$' --match '^\+# OPPO_MORVIA_MANAGED_V2$' \
    -- diff -u /box/work/autostart.sh "$OVERLAY/autostart.sh"
  step --status 1 --match '^-AUTOSTART_WAIT_NETWORK=1$' --match '^\+AUTOSTART_WAIT_NETWORK=0$' \
    -- diff -u /box/work/config.ini "$OVERLAY/config.ini"
  step --out "$RELEASE" -- cat "$ROOT/current"
  step -- write_setting subtitles=on
  say "The player restarts: the managed hook brings the application up."
  step -- box_reboot
  step --out "the wrapper did not wait" -- boot_waits
  step --out "$(printf '%s\n' "entry N start release=$RELEASE trial=0 entry=N" \
    "entry N entry-ready native=N")" --title "the application is up and ready" \
    -- app_up_after_boot "$RELEASE"

  heading "Service control (--stop, --start, --restart-services)"
  step --out "INSTALL_DONE action=stop boot_files_verified=1" -- morvia-install --stop
  step -- no_app_process
  step --out "INSTALL_DONE action=start boot_files_verified=1" -- morvia-install --start
  step --out "INSTALL_DONE action=restart-services boot_files_verified=1" -- morvia-install --restart-services
  step --match "^entry [0-9]+ start release=$RELEASE trial=0 entry=[0-9]+$" -- last_start

  heading "An update in the stream form (--ota-inspect, --ota-apply)"
  step -- place_update "$DATA/update-2"
  step --out "{\"version\":\"1.1.0\",\"release\":\"$RELEASE2\",\"revision\":2}" \
    -- morvia-install --ota-inspect --source "$UPDATES"
  step --live --out "$(statuses 1.1.0 "$RELEASE2" installing/waiting installing/installing \
    installing/restarting installing/checking installing/cleanup installed "exit 0")" \
    -- update_service "$UPDATES" -- morvia-install --ota-apply --source "$UPDATES" --lease @LEASE
  step --out "$RELEASE2" -- cat "$ROOT/current"
  step --out "$RELEASE2" -- ls "$ROOT/releases"
  step --out "subtitles=on" -- cat "$ROOT/config/user-settings"

  heading "An update in the ZIP form whose new release never becomes ready"
  step -- morvia-sim app entry-exit-1 "$RELEASE3"
  step -- place_update "$DATA/update-3"
  step --live --out "$(statuses 1.2.0 "$RELEASE3" installing/waiting installing/installing \
    installing/restarting installing/checking installing/rollback rolled_back "exit 3")" \
    -- update_service "$UPDATES" -- morvia-install --ota-apply --source "$UPDATES" --lease @LEASE
  step --out "$RELEASE2" -- cat "$ROOT/current"
  step --match "^entry [0-9]+ start release=$RELEASE2 trial=0 entry=[0-9]+$" -- last_start
  step -- morvia-sim app clear

  heading "An update cut off after its commit point: a power loss, a boot, recovery"
  say "The installer is killed once status.json says \"checking\", and the power goes:"
  say "every process dies, the flash takes no more writes, UBI is detached; then the"
  say "player boots again (UBIFS replays its journal on mount). At the boot the"
  say "application's start script runs --ota-recover before it starts the release that"
  say "current names: the previous release comes back and starts."
  step -- place_update "$DATA/update-3"
  step --live --out "$(statuses 1.2.0 "$RELEASE3" installing/waiting installing/installing \
    installing/restarting installing/checking killed "signal 9")" \
    -- update_service --kill-at '"checking"' "$UPDATES" \
    -- morvia-install --ota-apply --source "$UPDATES" --lease @LEASE
  step -- box_power_loss
  step --out "$(printf '%s\n' "entry N start release=$RELEASE2 trial=0 entry=N" \
    "entry N entry-ready native=N")" --title "the previous release is up and ready" \
    -- app_up_after_boot "$RELEASE2"
  step --out "{\"status\":\"restored_start_unconfirmed\",\"release\":\"$RELEASE3\"}" \
    -- cat "$UPDATES/status.json"
  step --out "$(printf '%s\n' config current install-backup install.json install.lock releases \
    start.sh)" -- ls -A "$ROOT"
  step --out "$RELEASE2" -- cat "$ROOT/current"
  step --out "subtitles=on" -- cat "$ROOT/config/user-settings"
  step --title "nothing left to recover" -- morvia-install --ota-recover
  step --out "INSTALL_DONE action=restart-services boot_files_verified=1" -- morvia-install --restart-services

  heading "Uninstall keeping the settings, and a new install that finds them"
  step --out "$(printf '%s\n' "UNINSTALL_RETAINED settings_preserved=1" \
    "INSTALL_DONE action=uninstall-keep-settings boot_files_verified=1")" \
    -- morvia-install --uninstall-keep-settings
  step --out "$stock_digests" -- sha256sum "$OVERLAY/autostart.sh" "$OVERLAY/config.ini"
  step --out "$(printf '%s\n' config current install.json)" -- ls -A "$ROOT"
  step --line "INSTALL_ENTRY_READY native_callback_confirmed=1" \
    --line "INSTALL_DONE action=install boot_files_verified=1" \
    --match '^INSTALL_STORAGE free_bytes=[0-9]+ required_bytes=[0-9]+ read_only=0$' \
    -- morvia-install --install --source "$DATA/package-2"
  step --out "subtitles=on" -- cat "$ROOT/config/user-settings"

  heading "The web service's uninstall (--uninstall-keep-settings --web-reply)"
  step -- mkdir -p -m 0700 /tmp/oppo-morvia-runtime "$UPDATES"
  step --out "$(printf '%s\n' "UNINSTALL_RETAINED settings_preserved=1" \
    "INSTALL_DONE action=uninstall-keep-settings boot_files_verified=1")" \
    -- web_service /box/work/web-response morvia-install --uninstall-keep-settings --web-reply
  step --line '{"ok":true,"settings_retained":true}' --line "HTTP/1.1 200 OK^M" -- cat -v /box/work/web-response
  step --out "subtitles=on" -- cat "$ROOT/config/user-settings"

  heading "The full uninstall (--uninstall), and a reboot into the stock overlay"
  step --out "$(printf '%s\n' "UNINSTALL_PURGED application_root_removed=1" \
    "INSTALL_DONE action=uninstall boot_files_verified=1")" -- morvia-install --uninstall
  step -- box_reboot
  step --out "the wrapper waited for the network" -- boot_waits
  step --out "$stock_digests" -- sha256sum "$OVERLAY/autostart.sh" "$OVERLAY/config.ini"
  step -- stock_bytes
  step --out jb_overlay -- ls -A /mnt/ubi_boot
  step -- no_app_process
  story_end
}
