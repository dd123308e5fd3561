#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Only what is missing is installed; the package lists are refreshed first
# when something must be installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  libtinyxml2-dev libjsoncpp-dev zlib1g-dev libminizip-dev
  libcurl4-openssl-dev libsodium-dev
  qt6-base-dev qt6-svg-dev qt6-webengine-dev libgl1-mesa-dri xvfb xauth fonts-wqy-microhei
  qt6-translations-l10n
  libcpp-httplib-dev libsqlite3-dev libcli11-dev
  adb aapt
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  unzip python3 curl
  help2man lintian
)
if [ "${VELMORA_BENCH_DEPS:-0}" = 1 ]; then
  packages+=(hey hyperfine time iproute2)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
