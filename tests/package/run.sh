#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a small application
# against it twice: through find_package(palvora CONFIG) and through pkg-config.
set -euo pipefail
build_dir=$1 src_dir=$2 cxx=$3 sanitize=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
flags=""
if [ -n "$sanitize" ]; then flags="-fsanitize=${sanitize//;/,}"; fi
cmake -S "$src_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
libdir=$(ls -d "$work/prefix"/lib*/pkgconfig | head -n1)
PKG_CONFIG_PATH="$libdir" "$cxx" -std=c++17 $flags "$src_dir/consumer.cpp" -o "$work/consumer-pc" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs palvora)
"$work/consumer-pc"
