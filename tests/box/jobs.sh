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
  # The lease file private, as the update service makes it, in case no update
  # or recovery has made it since the boot.
  (cd "$UPDATES" && umask 077 && exec 4>>update.lock && "$TOOLS/fdlock" 4 &&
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
  say "The journal is resolved: the previous release is current again."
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

# ---- power cuts on UBIFS ------------------------------------------------------
#
# A flow's starting state is built anew on a blank NAND for every point: the
# player booted, the flow's preconditions, and decoys (another application's
# registration, a user's file, a link out of the partition, a pair of hard
# links). One uninterrupted run counts UBI's header writes (a kprobe on
# ubi_dbg_power_cut, which UBI calls before each erase-counter and volume
# header write) and records the end state. Then for each chosen point C the
# cut is armed to fall on the Cth header write of the run (UBI goes read-only
# there, as the flash does when the power goes); once it has fallen the
# power goes for everything else too (box_power_loss: every process killed,
# UBI detached and attached again, UBIFS recovers on mount, the player
# boots). Checked then: the boot ran and autostart.sh passes sh -n; the boot
# files hold the bytes of the start or of the end; every release in the store
# under its final name is byte for byte its package; current names a stored
# release; decoys unchanged. The documented recovery follows (the install
# family: the same command again; an update: the application's start script
# at the boot runs --ota-recover, then --ota-recover and the same update
# again), then a reboot, and the state must be the uninterrupted run's end
# state (or the recovery refused with one INSTALL_ERROR line, counted apart).

PC_WORK=/box/work/powercut

pc_counter_start() {
  [ -d "$BOX_TRACE/events" ] || mount -t tracefs tracefs "$BOX_TRACE" || return 1
  if [ ! -d "$BOX_TRACE/events/kprobes/boxcut" ]; then
    # The second argument (r1 on ARM) is the caller: 2 for a volume header.
    echo 'p:boxcut ubi_dbg_power_cut caller=%r1:s32' >>"$BOX_TRACE/kprobe_events" || return 1
    echo 'caller == 2' >"$BOX_TRACE/events/kprobes/boxcut/filter" || return 1
  fi
  echo 0 >"$BOX_TRACE/tracing_on"
  : >"$BOX_TRACE/trace"
  echo 0 >"$BOX_TRACE/events/kprobes/boxcutret/enable" 2>/dev/null
  echo 1 >"$BOX_TRACE/events/kprobes/boxcut/enable"
  echo 1 >"$BOX_TRACE/tracing_on"
}

pc_counter_stop() {
  echo 0 >"$BOX_TRACE/tracing_on"
  echo 0 >"$BOX_TRACE/events/kprobes/boxcut/enable"
  grep -c 'boxcut:' "$BOX_TRACE/trace"
}

store_release() {
  local pkg=$1 id
  id=$(sed -n 's/.*"release":"\([0-9a-f]\{32\}\)".*/\1/p' "$pkg/manifest.json")
  mkdir -m 0700 "$ROOT/releases/$id" || return 1
  local f
  for f in "$pkg"/*; do
    case ${f##*/} in manifest.sig) continue ;; esac
    cp "$f" "$ROOT/releases/$id/" || return 1
    case ${f##*/} in manifest.json | logo.png) chmod 0600 "$ROOT/releases/$id/${f##*/}" ;;
      *) chmod 0700 "$ROOT/releases/$id/${f##*/}" ;; esac
  done
  sync
}

place_decoys() {
  mkdir -p "$OVERLAY/oppo-apps.d/other" &&
    printf '#!/bin/sh\nexit 0\n' >"$OVERLAY/oppo-apps.d/other/start.sh" &&
    chmod 0755 "$OVERLAY/oppo-apps.d/other/start.sh" &&
    printf 'my own notes\n' >/mnt/ubi_boot/notes.txt &&
    ln -s /etc/passwd /mnt/ubi_boot/outside &&
    printf 'linked\n' >/mnt/ubi_boot/pair-a && ln /mnt/ubi_boot/pair-a /mnt/ubi_boot/pair-b && sync
}

decoy_state() {
  (cd /mnt/ubi_boot && sha256sum jb_overlay/oppo-apps.d/other/start.sh notes.txt pair-a pair-b &&
    readlink outside && stat -c '%h %i' pair-a pair-b | sort -u | wc -l)
}

place_settings() {
  mkdir -p -m 0700 "$ROOT/config/profiles" &&
    (umask 077 && echo subtitles=on >"$ROOT/config/user-settings" &&
      echo volume=7 >"$ROOT/config/profiles/living-room") && sync
}

# The state that must be the same after an uninterrupted run and after a
# recovery: every entry of the boot partition with its type and mode, and the
# bytes of every regular file, but for the application's own runtime files
# in config (its locks and ready documents change at every start).
# A wrapper restored around the user's text calls a function whose name is
# random, and the records that carry the boot files' digests change with it:
# both are compared with the name and the digests left out.
end_state() {
  (cd /mnt/ubi_boot && find . | sort | grep -Ev "$PC_VOLATILE" | xargs stat -c '%A %n' &&
    find . -type f | sort | grep -Ev "$PC_VOLATILE" | while IFS= read -r f; do
      printf '%s  %s\n' "$(normalised <"$f" | sha256sum | cut -c1-64)" "$f"
    done)
}

normalised() {
  sed -e 's/oppo_morvia_user_[0-9a-f]\{16\}/oppo_morvia_user_N/g' -e 's/[0-9a-f]\{64\}/D/g'
}
PC_VOLATILE='^\./oppo-morvia/config/([^/]*\.lock|[^/]*\.json|services\.v1)$'

# pc_prepare FLOW: the starting state of FLOW on a blank NAND, booted.
pc_prepare() {
  box_flash_new >/dev/null && box_boot || return 1
  case $1 in
    first-install) ;;
    upgrade-own-start | uninstall | uninstall-keep-settings | update-applied | update-trial-fails)
      morvia-install --install --source "$DATA/package-1" >/dev/null && place_settings || return 1
      ;;
    rollback)
      morvia-install --install --source "$DATA/package-1" >/dev/null && place_settings &&
        morvia-install --install --source "$DATA/package-2" >/dev/null &&
        store_release "$DATA/package-1" &&
        sed -i "s/\"previous\":\"\"/\"previous\":\"$RELEASE\"/" "$ROOT/install.json" && sync || return 1
      ;;
    *) box_fail "no flow $1"; return 1 ;;
  esac
  place_decoys
}

# The failing trial of update-trial-fails holds on every boot: the
# instruction lives in /tmp, which each boot starts empty.
box_boot_hook() {
  [ "${PC_FLOW:-}" != update-trial-fails ] || morvia-sim app entry-exit-1 "$RELEASE2"
}

pc_command() {
  case $1 in
    first-install) echo "morvia-install --install --source $DATA/package-1" ;;
    upgrade-own-start) echo "morvia-install --install --source $DATA/package-own-start" ;;
    rollback) echo "morvia-install --rollback --source $ROOT/releases/$RELEASE" ;;
    uninstall) echo "morvia-install --uninstall" ;;
    uninstall-keep-settings) echo "morvia-install --uninstall-keep-settings" ;;
    update-applied | update-trial-fails)
      echo "$TOOLS/morvia-update-service $UPDATES -- morvia-install --ota-apply --source $UPDATES --lease @LEASE"
      ;;
  esac
}

# The flow's command, in the background; its pid in PC_PID.
pc_start() {
  case $1 in update-*) place_update "$DATA/update-2" ;; esac
  # shellcheck disable=SC2046 # the command is words
  $(pc_command "$1") >"$PC_WORK/out" 2>"$PC_WORK/err" </dev/null &
  PC_PID=$!
}

# The documented recovery. Prints what each command ended with; status 0
# when it finished, 2 when the install family refused with one error line,
# 1 otherwise.
pc_recover() {
  local flow=$1 st=0 out err
  case $flow in
    update-*)
      morvia-install --ota-recover >"$PC_WORK/rout" 2>"$PC_WORK/rerr" </dev/null || st=$?
      if [ "$st" -ne 0 ] || [ -s "$PC_WORK/rout" ] || [ -s "$PC_WORK/rerr" ]; then
        echo "--ota-recover: status $st"; cat "$PC_WORK/rout" "$PC_WORK/rerr"; return 1
      fi
      place_update "$DATA/update-2"
      # The helper reports how the installer ended as its last line.
      $(pc_command "$flow") >"$PC_WORK/rout" 2>"$PC_WORK/rerr" </dev/null
      local last
      st=$(sed -n 's/^exit \([0-9]*\)$/\1/p' "$PC_WORK/rout" | tail -n 1)
      last=$(grep '^status ' "$PC_WORK/rout" | tail -n 1)
      case $flow:$st:$last in
        update-applied:0:*'"status":"installed"'* | update-applied:3:*'"status":"version_rejected"'*) return 0 ;;
        update-trial-fails:3:*'"status":"rolled_back"'*) return 0 ;;
      esac
      echo "the update again: status $st, last $last"; cat "$PC_WORK/rerr"; return 1
      ;;
  esac
  $(pc_command "$flow") >"$PC_WORK/rout" 2>"$PC_WORK/rerr" </dev/null || st=$?
  if [ "$st" -eq 0 ]; then return 0; fi
  if [ "$st" -eq 3 ] && [ "$(wc -l <"$PC_WORK/rerr")" -eq 1 ] && grep -q '^INSTALL_ERROR ' "$PC_WORK/rerr"; then
    cat "$PC_WORK/rerr"
    return 2
  fi
  echo "the command again: status $st"; cat "$PC_WORK/rout" "$PC_WORK/rerr"
  return 1
}

# The checks right after the boot that follows the cut.
pc_check_cut_state() {
  local flow=$1 bad=0 f id
  # autostart.sh may hold a state between the two (the user's text restored
  # in a wrapper while the uninstall goes on); it must be there and parse.
  [ -f "$OVERLAY/autostart.sh" ] || { echo "autostart.sh is gone"; bad=1; }
  sh -n "$OVERLAY/autostart.sh" || { echo "autostart.sh does not parse"; bad=1; }
  for f in config.ini .oppo-morvia-autostart.saved; do
    local now=absent
    [ -e "$OVERLAY/$f" ] && now=$(sha256sum <"$OVERLAY/$f" | cut -c1-64)
    grep -qx "$f $now" "$PC_WORK/boot-start" "$PC_WORK/boot-end" ||
      { echo "$f holds neither its bytes of the start nor those of the end"; bad=1; }
  done
  if [ -d "$ROOT/releases" ]; then
    for d in "$ROOT"/releases/*; do
      [ -d "$d" ] || continue
      id=${d##*/}
      local pkg=""
      for p in "$DATA"/package-1 "$DATA"/package-2 "$DATA"/package-own-start; do
        grep -q "\"release\":\"$id\"" "$p/manifest.json" && { [ -n "$pkg" ] || pkg=$p; }
      done
      case $flow in upgrade-own-start) [ "$id" != "$RELEASE2" ] || pkg=$DATA/package-own-start ;; esac
      [ -n "$pkg" ] || { echo "an unknown release in the store: $id"; bad=1; continue; }
      for f in "$d"/*; do
        cmp -s "$f" "$pkg/${f##*/}" || { echo "releases/$id/${f##*/} is not its package's"; bad=1; }
      done
    done
  fi
  if [ -e "$ROOT/current" ]; then
    id=$(cat "$ROOT/current")
    [[ $id =~ ^[0-9a-f]{32}$ ]] && [ -d "$ROOT/releases/$id" ] ||
      [ -e "$ROOT/purge.pending" ] || [ ! -d "$ROOT/releases" ] ||
      { echo "current names no stored release: $id"; bad=1; }
  fi
  [ "$(decoy_state)" = "$(cat "$PC_WORK/decoys")" ] || { echo "a decoy changed"; bad=1; }
  return "$bad"
}

boot_file_digests() {
  local f now
  for f in autostart.sh config.ini .oppo-morvia-autostart.saved; do
    now=absent
    [ -e "$OVERLAY/$f" ] && now=$(sha256sum <"$OVERLAY/$f" | cut -c1-64)
    echo "$f $now"
  done
}

# An update whose trial fails ends without a successful command, so nothing
# collects the store: a stage that the cut left may stay after the recovery
# (compared without it), and the next update whose release passes its trial
# must go through and leave no stage or collection behind.
pc_comparable() {
  if [ "$1" = update-trial-fails ]; then
    grep -Ev '\./oppo-morvia/releases/\.stage-'
  else
    cat
  fi
}

pc_settle() {
  morvia-sim app clear || return 1
  place_update "$DATA/update-2"
  $(pc_command update-trial-fails) >"$PC_WORK/sout" 2>"$PC_WORK/serr" </dev/null
  grep -q '^exit 0$' "$PC_WORK/sout" && grep -q '"status":"installed"' "$PC_WORK/sout" ||
    { echo "the update with a good trial did not go through: $(tail -n 2 "$PC_WORK/sout" | tr '\n' ' ')"; return 1; }
  if ls -A "$ROOT/releases" | grep -q '^\.'; then
    echo "a stage or collection is left in the store: $(ls -A "$ROOT/releases" | tr '\n' ' ')"
    return 1
  fi
}

# pc_wait: until the command ends or the cut falls; 0 when it fell.
pc_wait() {
  while kill -0 "$PC_PID" 2>/dev/null; do
    box_power_cut_fired && return 0
    sleep 0.05
  done
  wait "$PC_PID" 2>/dev/null
  box_power_cut_fired
}

# pc_flow FLOW: the reference run, then the cut at each chosen point.
pc_flow() {
  local flow=$1 total c points=() ok=0 held=0 refused=0 late=0 failed=0 t0=$SECONDS
  PC_FLOW=$flow
  mkdir -p "$PC_WORK"
  pc_prepare "$flow" || { echo "POWERCUT flow=$flow: the starting state failed"; return 1; }
  decoy_state >"$PC_WORK/decoys"
  boot_file_digests >"$PC_WORK/boot-start"
  pc_counter_start || return 1
  local ref_t0=${EPOCHREALTIME/./}
  pc_start "$flow"
  wait "$PC_PID"
  local ws=$? ref_status
  ref_status=$(sed -n 's/^exit \([0-9]*\)$/\1/p' "$PC_WORK/out" | tail -n 1)
  ref_status=${ref_status:-$ws}
  local ref_ms=$(((${EPOCHREALTIME/./} - ref_t0) / 1000))
  total=$(pc_counter_stop)
  boot_file_digests >"$PC_WORK/boot-end"
  box_reboot || return 1
  end_state >"$PC_WORK/end"
  # A flow that maps fewer new eraseblocks than this is cut by time instead.
  local mode=writes unit=""
  [ "$total" -ge "${BOX_CUT_MIN_WRITES:-16}" ] || { mode=time; unit=ms; }
  echo "POWERCUT flow=$flow reference status=$ref_status header_writes=$total ms=$ref_ms mode=$mode"
  local n k
  if [ "$mode" = writes ]; then
    # Points: 2 to total (the first call only sets UBI's counter).
    n=$((total - 1))
    if [ -n "${BOX_CUTS:-}" ] && [ "$BOX_CUTS" -lt "$n" ]; then
      for k in $(seq 1 "$BOX_CUTS"); do points+=($((2 + (2 * k - 1) * n / (2 * BOX_CUTS)))); done
    else
      for k in $(seq "${BOX_CUT_FROM:-2}" "${BOX_CUT_STEP:-1}" "$total"); do points+=("$k"); done
    fi
  else
    # Points: moments of the run, in milliseconds from its start.
    n=${BOX_CUTS:-$((ref_ms / ${BOX_CUT_MS:-50}))}
    [ "$n" -ge 1 ] || n=1
    for k in $(seq 1 "$n"); do points+=($(((2 * k - 1) * ref_ms / (2 * n)))); done
  fi
  for c in "${points[@]}"; do
    local verdict="" st
    pc_prepare "$flow" >/dev/null 2>&1 || { echo "POWERCUT flow=$flow point=$c$unit: the starting state failed"; failed=$((failed + 1)); continue; }
    local cut=0
    if [ "$mode" = writes ]; then
      box_power_cut_arm $((c - 1)) || return 1
      pc_start "$flow"
      pc_wait && cut=1
    else
      pc_start "$flow"
      sleep "$(printf '%d.%03d' $((c / 1000)) $((c % 1000)))"
      if kill -0 "$PC_PID" 2>/dev/null && box_freeze >/dev/null 2>&1; then cut=1; fi
      wait "$PC_PID" 2>/dev/null
    fi
    if [ "$cut" -eq 0 ]; then
      late=$((late + 1))
      echo "POWERCUT flow=$flow point=$c$unit: the run ended before the cut:" \
        "$(tail -n 2 "$PC_WORK/out" | tr '\n' ' ')$(head -c 300 "$PC_WORK/err")"
      box_power_cut_disarm
      continue
    fi
    box_power_loss >/dev/null 2>"$PC_WORK/boot-err" || verdict="the boot after the cut failed: $(cat "$PC_WORK/boot-err")"
    if [ -z "$verdict" ]; then verdict=$(pc_check_cut_state "$flow") || verdict=${verdict:-"a check failed"}; fi
    if [ -z "$verdict" ] || [ "$verdict" = "" ]; then
      st=0
      verdict=$(pc_recover "$flow") || st=$?
      if [ "$st" -eq 0 ]; then
        verdict=""
        box_reboot >/dev/null 2>"$PC_WORK/boot-err" ||
          verdict="the reboot after the recovery failed: $(head -c 300 "$PC_WORK/boot-err")"
        if [ -z "$verdict" ] && ! diff <(pc_comparable "$flow" <"$PC_WORK/end") \
          <(end_state | pc_comparable "$flow") >"$PC_WORK/diff"; then
          verdict="the end state differs: $(head -n 8 "$PC_WORK/diff" | tr '\n' ' ')"
        fi
        [ -n "$verdict" ] || [ "$flow" != update-trial-fails ] || verdict=$(pc_settle)
        [ -n "$verdict" ] || ok=$((ok + 1))
      elif [ "$st" -eq 2 ]; then
        refused=$((refused + 1))
        echo "POWERCUT flow=$flow point=$c$unit: held by refusal: $verdict"
        verdict=""
      fi
    fi
    if [ -n "$verdict" ]; then
      failed=$((failed + 1))
      echo "POWERCUT flow=$flow point=$c$unit: FAILED: $verdict"
    else
      held=$((held + 1))
      [ -z "${BOX_VERBOSE:-}" ] || echo "POWERCUT flow=$flow point=$c$unit: held"
    fi
  done
  echo "POWERCUT flow=$flow mode=$mode header_writes=$total ms=$ref_ms points=${#points[@]} cut=$((held + failed)) held=$held refused=$refused ended_first=$late failed=$failed seconds=$((SECONDS - t0))"
  [ "$failed" -eq 0 ]
}

job_powercut() {
  local flows=("$@") f bad=0
  # Small eraseblocks: a cut can fall only where UBI writes a volume header
  # (each new eraseblock), so 15 KiB eraseblocks give many more points than
  # 126 KiB ones.
  BOX_NAND_PARAMS=${BOX_CUT_NAND:-" "}
  [ ${#flows[@]} -gt 0 ] || flows=(first-install upgrade-own-start rollback uninstall
    uninstall-keep-settings update-applied update-trial-fails)
  for f in "${flows[@]}"; do
    pc_flow "$f" || bad=1
  done
  return "$bad"
}

# ---- SHA-256 engines and a 64 MiB install in the box ---------------------------
#
# $DATA/package-big: the demo application grown to 64 MiB (release 1). On
# the processor the box was started with: which engines the program finds,
# the time of sha256-check with each usable engine and of busybox sha256sum
# over the package's files, and the time of --install of the package (on a
# fresh NAND each time, application started and ready) against busybox
# sha256sum of the same files. Medians of BOX_REPS runs (default 3).

# The median of the numbers on standard input.
median() {
  sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

# Wall-clock milliseconds of "$@" (output discarded); busybox's date has no
# %N, bash has EPOCHREALTIME.
millis() {
  local t0=${EPOCHREALTIME/./} t1
  "$@" >/dev/null 2>&1 || return 1
  t1=${EPOCHREALTIME/./}
  echo $(((t1 - t0) / 1000))
}

engine_files() {
  local f
  for f in "$DATA"/package-big/*; do /box/bin/sha256-check "$f" "$1" >/dev/null || return 1; done
}

hash_files() {
  local f
  for f in "$DATA"/package-big/*; do "$@" "$f" || return 1; done
}

fresh_install() {
  box_flash_new >/dev/null && box_boot >/dev/null || return 1
  sync
  echo 3 >/proc/sys/vm/drop_caches
  millis morvia-install --install --source "$DATA/package-big"
}

job_bench() {
  local reps=${BOX_REPS:-3} r e t
  echo "BENCH cpu $(sed -n 's/^CPU part\t*: //p' /proc/cpuinfo | head -n 1) $(grep -m1 -o 'sha2' /proc/cpuinfo || echo no-sha2)"
  /box/bin/sha256-check | sed 's/^/BENCH /'
  echo "BENCH package_bytes $(cat "$DATA"/package-big/* | wc -c) (files and manifest, signature)"
  local engines
  engines=$(/box/bin/sha256-check | sed -n 's/^engine \([a-z0-9-]*\) ok$/\1/p')
  for e in $engines; do
    t=$(for r in $(seq "$reps"); do millis hash_files /box/bin/sha256-check; done | median)
    echo "BENCH hash_ms engine=$e auto $t"
    t=$(for r in $(seq "$reps"); do millis engine_files "$e"; done | median)
    echo "BENCH hash_ms engine=$e $t"
  done
  t=$(for r in $(seq "$reps"); do millis sha256sum "$DATA"/package-big/*; done | median)
  echo "BENCH hash_ms busybox-sha256sum $t"
  local inst=()
  for r in $(seq "$reps"); do
    t=$(fresh_install) || { echo "BENCH install failed"; return 1; }
    inst+=("$t")
    sync
    echo 3 >/proc/sys/vm/drop_caches
    t=$(millis sha256sum "$ROOT"/releases/*/*)
    echo "BENCH stored_sha256sum_ms $t"
  done
  printf '%s\n' "${inst[@]}" | median | sed 's/^/BENCH install_ms /'
  echo "BENCH installs ${inst[*]}"
  # What any installer must do at least: the files copied to the boot
  # partition and synced.
  local cps=()
  for r in $(seq "$reps"); do
    box_flash_new >/dev/null && box_boot >/dev/null || return 1
    sync
    echo 3 >/proc/sys/vm/drop_caches
    cps+=("$(millis sh -c "cp -r '$DATA/package-big' /mnt/ubi_boot/copy && sync")")
  done
  printf '%s\n' "${cps[@]}" | median | sed 's/^/BENCH copy_sync_ms /'
  echo "BENCH copies ${cps[*]}"
}
