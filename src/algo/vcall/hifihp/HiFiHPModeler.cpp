// HiFiHPModeler ("RepeatModel"): options, the per-piece repeat statistics, merge and the model text at close.
#include "algo/vcall/hifihp/HiFiHPModeler.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

namespace {

// Learns how often reads misreport the length of a repeat, using sites that appear to match the
// reference. Each engine's exec loads reference bases and reads, lists the repeats and lets
// collect count the copies seen at each one. siteUsable keeps sites where the reference count
// leads clearly, and their counts are added under a code for the repeat and its surroundings. done
// moves a piece's statistics into its result, merge sums them, and close estimates and writes the
// model once all pieces are in. Phased runs count haplotypes 1 and 2 in separate passes over the
// same reads.
const Option kOptions[] = {
    {"detail", 1, 0, nullptr},
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 2)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 4)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"min_map_qual", 1, 0, nullptr},
    {"min_decay", 1, 0, nullptr},
    {"min_group_count", 1, 0, nullptr},
    {"phased", 2, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"repeat_extension", 1, 0, nullptr},
    {"known_sites", 1, 'k', nullptr},
    {nullptr, 0, 0, nullptr},
};

// The HP tag of a BAM record (0 when missing or not an integer).
int haplotypeOf(const Read* r) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
    if (!b) return 0;
    const uint8_t* p = bam_aux_find(&b->bam, "HP");
    // The first byte at p is the tag's type letter, and the listed letters are BAM's integer
    // types, so a text HP value is treated like a missing one.
    if (!p || !strchr("cCsSiI", (char)p[0])) return 0;
    return (int)bam_aux_int(p);
}

// Read filter for eventProfile; hp points to the wanted haplotype number as an int.
bool onHaplotype(const Read* r, void* hp) { return haplotypeOf(r) == *static_cast<int*>(hp); }

}  // namespace

HiFiHPModeler::HiFiHPModeler(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
    if (printUsage("-i input.bam", "         --algo %s [algo_options]\n\n", kOptions)) return;
    OptionTable options(kOptions);
    int index = 0;
    auto bad = [this](const char* opt, const char* v) { return InvalidArgument(name + ": invalid " + opt + " " + v); };
    for (int ch; (ch = options.next(argc, argv, &index)) != -1;) {
        if (ch == 'k') {
            knownPaths.push_back(optarg ? optarg : "");
            continue;
        }
        if (ch != 0) throw InvalidArgument(name + ": invalid option");
        const std::string opt = options.entry((size_t)index).name;
        const char* v = optarg ? optarg : "";
        const long n = strtol(v, nullptr, 10);
        if (opt == "detail") {
            detail = v;
        } else if (opt == "max_repeat_unit_size") {
            // Repeat codes hold units of up to four bases.
            if (n < 1 || n > RepeatUtils::kMaxUnit) throw bad("max_repeat_unit_size", v);
            param.max_repeat_unit_size = (int)n;
        } else if (opt == "min_repeat_count") {
            if (n < 3) throw bad("min_repeat_count", v);
            param.min_repeat_count = (int)n;
        } else if (opt == "max_repeat_count") {
            if (n < 3) throw bad("max_repeat_count", v);
            param.max_repeat_count = (int)n;
        } else if (opt == "min_map_qual") {
            if ((unsigned long)n > 255) throw bad("min_map_qual", v);
            param.min_map_qual = (int)n;
        } else if (opt == "min_decay") {
            const double d = strtod(v, nullptr);
            // NaN is refused too. At exactly 1 the read-ratio test in siteUsable always passes,
            // since the second count never has more reads than the first.
            if (!(d >= 1)) throw bad("min_decay", v);
            param.min_decay = d;
        } else if (opt == "min_group_count") {
            if (n < 0) throw bad("min_group_count", v);
            param.min_group_count = (int)n;
        } else if (opt == "phased") {
            // The value is optional: the bare option turns phasing on, and so does any value that
            // does not start with 0.
            param.phased = !optarg || optarg[0] != '0';
        } else if (opt == "read_flag_mask") {
            param.read_flag_mask = parseReadFlagMask(param.read_flag_mask, v, param.read_flag_fixed);
        } else if (opt == "repeat_extension") {
            // The cast makes a negative number huge, so this one test covers both ends of the
            // range.
            if ((unsigned long)n > (unsigned long)RepeatUtils::kMaxFlank) throw bad("repeat_extension", v);
            param.repeat_extension = (int)n;
        } else if (opt == "known_sites") {
            knownPaths.push_back(v);
        }
    }
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    // Has to wait for the whole option loop, since either limit may be given first or left at its
    // default.
    if (param.max_repeat_count < param.min_repeat_count) {
        char text[128];
        snprintf(text, sizeof text, ": max_repeat_count smaller than min_repeat_count (%u < %u)",
                 (unsigned)param.max_repeat_count, (unsigned)param.min_repeat_count);
        throw InvalidArgument(name + text);
    }
    if (!ctx->reference && !ctx->reads)
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    RepeatUtils::initTables();
}

HiFiHPModeler::~HiFiHPModeler() {
    for (VCFCache* c : known) delete c;
}

void HiFiHPModeler::init() {
    Algo::init();
    if (ctx->mode == AlgoContext::kHelp || knownPaths.empty()) return;
    std::vector<Contig> contigs;
    if (ctx->reference) ctx->reference->getContigs(contigs);
    for (const std::string& path : knownPaths) {
        // Added to known before the check, so the destructor frees it even if the check throws.
        known.push_back(new VCFCache(path));
        if (ctx->reference && !known.back()->checkContigs(contigs, false))
            throw InvalidArgument(name + ": contigs in vcf " + path + " are not compatible with the reference");
    }
}

// Accepts a site only if its reads look like the reference count c plus small errors; a real
// length variant would otherwise be learned as error. For c = 10 and minDecay = 4, reads 9:3,
// 10:20, 11:2 pass because 3 * 4 is at most 20, while 9:6 in place of 9:3 fails because 24 is more
// than 20.
bool HiFiHPModeler::siteUsable(const std::map<int, int>& counts, int accepted, int rejected, int c, bool phased,
                               double minDecay) {
    // Phased counts need only two accepted reads per rejected one, others ten: 30 accepted with 5
    // rejected passes only when phased.
    if (counts.empty() || accepted < 2 * rejected || (!phased && accepted < 10 * rejected)) return false;
    // With one count there is no runner-up to compare, so it only has to equal the reference.
    if (counts.size() == 1) return counts.begin()->first == c;
    // The two counts with the most reads; on equal reads the smaller count ranks first.
    int J = 0, K = 0, rj = -1, rk = -1;
    // Both ranks start at -1, so with two or more entries J and K always end up as counts that
    // were seen.
    for (const auto& [count, n] : counts) {
        if (n > rj) {
            K = J;
            rk = rj;
            J = count;
            rj = n;
        } else if (n > rk) {
            K = count;
            rk = n;
        }
    }
    return J == c && std::abs(J - K) <= 1 && rk * minDecay <= rj;
}

void HiFiHPModeler::merge(const Shard&, Algo::Result* result) {
    // Frees the result on every path, including when adding the statistics throws. A null result
    // or one of another type adds nothing.
    std::unique_ptr<Algo::Result> owned(result);
    if (Result* r = dynamic_cast<Result*>(result)) stats.add(r->stats);
}

void HiFiHPModeler::close() {
    // Removes the unfinished file and returns the exception for the caller to throw. The error
    // code comes in as an argument because removing the file may change errno.
    auto failed = [](const std::string& path, int err) {
        OutputFiles::removeOutput(path);
        return RuntimeError(formatError("Failed to write to file %s: %s", path.c_str(), strerror(err)));
    };
    if (!detail.empty()) {
        FILE* f = OutputFiles::openOutput(detail, "w");
        if (!f) throw RuntimeError(name + ": Failed open detail file " + detail + ": " + strerror(errno));
        stats.writeDetail(f);
        const bool bad = ferror(f) != 0;
        // Read before fclose can overwrite it; a failure of fclose itself is reported from the
        // fresh errno.
        const int err = errno;
        if (fclose(f) != 0 || bad) throw failed(detail, bad ? err : errno);
    }
    if (!output.empty()) {
        std::unique_ptr<IOHandle> out(IOHandle::create(output.c_str(), "w"));
        if (!out) throw RuntimeError(name + ": Failed open output file " + output + ": " + strerror(errno));
        RepeatUtils::Model model;
        // Estimation needs the summed statistics of all pieces, so it happens here and not in
        // merge.
        model.estimate(stats, (unsigned)param.min_group_count, param.min_decay);
        const bool ok = model.write(out.get());
        const int err = out->error();
        // close() is skipped when the write has failed, and the code saved above is reported. If
        // only close() fails, the handle is asked again for the newer error.
        if (!ok || out->close() != 0) throw failed(output, ok ? out->error() : err);
    }
}

Algo::Engine* HiFiHPModeler::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

// ---- engine -------------------------------------------------------------------------------------------------

HiFiHPModeler::Engine::Engine(const AlgoContext& c, HiFiHPModeler& a) : Algo::Engine(c, a), param(&a.param) {
    // Clones let each engine set its own contig in init without disturbing the others.
    for (VCFCache* k : a.known) known.push_back(k->clone());
}

HiFiHPModeler::Engine::~Engine() {
    for (VCFCache* k : known) delete k;
}

void HiFiHPModeler::Engine::init() {
    Algo::Engine::init();
    for (VCFCache* k : known) k->setContig(ctx->shard.contig);
}

// Loads the range once and then counts it in one or two passes. It returns early, adding no
// statistics, when no reference bases or no reads are found.
void HiFiHPModeler::Engine::exec(Locus s, Locus e) {
    static TimerStats* tRef = getTimer("fetch_ref");
    static TimerStats* tFetch = getTimer("fetch");
    static TimerStats* tRepeat = getTimer("repeat");
    static TimerStats* tStat = getTimer("stat");
    start = e;
    const int U = param->max_repeat_unit_size, F = param->repeat_extension;
    {
        ScopedTimer scope(tRef);
        uint64_t want;
        RepeatUtils::windowBounds(s, e, U, param->max_repeat_count, F, windowStart, want);
        // Keeps the 64-bit end within the contig before it is cast to Locus for the fetch.
        want = std::min<uint64_t>(want, ctx->contig ? ctx->contig->length : UINT32_MAX);
        window.resize(want > windowStart ? want - windowStart : 0);
        const int n = window.empty() ? 0
                                     : ctx->reference->fetch(ctx->shard.contig, windowStart, (Locus)want, window.data());
        if (n < 1) return;
        window.resize((size_t)n);
        windowEnd = windowStart + (Locus)n;
    }
    {
        ScopedTimer scope(tFetch);
        reads.clear();
        ctx->reads->getReads(s, e, param->read_flag_mask, reads);
        if (reads.empty()) return;
    }
    std::vector<RepeatUtils::RepeatEntry> entries;
    {
        ScopedTimer scope(tRepeat);
        entries = RepeatUtils::findRepeats(window.data(), windowStart, windowEnd, s, e, U, param->min_repeat_count, F);
    }
    RepeatUtils::excludeKnownSites(known, s, e, entries);
    ScopedTimer scope(tStat);
    // Pass 0 uses all reads. In a phased run the passes are 1 and 2, so reads without a haplotype
    // tag are used in neither.
    collect(entries, s, param->phased ? 1 : 0);
    if (param->phased) collect(entries, s, 2);
}

// Counts copies at each repeat from the reads of one haplotype, or from all reads when hp is 0.
void HiFiHPModeler::Engine::collect(const std::vector<RepeatUtils::RepeatEntry>& entries, Locus s, int hp) {
    int want = hp;
    // Rebuilt in each pass with the same haplotype filter as the read loop below, so the profile
    // reflects only the reads being counted.
    RepeatUtils::eventProfile(reads, window.data(), windowStart, windowEnd, param->min_map_qual, profile,
                              hp ? onHaplotype : nullptr, &want);
    std::map<int, int> counts;
    for (size_t k = 0; k < entries.size(); ++k) {
        const RepeatUtils::RepeatEntry& entry = entries[k];
        if (entry.unit.empty()) continue;
        // Entry k starts at s + k + 1: with s = 100, entry 0 is the repeat whose first base is
        // 101.
        const Locus i = s + (Locus)k + 1;
        const int n = (int)entry.unit.size();
        counts.clear();
        int accepted = 0, rejected = 0;
        for (const Read* r : reads) {
            if (hp && haplotypeOf(r) != hp) continue;
            int length = 0;
            const RepeatUtils::Measure m = RepeatUtils::measureRead(r, i, entry.unit, entry.count, window.data(),
                                                                   windowStart, profile, param->min_map_qual, length);
            if (m == RepeatUtils::kRejected) {
                ++rejected;
            } else if (m == RepeatUtils::kAccepted) {
                ++accepted;
                // Counts whole copies, rounding down: 11 bases with a unit of 2 count as 5.
                ++counts[length / n];
            }
        }
        // Must come before stats.add, because counts cannot be taken out again once they are
        // added.
        if (!siteUsable(counts, accepted, rejected, entry.count, param->phased, param->min_decay)) continue;
        RepeatUtils::Code code;
        // Without a code there is no key to store the counts under, so the site is left out.
        if (!RepeatUtils::makeCode(window.data(), windowStart, windowEnd, i, n, entry.count, param->repeat_extension,
                                   code))
            continue;
        stats.add(code, counts);
    }
}

Algo::Result* HiFiHPModeler::Engine::done() {
    Result* r = new Result();
    // Swapping hands the statistics over without copying them and leaves the engine with the new
    // result's empty set.
    r->stats.swap(stats);
    return r;
}

namespace {
TemplateAlgoBuilder<HiFiHPModeler> repeatModelBuilder("RepeatModel", "Germvane");
}  // namespace
