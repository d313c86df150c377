// RepeatUtils: repeat codes and scan, known-site exclusion, event profile, read measurement, histograms and the
// repeat-error model.
#include "algo/vcall/hifihp/RepeatUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

namespace RepeatUtils {

// Turns reference repeats and aligned reads into repeat-error tables, and reads those tables back
// for lookup. On the learning side, the scan yields repeats by anchor, known sites are blanked,
// the event profile supports the per-read measurement, and the resulting copy counts are summed
// under a packed 64-bit context code before the tables are estimated and written. On the using
// side, text lines are parsed into the same code-keyed map, gaps are then filled, and lookup falls
// back to shorter flanks. The packed code is the key shared by both sides. The tables hold phred
// values after estimation but log10 values after loading.
const char baseLetters[5] = "ACGT";
// Before initTables runs this array is all zero, which would make each byte read as A, so makeCode
// and parseLine depend on that call having come first.
unsigned char baseCodes[256];

void initTables() {
    static std::once_flag once;
    std::call_once(once, [] {
        memset(baseCodes, 4, sizeof baseCodes);
        for (int c = 0; c < 4; ++c) {
            // Setting bit 0x20 gives the lower-case ASCII letter, so soft-masked reference bases
            // get the same code as upper-case ones.
            baseCodes[(unsigned char)baseLetters[c]] = (unsigned char)c;
            baseCodes[(unsigned char)(baseLetters[c] | 0x20)] = (unsigned char)c;
        }
    });
}

std::string contextText(Code c) {
    const int F = flankLength(c), n = unitLength(c);
    std::string s;
    for (int j = 0; j < F; ++j) s += (char)(baseLetters[(c >> (44 + 2 * j)) & 3] | 0x20);
    for (int k = 0; k < n; ++k) s += baseLetters[(c >> (12 + 2 * k)) & 3];
    // The right flank is stored outermost base first and complemented, so it is walked from group
    // F - 1 down to 0 and complemented back with 3 - code (A 0 pairs with T 3, C 1 with G 2).
    for (int t = 0; t < F; ++t) s += (char)(baseLetters[3 - ((c >> (24 + 2 * (F - 1 - t))) & 3)] | 0x20);
    return s;
}

void windowBounds(Locus start, Locus end, int U, int M, int F, Locus& ws, uint64_t& requestedEnd) {
    // The subtraction is signed so that a start near 0 goes negative and is clipped instead of
    // wrapping. With start 1000, end 2000, U 2, M 100 and F 10 the window is 988 to 2210.
    const int64_t s = (int64_t)start - (U + F);
    ws = s < 0 ? 0 : (Locus)s;
    requestedEnd = (uint64_t)end + (uint64_t)F + (uint64_t)U * (uint64_t)M;
}

std::vector<RepeatEntry> findRepeats(const char* ref, Locus ws, Locus we, Locus start, Locus end, int U, int m,
                                     int F) {
    std::vector<RepeatEntry> entries(end > start ? end - start : 0);
    // The scan begins at ws, ahead of start, so a run already under way at start is consumed from
    // there and not reported as a shorter repeat. It includes pos == end because the last anchor,
    // end - 1, owns a repeat starting at end.
    for (uint64_t pos = ws; pos <= end;) {
        if (pos >= we) break;
        const char* at = ref + (pos - ws);
        if (*at == 'N' || U <= 0 || (uint64_t)we < pos + (uint64_t)m) {
            ++pos;
            continue;
        }
        bool found = false;
        // Trying shorter units first makes AAAAAAAA eight copies of A, not four of AA.
        for (int n = 1; n <= U && (uint64_t)we >= pos + (uint64_t)m * n; ++n) {
            int count = 1;
            for (uint64_t c = (uint64_t)n;; c += (uint64_t)n) {
                if (memcmp(at, at + c, (size_t)n) != 0) break;
                ++count;
                // Stops before the next comparison would read past we: that comparison covers the
                // n bases ending at pos + c + 2n.
                if (pos + c + 2 * (uint64_t)n > we) break;
            }
            if (count < m) continue;
            const uint64_t len = (uint64_t)n * (uint64_t)count;
            // The anchor pos - 1 must not precede start, hence the strict comparison. A repeat
            // failing any of these tests is still stepped over below, so its tail is not picked up
            // as a repeat of its own.
            if (start < pos && pos >= (uint64_t)ws + (uint64_t)F && pos + len + (uint64_t)F <= we && count <= kMaxCount) {
                RepeatEntry& e = entries[(size_t)(pos - start - 1)];
                e.unit.assign(at, (size_t)n);
                e.count = count;
            }
            // Lands on the last copy, not behind it, because that copy may open a repeat of
            // another unit. In AAAACACACAC with m = 4, the run of A moves pos from 0 to 3, where
            // four copies of AC begin.
            pos += (uint64_t)n * (uint64_t)(count - 1);
            found = true;
            break;
        }
        if (!found) ++pos;
    }
    return entries;
}

void excludeKnownSites(const std::vector<VCFCache*>& caches, Locus start, Locus end,
                       std::vector<RepeatEntry>& entries) {
    std::vector<const VCFCache::Event*> events;
    for (VCFCache* cache : caches) {
        cache->load(start, end);
        events.clear();
        cache->getEvents(start, end, events);
        for (const VCFCache::Event* ev : events) {
            // A cache may hand back records outside the step; they have no entry, so they must be
            // dropped before the index is formed. The entries vector has to be the one built for
            // the same start and end.
            if ((Locus)ev->pos < start || (Locus)ev->pos >= end) continue;
            RepeatEntry& e = entries[(size_t)(ev->pos - start)];
            e.unit.clear();
            e.count = 0;
        }
    }
}

bool makeCode(const char* ref, Locus ws, Locus we, Locus s, int n, int count, int F, Code& out) {
    const int64_t e = (int64_t)s + (int64_t)n * count;
    if (n < 1 || n > kMaxUnit || F < 0 || F > kMaxFlank || count < 0 || count > kMaxCount) return false;
    if ((int64_t)s - F < (int64_t)ws || e + F > (int64_t)we) return false;
    auto base = [&](int64_t p) { return (Code)baseCodes[(unsigned char)ref[p - ws]]; };
    // The shifts here must match the accessors in the header and the packing in parseLine, or
    // loaded tables would not be found for codes built from the reference.
    Code code = (Code)count | ((Code)(n - 1) << 10) | ((Code)F << 20);
    for (int k = 0; k < n; ++k) {
        const Code b = base((int64_t)s + k);
        if (b > 3) return false;
        code |= b << (12 + 2 * k);
    }
    // Both flanks are packed with the outermost base in the lowest group. That lets parentCode
    // shorten the context by dropping one group from each side, without repacking.
    for (int j = 0; j < F; ++j) {
        const Code l = base((int64_t)s - F + j), r = base(e + F - 1 - j);
        if (l > 3 || r > 3) return false;
        code |= l << (44 + 2 * j);
        code |= (3 - r) << (24 + 2 * j);
    }
    // The output is assigned only on success, so a caller must not use it after a false return.
    out = code;
    return true;
}

void eventProfile(const std::list<Read*>& reads, const char* ref, Locus ws, Locus we, int minMapq,
                  std::vector<int>& profile, ReadFilter keep, void* user) {
    profile.assign(we > ws ? we - ws : 0, 0);
    for (const Read* r : reads) {
        if ((int)r->mapq < minMapq || (keep && !keep(r, user))) continue;
        const char* bases = r->getBases();
        ReadBlock blk;
        r->initBlocks(blk, ws, we, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL);
        while (r->nextBlock(blk)) {
            if (blk.kind == BLOCK_MATCH) {
                // Match and deletion blocks index the profile without a range check, relying on
                // the blocks being limited to [ws, we).
                for (Locus p = blk.rstart; p < blk.rend; ++p)
                    if (bases[blk.qstart + (int)(p - blk.rstart)] != ref[p - ws]) ++profile[p - ws];
            } else if (blk.kind == BLOCK_INS) {
                // An insertion counts as one event whatever its length. One placed exactly at we
                // has no slot in the profile and is left out.
                if (blk.rstart < we && blk.rstart >= ws) ++profile[blk.rstart - ws];
            } else if (blk.kind == BLOCK_DEL) {
                for (Locus p = blk.rstart; p < blk.rend; ++p) ++profile[p - ws];
            }
        }
    }
}

Measure measureRead(const Read* r, Locus i, const std::string& unit, int count, const char* ref, Locus ws,
                    const std::vector<int>& profile, int minMapq, int& length) {
    const int n = (int)unit.size();
    const int R = n * count;
    const Locus e = i + (Locus)R;
    // Both comparisons are strict: the read must cover the anchor i - 1 and the base at e, so that
    // the repeat is bounded by aligned sequence on either side.
    if ((int)r->mapq < minMapq || !(r->pos < i) || !(e < r->end)) return kIneligible;
    auto prof = [&](Locus p) {
        const size_t k = p - ws;
        return p >= ws && k < profile.size() ? profile[k] : 0;
    };
    const char* bases = r->getBases();
    int D = 0;
    ReadBlock blk;
    r->initBlocks(blk, i, e, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL);
    while (r->nextBlock(blk)) {
        if (blk.kind == BLOCK_MATCH) {
            // When the profile includes this read, a count of 1 is its own mismatch, which is
            // tolerated. A count of 2 or more means another event shares the position, and the
            // read is rejected.
            for (Locus p = blk.rstart; p < blk.rend; ++p)
                if (bases[blk.qstart + (int)(p - blk.rstart)] != ref[p - ws] && prof(p) >= 2) return kRejected;
        } else if (blk.kind == BLOCK_INS) {
            const int len = blk.qend - blk.qstart;
            // An insertion right after the repeat adds nothing to the length and does not reject
            // the read.
            if (blk.rstart == e) continue;
            if (blk.rstart == i) {
                // Extra copies are expected at the left edge, so an insertion there must be whole
                // units in phase. For AC x 5, an inserted ACAC gives D = 4 and length 14, or 7
                // copies. Elsewhere only an unshared insertion shorter than one unit passes, so
                // with n = 1 any interior insertion rejects.
                if (len % n != 0) return kRejected;
                for (int k = 0; k < len; ++k)
                    if (bases[blk.qstart + k] != unit[(size_t)(k % n)]) return kRejected;
            } else if (len >= n || prof(blk.rstart) >= 2) {
                return kRejected;
            }
            D += len;
        } else if (blk.kind == BLOCK_DEL) {
            const int len = (int)(blk.rend - blk.rstart);
            // A deletion block that ends at e and is followed by another deletion reaches beyond
            // the repeat, so how much of it belongs to the repeat cannot be told.
            const bool runsPast = blk.rend == e && blk.nextKind == BLOCK_DEL;
            if (blk.rstart == i) {
                // The left edge accepts a deletion of any length, provided it neither continues
                // one from before i nor runs past e. Interior deletions must be shorter than a
                // unit and unshared.
                if (blk.prevKind == BLOCK_DEL || runsPast) return kRejected;
            } else {
                if (runsPast || len >= n) return kRejected;
                for (Locus p = blk.rstart; p < blk.rend; ++p)
                    if (prof(p) >= 2) return kRejected;
            }
            D -= len;
        }
    }
    // The length is in bases and need not be a multiple of n, since a short lone indel inside the
    // repeat is accepted. It is left untouched on the other two results.
    length = R + D;
    return kAccepted;
}

// ---- Stat ---------------------------------------------------------------------------------------------------

void Stat::add(Code code, std::vector<uint32_t>& v) {
    std::vector<uint32_t>& h = histograms[code];
    if (h.empty()) {
        // The swap avoids a copy but leaves v empty, so callers must treat the passed vector as
        // consumed. This also means that merging one Stat into another alters the source.
        h.swap(v);
        return;
    }
    if (h.size() != v.size()) throw RuntimeError("h.size() == v.size()");
    for (size_t k = 0; k < h.size(); ++k) h[k] += v[k];
}

void Stat::add(Code code, const std::map<int, int>& reads) {
    std::vector<uint32_t>& h = histograms[code];
    // A repeat of 5 reference copies gets 15 entries, for observed counts 0 to 14. The fixed size
    // per code is what lets two histograms of one code be added element by element.
    if (h.empty()) h.assign(3 * (size_t)copyCount(code), 0);
    for (const auto& [observed, n] : reads)
        if (observed >= 0 && (size_t)observed < h.size()) h[(size_t)observed] += (uint32_t)n;
}

void Stat::add(Stat& other) {
    for (auto& [code, h] : other.histograms) add(code, h);
}

void Stat::writeDetail(FILE* out) const {
    for (const auto& [code, h] : histograms) {
        fprintf(out, "%s\t%d", contextText(code).c_str(), copyCount(code));
        char sep = '\t';
        for (size_t k = 0; k < h.size(); ++k) {
            if (h[k] == 0) continue;
            fprintf(out, "%c%d:%u", sep, (int)k, h[k]);
            sep = ',';
        }
        fputc('\n', out);
    }
}

// ---- Model --------------------------------------------------------------------------------------------------

void Model::estimate(Stat& stats, unsigned minGroupCount, double minDecay) {
    Stat current;
    current.swap(stats);
    // Each round handles the current flank lengths and pools their histograms under codes one base
    // shorter per side. Codes without flanks pass nothing on, so the loop ends.
    while (!current.empty()) {
        Stat next;
        for (auto& [code, h] : current.histograms) {
            const int c = copyCount(code);
            const int N = (int)h.size();
            if (c >= N) continue;
            int f = c, j = c;
            // Extends the usable range outward from c while each bin has at least 10 reads and
            // falls by the decay factor. With c = 5, decay 1.5 and bins 3:8, 4:40, 5:100, 6:30,
            // 7:12, the range is 4 to 7: bin 3 is too small, while 12 x 1.5 = 18 fits under 30.
            for (int k = c - 1; k >= 0; --k) {
                if (h[(size_t)k] >= 10 && h[(size_t)k] * minDecay <= h[(size_t)k + 1])
                    f = k;
                else
                    break;
            }
            for (int k = c + 1; k < N; ++k) {
                if (h[(size_t)k] >= 10 && h[(size_t)k] * minDecay <= h[(size_t)k - 1])
                    j = k;
                else
                    break;
            }
            double S = 0;
            for (int k = f; k <= j; ++k) S += h[(size_t)k];
            // A table needs at least one usable bin on each side of c as well as enough reads. In
            // the example S is 182, so bin 5 becomes 2.60 and bin 4 becomes 6.58; reads outside
            // the range do not enter S.
            if (f < c && c < j && S >= minGroupCount) {
                std::vector<double>& t = tables[code];
                t.assign((size_t)N, -1.0);
                for (int k = f; k <= j; ++k) t[(size_t)k] = -10 * std::log10(h[(size_t)k] / S);
            }
            // Runs even when no table was made, so contexts too sparse on their own still
            // contribute to the shorter one. The histogram may be swapped away here, which is
            // harmless because current is discarded after the round.
            if (flankLength(code) > 0) next.add(parentCode(code), h);
        }
        current.swap(next);
    }
}

bool Model::write(IOHandle* out) const {
    for (const auto& [code, t] : tables) {
        const std::string ctx = contextText(code);
        out->write(ctx.data(), (int64_t)ctx.size());
        // parseLine requires the two numbers after the copy count to be present but does not use
        // their values.
        IOHandle::printf(out, "\t%d\t%d\t%d", copyCount(code), 10, 10);
        char sep = '\t';
        for (size_t k = 0; k < t.size(); ++k) {
            if (t[k] < 0) continue;
            IOHandle::printf(out, "%c%d:%f", sep, (int)k, t[k]);
            sep = ',';
        }
        out->write("\n", 1);
    }
    return out->error() == 0;
}

bool Model::parseLine(const char* line) {
    int wordEnd = 0, used = 0;
    unsigned count = 0, a = 0, b = 0;
    // Only the three numbers count towards the result, as the skipped word and %n do not. A line
    // cut short therefore fails before used is read.
    if (sscanf(line, "%*s%n%u%u%u%n", &wordEnd, &count, &a, &b, &used) != 3) return false;
    if (line[used] != '\t') return false;
    if (count > (unsigned)kMaxCount || count == 0) return false;
    const char* word = line;
    while (word < line + wordEnd && (*word == ' ' || *word == '\t')) ++word;
    const int w = (int)(line + wordEnd - word);
    int l = 0;
    while (l < w && (word[l] & 0x20)) ++l;
    if (l > kMaxFlank) return false;
    // The leading lower-case letters give the flank length, and the right flank is assumed equally
    // long: acATgt has w = 6 and l = 2, leaving the unit AT.
    const int n = w - 2 * l;
    if (n < 1 || n > kMaxUnit) return false;
    for (int k = 0; k < w; ++k)
        if (baseCodes[(unsigned char)word[k]] > 3) return false;
    Code code = (Code)count | ((Code)(n - 1) << 10) | ((Code)l << 20);
    for (int k = 0; k < n; ++k) code |= (Code)baseCodes[(unsigned char)word[l + k]] << (12 + 2 * k);
    for (int j = 0; j < l; ++j) {
        code |= (Code)baseCodes[(unsigned char)word[j]] << (44 + 2 * j);
        code |= (Code)(3 - baseCodes[(unsigned char)word[l + n + (l - 1 - j)]]) << (24 + 2 * j);
    }
    std::vector<double>& t = tables[code];
    // 2.0 marks an unknown entry, distinguishable because the log10 of a probability is never
    // above 0. A second line for the same code overwrites only the entries it names.
    if (t.empty()) t.assign(3 * (size_t)count, 2.0);
    const char* p = line + used + 1;
    for (;;) {
        char* q = nullptr;
        const long idx = strtol(p, &q, 0);
        if (q == p || *q != ':') break;
        char* r = nullptr;
        const double v = strtod(q + 1, &r);
        if (r == q + 1) break;
        p = r;
        if (*p == ':') {
            char* s = nullptr;
            strtol(p + 1, &s, 10);
            if (s == p + 1) break;
            p = s;
        }
        const bool more = *p == ',';
        // A malformed item ends the parsing, but values stored before it remain and the line still
        // counts as used.
        if (!more && *p != '\n' && *p != '\r' && *p != '\0') break;
        // Converts phred to log10, so 6.58 becomes -0.658. Indices outside the table are skipped
        // without ending the line.
        if (idx >= 0 && (size_t)idx < t.size()) t[(size_t)idx] = v * -0.1;
        if (!more) break;
        ++p;
    }
    if (l > 0) {
        maxFlank = std::max(maxFlank, l);
    } else {
        // Only flankless lines set the unit's range, because their tables are where lookup ends
        // when no longer context matches.
        auto [it, fresh] = unitRanges.emplace(unitKey(code), UnitRange{(int)count, (int)count});
        if (!fresh) {
            it->second.min = std::min(it->second.min, (int)count);
            it->second.max = std::max(it->second.max, (int)count);
        }
    }
    return true;
}

namespace {

inline bool known(double v) { return v <= 1.0; }

// Interpolates the gaps between known entries walking outward from c (step -1 or +1), then copies the parent's
// shape, then extrapolates linearly to the table's end.
void smoothSide(std::vector<double>& T, const std::vector<double>* P, int c, int step) {
    const int N = (int)T.size();
    auto inside = [N](int k) { return k >= 0 && k < N; };
    int last = c;
    for (int k = c + step; inside(k); k += step) {
        if (!known(T[(size_t)k])) continue;
        const int gap = (k - last) * step;
        for (int x = last + step; x != k; x += step) {
            // Linear in the distance from the last known entry, in either direction: between -0.2
            // at 5 and -1.4 at 8, entries 6 and 7 become -0.6 and -1.0.
            const double frac = (double)((x - last) * step) / gap;
            T[(size_t)x] = T[(size_t)last] + (T[(size_t)k] - T[(size_t)last]) * frac;
        }
        last = k;
    }
    int b = last;
    while (P && inside(b + step) && known((*P)[(size_t)(b + step)])) {
        // Takes the parent's change from b to the next entry, not its level, so the curve stays
        // continuous. With parent values -1.0 and -1.5 and own value -0.8, the next entry is -1.3.
        T[(size_t)(b + step)] = (*P)[(size_t)(b + step)] + T[(size_t)b] - (*P)[(size_t)b];
        b += step;
    }
    if (!inside(b + step) || !inside(b - step)) {
        // One value only on this side of a table of one entry: nothing to extrapolate from.
        for (int k = b + step; inside(k); k += step) T[(size_t)k] = T[(size_t)b];
        return;
    }
    const double slope = T[(size_t)b] - T[(size_t)(b - step)];
    for (int k = b + step; inside(k); k += step) T[(size_t)k] = T[(size_t)(k - step)] + slope;
}

}  // namespace

void Model::complete() {
    if (maxFlank > 0) {
        for (const auto& [key, range] : unitRanges) {
            // Gives each copy count in the unit's range a flankless table. Going upwards matters:
            // a table created for t - 1 can serve as the source for t.
            for (int t = range.min + 1; t <= range.max; ++t) {
                const Code code = ((Code)key << 10) | (Code)t;
                if (tables.count(code)) continue;
                auto prev = tables.find(((Code)key << 10) | (Code)(t - 1));
                std::vector<double> fresh(3 * (size_t)t, 2.0);
                if (prev != tables.end())
                    for (size_t k = 0; k < prev->second.size() && k + 1 < fresh.size(); ++k)
                        fresh[k + 1] = prev->second[k];
                tables.emplace(code, std::move(fresh));
            }
        }
    }
    // Shorter flanks go first because smoothSide copies the shape of the parent, which must
    // already be smoothed.
    for (int F = 0; F <= maxFlank; ++F) {
        for (auto& [code, T] : tables) {
            if (flankLength(code) != F || T.empty()) continue;
            const int c = copyCount(code);
            if (c >= (int)T.size()) continue;
            const std::vector<double>* P = nullptr;
            if (F > 0) {
                auto it = tables.find(parentCode(code));
                if (it != tables.end() && it->second.size() == T.size()) P = &it->second;
            }
            smoothSide(T, P, c, -1);
            smoothSide(T, P, c, +1);
        }
    }
}

bool Model::load(IOHandle* in) {
    char* buffer = nullptr;
    size_t capacity = 0;
    int64_t n;
    while ((n = in->getline(&buffer, &capacity, '\n')) > 0) parseLine(buffer);
    free(buffer);
    // A read error skips the completion step, leaving the tables parsed so far unsmoothed, so the
    // model should not be used after false.
    if (n < 0) return false;
    complete();
    return true;
}

bool Model::lookup(Code code, int a, ModelEntry& out) const {
    auto range = unitRanges.find(unitKey(code));
    if (range == unitRanges.end()) return false;
    int offset = 0;
    if (a < range->second.min || a > range->second.max) {
        if (maxFlank == 0) return false;
        const int bound = a < range->second.min ? range->second.min : range->second.max;
        // Keeps the distance between observed and true count when a is clamped. With a range of 4
        // to 20 and a = 23, the offset is -3, so an observed 24 reads entry 21 of the table for
        // 20.
        offset = bound - a;
        a = bound;
    }
    Code c = withCount(code, a);
    auto it = tables.find(c);
    while (it == tables.end() && flankLength(c) > 0) {
        c = parentCode(c);
        it = tables.find(c);
    }
    if (it == tables.end() || it->second.empty()) return false;
    out.last = (int)it->second.size() - 1;
    out.offset = offset;
    // The entry points into the model's own storage, so it is valid only while the model lives and
    // that table is not changed.
    out.table = it->second.data();
    return true;
}

}  // namespace RepeatUtils
