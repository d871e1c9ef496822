#!/usr/bin/env bash
# Installs what one purpose needs on Debian 12:
#   run    build and start the service: compiler, CMake, Ninja and the libraries it links;
#   test   everything the suites need besides: database servers and clients, clang with its
#          sanitizer runtimes, clang-tidy, GoogleTest, Chromium and fonts, Node and the
#          browser tests' npm packages;
#   bench  what the tests need, plus the benchmark drivers.
# Usage: scripts/deps.sh run|test|bench
#
# Idempotent and quiet: apt-get runs only when a package is missing, npm only when the
# lockfile's packages are not installed yet.
set -euo pipefail

cd "$(dirname "$0")/.."

purpose=${1:-}
run=(
  cmake ninja-build g++ pkg-config
  libcpp-httplib-dev libsimdjson-dev libssl-dev libcurl4-openssl-dev
  libmariadb-dev libpq-dev freetds-dev libsqlite3-dev
  # the AI client verifies the chat-completion service's certificate
  ca-certificates
)
test=(
  "${run[@]}"
  libgtest-dev libgmock-dev
  # test database servers (tests/servers/start.sh) and their clients
  mariadb-server mariadb-client postgresql-15 postgresql-client-15 openssl eatmydata
  # the thread-safety build, the sanitizer runtimes and the fuzz targets; format and naming
  clang libclang-rt-14-dev clang-format clang-tidy
  # browser tests
  nodejs chromium fonts-noto-cjk fonts-noto-color-emoji
)
bench=(
  "${test[@]}"
  # data generator, report, timing of exports
  python3 curl hyperfine
  # the SQLite side of the scan benchmark replays its queries in the shell
  sqlite3
)

case $purpose in
  run) packages=("${run[@]}") ;;
  test) packages=("${test[@]}") ;;
  bench) packages=("${bench[@]}") ;;
  *)
    echo "usage: $0 run|test|bench" >&2
    exit 2
    ;;
esac
# Debian's Node comes without npm; a Node from elsewhere may bring its own.
if [[ $purpose != run ]] && ! command -v npm >/dev/null; then
  packages+=(npm)
fi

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
if [[ $purpose != run && -f tests/browser/package-lock.json ]]; then
  stamp=tests/browser/node_modules/.qelva-lock
  if [[ ! -f $stamp ]] || ! cmp -s tests/browser/package-lock.json "$stamp"; then
    echo "deps: installing browser test packages"
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp tests/browser/package-lock.json "$stamp"
  fi
fi
