// Packing, unpacking and the k-mer index of breakpoint hits.
#include "algo/TNsv/PackedSeq.h"

#include <cstdio>
#include <cstring>

namespace {

// The codes are chosen so that 3 - code is the complement: A (0) pairs with T (3), C (1) with G
// (2). Lower case and N give -1.
int baseCode(char c) {
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
    }
}

std::string revComp(const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) {
        switch (c) {
        case 'A': c = 'T'; break;
        case 'C': c = 'G'; break;
        case 'G': c = 'C'; break;
        case 'T': c = 'A'; break;
        default: break;
        }
    }
    return out;
}

// Base p sits in word p / 32 at bit 2 * (p % 32), lowest bits first; base 33 is bits 2 and 3 of
// word 1.
std::string decode(const uint64_t* w, size_t from, size_t n) {
    std::string out(n, 'A');
    for (size_t i = 0; i < n; ++i) {
        const size_t p = from + i;
        out[i] = "ACGT"[(w[p / 32] >> (2 * (p % 32))) & 3];
    }
    return out;
}

std::vector<uint16_t> makeTable() {
    std::vector<uint16_t> t;
    buildRevComp8merTable(t);
    return t;
}

}  // namespace

uint64_t* WordPool::take(size_t n) {
    uint64_t* run;
    // The constructor sets used to blockSize, and an oversized run leaves used at or above it, so
    // both cases open a new block on the next call. Earlier runs stay valid because growing the
    // vector moves only the block pointers.
    if (!blocks.empty() && used + n < blockSize) {
        run = blocks.back().get() + used;
        used += n;
    } else {
        const size_t size = std::max(blockSize, n);
        blocks.emplace_back(new uint64_t[size]);
        run = blocks.back().get();
        used = n;
    }
    // PackSeq only ORs bits in, so leftover bits would corrupt bases.
    memset(run, 0, n * sizeof(uint64_t));
    return run;
}

// The side must be set before the call. Each part is reversed on its own, so the clip stays first:
// with side 'R', "AC" and "GGT" are stored as GT, then ACC.
void PackSeq(PointMtStruct& record, const std::string& first, const std::string& second, WordPool& pool) {
    record.anchorLen = (uint16_t)second.size();
    record.clipLen = (uint16_t)first.size();
    const size_t n = (size_t)record.clipLen + record.anchorLen;
    uint64_t* w = pool.take(packedWords(n));
    record.bases = w;
    const bool left = record.side == 'L';
    size_t p = 0;
    auto put = [&](char c) {
        int code = baseCode(c);
        if (code < 0) {
            fprintf(stderr, "Invalid base %c\n", c);
            fflush(stderr);
            code = 0;
        } else if (!left) {
            code = 3 - code;
        }
        w[p / 32] |= (uint64_t)code << (2 * (p % 32));
        ++p;
    };
    const size_t nf = record.clipLen, ns = record.anchorLen;
    if (left) {
        for (size_t i = 0; i < nf; ++i) put(first[i]);
        for (size_t i = 0; i < ns; ++i) put(second[i]);
    } else {
        for (size_t i = nf; i > 0; --i) put(first[i - 1]);
        for (size_t i = ns; i > 0; --i) put(second[i - 1]);
    }
}

std::string UnpackHead(const PointMtStruct& r) {
    std::string s = decode(r.bases, 0, r.clipLen);
    return r.side == 'L' ? s : revComp(s);
}

std::string UnpackTail(const PointMtStruct& r) {
    std::string s = decode(r.bases, r.clipLen, r.anchorLen);
    return r.side == 'L' ? s : revComp(s);
}

int JunctionBase(const PointMtStruct& r) {
    // The first stored anchor base is the given anchor's first base for side 'L' and, complemented
    // back, its last base otherwise. The anchor must not be empty.
    const size_t p = r.clipLen;
    int code = (int)((r.bases[p / 32] >> (2 * (p % 32))) & 3);
    if (r.side != 'L') code = 3 - code;
    return "ACGT"[code];
}

void buildRevComp8merTable(std::vector<uint16_t>& table) {
    table.assign(65536, 0);
    for (uint32_t w = 0; w < 65536; ++w) {
        uint32_t out = 0;
        for (int j = 0; j < 8; ++j) {
            const uint32_t code = (w >> (2 * (7 - j))) & 3;
            // Base 7 - j lands at j, complemented: entry 0 (eight A) is 0xFFFF, and entry 1 (C,
            // then seven A) is 0xBFFF.
            out |= (3 - code) << (2 * j);
        }
        table[w] = (uint16_t)out;
    }
}

const std::vector<uint16_t>& revComp8merTable() {
    // Filled on the first call; C++ makes concurrent first callers wait until it is complete.
    static const std::vector<uint16_t> table = makeTable();
    return table;
}

KmerIndex BuildKmerIndex(const PointMtStruct& r, unsigned k, uint64_t* buffer, uint64_t& length) {
    const std::vector<uint16_t>& t = revComp8merTable();
    const size_t n = (size_t)r.clipLen + r.anchorLen;
    length = n;
    const size_t words = packedWords(n);
    for (size_t i = 0; i < words; ++i) {
        const uint64_t x = r.bases[i];
        // Reversing the order of the words, and of the four 8-mers within each, completes the
        // reversal that the table does inside an 8-mer.
        buffer[words - 1 - i] = (uint64_t)t[(x >> 48) & 0xffff] | (uint64_t)t[(x >> 32) & 0xffff] << 16 |
                                (uint64_t)t[(x >> 16) & 0xffff] << 32 | (uint64_t)t[x & 0xffff] << 48;
    }
    KmerIndex index;
    index.max_load_factor(1.0);
    if (k < 1 || k > 32 || n < k) return index;
    // The unused tail of the last word ends up in front after the reversal, so the sequence starts
    // at p0: 40 bases in 2 words start at 24.
    const size_t p0 = 32 * words - n;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for k of 32.
    const uint64_t mask = k == 32 ? ~0ull : ((1ull << (2 * k)) - 1);
    for (size_t t0 = n - k + 1; t0 > 0; --t0) {
        const size_t p = p0 + t0 - 1;
        const size_t w = p / 32, b = p % 32;
        uint64_t key = buffer[w] >> (2 * b);
        // A window that crosses into the next word takes its upper bases there. Since k is at most
        // 32, b is above 0 here and the shift stays below 64.
        if (b + k > 32) key |= buffer[w + 1] << (64 - 2 * b);
        index[key & mask].push_back((int)(t0 - 1));
    }
    return index;
}
