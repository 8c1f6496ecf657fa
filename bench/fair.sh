#!/usr/bin/env bash
# The part of bench/run.sh that holds --install to the physical floor, inside
# one simulated player with the native program at its home menu:
#
#   fair.sh REPS FS BUILD [callgrind|scan]
#
# FS names the file system the boot partition lives on in this player
# ("tmpfs", or the real disk file system of a --state directory); BUILD is
# where the build tree is bound. Every figure is the median of REPS runs.
#
#   floor      bench-floor: each file read once, hashed with the project's own
#              SHA-256 as it is written into a stage, each copy synced, the
#              stage synced and renamed into the store, the store synced
#   dd+hash    dd conv=fsync per file and one openssl dgst over the package
#   baseline   the least a careful shell script does: openssl verifies the
#              manifest's signature, one openssl dgst per file, cp, sync of
#              each file and of the stage, mv, sync of the store
#   product    morvia-install --install --no-start
#
# Then the scaling tables: package size; processes (extra sleeping ones) and
# stored releases for --plan and --install. With "callgrind" (a build whose
# SHA-256 is forced to the portable engine) only the instruction counts are
# taken: --install of the maximal package against hashing the package once and
# the native executable once. With "scan" only the table of processes and
# stored releases is taken.
#
# That table also counts the system calls of one --plan per row (strace -c
# -f, when strace is there): on a shared machine the steadier figure for what
# the in-use scan costs per process.
set -euo pipefail

readonly REPS=$1 FS=$2 BIN=$3/bin MODE=${4:-time}
readonly MEASURE=$BIN/bench-measure FLOOR=$BIN/bench-floor
readonly WORK=/tmp/bench-fair
readonly BOOT=/mnt/ubi_boot
readonly STORE=$BOOT/oppo-morvia/releases
readonly COMPONENTS=(morvia-manager morvia-playback morvia-browser emby-client scene-builder
                     morvia-entry morvia-config lvgl-morvia logo.png start.sh morvia-install
                     oppo-osd)
readonly MIB=1048576

mkdir -p "$WORK"
cd "$WORK"

median() {
  awk '{print $1}' "$1" | sort -g | awk '{v[NR] = $1}
    END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
largest_kib() { sort -g -k4,4 "$1" | tail -n 1 | awk '{print $4}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# A package of TOTAL bytes of random contents (so no file is a hole the
# kernel need not read): three quarters in the three large components, the
# rest shared by the others; the demo application's start.sh as it is.
make_package() {
  local out=$1 id=$2 rev=$3 total=$4 src=$WORK/src-$2 f i=0 each left big
  rm -rf "$src" "$out"
  morvia-pack demo-app "$src" >/dev/null
  big=$((total / 4))
  left=$((total / 4 - $(stat -c %s "$src/start.sh")))
  each=$((left / 8))
  for f in morvia-entry morvia-manager morvia-browser; do head -c $big /dev/urandom >"$src/$f"; done
  for f in morvia-config morvia-playback morvia-install lvgl-morvia emby-client oppo-osd \
           scene-builder logo.png; do
    i=$((i + 1))
    [ $i -eq 8 ] && each=$((left - 7 * each))
    head -c $each /dev/urandom >"$src/$f"
  done
  chmod 0755 "$src"/*
  morvia-pack package --release "$id" --revision "$rev" --version "1.0.$rev" "$src" "$out" >/dev/null
  rm -rf "$src"
}

reset_player() {
  morvia-install --uninstall >/dev/null 2>&1 || true
  rm -rf "$BOOT/bench-floor" "$BOOT/bench-baseline"
}

# --- the physical floor and the baselines ---------------------------------

floor_run() {
  mkdir -m 0700 "$BOOT/bench-floor"
  "$MEASURE" "$WORK/t-floor" -- "$FLOOR" "$1" "$BOOT/bench-floor" "${COMPONENTS[@]}" >/dev/null
}

dd_run() {
  mkdir -m 0700 "$BOOT/bench-floor"
  "$MEASURE" "$WORK/t-dd" -- bash -c '
    cd "$1"; shift; store=$1; shift
    mkdir -m 0700 "$store/.stage"
    for f in "$@"; do dd if="$f" of="$store/.stage/$f" bs=1M conv=fsync status=none; done
    openssl dgst -sha256 "$@" >/dev/null
    mv "$store/.stage" "$store/release"' _ "$1" "$BOOT/bench-floor" "${COMPONENTS[@]}"
}

# The key, signature and manifest the baseline's openssl verifies: the
# package's manifest signed here with a key made for the purpose (an install
# itself verifies digests, not the signature; the baseline pays for both).
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key.pem" 2>/dev/null
openssl pkey -in "$WORK/key.pem" -pubout -out "$WORK/pub.pem"

baseline_run() {
  local pkg=$1
  openssl dgst -sha256 -sign "$WORK/key.pem" -out "$WORK/manifest.sig" "$pkg/manifest.json"
  mkdir -m 0700 "$BOOT/bench-baseline"
  "$MEASURE" "$WORK/t-baseline" -- bash -c '
    pkg=$1; key=$2; sig=$3; store=$4; shift 4
    openssl dgst -sha256 -verify "$key" -signature "$sig" "$pkg/manifest.json" >/dev/null
    cd "$pkg"
    for f in "$@"; do openssl dgst -sha256 "$f" >/dev/null; done
    mkdir -m 0700 "$store/.stage"
    cp manifest.json "$@" "$store/.stage/"
    for f in manifest.json "$@"; do sync "$store/.stage/$f"; done
    sync "$store/.stage"
    mv "$store/.stage" "$store/release"
    sync "$store"' _ "$pkg" "$WORK/pub.pem" "$WORK/manifest.sig" "$BOOT/bench-baseline" \
    "${COMPONENTS[@]}"
}

product_run() {
  "$MEASURE" "$WORK/t-$2" -- morvia-install --install --no-start --source "$1" >/dev/null
}

# --- instruction counts ----------------------------------------------------

if [ "$MODE" = callgrind ]; then
  make_package "$WORK/pkg" a0000000000000000000000000000001 1 $((64 * MIB))
  reset_player
  cd "$WORK/pkg"
  valgrind --tool=callgrind --callgrind-out-file="$WORK/cg-install" \
    morvia-install --install --no-start --source "$WORK/pkg" >/dev/null 2>"$WORK/cg-install.log"
  valgrind --tool=callgrind --callgrind-out-file="$WORK/cg-floor" \
    "$FLOOR" --hash "${COMPONENTS[@]}" /usr/local/bin/bdpprog.1 >/dev/null 2>"$WORK/cg-floor.log"
  cd "$WORK"
  ir() { sed -n 's/^summary: *//p; s/^totals: *//p' "$1" | head -n 1 | awk '{print $1}'; }
  install_ir=$(ir "$WORK/cg-install")
  floor_ir=$(ir "$WORK/cg-floor")
  echo "Instructions (callgrind, portable SHA-256 engine forced in this build), 64 MiB package"
  printf '  %-44s %14s\n' "--install --no-start" "$install_ir"
  printf '  %-44s %14s\n' "hashing the package once + native once" "$floor_ir"
  printf '  %-44s %14s   (goal <= 1.10)\n' "ratio" "$(ratio "$install_ir" "$floor_ir")"
  exit 0
fi

# --- the maximal package against the floor ------------------------------------

if [ "$MODE" != scan ]; then

make_package "$WORK/pkg-64" a0000000000000000000000000000001 1 $((64 * MIB))
cat "$WORK/pkg-64"/* >/dev/null
rm -f "$WORK"/t-*
for _ in $(seq "$REPS"); do
  reset_player; floor_run "$WORK/pkg-64"
  reset_player; dd_run "$WORK/pkg-64"
  reset_player; baseline_run "$WORK/pkg-64"
  reset_player; product_run "$WORK/pkg-64" install
done
floor=$(median "$WORK/t-floor")
echo "--install of the maximal package (64 MiB) onto $FS, median of $REPS runs (wall time)"
printf '  %-44s %8.3f s\n' "floor (one pass, own SHA-256)" "$floor"
for k in dd baseline install; do
  case $k in
    dd) label="dd conv=fsync + one openssl dgst" ;;
    baseline) label="standard tools (verify, hash, cp, sync, mv)" ;;
    install) label="morvia-install --install --no-start" ;;
  esac
  printf '  %-44s %8.3f s   %5s x floor\n' "$label" "$(median "$WORK/t-$k")" \
    "$(ratio "$(median "$WORK/t-$k")" "$floor")"
done
printf '  %-44s %8s       (goal <= 1.25 on tmpfs)\n' "" ""
printf '  %-44s %8.3f s   %5s x standard tools\n' "morvia-install" "$(median "$WORK/t-install")" \
  "$(ratio "$(median "$WORK/t-install")" "$(median "$WORK/t-baseline")")"
echo

# --- package size -------------------------------------------------------------

echo "Package size: --install --no-start onto $FS, median of $REPS runs"
printf '  %-10s %10s %10s %8s %10s\n' "size" "floor s" "install s" "ratio" "peak MiB"
for mib in 1 16 64; do
  pkg=$WORK/pkg-$mib
  [ -d "$pkg" ] || make_package "$pkg" a0000000000000000000000000000001 1 $((mib * MIB))
  rm -f "$WORK/t-floor" "$WORK/t-size"
  for _ in $(seq "$REPS"); do
    reset_player; floor_run "$pkg"
    reset_player; product_run "$pkg" size
  done
  printf '  %-10s %10.3f %10.3f %8s %10.1f\n' "$mib MiB" "$(median "$WORK/t-floor")" \
    "$(median "$WORK/t-size")" "$(ratio "$(median "$WORK/t-size")" "$(median "$WORK/t-floor")")" \
    "$(awk -v k="$(largest_kib "$WORK/t-size")" 'BEGIN {print k / 1024}')"
done
echo

fi

# --- processes and stored releases -------------------------------------------
# Sixteen small releases, each installed once and its store directory kept, put
# back into the store before every run (an install collects them).

[ -d "$WORK/pkg-1" ] || make_package "$WORK/pkg-1" a0000000000000000000000000000001 1 $((1 * MIB))
mkdir -p "$WORK/stored"
for i in $(seq 1 16); do
  id=$(printf 'c%031x' "$i")
  make_package "$WORK/pkg-r" "$id" "$i" $((1 * MIB))
  reset_player
  morvia-install --install --no-start --source "$WORK/pkg-r" >/dev/null
  cp -a "$STORE/$id" "$WORK/stored/"
done
rm -rf "$WORK/pkg-r"

with_stored() {
  reset_player
  morvia-install --install --no-start --source "$WORK/pkg-1" >/dev/null
  if [ "$1" -gt 0 ]; then cp -a "$WORK/stored/"* "$STORE/"; fi
}

sleepers=()
spawn() {
  local n=$1
  while [ ${#sleepers[@]} -lt "$n" ]; do
    sleep 100000 &
    sleepers+=($!)
  done
}

# The system calls of one run (strace -c -f), or "-" without strace.
calls() {
  if ! command -v strace >/dev/null; then
    echo -
    return
  fi
  strace -c -f -o "$WORK/strace.txt" "$@" >/dev/null
  awk '$NF == "total" {print $(NF - 2)}' "$WORK/strace.txt"
}

echo "Processes and stored releases: 1 MiB package, median of $REPS runs"
echo "(--install reinstalls the release already stored, so its completion collects the others;"
echo "calls: the system calls of one more run of each, under strace)"
printf '  %-10s %-7s %9s %9s %9s %11s %9s %9s\n' "processes" "stored" "--plan s" "peak MiB" \
  "calls" "--install s" "peak MiB" "calls"
declare -A plan_s install_s plan_calls install_calls
for extra in 0 1000 4000; do
  spawn "$extra"
  procs=$(ls -d /proc/[0-9]* | wc -l)
  for stored in 0 16; do
    rm -f "$WORK/t-plan" "$WORK/t-inst"
    for _ in $(seq "$REPS"); do
      with_stored "$stored"
      "$MEASURE" "$WORK/t-plan" -- morvia-install --plan --source "$WORK/pkg-1" >/dev/null
      "$MEASURE" "$WORK/t-inst" -- morvia-install --install --no-start --source "$WORK/pkg-1" \
        >/dev/null
    done
    with_stored "$stored"
    plan_calls[$extra/$stored]=$(calls morvia-install --plan --source "$WORK/pkg-1")
    install_calls[$extra/$stored]=$(calls morvia-install --install --no-start --source "$WORK/pkg-1")
    plan_s[$extra/$stored]=$(median "$WORK/t-plan")
    install_s[$extra/$stored]=$(median "$WORK/t-inst")
    printf '  %-10s %-7s %9.3f %9.1f %9s %11.3f %9.1f %9s\n' "$procs" "$stored" \
      "${plan_s[$extra/$stored]}" "$(awk -v k="$(largest_kib "$WORK/t-plan")" 'BEGIN {print k / 1024}')" \
      "${plan_calls[$extra/$stored]}" \
      "${install_s[$extra/$stored]}" "$(awk -v k="$(largest_kib "$WORK/t-inst")" 'BEGIN {print k / 1024}')" \
      "${install_calls[$extra/$stored]}"
  done
done
printf '  with 4,000 more processes, 16 stored / none: --plan %s, --install %s   (goal <= 1.5)\n' \
  "$(ratio "${plan_s[4000/16]}" "${plan_s[4000/0]}")" \
  "$(ratio "${install_s[4000/16]}" "${install_s[4000/0]}")"
if [ "${plan_calls[4000/16]}" != - ]; then
  printf '  system calls the 16 stored releases add per extra process (4,000 against none):\n'
  printf '    --plan %s, --install %s\n' \
    "$(awk -v a="${plan_calls[4000/16]}" -v b="${plan_calls[4000/0]}" -v c="${plan_calls[0/16]}" \
       -v d="${plan_calls[0/0]}" 'BEGIN {printf "%.1f", ((a - b) - (c - d)) / 4000}')" \
    "$(awk -v a="${install_calls[4000/16]}" -v b="${install_calls[4000/0]}" \
       -v c="${install_calls[0/16]}" -v d="${install_calls[0/0]}" \
       'BEGIN {printf "%.1f", ((a - b) - (c - d)) / 4000}')"
fi
kill "${sleepers[@]}" 2>/dev/null || true
wait "${sleepers[@]}" 2>/dev/null || true
