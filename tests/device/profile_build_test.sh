#!/usr/bin/env bash
# profile_build_test.sh SOURCE_DIR WORK_DIR MORVIA_PACK
#
# A maintainer's device build as the README describes it, with a throw-away
# publisher key and a profile of made-up digests: bad values are refused when
# the build is configured, good ones are accepted, and the morvia-install
# built from them carries them: it accepts an update file signed with the
# throw-away key and refuses one signed with another key.
set -euo pipefail
src=$1 work=$2 pack=$3
rm -rf "$work"
mkdir -p "$work"
build=$work/build
fail() { echo "FAIL: $*" >&2; exit 1; }

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/public.pem"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/short-key.pem" 2>/dev/null
openssl pkey -in "$work/short-key.pem" -pubout -out "$work/short-public.pem"

digest() { printf '%s' "$1" | sha256sum | cut -c1-64; }
digests() {
  local i
  for i in $(seq "$2"); do printf '%s;' "$(digest "$1-$i")"; done | sed 's/;$//'
}
table=$(for i in $(seq 256); do printf '%02x' $((i % 256)); done)
checks=$(for i in $(seq 19); do printf '%d:4:%08x;' $((i * 64)) "$i"; done | sed 's/;$//')
wrapper=$(digest wrapper)

# The profile; "$@" are extra lines that override a value.
profile() {
  {
    echo "set(MORVIA_P_BOOT_WRAPPER $wrapper)"
    echo "set(MORVIA_P_BOOT_STOCK_STARTUP $(digest stock))"
    echo "set(MORVIA_P_BOOT_FENRA \"$(digests fenra 2)\")"
    echo "set(MORVIA_P_BOOT_STARTERS \"$(digests starter 7)\")"
    echo "set(MORVIA_P_BOOT_LEGACY $(digest legacy))"
    echo "set(MORVIA_P_NATIVE_DIGESTS \"$(digests native 7)\")"
    echo "set(MORVIA_P_NATIVE_CODE_CHECKS \"$checks\")"
    echo "set(MORVIA_P_NATIVE_TABLE_A $table)"
    echo "set(MORVIA_P_NATIVE_TABLE_B $table)"
    printf '%s\n' "$@"
  } >"$work/profile.cmake"
}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
configure() {
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DMORVIA_TESTS=OFF -DMORVIA_TOOLS=OFF \
    "${launcher[@]}" -DMORVIA_DEVICE_PROFILE="$work/profile.cmake" "$@" >"$work/configure.log" 2>&1
}

# Refused at configure time, each with a message naming what is wrong.
refused() {
  local want=$1
  shift
  if configure "$@"; then
    fail "configured despite a bad value (expected: $want)"
  fi
  # CMake wraps long messages: compare with the lines joined.
  tr -s ' \n' '  ' <"$work/configure.log" | grep -qF -- "$want" || {
    cat "$work/configure.log" >&2
    fail "no message: $want"
  }
  echo "refused: $want"
}
profile "set(MORVIA_P_BOOT_WRAPPER $(digest wrapper | tr a-f A-F))"
refused "MORVIA_P_BOOT_WRAPPER: not a digest text" -DMORVIA_DEVICE_PUBLIC_KEY="$work/public.pem"
profile "set(MORVIA_P_BOOT_STARTERS \"$(digests starter 6)\")"
refused "MORVIA_P_BOOT_STARTERS must name 7 digest(s), not 6" \
  -DMORVIA_DEVICE_PUBLIC_KEY="$work/public.pem"
profile "set(MORVIA_P_NATIVE_CODE_CHECKS \"64:4:0000000g;${checks#*;}\")"
refused "MORVIA_P_NATIVE_CODE_CHECKS: HEX must be LENGTH (1 to 256) bytes" \
  -DMORVIA_DEVICE_PUBLIC_KEY="$work/public.pem"
profile "set(MORVIA_P_NATIVE_CODE_CHECKS \"64:5:00000001;${checks#*;}\")"
refused "MORVIA_P_NATIVE_CODE_CHECKS: HEX must be LENGTH (1 to 256) bytes" \
  -DMORVIA_DEVICE_PUBLIC_KEY="$work/public.pem"
profile "set(MORVIA_P_NATIVE_CODE_CHECKS \"64-4-00000001;${checks#*;}\")"
refused "MORVIA_P_NATIVE_CODE_CHECKS: not OFFSET:LENGTH:HEX" \
  -DMORVIA_DEVICE_PUBLIC_KEY="$work/public.pem"
profile "set(MORVIA_P_NATIVE_TABLE_B ${table:2})"
refused "MORVIA_P_NATIVE_TABLE_B: 512 hexadecimal characters expected" \
  -DMORVIA_DEVICE_PUBLIC_KEY="$work/public.pem"
profile
refused "not a PEM RSA 2048-bit public key" -DMORVIA_DEVICE_PUBLIC_KEY="$work/short-public.pem"
refused "not a PEM RSA 2048-bit public key" -DMORVIA_DEVICE_PUBLIC_KEY="$work/key.pem"

# Accepted, built, and carried by the program.
profile
configure -DMORVIA_DEVICE_PUBLIC_KEY="$work/public.pem" || {
  cat "$work/configure.log" >&2
  fail "the good profile was refused"
}
cmake --build "$build" -j"${MORVIA_TEST_JOBS:-2}" --target morvia-install >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  fail "morvia-install did not build"
}
installer=$build/bin/morvia-install
grep -qaF "$wrapper" "$installer" || fail "the wrapper digest is not in $installer"
grep -qaF "$(sed -n 2p "$work/public.pem")" "$installer" || fail "the key is not in $installer"
echo "accepted: the profile's digests and the key are in morvia-install"

# An update file signed with the throw-away key is accepted, one signed with
# another key refused. The runtime directory must be a private directory on a
# memory file system.
runtime=$(mktemp -d /dev/shm/morvia-device-test.XXXXXX)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
"$pack" demo-app "$work/app" >/dev/null
release=0123456789abcdef0123456789abcdef
"$pack" package --key "$work/key.pem" --release "$release" --revision 4 --version 2.0.0 \
  "$work/app" "$work/package" >/dev/null
inspect() {
  "$pack" update --key "$1" --format stream "$work/package" "$work/update-$2" >/dev/null
  cp "$work/update-$2" "$runtime/package"
  chmod 600 "$runtime/package"
  local status=0
  out=$("$installer" --ota-inspect --source "$runtime" 2>&1) || status=$?
  rm -f "$runtime/package"
  return "$status"
}
inspect "$work/key.pem" good || fail "the throw-away key's update file was refused: $out"
[ "$out" = "{\"version\":\"2.0.0\",\"release\":\"$release\",\"revision\":4}" ] ||
  fail "unexpected identity line: $out"
echo "accepted: an update file signed with the configured key"
status=0
inspect "$work/short-key.pem" other || status=$?
[ "$status" -eq 3 ] && [ -z "$out" ] || fail "another key's update file: status $status, output: $out"
echo "refused: an update file signed with another key"
