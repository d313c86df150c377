#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) into build/fuzz. Run, e.g.:
#   fuzz/build.sh && build/fuzz/fuzz_bam_record -max_total_time=300 build/fuzz/corpus fuzz/seeds
#   build/fuzz/fuzz_cram_container -runs=20000 build/fuzz/cram-corpus ../shared/testdata/hts-specs/cram/3.0/passed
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
mkdir -p build/fuzz/cram-corpus
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
    fuzz/fuzz_cram_container.cpp src/readdata/cram/cram_io.cpp src/readdata/cram/cram_codecs.cpp \
    src/readdata/cram/cram_decode.cpp src/readdata/cram/rANS_static.cpp src/readdata/cram/SamHeaderInfo.cpp \
    src/readdata/cram/CramFd.cpp src/readdata/cram/CramIter.cpp src/readdata/cram/cram_index.cpp \
    src/readdata/cram/CramRef.cpp src/readdata/genome/*.cpp src/readdata/reads/*.cpp src/base/*.cpp src/base/io/*.cpp \
    -lz -lbz2 -llzma -lcrypto -ldeflate -lpthread -o build/fuzz/fuzz_cram_container
