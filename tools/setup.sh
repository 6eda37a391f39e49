#!/usr/bin/env bash
# Sets up a fresh machine: the Debian packages the build and tests need, the Python test
# packages, and the module itself (pip install .), for python3 or the interpreter PYTHON names
# (as tools/test.sh takes it).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libssl-dev libcurl4-openssl-dev libgtest-dev
          libgmock-dev libfmt-dev openssl sqlite3 clang-16 libclang-rt-16-dev rapidjson-dev nginx-light)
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

python=${PYTHON:-python3}
"$python" -m pip install -q --disable-pip-version-check -r requirements-test.txt
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$python" -c "import corvantis._corvantis; print('corvantis._corvantis is installed')"
