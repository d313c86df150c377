/*
 * Assigns reads to the amplicons of a table by comparing fragment ends with amplicon ends, and
 * counts the matches. parseOptions comes first, then init, which loads the table, indexes both
 * ends of its rows and fetches their bases; clones are made after that. matchRecord takes a read
 * through pairMatch, with the soft-clip alignment of alignPrimer as a second try if advanced_match
 * is set, and last through startMatch and endMatch. A clone adds its counts to its parent when
 * destroyed, and the first object reports from its destructor, so it has to outlive its clones.
 */
#include "algo/amplicon/TrimPrimer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "algo/assembler/SWPairwiseAlignment.h"
#include "base/StringUtil.h"
#include "base/Switches.h"
#include "base/io/IOHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/OwnedReads.h"
#include "readdata/reads/ReadFilter.h"

ReadLite::~ReadLite() = default;

namespace {

// Serialises every clone-to-parent merge of the statistics.
std::mutex& statsMutex() {
    static std::mutex m;
    return m;
}

// An integer option: strtol in base 0; a value outside [lo, hi] (or overflowing) is clamped and reported.
bool intOption(const std::string& name, const std::string& key, const std::string& value, long lo, long hi,
               int* out) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good value look out of range.
    errno = 0;
    char* end = nullptr;
    long v = strtol(value.c_str(), &end, 0);
    if (end == value.c_str()) {
        fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
        return false;
    }
    // The clamped value is stored, yet the result is false: with a range of 0 to 100, 150 stores
    // 100 and makes parseOptions fail. On overflow the sign of v tells which bound was passed.
    if (errno == ERANGE || v < lo || v > hi) {
        *out = (int)(errno == ERANGE ? (v < 0 ? lo : hi) : (v < lo ? lo : hi));
        fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(),
                outOfRangeText((unsigned)lo, (unsigned)hi).c_str());
        return false;
    }
    *out = (int)v;
    return true;
}

// The fields of a table line: separated by one tab or by a run of spaces; any other mix ends the list.
std::vector<std::string> tableFields(const std::string& line) {
    std::vector<std::string> out;
    size_t b = line.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return out;
    size_t e = line.find_last_not_of(" \t\r\n") + 1;
    size_t i = b;
    while (i < e) {
        size_t j = i;
        while (j < e && line[j] != ' ' && line[j] != '\t') ++j;
        out.push_back(line.substr(i, j - i));
        if (j >= e) break;
        if (line[j] == '\t') {
            ++j;
            // A second blank after a tab ends the list: two tabs after the third field leave three
            // fields, and loadAmpliconTable then rejects the line.
            if (line[j] == ' ' || line[j] == '\t') break;
        } else {
            while (line[j] == ' ') ++j;
            if (line[j] == '\t') break;
        }
        i = j;
    }
    return out;
}

bool parseU32(const std::string& text, uint32_t* out) {
    const unsigned lo = 0, hi = 4294967295u;
    unsigned v = 0;
    if (parseUIntInRange(text.c_str(), &lo, &hi, &v) != 0) return false;
    *out = v;
    return true;
}

int64_t dist(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

TrimPrimer::TrimPrimer(const char* name) : name(name ? name : "") {}

// A clone reaches its parent's counters through a raw pointer, so it has to be destroyed while the
// parent lives. work_.data is released with free, so its buffer has to come from malloc or
// realloc.
TrimPrimer::~TrimPrimer() {
    if (calc_stat) {
        if (parent_stats_)
            mergeIntoParent();
        else if (!is_clone_ && initialised_)
            report();
    }
    if (work_.data) free(work_.data);
}

// The reference argument is unused, since init has already fetched the bases that matching needs.
// Lookup cache and scratch alignments are not copied; each clone fills its own.
TrimPrimer* TrimPrimer::clone(FAHandle*) const {
    auto* c = new TrimPrimer(name.c_str());
    c->amplicon_table = amplicon_table;
    c->amplicon_tag = amplicon_tag;
    c->trim_base_qual = trim_base_qual;
    c->align_tol = align_tol;
    c->match_mode = match_mode;
    c->trim_mode = trim_mode;
    c->discard_unmatched = discard_unmatched;
    c->advanced_match = advanced_match;
    c->clip = clip;
    c->calc_stat = calc_stat;
    c->metrics = metrics;
    c->alignment_strategy = alignment_strategy;
    c->is_clone_ = true;
    c->initialised_ = initialised_;
    c->contigs_ = contigs_;
    // The map is copied, but its pointers still lead to the rows in the source's amplicons_, so
    // the source must not load another table while a clone is matching.
    c->index_ = index_;
    c->params_ = params_;
    // A clone counts from zero: it adds all it holds into its parent when it ends, so starting from the
    // parent's counts would count those twice.
    c->stats_.amplicons.assign(stats_.amplicons.size(), AmpliconStat());
    c->parent_stats_ = const_cast<AmpliconStats*>(&stats_);
    return c;
}

// Parsing goes on after a bad option, so one call reports the errors of several options, and a
// single one makes the result false.
bool TrimPrimer::parseOptions(const char* options) {
    bool ok = true;
    if (options) {
        std::map<std::string, std::string> kv;
        splitToMap(options, ",", "=", kv);
        for (const auto& [key, value] : kv) {
            if (key == "amplicon_table") {
                amplicon_table = value;
            } else if (key == "metrics") {
                metrics = value;
                // Opening for writing shows now, and not at the end in report(), that the path
                // cannot be written. The trial file is removed again, and a file that was already
                // there goes with it.
                FILE* f = fopen(value.c_str(), "w");
                if (!f) {
                    fprintf(stderr, "Failed to open file %s: %s\n", value.c_str(), strerror(errno));
                    ok = false;
                } else {
                    fclose(f);
                    unlink(value.c_str());
                }
            } else if (key == "trim_base_qual") {
                const unsigned lo = 0, hi = 255;
                unsigned v = 0;
                int rc = parseUIntInRange(value.c_str(), &lo, &hi, &v);
                if (rc == EINVAL) {
                    fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
                    ok = false;
                } else if (rc == ERANGE) {
                    trim_base_qual = (int)v;
                    fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(),
                            outOfRangeText(lo, hi).c_str());
                    ok = false;
                } else if (rc != 0) {
                    ok = false;
                } else {
                    trim_base_qual = (int)v;
                }
            } else if (key == "align_tol") {
                ok &= intOption(name, key, value, 0, 100, &align_tol);
            } else if (key == "match_mode") {
                ok &= intOption(name, key, value, 0, 1, &match_mode);
            } else if (key == "trim_mode") {
                ok &= intOption(name, key, value, 0, 1, &trim_mode);
            } else if (key == "clip") {
                if (value == "low_bq") {
                    clip = 0;
                } else if (value == "soft") {
                    clip = 1;
                } else if (value == "hard") {
                    clip = 2;
                } else {
                    fprintf(stderr, "%s: Unknown clip value %s\n", name.c_str(), value.c_str());
                    ok = false;
                }
            } else if (key == "discard_unmatched") {
                ok &= intOption(name, key, value, 0, 1, &discard_unmatched);
            } else if (key == "advanced_match") {
                ok &= intOption(name, key, value, 0, 9, &advanced_match);
            } else if (key == "calc_stat") {
                ok &= intOption(name, key, value, 0, 1, &calc_stat);
            } else if (key == "amplicon_tag") {
                amplicon_tag = value;
                if (value.size() != 2) {
                    fprintf(stderr, "Invalid amplicon_tag '%s': 2 bytes exact\n", value.c_str());
                    ok = false;
                }
            } else {
                fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
                ok = false;
            }
        }
    }
    if (!metrics.empty()) calc_stat = 1;
    if (amplicon_table.empty()) {
        fprintf(stderr, "%s: requires amplicon_table\n", name.c_str());
        ok = false;
    }
    return ok;
}

// Rows are collected aside and replace the current table only if the whole file parses. The checks
// enforce PCR start <= insert start <= insert end <= PCR end, which alignPrimer needs when it
// subtracts these unsigned positions to get primer lengths.
bool TrimPrimer::loadAmpliconTable(const std::string& path) {
    std::unique_ptr<IOHandle> in(openMaybeBgzf(path.c_str(), "r"));
    if (!in) {
        fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::vector<Amplicon> rows;
    std::set<std::tuple<std::string, uint32_t, uint32_t>> seen;
    int errors = 0, lineNo = 0;
    char* buf = nullptr;
    size_t cap = 0;
    int64_t n = 0;
    while ((n = in->getline(&buf, &cap)) > 0) {
        ++lineNo;
        std::string line(buf, (size_t)n);
        if (line[0] == '#' || line.compare(0, 7, "browser") == 0 || line.compare(0, 5, "track") == 0) continue;
        std::vector<std::string> f = tableFields(line);
        if (f.empty()) continue;
        Amplicon a;
        if (f.size() == 8) {
            bool okStart = parseU32(f[1], &a.pcr_start), okEnd = parseU32(f[2], &a.pcr_end);
            if (!okStart) ++errors, fprintf(stderr, "Invalid PCR start value %s at line %d\n", f[1].c_str(), lineNo);
            if (!okEnd) ++errors, fprintf(stderr, "Invalid PCR end value %s at line %d\n", f[2].c_str(), lineNo);
            if (okStart && okEnd && a.pcr_end < a.pcr_start)
                ++errors, fprintf(stderr, "PCR start > PCR end at line %d\n", lineNo);
            bool okIs = parseU32(f[6], &a.insert_start), okIe = parseU32(f[7], &a.insert_end);
            if (!okIs)
                ++errors, fprintf(stderr, "Invalid insert start value %s at line %d\n", f[6].c_str(), lineNo);
            if (!okIe) ++errors, fprintf(stderr, "Invalid insert end value %s at line %d\n", f[7].c_str(), lineNo);
            if (okIs && okIe && a.insert_end < a.insert_start)
                ++errors, fprintf(stderr, "insert end < insert start at line %d\n", lineNo);
            if (okIs && okStart && a.insert_start < a.pcr_start)
                ++errors, fprintf(stderr, "insert start < PCR start at line %d\n", lineNo);
            if (okEnd && okIe && a.pcr_end < a.insert_end)
                ++errors, fprintf(stderr, "PCR end < insert end at line %d\n", lineNo);
            // After the first error the remaining lines are only checked, since the table is
            // refused anyway. index is the row's position and later picks its counters in stats_.
            if (errors == 0) {
                a.contig = f[0];
                a.col4 = f[3];
                a.col5 = f[4];
                a.col6 = f[5];
                a.index = (int)rows.size();
                if (!seen.emplace(a.contig, a.pcr_start, a.pcr_end).second) {
                    fprintf(stderr, "Duplictated amplicon at line %d\n", lineNo);
                    ++errors;
                }
                rows.push_back(std::move(a));
            }
        } else {
            fprintf(stderr, "Failed to parse line %d\n", lineNo);
            ++errors;
        }
        if (errors >= 10) break;
    }
    free(buf);
    if (n < 0) {
        fprintf(stderr, "Failed to read file at line %d: %s\n", lineNo, in->strerror());
        return false;
    }
    in->close();
    if (errors) return false;
    // The index holds pointers to rows, so it is filled once the vector has stopped growing; a
    // later push_back could move the rows and leave the pointers dangling.
    amplicons_ = std::move(rows);
    index_.clear();
    for (const Amplicon& a : amplicons_) {
        auto& m = index_[a.contig];
        // Each row is entered under both ends, so scan can find it from either one and may visit
        // it twice.
        m.emplace(a.pcr_start, &a);
        m.emplace(a.pcr_end, &a);
    }
    return true;
}

// The table comes first because the contig check, the counters and the sequences are taken from
// its rows. initialised_ is set last, so an object whose init failed does not report when
// destroyed.
bool TrimPrimer::init(FAHandle* reference) {
    if (!reference) {
        fprintf(stderr, "%s: requires reference\n", name.c_str());
        return false;
    }
    if (!loadAmpliconTable(amplicon_table)) {
        fprintf(stderr, "%s: failed to load amplicon_table %s\n", name.c_str(), amplicon_table.c_str());
        return false;
    }
    auto contigs = std::make_shared<std::vector<Contig>>();
    ContigMap names;
    reference->getContigs(*contigs, names);
    contigs_ = contigs;
    for (const Amplicon& a : amplicons_) {
        if (!names.count(a.contig)) {
            fprintf(stderr, "%s: contig %s in the amplicon table don't match the reference", name.c_str(),
                    a.contig.c_str());
            return false;
        }
    }
    if (calc_stat) stats_ = AmpliconStats{std::vector<AmpliconStat>(amplicons_.size()), 0, 0, {}};
    for (Amplicon& a : amplicons_) {
        // sequence covers the half-open range from pcr_start to pcr_end, so the base at position p
        // stands at p - pcr_start. A zero-length amplicon keeps an empty sequence, which
        // alignPrimer refuses.
        a.sequence.assign(a.pcr_end - a.pcr_start, 0);
        if (a.sequence.empty()) continue;
        if (reference->fetch(a.contig.c_str(), a.pcr_start, a.pcr_end, a.sequence.data()) < 0)
            fprintf(stderr, "%s: failed to fetch reference %s:%u-%u\n", name.c_str(), a.contig.c_str(),
                    a.pcr_start + 1, a.pcr_end);
    }
    params_ = std::make_shared<SMITHWATERMAN::Parameters>(1, -4, -6, -1);
    initialised_ = true;
    return true;
}

// The lock covers clones that end at the same time, but matchRecord counts without it, so the
// parent itself must not be matching while a clone is destroyed.
void TrimPrimer::mergeIntoParent() {
    std::lock_guard<std::mutex> lock(statsMutex());
    AmpliconStats& p = *parent_stats_;
    if (p.amplicons.size() < stats_.amplicons.size()) p.amplicons.resize(stats_.amplicons.size());
    for (size_t i = 0; i < stats_.amplicons.size(); ++i) {
        p.amplicons[i].total += stats_.amplicons[i].total;
        p.amplicons[i].match_start += stats_.amplicons[i].match_start;
        p.amplicons[i].match_end += stats_.amplicons[i].match_end;
        p.amplicons[i].match_both += stats_.amplicons[i].match_both;
    }
    p.unmatched += stats_.unmatched;
    p.skipped += stats_.skipped;
    for (const auto& [key, count] : stats_.cross) p.cross[key] += count;
}

// The totals go to the error stream even without a metrics file. This runs from the destructor,
// which has no result to return, so a metrics file that cannot be written ends the program with
// status 1.
void TrimPrimer::report() const {
    AmpliconStat sum;
    for (const AmpliconStat& s : stats_.amplicons) {
        sum.total += s.total;
        sum.match_start += s.match_start;
        sum.match_end += s.match_end;
        sum.match_both += s.match_both;
    }
    int64_t cross = 0;
    for (const auto& entry : stats_.cross) cross += entry.second;
    auto summary = [&](FILE* f) {
        fprintf(f, "Amplicon stat:\n");
        fprintf(f, "%s : %ld\n", "total_matched", (long)sum.total);
        fprintf(f, "%s : %ld\n", "match_start", (long)sum.match_start);
        fprintf(f, "%s : %ld\n", "match_end", (long)sum.match_end);
        fprintf(f, "%s : %ld\n", "match_both_ends", (long)sum.match_both);
        fprintf(f, "%s : %ld\n", "unmatched", (long)stats_.unmatched);
        fprintf(f, "%s : %ld\n", "skipped", (long)stats_.skipped);
        fprintf(f, "%s : %ld\n", "cross_matched", (long)cross);
    };
    summary(stderr);
    if (metrics.empty()) return;
    FILE* f = fopen(metrics.c_str(), "w");
    if (!f) {
        fprintf(stderr, "Failed to open file %s: %s\n", metrics.c_str(), strerror(errno));
        exit(1);
    }
    summary(f);
    const std::string dashes(67, '-');
    fprintf(f, "%s\n", dashes.c_str());
    fprintf(f, "id total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n");
    for (const Amplicon& a : amplicons_) {
        const AmpliconStat& s = stats_.amplicons[(size_t)a.index];
        // Starts are stored 0-based and ends exclusive; adding 1 to the starts alone gives 1-based
        // inclusive ranges, so a PCR range stored as 99 to 200 prints as 100 200.
        fprintf(f, "%d %ld %ld %ld %ld %s %u %u %u %u\n", a.index, (long)s.total, (long)s.match_start,
                (long)s.match_end, (long)s.match_both, a.contig.c_str(), a.pcr_start + 1, a.pcr_end,
                a.insert_start + 1, a.insert_end);
    }
    fprintf(f, "%s\n", dashes.c_str());
    fprintf(f, "cross matched:\n");
    fprintf(f, "amp1 amp2 matches\n");
    for (const auto& [key, count] : stats_.cross) fprintf(f, "%d %d %ld\n", key.first, key.second, (long)count);
    if (fclose(f) != 0) {
        fprintf(stderr, "Failed to close file %s: %s\n", metrics.c_str(), strerror(errno));
        exit(1);
    }
}

// ---- matching ---------------------------------------------------------------------------------------------

template <class F>
void TrimPrimer::scan(const ReadLite& read, int64_t lo, int64_t hi, F&& visit) {
    const char* contig = read.contigName();
    if (!contig) return;
    // While reads stay on one contig this saves the lookup by name. cached_map_ points into
    // index_, so the cache holds only until the index is rebuilt.
    if (!cache_valid_ || cached_name_ != contig) {
        auto it = index_.find(contig);
        if (it == index_.end()) {
            cache_valid_ = false;
            cached_map_ = nullptr;
            return;
        }
        cached_name_ = contig;
        cached_map_ = &it->second;
        cache_valid_ = true;
    }
    if (lo < 0) lo = 0;
    if (hi < lo || lo > (int64_t)UINT32_MAX) return;
    uint32_t hi32 = hi > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)hi;
    for (auto it = cached_map_->lower_bound((uint32_t)lo), e = cached_map_->upper_bound(hi32); it != e; ++it) {
        const Amplicon* a = it->second;
        if ((int64_t)a->pcr_start >= hi) break;
        if ((int64_t)a->pcr_end <= lo) continue;
        visit(a);
    }
}

// Picks the amplicon whose start is nearest to p; on a tie the first one visited stays. With
// align_tol 5 and p 1000, a start at 998 wins over one at 1003, distance 2 against 3.
const Amplicon* TrimPrimer::startMatch(const ReadLite& read, int64_t p) {
    const int64_t tol = align_tol;
    const Amplicon* best = nullptr;
    int64_t bestD = 0;
    scan(read, p < tol ? 0 : p - tol, p + tol, [&](const Amplicon* a) {
        int64_t d = dist(a->pcr_start, p);
        if (d <= tol && (!best || d < bestD)) best = a, bestD = d;
    });
    return best;
}

const Amplicon* TrimPrimer::endMatch(const ReadLite& read, int64_t p) {
    const int64_t tol = align_tol;
    const Amplicon* best = nullptr;
    int64_t bestD = 0;
    scan(read, p < tol ? 0 : p - tol, p + tol, [&](const Amplicon* a) {
        int64_t d = dist(a->pcr_end, p);
        if (d <= tol && (!best || d < bestD)) best = a, bestD = d;
    });
    return best;
}

// The plain pass wants both fragment ends within align_tol and takes the smallest sum of
// distances. The advanced pass wants one end within it and lets alignPrimer explain the other by
// the read's soft clip. It passes over rows with both ends in tolerance, so it has to follow a
// plain pass that found nothing.
const Amplicon* TrimPrimer::pairMatch(ReadLite& read, int64_t fs, int64_t fe, bool advanced) {
    const int64_t tol = align_tol;
    const Amplicon* best = nullptr;
    int64_t bestD = 0;
    scan(read, fs < tol ? 0 : fs - tol, fe + tol, [&](const Amplicon* a) {
        int64_t d1 = dist(a->pcr_start, fs), d2 = dist(a->pcr_end, fe);
        if (!advanced) {
            if (d1 <= tol && d2 <= tol && (!best || d1 + d2 < bestD)) best = a, bestD = d1 + d2;
            return;
        }
        if (d1 > tol && d2 > tol) return;
        if (d1 > tol || d2 > tol) {
            if (!alignPrimer(read, *a, scratch_)) return;
            d1 = scratch_.start_distance;
            d2 = scratch_.end_distance;
            // alignPrimer sets the distance of the end it aligned to zero, so candidates are
            // ranked by the distance of the other end.
            if (!best || d1 + d2 < bestD) {
                best = a;
                bestD = d1 + d2;
                // scratch_ is overwritten by the next candidate, so the winner's alignment is
                // copied out.
                best_ = scratch_;
            }
        }
    });
    return best;
}

namespace {

// Asks for a mapped mate on the same contig and the opposite strand, as fragmentOf assumes. Flag
// 99 (paired, mate reverse) passes the flag tests, while 65 (both forward) fails.
bool pairCapable(const ReadLite& r) {
    const uint32_t f = r.flags();
    if (!(f & 0x1) || (f & 0x8)) return false;
    if (((f & 0x10) != 0) == ((f & 0x20) != 0)) return false;
    const char* c = r.contigName();
    const char* m = r.mateContigName();
    return c && m && strcmp(c, m) == 0;
}

// The fragment of a pair-capable or unpaired record.
void fragmentOf(const ReadLite& r, int64_t* fs, int64_t* fe) {
    // Both mates of a pair give one fragment: a forward read at 1000 with insert size 250 gives
    // 1000 to 1250, and so does its mate, with mate start 1000 and end 1250.
    if (!(r.flags() & 0x1)) {
        *fs = r.start();
        *fe = r.end();
    } else if (!(r.flags() & 0x10)) {
        *fs = r.start();
        *fe = (int64_t)r.start() + r.insertSize();
    } else {
        *fs = r.mateStart();
        *fe = r.end();
    }
}

}  // namespace

AmpliconMatch TrimPrimer::matchRecord(ReadLite& read) {
    const uint32_t flags = read.flags();
    // A record that another walker also sees is counted by that walker only.
    const bool count = calc_stat && ownsReadAt(read.start());
    // 0x904 joins the flags for unmapped, secondary and supplementary records. These raise both
    // counters, so unmatched includes skipped.
    if ((flags & 0x904) || read.length() == 0) {
        if (count) ++stats_.skipped, ++stats_.unmatched;
        return {};
    }
    // pairMatch sets best_ only on an advanced match, so without the reset the alignment of an
    // earlier read would stay in it.
    best_ = PrimerAlignment();
    const bool paired = flags & 0x1;
    const bool capable = paired && pairCapable(read);
    int64_t fs = 0, fe = 0;
    if (!paired || capable) fragmentOf(read, &fs, &fe);
    // A forward read whose mate lies before it can have a negative insert size, which puts fe
    // below fs; such a pair goes on to the one-ended tests.
    const bool fragment = !paired || (capable && fs < fe);
    if (fragment) {
        const Amplicon* a = pairMatch(read, fs, fe, false);
        if (!a && advanced_match) a = pairMatch(read, fs, fe, true);
        if (a) {
            if (count) {
                AmpliconStat& s = stats_.amplicons[(size_t)a->index];
                ++s.total;
                ++s.match_both;
            }
            return {a, AmpliconMatch::BOTH};
        }
    }
    const Amplicon* A = nullptr;
    const Amplicon* B = nullptr;
    int sides = 0, bKind = 2;
    if (!paired) {
        A = startMatch(read, read.start());
        B = endMatch(read, read.end());
        // Bit 1 stands for the start and bit 2 for the end. An end match on another amplicon than
        // A is left out, as the result names a single amplicon.
        sides = (A ? 1 : 0) + (B && (!A || B == A) ? 2 : 0);
    } else {
        const bool reverse = flags & 0x10;
        // A forward read carries the fragment's start and a reverse read its end. A is tested at
        // the read's own end, B at the mate's.
        sides = reverse ? 2 : 1;
        A = reverse ? endMatch(read, read.end()) : startMatch(read, read.start());
        if (fragment) {
            B = reverse ? startMatch(read, read.mateStart())
                        : endMatch(read, (int64_t)read.start() + read.insertSize());
            bKind = reverse ? 1 : 2;
        }
    }
    // The read's own end takes precedence. If just the mate's end matches, the counters use bKind,
    // the mate's side, while the returned sides still names the read's own.
    const Amplicon* M = A ? A : B;
    if (M && count) {
        AmpliconStat& s = stats_.amplicons[(size_t)M->index];
        ++s.total;
        int counter = A ? sides : bKind;
        if (counter == 1)
            ++s.match_start;
        else if (counter == 2)
            ++s.match_end;
        else
            ++s.match_both;
        // The index order makes a pair count once. If the fragment starts in amplicon 3 and ends
        // in 7, the forward read has A 3 and B 7 and counts; the reverse read has them swapped and
        // does not.
        if (A && B && A->index < B->index) ++stats_.cross[{A->index, B->index}];
    }
    // match_mode 1 accepts only the two-ended matches returned above; a one-sided match ends as
    // unmatched, after its amplicon's counters have gone up.
    if (match_mode >= 1 || !M) {
        if (count) ++stats_.unmatched;
        return {};
    }
    return {M, trim_mode == 1 ? (int)AmpliconMatch::BOTH : sides};
}

// Explains a fragment end outside align_tol by aligning the soft-clipped bases there with the
// primer on that side, which shows where the insert begins or ends on this read. A false result
// leaves out untouched.
bool TrimPrimer::alignPrimer(ReadLite& read, const Amplicon& a, PrimerAlignment& out) {
    const int64_t tol = align_tol;
    int64_t fs = 0, fe = 0;
    fragmentOf(read, &fs, &fe);
    int64_t d1 = dist(fs, a.pcr_start), d2 = dist(fe, a.pcr_end);
    const int lead = read.leadingSoftClip(), trail = read.trailingSoftClip();
    int side = 0;  // 1 start, 2 end
    if (d1 > tol && d2 <= tol)
        side = 1;
    else if (d2 > tol && d1 <= tol)
        side = 2;
    else if (d1 > tol && d2 > tol)
        side = lead && !trail ? 1 : trail && !lead ? 2 : 0;
    if (side == 0 || (side == 1 && !lead) || (side == 2 && !trail)) return false;
    if (!params_ || a.sequence.empty() || lead + trail > read.length()) return false;

    const char* bases = read.bases();
    // The clipped read bases take the reference role and the primer the alternate, so the cigar's
    // reference length below counts read bases.
    const char* ref = side == 1 ? bases : bases + (read.length() - trail);
    const int refLen = side == 1 ? lead : trail;
    // sequence starts at pcr_start: for PCR 100 to 300 and insert 120 to 280, the start primer is
    // its first 20 bases and the end primer the 20 from offset 180.
    const char* alt = side == 1 ? a.sequence.data() : a.sequence.data() + (a.insert_end - a.pcr_start);
    const int altLen = side == 1 ? (int)(a.insert_start - a.pcr_start) : (int)(a.pcr_end - a.insert_end);
    if (std::min(refLen, altLen) <= 3) return false;

    Cigar cigar;
    SMITHWATERMAN::SWPairwiseAlignmentResult result(&cigar);
    SMITHWATERMAN::SWPairwiseAlignment aligner(alignment_strategy);
    aligner.align(result, ref, refLen, alt, altLen, *params_);
    const int rlen = cigar.getReferenceLength();
    if (cigar.empty() || rlen <= 3) return false;

    const int offset = result.alignmentOffset;
    uint32_t insStart = 0, insEnd = 0;
    if (side == 1) {
        // start - lead is where the first clipped base would lie. With start 1000, lead 20, offset
        // 2 and 18 aligned bases, the primer ends and the insert begins at 1000.
        int64_t v = (int64_t)read.start() - lead + offset + rlen;
        insStart = v < 0 ? 0 : (uint32_t)v;
        insEnd = insStart == 0 ? a.insert_end : std::max(a.insert_end, insStart);
        d1 = 0;
    } else {
        // The trailing clip begins at read.end(), so the offset leads to where the primer starts
        // and the insert ends: end 1250 and offset 3 give 1253. The clamp keeps the insert from
        // ending before it starts.
        int64_t v = (int64_t)read.end() + offset;
        insEnd = v < (int64_t)a.insert_start ? a.insert_start : (uint32_t)v;
        insStart = a.insert_start;
        d2 = 0;
    }
    out = PrimerAlignment{&a, insStart, insEnd, (int)d1, (int)d2};

    if (startupSwitches().dbg_amplicon_sw) {
        std::string text;
        for (uint32_t op : cigar) text += std::to_string(Cigar::opLength(op)) + Cigar::letter(op);
        if (text.empty()) text = "*";
        fprintf(stderr, "%c %d\t%s new cigar %s wr1 %d match len %d\n", side == 1 ? 'L' : 'R',
                side == 1 ? (int)d1 : (int)d2, read.name(), text.c_str(), offset, rlen);
        // The offset indents the primer's line under the clip's; a leading S at offset zero
        // indents the clip's line instead.
        int pad = 0;
        if (offset == 0 && !cigar.empty() && Cigar::opCode(cigar[0]) == Cigar::S) pad = (int)Cigar::opLength(cigar[0]);
        fprintf(stderr, "%*s%.*s\n", pad, "", refLen, ref);
        int altPad = offset;
        if (!cigar.empty() && Cigar::opCode(cigar[0]) == Cigar::I) altPad -= (int)Cigar::opLength(cigar[0]);
        fprintf(stderr, "%*s%.*s\n", altPad > 0 ? altPad : 0, "", altLen, alt);
    }
    return true;
}
