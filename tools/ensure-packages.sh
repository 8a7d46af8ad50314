#!/bin/sh
# Makes sure the Debian packages named as arguments are installed.  As root on
# Debian, installs the missing ones with apt-get; elsewhere, names them and
# stops.  Run with no arguments to check nothing.
set -eu
missing=""
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing"
  # Another install may hold the lock; wait for it instead of failing.
  while fuser /var/lib/dpkg/lock-frontend >/dev/null 2>&1; do sleep 3; done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
  echo "Missing prerequisites:$missing" >&2
  echo "Install them (on Debian: sudo apt-get install$missing) and run make again." >&2
  exit 1
fi
