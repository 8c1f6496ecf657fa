#!/usr/bin/env bash
# The player in a box: the static armhf build on Debian's ARM kernel under
# qemu-system-arm -M virt, with the boot partition as UBIFS on a simulated
# NAND (nandsim, UBI), real boots of the overlay and power cuts through UBI's
# power-cut emulation.
#
#   scripts/box.sh boot        a real boot of the stock overlay; an install,
#                              a reboot, the application up from the managed
#                              hook; an uninstall, a reboot, the stock overlay
#   scripts/box.sh story       the whole life of scripts/demo.sh, checked step
#                              by step, in the box, with reboots
#   scripts/box.sh powercut [FLOW...]
#                              power cuts spread over each flow (default: all
#                              flows; BOX_CUTS=N points per flow, default
#                              every point; BOX_CUT_FROM/BOX_CUT_STEP choose
#                              which)
#   scripts/box.sh bench       SHA-256 engines of the box's processors and an
#                              install of a 64 MiB package against busybox
#                              sha256sum
#   scripts/box.sh ci          the story (with its boots) and a power cut in
#                              the first install and one in the uninstall
#                              (the ctest label `box`)
#   scripts/box.sh shell       an interactive shell in the box (a fresh
#                              player booted; `exit` powers it off)
#
# Debian's armhf packages (the kernel, busybox-static, bash-static, openssl
# and its libraries) are fetched once, with a private apt state that leaves
# the host's package configuration alone, into MORVIA_BOX_CACHE (default
# ~/.cache/morvia-box). Packages and update files are made on the host by the
# box build's own morvia-pack (under qemu-arm-static, signing with the build's
# simulator key) and handed in with the job in the initramfs.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
cache=${MORVIA_BOX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvia-box}
build=${MORVIA_BOX_BUILD:-$src/build-box}
work=$build/box
jobs=${BOX_JOBS:-$(nproc)}
[ "$jobs" -le 4 ] || jobs=4

readonly RELEASE=0123456789abcdef0123456789abcdef
readonly RELEASE2=1123456789abcdef0123456789abcdef
readonly RELEASE3=2123456789abcdef0123456789abcdef

die() {
  echo "box: $*" >&2
  exit 1
}

# ---- Debian's armhf packages, once -------------------------------------------

apt_armhf() {
  local tool=$1
  shift
  "$tool" -o Dir::State="$cache/apt/state" -o Dir::State::status="$cache/apt/state/status" \
    -o Dir::Cache="$cache/apt/cache" -o APT::Architecture=armhf -o APT::Architectures::=armhf \
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}

fetch() {
  [ -f "$cache/root.stamp" ] && return 0
  echo "== fetching Debian's armhf packages into $cache"
  mkdir -p "$cache/apt/state/lists/partial" "$cache/apt/cache/archives/partial" "$cache/debs"
  : >"$cache/apt/state/status"
  apt_armhf apt-get -q update >/dev/null
  local kernel
  kernel=$(apt_armhf apt-cache depends linux-image-armmp |
    sed -n 's/^ *Depends: \(linux-image-[0-9.]*-[0-9]*-armmp\)$/\1/p' | head -n 1)
  [ -n "$kernel" ] || die "no kernel package behind linux-image-armmp:armhf"
  (cd "$cache/debs" && rm -f ./*.deb &&
    apt_armhf apt-get -q download "$kernel" busybox-static bash-static openssl libssl3 libc6 >/dev/null)
  rm -rf "$cache/root" && mkdir -p "$cache/root"
  local deb
  for deb in "$cache"/debs/*.deb; do dpkg-deb -x "$deb" "$cache/root"; done
  touch "$cache/root.stamp"
}

# ---- the static armhf build with the tools ---------------------------------

build_box() {
  echo "== static armhf build of the simulator build and its tools ($build)"
  # Every program static: the box carries no C++ runtime, and the host runs
  # morvia-pack under qemu-arm-static without an armhf sysroot.
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DMORVIA_STATIC=ON \
    -DMORVIA_TESTS=ON -DMORVIA_TOOLS=ON -DCMAKE_BUILD_TYPE=Release -DMORVIA_WERROR=ON \
    -DCMAKE_EXE_LINKER_FLAGS=-static "${launcher[@]}" >/dev/null
  cmake --build "$build" -j"$jobs" --target morvia-install-sim morvia-sim morvia-pack \
    morvia-fake-native morvia-update-service morvia-web-peer sha256-check >/dev/null
  mkdir -p "$work"
  local c
  for c in ubictl fdlock; do
    arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror -o "$work/$c" "tests/box/$c.c"
  done
}

# ---- the initramfs -----------------------------------------------------------

kernel_version() {
  local v
  v=$(ls "$cache/root/lib/modules")
  [ -n "$v" ] && [ "$(wc -w <<<"$v")" -eq 1 ] || die "not one kernel in $cache/root"
  echo "$v"
}

# The machine's own files: busybox, bash, openssl with its libraries, the
# flash modules, the player's programs, the simulator's data and the box's
# scripts. Rebuilt every run (a few seconds), so it always carries the build.
assemble_base() {
  local r=$work/root kv
  kv=$(kernel_version)
  rm -rf "$r" && mkdir -p "$r"/{bin,sbin,usr/bin,usr/sbin,usr/local/bin,lib,proc,sys,dev,tmp,mnt/ubi_boot,root}
  mkdir -p "$r"/box/{bin,lib,modules,share,work} "$r"/usr/lib/ssl "$r"/etc
  cp "$cache/root/bin/busybox" "$r/bin/busybox"
  local applet
  for applet in $(qemu-arm-static "$r/bin/busybox" --list); do
    case $applet in busybox | bash) continue ;; esac
    ln -s busybox "$r/bin/$applet"
  done
  cp "$cache/root/bin/bash-static" "$r/bin/bash"
  cp "$cache/root/usr/bin/openssl" "$r/usr/bin/openssl"
  mkdir -p "$r/lib/arm-linux-gnueabihf"
  cp -L "$cache/root/lib/ld-linux-armhf.so.3" "$r/lib/"
  local lib
  for lib in libc.so.6 libm.so.6 libssl.so.3 libcrypto.so.3; do
    cp -L "$(find "$cache/root" -name "$lib" | head -n 1)" "$r/lib/arm-linux-gnueabihf/$lib"
  done
  cp "$cache/root/usr/lib/ssl/openssl.cnf" "$r/usr/lib/ssl/openssl.cnf" 2>/dev/null ||
    cp "$cache/root/etc/ssl/openssl.cnf" "$r/usr/lib/ssl/openssl.cnf"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$r/etc/passwd"
  printf 'root:x:0:\n' >"$r/etc/group"
  local m mod=$cache/root/lib/modules/$kv/kernel
  for m in lib/crc16 lib/zstd/zstd_compress crypto/zstd crypto/deflate drivers/mtd/ubi/ubi \
    fs/ubifs/ubifs drivers/mtd/nand/raw/nandsim drivers/net/dummy; do
    cp "$mod/$m.ko" "$r/box/modules/"
  done
  cp "$build/bin/morvia-install-sim" "$r/box/bin/morvia-install"
  cp "$build/bin/morvia-sim" "$build/bin/morvia-pack" "$build/bin/morvia-update-service" \
    "$build/bin/morvia-web-peer" "$build/bin/sha256-check" "$work/ubictl" "$work/fdlock" "$r/box/bin/"
  # Of the fake native program's padded copies (19 MiB each) the player runs
  # the first.
  mkdir -p "$r/box/share/morvia-sim/native"
  cp "$build/share/morvia-sim/publisher-key.pem" "$build/share/morvia-sim/publisher-public.pem" \
    "$r/box/share/morvia-sim/"
  cp -R "$build/share/morvia-sim/overlay" "$r/box/share/morvia-sim/"
  cp "$build/share/morvia-sim/native/bdpprog.row0" "$r/box/share/morvia-sim/native/"
  cp tests/box/player.sh tests/box/jobs.sh scripts/story.sh "$r/box/lib/"
  cp tests/box/init "$r/morvia-sim"
  chmod 0755 "$r/morvia-sim"
  (cd "$r" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/base.cpio"
}

# ---- packages made on the host ---------------------------------------------------

pack() {
  qemu-arm-static "$build/bin/morvia-pack" "$@"
}

key=""
make_packages() {
  local d=$1
  key=$build/share/morvia-sim/publisher-key.pem
  rm -rf "$d" && mkdir -p "$d"
  pack demo-app --start-script tests/box/start.sh "$d/app"
  pack package --key "$key" --release "$RELEASE" --version 1.0.0 "$d/app" "$d/package-1"
  pack package --key "$key" --release "$RELEASE2" --revision 2 --version 1.1.0 "$d/app" "$d/package-2"
  pack update --key "$key" --format stream "$d/package-2" "$d/update-2"
  pack package --key "$key" --release "$RELEASE3" --revision 3 --version 1.2.0 "$d/app" "$d/package-3"
  pack update --key "$key" --format zip "$d/package-3" "$d/update-3"
  # An upgrade whose release brings its own start.sh: a runtime entry that
  # differs from the demo's by its comment.
  mkdir -p "$d/app-own-start"
  cp -a "$d/app/." "$d/app-own-start/"
  printf '# this release starts through its own entry\n' >>"$d/app-own-start/start.sh"
  pack package --key "$key" --release "$RELEASE2" --revision 2 --version 1.1.0 \
    "$d/app-own-start" "$d/package-own-start"
  rm -rf "$d/app" "$d/app-own-start"
}

# The benchmark's package: the demo application grown to 64 MiB, three files
# of 16 MiB and eight sharing what start.sh leaves of 16 MiB more. Random
# bytes are appended to the programs (which still run): zeros would let
# UBIFS's compression write a fifth of the bytes to the flash.
make_big_package() {
  local d=$1 f each left i=0 mib16=16777216
  rm -rf "$d" && mkdir -p "$d"
  pack demo-app --start-script tests/box/start.sh "$d/app"
  grow() {
    local have
    have=$(stat -c %s "$1")
    head -c $(($2 - have)) /dev/urandom >>"$1"
  }
  for f in morvia-entry morvia-manager morvia-browser; do grow "$d/app/$f" $mib16; done
  left=$((mib16 - $(stat -c %s "$d/app/start.sh")))
  each=$((left / 8))
  for f in morvia-config morvia-playback morvia-install lvgl-morvia emby-client oppo-osd \
    scene-builder logo.png; do
    i=$((i + 1))
    if [ $i -eq 8 ]; then grow "$d/app/$f" $((left - 7 * each)); else grow "$d/app/$f" $each; fi
  done
  pack package --key "$key" --release "$RELEASE" --version 1.0.0 "$d/app" "$d/package-big"
  rm -rf "$d/app"
}

# ---- a run of the box ------------------------------------------------------------

# run_box NAME TIMEOUT FUNCTION [ARG...]: boots the box with a job that
# calls FUNCTION (from tests/box/jobs.sh) with the ARGs and the packages made
# here in /box/job/data; the console goes to $work/NAME.log and to standard
# output; the exit status is the job's.
run_box() {
  local name=$1 limit=$2
  shift 2
  local j=$work/job-$name
  rm -rf "$j" && mkdir -p "$j/box/job"
  cp -a "${BOX_DATA:-$work/data}" "$j/box/job/data"
  {
    printf '#!/bin/bash\nset -uo pipefail\n'
    printf 'RELEASE=%s RELEASE2=%s RELEASE3=%s\n' "$RELEASE" "$RELEASE2" "$RELEASE3"
    printf 'DATA=/box/job/data\n'
    printf 'BOX_REPS=%q\n' "${BOX_REPS:-3}"
    local v
    for v in BOX_CUTS BOX_CUT_FROM BOX_CUT_STEP BOX_VERBOSE; do
      [ -z "${!v:-}" ] || printf 'export %s=%q\n' "$v" "${!v}"
    done
    printf '. /box/lib/story.sh\n. /box/lib/player.sh\n. /box/lib/jobs.sh\n'
    printf '%s\n' "$(printf '%q ' "$@")"
  } >"$j/box/job/run"
  chmod 0755 "$j/box/job/run"
  (cd "$j" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$j.cpio"
  cat "$work/base.cpio" "$j.cpio" >"$j-initrd.cpio"
  rm -rf "$j" "$j.cpio"
  local kv log=$work/$name.log
  kv=$(kernel_version)
  local -a qemu=(qemu-system-arm -M virt -cpu "${cpu:-cortex-a15}" -smp "${BOX_SMP:-2}" -m "${BOX_MEM:-512}" -nographic
    -no-reboot -nic none -kernel "$cache/root/boot/vmlinuz-$kv" -initrd "$j-initrd.cpio"
    -append "console=ttyAMA0 rdinit=/morvia-sim panic=-1 loglevel=4 log_buf_len=4M")
  if [ "$name" = shell ]; then
    "${qemu[@]}"
    return 0
  fi
  echo "== the box: $name (console in $log)"
  set +e
  timeout --foreground "$limit" "${qemu[@]}" </dev/null 2>&1 | sed -u 's/\r$//' | tee "$log"
  local st=${PIPESTATUS[0]}
  set -e
  rm -f "$j-initrd.cpio"
  [ "$st" -eq 0 ] || die "$name: qemu ended with status $st (124: no end within $limit s)"
  local last
  last=$(grep -a '^BOX-EXIT ' "$log" | tail -n 1)
  [ -n "$last" ] || die "$name: the box ended without its exit line"
  return "${last#BOX-EXIT }"
}

# ---- commands ---------------------------------------------------------------------

prepare() {
  scripts/deps.sh
  fetch
  build_box
  assemble_base
  echo "== packages and update files, made by morvia-pack on the host"
  make_packages "$work/data"
}

what=${1:-ci}
[ $# -eq 0 ] || shift
case $what in
  fetch) fetch ;;
  boot) prepare && run_box boot 600 job_boot ;;
  story) prepare && run_box story 900 job_story ;;
  powercut)
    prepare
    flows=("$@")
    [ ${#flows[@]} -gt 0 ] || flows=(first-install upgrade-own-start rollback uninstall
      uninstall-keep-settings update-applied update-trial-fails)
    # BOX_PARALLEL boxes at a time, one flow each (one processor each).
    par=${BOX_PARALLEL:-1}
    if [ "$par" -le 1 ]; then
      run_box powercut "${BOX_TIMEOUT:-36000}" job_powercut "${flows[@]}"
    else
      pids=()
      for f in "${flows[@]}"; do
        while [ "$(jobs -pr | wc -l)" -ge "$par" ]; do sleep 5; done
        BOX_SMP=1 run_box "powercut-$f" "${BOX_TIMEOUT:-36000}" job_powercut "$f" \
          >"$work/powercut-$f.out" 2>&1 &
        pids+=($!)
      done
      bad=0
      for p in "${pids[@]}"; do wait "$p" || bad=1; done
      for f in "${flows[@]}"; do grep -a '^POWERCUT ' "$work/powercut-$f.out" || true; done
      exit "$bad"
    fi
    ;;
  bench)
    prepare
    make_big_package "$work/data-bench"
    for cpu in cortex-a15 max; do
      BOX_DATA=$work/data-bench BOX_MEM=${BOX_MEM:-1024} run_box "bench-$cpu" 3600 job_bench
    done
    ;;
  shell) prepare && run_box shell 0 job_shell ;;
  ci)
    # The story holds the boot checks (the stock boot's wait, the application
    # up from the boot hook after an install and a reboot, the stock bytes
    # after the uninstall and a reboot); `boot` alone repeats them.
    prepare
    run_box story 900 job_story
    BOX_CUTS=${BOX_CUTS:-1} run_box powercut 900 job_powercut first-install uninstall
    ;;
  *) die "unknown command $what (boot, story, powercut, bench, ci, shell, fetch)" ;;
esac
