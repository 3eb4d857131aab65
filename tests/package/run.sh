#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a small application
# against it through find_package(palvora CONFIG) and through pkg-config.
#   usage: run.sh BUILD_DIR SOURCE_DIR CXX [SANITIZE]
set -euo pipefail
build_dir=$1 src_dir=$2 cxx=$3 sanitize=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
bash "$src_dir/build-consumers.sh" "$work/prefix" "$cxx" "$sanitize"
