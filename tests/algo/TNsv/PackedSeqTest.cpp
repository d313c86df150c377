// Packed bases: packing and unpacking, the 8-mer table, the k-mer index and the packed match lengths, each
// against a plain base-by-base version on random inputs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/PackedSeq.h"
#include "algo/TNsv/SVSeqUtil.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

std::string rc(const std::string& s) {
    std::string o(s.rbegin(), s.rend());
    for (char& c : o) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return o;
}

int code(char c) { return c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : 3; }

// Packs bases starting at base index off of a fresh array (the first off slots hold random codes).
std::vector<uint64_t> packAt(std::mt19937& rng, const std::string& s, size_t off) {
    std::vector<uint64_t> w((off + s.size()) / 32 + 2, 0);
    for (size_t i = 0; i < off; ++i) w[i / 32] |= (uint64_t)(rng() % 4) << (2 * (i % 32));
    for (size_t i = 0; i < s.size(); ++i) w[(off + i) / 32] |= (uint64_t)code(s[i]) << (2 * ((off + i) % 32));
    // The array ends right after the last base's word: reading past it is an error under the sanitizers.
    w.resize((off + s.size() + 31) / 32);
    return w;
}

}  // namespace

TEST(PackSeq, LayoutSidesAndReaders) {
    WordPool pool(16);
    PointMtStruct l;
    l.side = 'L';
    PackSeq(l, "ACG", "T", pool);
    EXPECT_EQ(l.bases[0], 228u);  // codes 0, 1, 2, 3
    EXPECT_EQ(UnpackHead(l), "ACG");
    EXPECT_EQ(UnpackTail(l), "T");
    EXPECT_EQ(JunctionBase(l), 'T');
    PointMtStruct r;
    r.side = 'R';
    PackSeq(r, "ACG", "T", pool);
    EXPECT_EQ(r.bases[0], 1u | 2u << 2 | 3u << 4 | 0u << 6);  // CGT then A
    EXPECT_EQ(UnpackHead(r), "ACG");
    EXPECT_EQ(UnpackTail(r), "T");
    EXPECT_EQ(JunctionBase(r), 'T');
    EXPECT_EQ(packedWords(32), 1u);
    EXPECT_EQ(packedWords(33), 2u);

    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        const std::string a = randomBases(rng, rng() % 80), b = randomBases(rng, 1 + rng() % 80);
        PointMtStruct h;
        h.side = round % 2 ? 'L' : 'R';
        PackSeq(h, a, b, pool);
        EXPECT_EQ(UnpackHead(h), a);
        EXPECT_EQ(UnpackTail(h), b);
        EXPECT_EQ(JunctionBase(h), h.side == 'L' ? b.front() : b.back());
        // the slots after the last base are zero
        const size_t n = a.size() + b.size(), w = packedWords(n);
        if (n % 32) EXPECT_EQ(h.bases[w - 1] >> (2 * (n % 32)), 0u);
    }
}

TEST(PackSeq, PoolStartsABlockWhenARequestWouldFillIt) {
    WordPool pool(4);
    uint64_t* a = pool.take(2);
    EXPECT_EQ(pool.blocks.size(), 1u);
    uint64_t* b = pool.take(1);
    EXPECT_EQ(b, a + 2);
    pool.take(1);  // 3 + 1 is not below 4: a new block
    EXPECT_EQ(pool.blocks.size(), 2u);
    pool.take(9);  // larger than a block: a block of its own size
    EXPECT_EQ(pool.blocks.size(), 3u);
    EXPECT_EQ(pool.used, 9u);
}

TEST(PackSeq, InvalidBaseIsReportedAndPackingGoesOn) {
    WordPool pool;
    PointMtStruct h;
    testing::internal::CaptureStderr();
    PackSeq(h, "AnC", "G", pool);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid base n\n");
    EXPECT_EQ(h.clipLen, 3);
    EXPECT_EQ(UnpackTail(h), "G");
}

TEST(KmerIndex, EightMerTableAndWindowsMatchPlainVersions) {
    const std::vector<uint16_t>& t = revComp8merTable();
    ASSERT_EQ(t.size(), 65536u);
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
        const uint32_t w = rng() % 65536;
        uint32_t want = 0;
        for (int j = 0; j < 8; ++j) want |= (3 - ((w >> (2 * (7 - j))) & 3)) << (2 * j);
        EXPECT_EQ(t[w], want);
    }
    WordPool pool;
    PointMtStruct h;
    h.side = 'L';
    PackSeq(h, "AACG", "T", pool);
    uint64_t buf[2];
    uint64_t len = 0;
    KmerIndex idx = BuildKmerIndex(h, 2, buf, len);
    EXPECT_EQ(len, 5u);
    // reverse complement ACGTT: windows AC 0, CG 1, GT 2, TT 3
    auto key = [](const char* s) { return (uint64_t)code(s[0]) | (uint64_t)code(s[1]) << 2; };
    EXPECT_EQ(idx[key("TT")], std::vector<int>{3});
    EXPECT_EQ(idx[key("AC")], std::vector<int>{0});
    EXPECT_EQ(idx.size(), 4u);

    for (int round = 0; round < 40; ++round) {
        const std::string a = randomBases(rng, rng() % 90), b = randomBases(rng, 1 + rng() % 90);
        PointMtStruct p;
        p.side = round % 3 ? 'L' : 'R';
        PackSeq(p, a, b, pool);
        const unsigned k = 1 + rng() % 32;
        std::vector<uint64_t> buffer(packedWords(a.size() + b.size()));
        KmerIndex got = BuildKmerIndex(p, k, buffer.data(), len);
        const std::string stored = p.side == 'L' ? a + b : rc(a) + rc(b);
        const std::string r = rc(stored);
        KmerIndex want;
        size_t total = 0;
        for (size_t q = r.size() >= k ? r.size() - k + 1 : 0; q > 0; --q) {
            uint64_t key = 0;
            for (unsigned j = 0; j < k; ++j) key |= (uint64_t)code(r[q - 1 + j]) << (2 * j);
            want[key].push_back((int)q - 1);
            ++total;
        }
        EXPECT_EQ(got, want) << "k " << k << " n " << r.size();
        size_t n = 0;
        for (const auto& e : got) n += e.second.size();
        EXPECT_EQ(n, total);
    }
}

TEST(PackedMatch, ForwardAndBackwardAgreeWithBaseByBase) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        const size_t n = 1 + rng() % 150;
        std::string a = randomBases(rng, n);
        std::string b = a;
        // a few differences, sometimes none
        const int diffs = rng() % 3;
        for (int d = 0; d < diffs; ++d) {
            char& c = b[rng() % n];
            c = "ACGT"[(code(c) + 1 + rng() % 3) % 4];
        }
        const size_t offA = rng() % 64, offB = rng() % 64;
        std::vector<uint64_t> pa = packAt(rng, a, offA), pb = packAt(rng, b, offB);
        const unsigned start = (unsigned)(rng() % n);
        const int maxLen = (int)(rng() % (n - start + 1));
        int want = 0;
        while (want < maxLen && a[start + (size_t)want] == b[start + (size_t)want]) ++want;
        // posA is given relative to offA; posB is absolute, so b's offset goes into posB.
        EXPECT_EQ(ForwardMatchLength(pa.data(), offA, start, pb.data(), (unsigned)(offB + start), maxLen), want)
            << round;
        const int back = (int)(rng() % (start + 2));
        int wantBack = 0;
        while (wantBack < back && wantBack <= (int)start && a[start - (size_t)wantBack] == b[start - (size_t)wantBack])
            ++wantBack;
        EXPECT_EQ(BackwardMatchLength(pa.data(), offA, start, pb.data(), (unsigned)(offB + start), back), wantBack)
            << round;
    }
    uint64_t w = 0;
    EXPECT_EQ(ForwardMatchLength(&w, 0, 0, &w, 0, 0), 0);
    EXPECT_EQ(BackwardMatchLength(&w, 0, 5, &w, 5, -1), 0);
}

TEST(PackedMatch, CheckPartialMatch2) {
    std::mt19937 rng(5);
    const std::string s1 = randomBases(rng, 100);
    // seq2 = s1 from base 10 on: placed at shift 10 it matches seq1 over the whole overlap
    const std::string s2 = s1.substr(10, 80);
    std::vector<uint64_t> p1 = packAt(rng, s1, 0), p2 = packAt(rng, s2, 0);
    unsigned pos1 = 0, pos2 = 0, fwd = 77, bwd = 77;
    int overlap = 0;
    EXPECT_FALSE(checkPartialMatch2(p1.data(), 100, 0, p2.data(), 80, 10, pos1, pos2, overlap, 40, 30, 20, 10, fwd, bwd));
    EXPECT_EQ(pos1, 10u);
    EXPECT_EQ(pos2, 0u);
    EXPECT_EQ(overlap, 80);
    // a perfect overlap measures from clip1: fwd = max(80 + 10, 30) - 30, bwd = 30 - 10
    EXPECT_EQ(fwd, 60u);
    EXPECT_EQ(bwd, 20u);
    // too little overlap: true, outputs untouched
    fwd = bwd = 77;
    EXPECT_TRUE(checkPartialMatch2(p1.data(), 100, 0, p2.data(), 80, 70, pos1, pos2, overlap, 40, 30, 20, 10, fwd, bwd));
    EXPECT_EQ(fwd, 77u);
    EXPECT_EQ(bwd, 77u);
    // overlap of 31 bases with a minimum of 20: below one word, no match
    EXPECT_TRUE(checkPartialMatch2(p1.data(), 100, 0, p2.data(), 80, 69, pos1, pos2, overlap, 20, 30, 5, 5, fwd, bwd));
    // a second sequence that agrees only after clip2: matches with the run lengths kept
    std::string s3 = s2;
    for (int i = 0; i < 5; ++i) s3[(size_t)i] = "ACGT"[(code(s3[(size_t)i]) + 1) % 4];
    std::vector<uint64_t> p3 = packAt(rng, s3, 0);
    EXPECT_FALSE(checkPartialMatch2(p1.data(), 100, 0, p3.data(), 80, 10, pos1, pos2, overlap, 40, 0, 20, 10, fwd, bwd));
    EXPECT_EQ(fwd, 60u);      // from seq1 index 30 to its end
    EXPECT_EQ(bwd, 15u + 1);  // back from index 19 to the change at 4, plus one
    // a change right after clip2 leaves a forward run shorter than the anchor minimum
    std::string s4 = s2;
    s4[22] = "ACGT"[(code(s4[22]) + 1) % 4];
    std::vector<uint64_t> p4 = packAt(rng, s4, 0);
    EXPECT_TRUE(checkPartialMatch2(p1.data(), 100, 0, p4.data(), 80, 10, pos1, pos2, overlap, 40, 0, 20, 10, fwd, bwd));
}
