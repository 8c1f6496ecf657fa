# The player's machinery inside the box (sourced by bash in a box job): the
# boot partition as UBIFS on a simulated NAND, the player's boot sequence,
# reboots and power cuts. Every function returns non-zero and says why on
# standard error when a step fails.
#
#   box_flash_new            a blank NAND, UBI formatted on it, one volume
#                            made, UBIFS mounted on /mnt/ubi_boot, the stock
#                            overlay laid down, unmounted and detached again
#   box_boot                 the player's boot sequence: /tmp, the boot
#                            partition (UBI attach, UBIFS mount with its
#                            recovery), the native program at its home menu,
#                            the network coming up, and the overlay's wrapper,
#                            which runs autostart.sh with the waits config.ini
#                            asks for
#   box_reboot               every process ended (TERM, then KILL), the
#                            partition synced and unmounted, UBI detached;
#                            then box_boot
#   box_power_cut_arm N      UBI stops writing at its Nth header write from
#                            now (its debugfs power-cut emulation)
#   box_power_cut_fired      status 0 once the emulated cut has happened
#   box_power_loss           every process killed at once, the flash frozen
#                            (unless an emulated cut already did it), UBI
#                            detached: only what reached the flash stays;
#                            then box_boot
#
# A reboot keeps the NAND: nandsim holds it in the box's memory, and the
# machine itself goes on; what the player loses is every process, /tmp, the
# mounted file system's caches and UBI's in-memory state.

BOX_BOOT=/mnt/ubi_boot
BOX_SHARE=/box/share/morvia-sim
BOX_WRAPPER_TIMEOUT=${BOX_WRAPPER_TIMEOUT:-150}
# A 256 MiB NAND of 2 KiB pages and 128 KiB eraseblocks. (nandsim's default
# chip, with BOX_NAND_PARAMS=" ", is a 128 MiB one of 512-byte pages and
# 16 KiB eraseblocks.)
BOX_NAND_PARAMS=${BOX_NAND_PARAMS:-first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15}

box_fail() {
  echo "box: $*" >&2
  return 1
}

box_attached() {
  [ -e /sys/class/ubi/ubi0 ]
}

box_mount_boot() {
  /box/bin/ubictl attach 0 || return 1
  mount -t ubifs ubi0:boot "$BOX_BOOT" || box_fail "cannot mount ubi0:boot"
}

box_unmount_boot() {
  if grep -q " $BOX_BOOT " /proc/mounts; then
    umount "$BOX_BOOT" || box_fail "cannot unmount $BOX_BOOT" || return 1
  fi
  if box_attached; then
    /box/bin/ubictl detach || return 1
  fi
}

box_flash_new() {
  if grep -q ' /tmp ' /proc/mounts; then box_shutdown || return 1; fi
  box_unmount_boot || return 1
  if grep -q '^nandsim ' /proc/modules; then
    rmmod nandsim || box_fail "cannot remove nandsim" || return 1
  fi
  # shellcheck disable=SC2086 # the parameters are words
  insmod /box/modules/nandsim.ko $BOX_NAND_PARAMS || box_fail "cannot load nandsim" || return 1
  /box/bin/ubictl attach 0 || return 1
  # A spare volume of two eraseblocks first (ubi0_0), for box_freeze; the boot
  # partition gets the rest.
  /box/bin/ubictl mkvol spare 2 || return 1
  /box/bin/ubictl mkvol boot || return 1
  mount -t ubifs ubi0:boot "$BOX_BOOT" || box_fail "cannot mount the new volume" || return 1
  cp -a "$BOX_SHARE/overlay/." "$BOX_BOOT/" || box_fail "cannot lay down the overlay" || return 1
  chown -R 0:0 "$BOX_BOOT" && sync && box_unmount_boot
}

box_runtime_up() {
  mount -t tmpfs -o mode=1777 tmpfs /tmp || box_fail "cannot mount /tmp" || return 1
  mkdir -p /tmp/morvia-sim/share && chmod 0755 /tmp/morvia-sim || return 1
  mount --bind "$BOX_SHARE" /tmp/morvia-sim/share &&
    mount -o remount,bind,ro /tmp/morvia-sim/share || box_fail "cannot show the share" || return 1
}

box_runtime_down() {
  if grep -q ' /tmp/morvia-sim/share ' /proc/mounts; then
    umount /tmp/morvia-sim/share || box_fail "cannot unmount the share" || return 1
  fi
  if grep -q ' /tmp ' /proc/mounts; then
    umount /tmp || box_fail "cannot unmount /tmp" || return 1
  fi
}

# The native program as the player's init starts it: from its place in
# /usr/local/bin, returning once it listens.
box_native_start() {
  cp "$BOX_SHARE/native/bdpprog.row0" /usr/local/bin/bdpprog.1 && chmod 0755 /usr/local/bin/bdpprog.1 ||
    box_fail "cannot place the native program" || return 1
  /usr/local/bin/bdpprog.1 --background --mode "${1:-home}" --control /tmp/morvia-sim/native.sock ||
    box_fail "the native program did not start"
}

# The player's network as the boot scripts look for it: eth0 with a default
# route, a moment after the boot began, as a DHCP lease brings it. eth0 is a
# dummy interface with documentation addresses: nothing leaves the box.
box_network_later() {
  ip link del eth0 2>/dev/null
  (sleep 2 && ip link add eth0 type dummy && ip addr add 192.0.2.15/24 dev eth0 &&
    ip link set eth0 up && ip route add default via 192.0.2.1 dev eth0) </dev/null >/dev/null 2>&1 &
}

box_boot() {
  box_runtime_up || return 1
  box_mount_boot || return 1
  box_native_start home || return 1
  # What a job needs in the new /tmp before the boot scripts run.
  if declare -F box_boot_hook >/dev/null; then box_boot_hook || return 1; fi
  box_network_later
  # The firmware's init starts the wrapper once and goes on; the boot is over
  # for us when the wrapper is (autostart.sh's own background processes stay).
  local started=$SECONDS
  setsid /bin/sh "$BOX_BOOT/jb_overlay/etc/autostart_wrap.sh" </dev/null >/dev/null 2>&1 &
  local wrapper=$!
  while kill -0 "$wrapper" 2>/dev/null; do
    if [ $((SECONDS - started)) -ge "$BOX_WRAPPER_TIMEOUT" ]; then
      box_fail "the overlay wrapper still runs after $BOX_WRAPPER_TIMEOUT s"
      return 1
    fi
    sleep 0.2
  done
  wait "$wrapper" 2>/dev/null
  BOX_BOOT_SECONDS=$((SECONDS - started))
}

# Every process but PID 1, this shell and the shells it runs in, and the
# kernel's threads (which have no executable).
box_end_processes() {
  local sig=$1 keep=" 1 " p=$BASHPID stat rest pid
  while [ "$p" -gt 1 ]; do
    keep+="$p "
    read -r stat </proc/"$p"/stat || break
    rest=${stat##*) }
    set -- $rest
    p=$2
  done
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    case $keep in *" $pid "*) continue ;; esac
    readlink "/proc/$pid/exe" >/dev/null 2>&1 || continue
    kill "-$sig" "$pid" 2>/dev/null
  done
}

box_processes_left() {
  local keep=" 1 $BASHPID $$ " pid n=0
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    case $keep in *" $pid "*) continue ;; esac
    readlink "/proc/$pid/exe" >/dev/null 2>&1 || continue
    n=$((n + 1))
  done
  echo "$n"
}

# The player shut down: every process ended, the partition synced and
# unmounted, UBI detached, /tmp gone. Nothing of the player is left running.
box_shutdown() {
  box_end_processes TERM
  sleep 1
  box_end_processes KILL
  sleep 0.2
  sync
  box_unmount_boot || return 1
  box_runtime_down
}

box_reboot() {
  box_shutdown && box_boot
}

# Only volume header writes count (2): they come from the writers' own calls
# (an eraseblock mapped for new data); erase-counter headers are written by
# UBI's background thread whenever it gets to them.
box_power_cut_arm() {
  local d=/sys/kernel/debug/ubi/ubi0
  box_cut_watch || return 1
  echo "$1" >"$d/tst_emulate_power_cut_min" && echo "$1" >"$d/tst_emulate_power_cut_max" &&
    echo 2 >"$d/tst_emulate_power_cut" || box_fail "cannot arm the power cut"
}

box_power_cut_disarm() {
  echo 0 >/sys/kernel/debug/ubi/ubi0/tst_emulate_power_cut
}

# The cut is seen where it happens: a return probe on ubi_dbg_power_cut
# records each call that returned 1. (UBI also logs it, but the file
# system's errors after the cut, each with a stack dump, push the line out of
# the kernel's log within a second.)
BOX_TRACE=/sys/kernel/tracing
box_cut_watch() {
  BOX_CUT_FIRED=0
  [ -d "$BOX_TRACE/events" ] || mount -t tracefs tracefs "$BOX_TRACE" || return 1
  if [ ! -d "$BOX_TRACE/events/kprobes/boxcutret" ]; then
    echo 'r:boxcutret ubi_dbg_power_cut ret=$retval:s32' >>"$BOX_TRACE/kprobe_events" &&
      echo 'ret == 1' >"$BOX_TRACE/events/kprobes/boxcutret/filter" || return 1
  fi
  echo 0 >"$BOX_TRACE/tracing_on"
  : >"$BOX_TRACE/trace"
  echo 1 >"$BOX_TRACE/events/kprobes/boxcutret/enable" && echo 1 >"$BOX_TRACE/tracing_on"
}

box_power_cut_fired() {
  [ "${BOX_CUT_FIRED:-0}" = 1 ] && return 0
  grep -q 'boxcutret:' "$BOX_TRACE/trace" 2>/dev/null || return 1
  BOX_CUT_FIRED=1
}

# The flash takes no more writes: UBI read-only at once, as after an emulated
# cut, so that unmounting writes back nothing the program had not synced.
box_freeze() {
  local d=/sys/kernel/debug/ubi/ubi0
  box_cut_watch || return 1
  echo 1 >"$d/tst_emulate_power_cut_min" && echo 1 >"$d/tst_emulate_power_cut_max" &&
    echo 2 >"$d/tst_emulate_power_cut" || box_fail "cannot arm the power cut" || return 1
  /box/bin/ubictl freeze /dev/ubi0_0 && box_power_cut_fired || box_fail "the flash did not freeze"
}

box_power_loss() {
  box_end_processes KILL
  box_power_cut_fired || box_freeze || return 1
  sleep 0.2
  box_end_processes KILL
  box_unmount_boot || return 1
  box_runtime_down || return 1
  BOX_CUT_FIRED=0
  box_boot
}
