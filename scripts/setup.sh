#!/usr/bin/env bash
# Installs what building and testing the suite needs; packages already present are skipped.
set -euo pipefail
# clang and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes) build the fuzz targets.
packages=(cmake g++ make libssl-dev libgtest-dev libgmock-dev libbenchmark-dev gnupg clang-format
          openssl xxd python3 clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
