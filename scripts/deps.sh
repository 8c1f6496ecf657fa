#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the test suite need, when missing.
set -euo pipefail
pkgs=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
      openssl iproute2 util-linux procps file zip unzip e2fsprogs clang-14 libclang-rt-14-dev
      g++-arm-linux-gnueabihf qemu-user-static googletest qemu-system-arm cpio
      clang-format-14)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
