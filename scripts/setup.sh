#!/usr/bin/env bash
# Prepares a machine for building and testing kovrel. Each step checks first
# and does nothing when its result is already there, so a set-up machine
# passes through in well under a second.
#
#   1. Debian packages: compiler, cmake, ninja, ccache, GoogleTest, and clang
#      with its runtime libraries for the libFuzzer build (make test-fuzz).
#   2. A virtual environment .venv made from CPython 3.13 with the Python
#      packages the tests and the engine need (fasteners, pytest, build tools).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
venv="$top/.venv"

debian_packages=(g++ cmake ninja-build ccache libgtest-dev make clang-19 libclang-rt-19-dev
                 liblmdb-dev libsqlite3-dev)
python_packages=(fasteners pytest scikit-build-core)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Another process may hold a Debian package lock (an unattended upgrade,
# another set-up): apt-get waits for it, up to this many seconds in all,
# instead of failing at once, and says so. apt waits for the dpkg lock itself
# (DPkg::Lock::Timeout, a few seconds a try) but not for the lists and
# archives locks: a call that failed on a lock is tried again until the time
# is up.
apt_lock_timeout=${KVL_APT_LOCK_TIMEOUT:-600}
apt_get() {
  local deadline=$((SECONDS + apt_lock_timeout)) err said=
  err=$(mktemp)
  while ! as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get -o DPkg::Lock::Timeout=10 "$@" 2>"$err"; do
    if grep -qiE 'could not get lock|unable to lock|unable to acquire' "$err" && [ "$SECONDS" -lt "$deadline" ]; then
      [ -n "$said" ] || echo "setup: another process holds the Debian package lock; waiting for it" \
                             "(up to ${apt_lock_timeout} s)" >&2
      said=1
      sleep 5
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return 1
  done
  cat "$err" >&2
  rm -f "$err"
}

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq "${missing[@]}" >/dev/null
fi

# CPython 3.13: the pyenv build when there is one, otherwise Debian's python3.13.
# Another version is never taken in its place.
find_python313() {
  local c
  for c in "${KVL_PYTHON:-}" \
           "$(command -v pyenv >/dev/null 2>&1 && pyenv root 2>/dev/null)/versions/"3.13*/bin/python3.13 \
           "$HOME"/.pyenv/versions/3.13*/bin/python3.13 \
           /usr/local/bin/python3.13 /usr/bin/python3.13 \
           "$(command -v python3.13 2>/dev/null || true)"; do
    [ -n "$c" ] && [ -x "$c" ] || continue
    if "$c" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}

venv_ok() {
  [ -x "$venv/bin/python" ] &&
    "$venv/bin/python" -c 'import sys, fasteners, pytest, scikit_build_core; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' 2>/dev/null
}

if ! venv_ok; then
  py=$(find_python313) || {
    echo "setup: installing Debian's python3.13"
    apt_get update -qq
    apt_get install -y -qq python3.13 python3.13-dev python3.13-venv >/dev/null
    py=$(find_python313) || { echo "setup: CPython 3.13 not found (neither pyenv nor Debian's python3.13)" >&2; exit 1; }
  }
  echo "setup: creating $venv from $py"
  rm -rf "$venv"
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q "${python_packages[@]}"
  venv_ok || { echo "setup: the virtual environment is incomplete" >&2; exit 1; }
fi

# pytest-xdist lets `make test` run the Python tests side by side; without
# it they run one at a time, so a machine that cannot install it still tests.
if ! "$venv/bin/python" -c 'import xdist' 2>/dev/null; then
  "$venv/bin/python" -m pip install -q pytest-xdist 2>/dev/null ||
    echo "setup: pytest-xdist not installed: the Python tests run one at a time"
fi
