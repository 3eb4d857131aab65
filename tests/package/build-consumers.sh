#!/usr/bin/env bash
# Builds and runs the small application in this directory against an installed palvora under
# PREFIX, twice: through find_package(palvora CONFIG) and through pkg-config. With a shared
# libpalvora it also checks that both programs load libpalvora.so.0 from PREFIX.
#   usage: build-consumers.sh PREFIX CXX [SANITIZE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1 cxx=$2 sanitize=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=""
if [ -n "$sanitize" ]; then flags="-fsanitize=${sanitize//;/,}"; fi
libdir=$(dirname "$(find "$prefix" -name palvora.pc -path '*/pkgconfig/*' | head -n1)")
libdir=${libdir%/pkgconfig}
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"

PKG_CONFIG_PATH="$libdir/pkgconfig" "$cxx" -std=c++17 $flags "$here/consumer.cpp" \
  -o "$work/consumer-pc" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs palvora)
"$work/consumer-pc"

if [ -e "$libdir/libpalvora.so" ]; then
  for program in "$work/build/consumer" "$work/consumer-pc"; do
    loaded=$(ldd "$program")
    if [[ $loaded != *"libpalvora.so.0 => $libdir/libpalvora.so.0 "* ]]; then
      echo "build-consumers: $(basename "$program") does not load $libdir/libpalvora.so.0" >&2
      echo "$loaded" >&2
      exit 1
    fi
  done
fi
echo "build-consumers: find_package and pkg-config consumers built and ran against $prefix"
