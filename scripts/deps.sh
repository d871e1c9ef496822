#!/usr/bin/env bash
# Installs everything that building, running and testing Qelva needs on Debian 12.
# Idempotent and quiet: apt-get runs only when a package is missing, npm only when
# the lockfile's packages are not installed yet.
set -euo pipefail

cd "$(dirname "$0")/.."

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format
  libcpp-httplib-dev libsimdjson-dev libssl-dev libcurl4-openssl-dev
  libmariadb-dev libpq-dev freetds-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test servers and tools
  mariadb-server mariadb-client postgresql-15 postgresql-client-15 freetds-bin
  clang libclang-rt-14-dev wrk hyperfine procps curl openssl util-linux eatmydata
  # benchmark data generator and report
  python3
  # browser tests
  nodejs chromium fonts-noto-cjk fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  # The packaged database servers must not start system-wide instances: tests
  # run their own on free loopback ports.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
    trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages for the browser tests, pinned by the lockfile.
if [[ -f tests/browser/package-lock.json ]]; then
  stamp=tests/browser/node_modules/.qelva-lock
  if [[ ! -f $stamp ]] || ! cmp -s tests/browser/package-lock.json "$stamp"; then
    echo "deps: installing browser test packages"
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp tests/browser/package-lock.json "$stamp"
  fi
fi
