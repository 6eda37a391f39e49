#!/usr/bin/env bash
# Runs one fuzz target under libFuzzer for a number of seconds, growing its corpus.
#   tools/fuzz.sh NAME SECONDS      (NAME as in fuzz/NAME_fuzz.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?target name}
seconds=${2:-60}
# libstdc++ 12 gates std::expected on the concepts feature macro that clang 16 does not yet raise.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer-no-link" \
      -DCORVANTIS_FUZZ=ON -DCORVANTIS_SANITIZE=ON -DCORVANTIS_BINDING=OFF >/dev/null
cmake --build build-fuzz --target "${name}_fuzz"
mkdir -p "fuzz/corpus/${name}"
"build-fuzz/fuzz/${name}_fuzz" -max_total_time="$seconds" "fuzz/corpus/${name}"
