#!/usr/bin/env bash
# The part of bench/run.sh that runs inside one simulated player with the
# native program at its home menu: maximal packages and update files made by
# morvia-pack, then --install and --ota-apply (both forms) measured against
# baselines that do the same unavoidable work with standard tools, the peak
# memory of each command with these inputs, and the in-use scan with 1,000
# extra processes. The baselines do each unavoidable step once (one hash per
# file); the physical floor and the scaling tables are bench/fair.sh's.
#
#   player.sh REPS      (the build tree is at /tmp/morvia-bench/build)
#
# Every figure is the median of REPS runs. Output: one section of the report.
set -euo pipefail

readonly REPS=$1
readonly BIN=/tmp/morvia-bench/build/bin
readonly MEASURE=$BIN/bench-measure
readonly WORK=/tmp/bench
readonly BOOT=/mnt/ubi_boot
readonly RUNTIME=/tmp/oppo-morvia-runtime/app-update
readonly RELEASE_A=a0000000000000000000000000000001
readonly RELEASE_B=b0000000000000000000000000000002
# The component files in manifest order (twelve: with logo.png).
readonly COMPONENTS=(morvia-manager morvia-playback morvia-browser emby-client scene-builder
                     morvia-entry morvia-config lvgl-morvia logo.png start.sh morvia-install
                     oppo-osd)
readonly MIB16=16777216
readonly TOTAL=67108864

mkdir -p "$WORK"
cd "$WORK"

# --- inputs -----------------------------------------------------------------

# The demo application's files grown to the largest package: three files of
# 16 MiB, the other eight sharing what start.sh leaves of 16 MiB more, 64 MiB
# in all. The last byte of every file but start.sh is MARK, so two packages
# made with different marks differ in all of them (an update never changes
# start.sh).
components() {
  local dir=$1 mark=$2 f size left each i=0
  morvia-pack demo-app "$dir" >/dev/null
  for f in morvia-entry morvia-manager morvia-browser; do truncate -s $MIB16 "$dir/$f"; done
  left=$((MIB16 - $(stat -c %s "$dir/start.sh")))
  each=$((left / 8))
  for f in morvia-config morvia-playback morvia-install lvgl-morvia emby-client oppo-osd \
           scene-builder logo.png; do
    i=$((i + 1))
    size=$each
    [ $i -eq 8 ] && size=$((left - 7 * each))
    truncate -s $size "$dir/$f"
  done
  for f in "${COMPONENTS[@]}"; do
    [ "$f" = start.sh ] && continue
    size=$(stat -c %s "$dir/$f")
    printf '%s' "$mark" | dd of="$dir/$f" bs=1 seek=$((size - 1)) conv=notrunc status=none
  done
  local sum=0
  for f in "${COMPONENTS[@]}"; do sum=$((sum + $(stat -c %s "$dir/$f"))); done
  [ $sum -eq $TOTAL ] || { echo "player.sh: package files are $sum bytes, not $TOTAL" >&2; exit 1; }
}

components src-a A
components src-b B
morvia-pack package --release $RELEASE_A --revision 1 --version 1.0.0 src-a pkg-a >/dev/null
morvia-pack package --release $RELEASE_B --revision 2 --version 1.1.0 src-b pkg-b >/dev/null
morvia-pack update --format zip pkg-b update.zip >/dev/null
morvia-pack update --format stream pkg-b update.upd >/dev/null

# --- helpers ----------------------------------------------------------------

# Median of column COL (1: wall seconds) of a bench-measure file.
median() {
  sort -g -k"${2:-1},${2:-1}" "$1" | awk -v c="${2:-1}" '{v[NR] = $c}
    END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
# Median of user + system seconds.
cpu_median() {
  awk '{print $2 + $3}' "$1" | sort -g | awk '{v[NR] = $1}
    END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
# Largest value of column COL.
largest() { sort -g -k"$2,$2" "$1" | tail -n 1 | awk -v c="$2" '{print $c}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# A fresh start: nothing installed, no update runtime directory.
reset_player() {
  morvia-install --uninstall >/dev/null
  rm -rf /tmp/oppo-morvia-runtime "$BOOT/bench-baseline"
}

# Release A installed and running (an update replaces a running release; one
# installed with --no-start keeps the installer's stop request, which an
# update refuses), the update file FILE in place.
ready_for_update() {
  reset_player
  morvia-install --install --source "$WORK/pkg-a" >/dev/null
  mkdir -p -m 0700 /tmp/oppo-morvia-runtime "$RUNTIME"
  cp "$1" "$RUNTIME/package"
  chmod 0600 "$RUNTIME/package"
}

applied() {
  grep -q '"status":"installed"' "$RUNTIME/status.json" ||
    { echo "player.sh: update ended $(cat "$RUNTIME/status.json")" >&2; exit 1; }
}

hash_all() { openssl dgst -sha256 "$@" >/dev/null; }

# --- baselines --------------------------------------------------------------
# The least a careful script does for the same result with standard tools:
# each file hashed once (openssl dgst), copied (cp or the archive tools), each
# copy and its directory synced (sync(1)), the stage renamed into the store.
# The floor without any redundant pass is bench/fair.sh's.

# --install of a package: one hash per file, the copy into a stage, synced,
# renamed into the store, the store synced.
baseline_install() {
  local store=$BOOT/bench-baseline
  mkdir -p -m 0700 "$store"
  cd "$WORK/pkg-a"
  hash_all "${COMPONENTS[@]}"
  mkdir -m 0700 "$store/.stage"
  cp manifest.json "${COMPONENTS[@]}" "$store/.stage/"
  sync "$store/.stage/"* "$store/.stage"
  mv "$store/.stage" "$store/$RELEASE_A"
  sync "$store"
  cd "$WORK"
}

# Extraction of the update file into payload, each file hashed on the way
# and synced.
extract_zip() {
  unzip -q -o "$WORK/update.zip" -d "$1"
  rm -f "$1/manifest.sig"
}
extract_stream() {
  local at f size
  at=$((268 + $(stat -c %s "$WORK/pkg-b/manifest.json")))
  cp "$WORK/pkg-b/manifest.json" "$1/"
  for f in "${COMPONENTS[@]}"; do
    size=$(stat -c %s "$WORK/pkg-b/$f")
    dd if="$WORK/update.upd" of="$1/$f" bs=65536 iflag=skip_bytes,count_bytes skip=$at \
       count=$size status=none
    at=$((at + size))
  done
}

# --ota-apply: extraction, each file hashed once and synced; the new release
# copied into a stage, synced, renamed into the store, the store synced; the
# previous release renamed away and removed.
baseline_update() {
  local form=$1 store=$BOOT/bench-baseline payload=/tmp/bench-payload
  rm -rf "$payload"
  mkdir -m 0700 "$payload"
  "extract_$form" "$payload"
  cd "$payload"
  hash_all "${COMPONENTS[@]}"
  sync "${COMPONENTS[@]}" .
  mkdir -m 0700 "$store/.stage"
  cp manifest.json "${COMPONENTS[@]}" "$store/.stage/"
  sync "$store/.stage/"* "$store/.stage"
  mv "$store/.stage" "$store/$RELEASE_B"
  sync "$store"
  mv "$store/$RELEASE_A" "$store/.gc-$RELEASE_A"
  sync "$store"
  cd "$WORK"
  rm -rf "$store/.gc-$RELEASE_A" "$payload"
  sync "$store"
}

# The baseline update starts from release A in the store, as the installer's
# does.
baseline_update_run() {
  reset_player
  baseline_install
  "$MEASURE" "$WORK/base-apply-$1" -- bash -c "$(declare -f hash_all extract_zip extract_stream \
    baseline_update); $(declare -p COMPONENTS WORK BOOT RELEASE_A RELEASE_B); baseline_update $1"
}

# --- runs -------------------------------------------------------------------

rm -f "$WORK"/m-* "$WORK"/base-*
for _ in $(seq "$REPS"); do
  reset_player
  "$MEASURE" "$WORK/m-plan" -- morvia-install --plan --source "$WORK/pkg-a" >/dev/null
  "$MEASURE" "$WORK/m-install" -- morvia-install --install --no-start --source "$WORK/pkg-a" \
    >/dev/null
  reset_player
  "$MEASURE" "$WORK/base-install" -- bash -c "$(declare -f hash_all baseline_install); \
    $(declare -p COMPONENTS WORK BOOT RELEASE_A); baseline_install"

  for form in zip stream; do
    file=$WORK/update.$([ $form = zip ] && echo zip || echo upd)
    ready_for_update "$file"
    "$MEASURE" "$WORK/m-inspect-$form" -- morvia-install --ota-inspect --source "$RUNTIME" \
      >/dev/null
    "$MEASURE" "$WORK/m-apply-$form" -- morvia-install --ota-apply --source "$RUNTIME"
    applied
    baseline_update_run $form
  done
done

# The whole install with the application started and confirmed ready, and an
# uninstall of the maximal release, for their peak memory and time.
reset_player
"$MEASURE" "$WORK/m-install-start" -- morvia-install --install --source "$WORK/pkg-a" >/dev/null
"$MEASURE" "$WORK/m-uninstall-started" -- morvia-install --uninstall >/dev/null

# The largest native answers: in the fake program's "largest" mode every
# answer is as long as a document the installer parses may be, built to cost
# its parser the most; --plan asks for three of them.
morvia-sim native largest
"$MEASURE" "$WORK/m-plan-largest" -- morvia-install --plan --source "$WORK/pkg-a" >/dev/null
morvia-sim native home

# The in-use scan: an uninstall checks that no process uses the release
# (every process's executable, mappings and descriptors) after identifying
# the native program among all processes; the same uninstall with 1,000 more
# processes, each sleeping, shows what they add.
scan_run() {
  reset_player
  morvia-install --install --no-start --source "$WORK/pkg-a" >/dev/null
  "$MEASURE" "$WORK/m-uninstall-$1" -- morvia-install --uninstall >/dev/null
}
for _ in $(seq "$REPS"); do scan_run idle; done
sleepers=()
for _ in $(seq 1000); do
  sleep 100000 &
  sleepers+=($!)
done
for _ in $(seq "$REPS"); do scan_run busy; done
processes=$(ls -d /proc/[0-9]* | wc -l)
kill "${sleepers[@]}"
wait "${sleepers[@]}" 2>/dev/null || true

# --- report -----------------------------------------------------------------

line() {  # NAME PRODUCT_FILE BASELINE_FILE GOAL
  local p b
  p=$(median "$2")
  b=$(median "$3")
  printf '  %-26s %8.3f s   baseline %8.3f s   ratio %5s   (goal <= %s)\n' "$1" "$p" "$b" \
    "$(ratio "$p" "$b")" "$4"
}
echo "Install and update, 64 MiB maximal inputs, median of $REPS runs (wall time)"
line "--install --no-start" "$WORK/m-install" "$WORK/base-install" 1.5
line "--ota-apply (ZIP)" "$WORK/m-apply-zip" "$WORK/base-apply-zip" 1.5
line "--ota-apply (stream)" "$WORK/m-apply-stream" "$WORK/base-apply-stream" 1.5
printf '  %-26s %8.3f s   (application started and confirmed ready)\n' "--install" \
  "$(median "$WORK/m-install-start")"
echo
echo "CPU time of the same runs (user + system, children included), median"
for m in install apply-zip apply-stream; do
  printf '  %-26s %8.3f s   baseline %8.3f s\n' "$m" "$(cpu_median "$WORK/m-$m")" \
    "$(cpu_median "$WORK/base-$m")"
done
echo
echo "Peak resident memory of morvia-install itself (largest of all runs; goal <= 20 MiB)"
for m in plan plan-largest install install-start inspect-zip inspect-stream apply-zip \
         apply-stream uninstall-started uninstall-idle uninstall-busy; do
  printf '  %-26s %6s MiB\n' "$m" "$(mib "$(largest "$WORK/m-$m" 4)")"
done
echo
idle=$(median "$WORK/m-uninstall-idle")
busy=$(median "$WORK/m-uninstall-busy")
echo "In-use scan: --uninstall of the maximal release, median of $REPS runs"
printf '  %-26s %8.3f s\n' "few processes" "$idle"
printf '  %-26s %8.3f s   (%s processes in the player)\n' "1,000 more sleeping" "$busy" \
  "$processes"
printf '  %-26s %8.1f ms per 1,000 processes\n' "difference" \
  "$(awk -v a="$busy" -v b="$idle" 'BEGIN {print (a - b) * 1000}')"
