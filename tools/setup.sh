#!/usr/bin/env bash
# Installs what Quorvix needs to build, test and benchmark on Debian 12.
# Idempotent: only missing packages are installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git
  libexpected-dev libsqlite3-dev sqlite3
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev
  libhowardhinnant-date-dev libpcre2-dev libre2-dev libicu-dev
  libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libssl-dev uuid-dev libnotify-dev bison
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14
  curl jq python3 wrk chromium
  dbus python3-dbusmock faketime libmimalloc-dev unison
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
