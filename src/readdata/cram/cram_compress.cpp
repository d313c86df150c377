#include "readdata/cram/cram_compress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "readdata/cram/CramFd.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/rANS_static.h"

namespace {

// Trial order and the method number each holds.
constexpr int kTrialMethod[6] = {11, 1, 4, 10, 2, 3};

bool bzip2Compress(const uint8_t* in, size_t n, int level, std::vector<uint8_t>& out) {
    unsigned int size = unsigned(double(n) * 1.01 + 600);
    out.resize(size);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(in)), unsigned(n), level, 0,
                                 30) != BZ_OK)
        return false;
    out.resize(size);
    return true;
}

bool lzmaCompress(const uint8_t* in, size_t n, int level, std::vector<uint8_t>& out) {
    out.resize(lzma_stream_buffer_bound(n));
    size_t pos = 0;
    if (lzma_easy_buffer_encode(uint32_t(level), LZMA_CHECK_CRC32, nullptr, in, n, out.data(), &pos, out.size()) !=
        LZMA_OK)
        return false;
    out.resize(pos);
    return true;
}

// Trials of a block larger than kTrialSample bytes run on kTrialSample bytes of it: kTrialPieces runs spread
// evenly over the block, so that a series whose values drift through a container is judged on all of it.
constexpr size_t kTrialSample = size_t(128) << 10;
constexpr size_t kTrialPieces = 4;

void takeSample(const uint8_t* in, size_t n, std::vector<uint8_t>& sample) {
    const size_t piece = kTrialSample / kTrialPieces;
    sample.resize(kTrialSample);
    for (size_t i = 0; i < kTrialPieces; ++i)
        memcpy(sample.data() + i * piece, in + (n - piece) * i / (kTrialPieces - 1), piece);
}

// A lower bound of the run-length gzip output of a block (zlib's level-1 Z_RLE deflate), so that its trial can
// be left out when another method already does better. The deflate tokens are literals and copies of 3 to 258
// bytes at distance 1, taken greedily; no code for a block of tokens beats their entropy, and a copy costs at
// least its length's extra bits and one bit of distance. Entropies are summed over runs of 16384 tokens, shorter
// than zlib's blocks, since each deflate block has codes of its own.
int64_t rleLowerBound(const uint8_t* in, size_t n) {
    static const auto lengths = [] {   // copy length -> (length symbol - 257, extra bits)
        std::array<std::pair<uint8_t, uint8_t>, 259> t{};
        static const int base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        for (int c = 0; c < 29; ++c) {
            const int extra = c < 8 || c == 28 ? 0 : (c - 4) / 4;
            for (int l = base[c]; l < (c < 28 ? base[c + 1] : 259); ++l) t[size_t(l)] = {uint8_t(c), uint8_t(extra)};
        }
        return t;
    }();
    constexpr size_t kChunk = 16384;
    uint32_t count[286] = {};
    size_t tokens = 0;
    double bits = 0;
    auto endChunk = [&] {
        const double total = double(tokens);
        for (uint32_t& c : count) {
            if (c) bits += double(c) * std::log2(total / double(c));
            c = 0;
        }
        tokens = 0;
    };
    for (size_t i = 0; i < n;) {
        size_t run = 0;
        if (i > 0 && n - i >= 3) {
            const uint8_t prev = in[i - 1];
            const size_t most = std::min<size_t>(258, n - i);
            while (run < most && in[i + run] == prev) ++run;
        }
        if (run >= 3) {
            ++count[257 + lengths[run].first];
            bits += lengths[run].second + 1;
            i += run;
        } else {
            ++count[in[i++]];
        }
        if (++tokens == kChunk) endChunk();
    }
    if (tokens) endChunk();
    return int64_t(bits / 8) + 18;   // with the gzip header and trailer
}

// One method (compressor numbering) at a level.
bool compressWith(int method, int strategy, const uint8_t* in, size_t n, int level, std::vector<uint8_t>& out) {
    switch (method) {
        case 1: return cram_gzip_compress(in, n, level, strategy == 3 ? Z_RLE : Z_FILTERED, out);
        case 11: return cram_gzip_compress(in, n, 1, Z_RLE, out);
        case 2: return bzip2Compress(in, n, level, out);
        case 3: return lzmaCompress(in, n, level, out);
        case 4: return rans_compress(in, n, 0, out);
        case 10: return rans_compress(in, n, 1, out);
        default: return false;
    }
}

const char* methodName(int method) {
    switch (method) {
        case 0: return "RAW";
        case 1:
        case 11: return "GZIP";
        case 2: return "BZIP2";
        case 3: return "LZMA";
        case 4: return "RANS";
        case 10: return "RANS1";
        default: return "?";
    }
}

void adopt(CramBlock* b, const std::vector<uint8_t>& bytes, int method) {
    auto* p = static_cast<uint8_t*>(malloc(std::max<size_t>(bytes.size(), 1)));
    if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
    b->adopt(p, std::max<size_t>(bytes.size(), 1));
    b->comp_size = int32_t(bytes.size());
    b->method = method;
}

// Settles the method after the last trial block of a cycle.
void choose(const CramFd* fd, CramMetrics* m, int set) {
    double weight[6] = {1, 1, 1, 1, 1, 1};   // trial order: rle, gzip, rans0, rans1, bzip2, lzma
    if (fd->level <= 3) {
        weight[3] = 1.02, weight[1] = 1.04, weight[4] = 1.08, weight[5] = 1.10;
    } else if (fd->level <= 6) {
        weight[3] = 1.01, weight[1] = 1.02, weight[4] = 1.03, weight[5] = 1.05;
    }
    int64_t agg[6];
    for (int k = 0; k < 6; ++k) agg[k] = int64_t(double(m->sz[k]) * weight[k]);
    int best = -1;
    int64_t bestSize = INT64_MAX;
    for (int k = 0; k < 6; ++k) {
        if (!(set & (1 << kTrialMethod[k]))) continue;
        if (k == 0 && agg[k] >= INT_MAX) continue;
        if (agg[k] < bestSize) {
            bestSize = agg[k];
            best = k;
        }
    }
    if (best < 0) return;
    m->method = kTrialMethod[best] == 11 ? 1 : kTrialMethod[best];
    m->strat = kTrialMethod[best] == 11 ? 3 : 1;
    m->fails[best] = 0;
    m->extra[best] = 0;
    for (int k = 0; k < 6; ++k) {
        if (k == best || !(set & (1 << kTrialMethod[k])) || agg[k] <= bestSize) continue;
        if (++m->fails[k] > 3) m->extra[k] += double(agg[k]) / double(std::max<int64_t>(bestSize, 1)) - 1.0;
        if (m->extra[k] >= 0.20) set &= ~(1 << kTrialMethod[k]);
    }
    m->revised_method = set;
}

}  // namespace

CramMetrics* cram_new_metrics() { return new CramMetrics(); }

int cram_compress_block(CramFd* fd, CramBlock* b, CramMetrics* m, int method, int level) {
    if (b->method != RAW) return 0;
    const size_t n = b->size();
    int shown = 0;
    if (method == 0 || level == 0 || n == 0) {
        b->comp_size = b->uncomp_size;
        cram_block_update_crc(fd, b);
        return 0;
    }
    std::vector<uint8_t> out;
    if (!m) {
        if (!cram_gzip_compress(b->data, n, level, Z_FILTERED, out)) {
            fprintf(stderr, "Compression failed!\n");
            fd->err_flags |= CRAMFD_LIB_ERROR;
            return -1;
        }
        adopt(b, out, 1);
        shown = 1;
    } else {
        bool trial = m->trial > 0;
        if (!trial) trial = --m->next_trial <= 0;
        if (trial) {
            if (m->revised_method) method = m->revised_method;
            else m->revised_method = method;
            if (m->next_trial == 0) {
                m->trial = 2;
                m->next_trial = 50;
                for (int32_t& s : m->sz) s /= 2;
            }
            // A large block is tried on a sample; the winner alone then compresses the whole block.
            std::vector<uint8_t> best, cur, sample;
            const bool sampled = n > kTrialSample;
            if (sampled) takeSample(b->data, n, sample);
            const uint8_t* in = sampled ? sample.data() : b->data;
            const size_t inSize = sampled ? sample.size() : n;
            int bestMethod = -1;
            int64_t bestSize = INT32_MAX;
            int64_t sizes[6] = {};
            // a sample's size stands for the whole block's
            auto scaled = [&](int64_t size) { return sampled ? size * int64_t(n) / int64_t(inSize) : size; };
            // Run-length gzip, first in the trial order, is tried last: it is left out when its lower bound is
            // already above the best of the others (then the bound is its size), and wins a tie as the first.
            for (int k : {1, 2, 3, 4, 5, 0}) {
                const int meth = kTrialMethod[k];
                if (!(method & (1 << meth))) continue;
                if (meth == 11 && bestMethod >= 0) {
                    const int64_t bound = scaled(rleLowerBound(in, inSize));
                    if (bound > bestSize) {
                        sizes[k] = bound;
                        continue;
                    }
                }
                const bool ok = compressWith(meth, 1, in, inSize, level, cur);
                if (!ok || (meth == 11 && cur.size() >= size_t(INT32_MAX))) {
                    sizes[k] = int64_t(n) * 2 + 1000;
                    continue;
                }
                sizes[k] = scaled(int64_t(cur.size()));
                if (sizes[k] < bestSize || (k == 0 && sizes[k] == bestSize)) {
                    bestSize = sizes[k];
                    bestMethod = meth;
                    if (!sampled) best.swap(cur);
                }
            }
            if (sampled && bestMethod >= 0 &&
                (!compressWith(bestMethod, 1, b->data, n, level, best) ||
                 (bestMethod == 11 && best.size() >= size_t(INT32_MAX))))
                bestMethod = -1;
            for (int k = 0; k < 6; ++k) m->sz[k] = int32_t(std::min<int64_t>(int64_t(m->sz[k]) + sizes[k], INT32_MAX));
            if (--m->trial == 0) choose(fd, m, method);
            if (bestMethod < 0) {
                // Every method failed: the block stays raw.
                b->comp_size = b->uncomp_size;
                cram_block_update_crc(fd, b);
                return 0;
            }
            adopt(b, best, bestMethod == 11 ? 1 : bestMethod);
            shown = bestMethod;
        } else {
            if (!compressWith(m->method, m->strat, b->data, n, level, out)) {
                fd->err_flags |= CRAMFD_LIB_ERROR;
                return -1;
            }
            adopt(b, out, m->method);
            shown = m->method == 1 && m->strat == 3 ? 11 : m->method;
        }
    }
    if (fd->verbose)
        fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id, b->uncomp_size,
                b->comp_size, methodName(shown));
    if (b->method == 10) b->method = 4;
    cram_block_update_crc(fd, b);
    return 0;
}
