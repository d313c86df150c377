// Haplotype BAM benchmark core: N records of haplotype-caller shape (regions of 300 bases on one contig, 4
// haplotypes and the rest reads of 100 bases in each, pushed in an order that is not sorted inside a region)
// written through shard writers with their pending heaps and merged into the final, indexed BAM.
//   hapbam_bench RECORDS SHARDS OUT.bam [UNSORTED.bam]
// With UNSORTED.bam the same records are also written there in push order (not timed), for the peer to sort.
// Prints "hapbam_ms <wall ms of heap + shards + merge + index>" and "records <n>".
#include "algo/vcall/HapBamWriter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int kRegion = 300, kReadLen = 100, kHaplotypes = 4;

// The records of region r (start = 1000 + r * kRegion) in push order.
void regionRecords(int r, int perRegion, std::mt19937& rng, std::vector<bam1_t*>& out) {
    static const char* kBases = "ACGT";
    const uint32_t s = 1000 + (uint32_t)r * kRegion, e = s + kRegion;
    std::string seq(kRegion, 'A'), qual(kRegion, 30);
    for (char& c : seq) c = kBases[rng() % 4];
    char zh[64], zr[80];
    for (int i = 0; i < perRegion; i++) {
        bam1_t* b = bam_init();
        const bool hap = i < kHaplotypes;
        const int len = hap ? kRegion : kReadLen;
        const uint32_t pos = hap ? s : s + (uint32_t)(rng() % (kRegion - kReadLen));
        const uint32_t cigar = (uint32_t)len << 4;
        std::string name = hap ? "HAPLOTYPE" : "read" + std::to_string(r) + "_" + std::to_string(i);
        bam_build(b, name.c_str(), (int)name.size(), hap ? 0x40 : 0, 0, (int32_t)pos, (int32_t)pos + len,
                  hap ? 60 : (uint8_t)(rng() % 255), 1, &cigar, hap ? -1 : 0, hap ? (int32_t)s : -1, 0, len,
                  seq.data() + (pos - s), (const uint8_t*)qual.data(), 0, nullptr);
        const int h = hap ? i : (int)(rng() % kHaplotypes);
        snprintf(zh, sizeof zh, "A%u_%u_H%d", s, e, h);
        bam_aux_push(b, "ZH", 'Z', (int)strlen(zh) + 1, zh);
        if (!hap) {
            snprintf(zr, sizeof zr, "A%u_%u_H%d_R%d", s, e, h, i);
            bam_aux_push(b, "ZR", 'Z', (int)strlen(zr) + 1, zr);
        }
        out.push_back(b);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: hapbam_bench RECORDS SHARDS OUT.bam [UNSORTED.bam]\n");
        return 1;
    }
    const long records = atol(argv[1]);
    const int shards = atoi(argv[2]);
    const std::string out = argv[3];
    const int perRegion = 40;
    const int regions = (int)((records + perRegion - 1) / perRegion);
    try {
        const std::string sq = "@SQ\tSN:chrB\tLN:" + std::to_string(1000 + (long)regions * kRegion + 1000) +
                               "\n@RG\tID:bench\tSM:bench\n";
        std::unique_ptr<bam_header_t, void (*)(bam_header_t*)> in(bam_header_from_text(sq.data(), sq.size()),
                                                                  bam_header_destroy);
        ReadFileHeader rfh({"bench"}, {in.get()});
        BamHeaderSpec spec(&rfh);
        std::map<std::string, std::string> options{{"bam_compression", "6"}};
        HapBamWriter final(rfh, spec, options);

        // All records made first (the callers make theirs while calling; not part of the writer's cost).
        std::mt19937 rng(1);
        std::vector<std::vector<bam1_t*>> byRegion((size_t)regions);
        for (int r = 0; r < regions; r++) regionRecords(r, perRegion, rng, byRegion[(size_t)r]);
        if (argc > 4) {
            std::unique_ptr<ReadWriter> w(newReadWriter(argv[4], nullptr, {{"bam_compression", "1"}}, "bam"));
            w->open(argv[4], final.header, 1, 0);
            for (auto& v : byRegion)
                for (bam1_t* b : v)
                    if (w->write(b) < 0) throw RuntimeError(w->errorText());
            if (w->close() < 0) throw RuntimeError(w->errorText());
        }

        char tmpl[] = "/tmp/hapbam-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw RuntimeError("mkdtemp");
        const auto t0 = std::chrono::steady_clock::now();
        final.open(out.c_str());
        for (int k = 0; k < shards; k++) {
            HapBamWriter shard(final);
            const std::string path = std::string(tmpl) + "/shard" + std::to_string(k) + ".bam";
            shard.open(path.c_str());
            const int from = (int)((long)regions * k / shards), to = (int)((long)regions * (k + 1) / shards);
            for (int r = from; r < to; r++) {
                shard.flushBefore(1000 + r * kRegion);
                for (bam1_t*& b : byRegion[(size_t)r]) {
                    shard.push(b);
                    b = nullptr;
                }
            }
            shard.close();
            final.merge(path.c_str());
        }
        final.close();
        const auto t1 = std::chrono::steady_clock::now();
        rmdir(tmpl);
        printf("records %ld\n", (long)regions * perRegion);
        printf("hapbam_ms %.1f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    } catch (const std::exception& e) {
        fprintf(stderr, "hapbam_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
