#!/usr/bin/env bash
# Sets up a fresh machine: the Debian packages the build and tests need, the Python test
# packages, and the module itself (pip install .), in the interpreter tools/python.sh picks:
# PYTHON, else the active virtual environment, else the checkout's own .venv, made here.
set -euo pipefail
cd "$(dirname "$0")/.."

# python3-venv and python3-dev: the checkout's .venv is made from Debian's python3 when it is the
# one on PATH, and the module and the embedded-interpreter tests build against its headers.
packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libssl-dev libcurl4-openssl-dev libgtest-dev
          libgmock-dev libfmt-dev openssl sqlite3 clang-16 libclang-rt-16-dev rapidjson-dev nginx-light
          python3-dev python3-venv)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

source tools/python.sh
pick_python make
"$python" -m pip install -q --disable-pip-version-check -r requirements-test.txt
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$python" -c "import sys, corvantis._corvantis; print('corvantis._corvantis is installed in', sys.prefix)"
