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
