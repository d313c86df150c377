#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) into build/fuzz. Run, e.g.:
#   fuzz/build.sh && build/fuzz/fuzz_bam_record -max_total_time=300 build/fuzz/corpus fuzz/seeds
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends clang >/dev/null
fi
mkdir -p build/fuzz/corpus
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
    fuzz/fuzz_bam_record.cpp src/readdata/reads/BamRecord.cpp src/readdata/reads/Read.cpp src/readdata/reads/ReadClip.cpp \
    src/base/Exception.cpp -o build/fuzz/fuzz_bam_record
