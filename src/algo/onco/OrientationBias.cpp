/*
 * Learns a tumor sample's read-orientation prior from aligned reads and writes it as a table. Each
 * engine walks its shard in steps, counts the bases at each reference position by read
 * orientation, and files a site by its best alternative: none or a single read goes to depth
 * histograms, two or more become a row of the alt table. merge() adds the shards' histograms and
 * rows to the algo's own. close() then reads the table back, folds reverse-complement contexts
 * together and trains the model. The order is constructor, init(), the engines, merge(), close();
 * the histogram sets and the table file are the state that carries results between them.
 */
#include "algo/onco/OrientationBias.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

#include <immintrin.h>

#include "algo/AlgoReadCache.h"
#include "algo/OptionTable.h"
#include "algo/onco/OncoCommon.h"
#include "base/CpuFeatures.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/ParallelFor.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

// The option loop switches on an entry's position here, so the order must match the enum below. A
// new option needs a place in both lists; the null entry ends the table.
const Option kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_map_qual", 1, 0, nullptr},
    {"min_median_map_qual", 1, 0, "Minimum median mapping quality for model training (default: 50)"},
    {"max_depth", 1, 0, "Depth larger than this value will be under the same group (default: 200)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"max_indel_ratio", 1, 0, nullptr},
    {"f1r2_stats", 1, 0, nullptr},
    {"trim_itr_errors", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

enum { kMinBaseQual, kMinMapQual, kMinMedianMapQual, kMaxDepth, kTumorSample, kMaxIndelRatio, kF1r2Stats,
       kTrimItrErrors, kReadFlagMask };

// The quality a deleted position carries.
constexpr int kDeletionQual = 16;

// True for a forward first read and for a reverse second read, the two ends of one F1R2 pair. A
// read that is not paired counts as not first, so it is F1R2 when it is reverse.
bool isF1R2(const Read* r)
{
    const bool reverse = (r->flag & 0x10) != 0;
    const bool first = (r->flag & 0x1) && (r->flag & 0x40);
    return reverse != first;
}

// ferror has to be asked before fclose ends the stream. An earlier write error is reported as EIO,
// because errno may have changed since; the code is also saved before removeOutput can overwrite
// it. On failure the output is removed before the throw.
void closeChecked(FILE* f, const std::string& path)
{
    const bool bad = ferror(f) != 0;
    const int rc = fclose(f);
    const int err = bad ? EIO : errno;
    if (bad || rc != 0) {
        OutputFiles::removeOutput(path);
        throw RuntimeError(formatError("Failed to close file %s: %s\n", path.c_str(), strerror(err)));
    }
}

} // namespace

// ---- the algo -------------------------------------------------------------------------------------------------

OrientationBias::OrientationBias(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    // When usage was printed the object stays half built: outputPath is empty and no table is
    // open, which listFiles() and close() both test for.
    if (printUsage("-i input.bam -r reference.fasta",
                   "         --algo %s [algo_options] output_orientation_prior.tsv\n\n", kOptions))
        return;
    OptionTable table(kOptions);
    int index = 0;
    std::string flagMaskText;
    bool haveFlagMask = false;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0)
            throw InvalidArgument(name + ": unknown option");
        const char* option = kOptions[index].name;
        const char* v = optarg ? optarg : "";
        switch (index) {
        case kMinBaseQual: minBaseQual = onco::intOption(name, option, v, 0, 255); break;
        case kMinMapQual: minMapQual = onco::intOption(name, option, v, 0, 255); break;
        case kMinMedianMapQual: minMedianMapQual = onco::intOption(name, option, v, 0, 255); break;
        case kMaxDepth: maxDepth = onco::intOption(name, option, v, 1, INT_MAX); break;
        case kTumorSample: tumorSample = v; break;
        case kMaxIndelRatio: maxIndelRatio = static_cast<float>(strtod(v, nullptr)); break;
        case kF1r2Stats: f1r2StatsPrefix = v; break;
        case kTrimItrErrors: trimItrErrors = onco::intOption(name, option, v, 0, 1); break;
        case kReadFlagMask:
            flagMaskText = v;
            haveFlagMask = true;
            break;
        default: throw InvalidArgument(name + ": unknown option");
        }
    }
    // Parsed after the loop, so a repeated option takes effect with its last text alone. Without
    // the option the mask keeps its default.
    if (haveFlagMask)
        readFlagMask = parseReadFlagMask(readFlagMask, flagMaskText.c_str(), readFlagFixedBits);
    // Has to follow the option loop, since max_depth sets the bins. Both histogram sets below hold
    // a plain pointer to this object, so it must live as long as they do.
    depthBins = std::make_unique<DepthBins>(maxDepth);

    if (optind >= argc)
        throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc)
        throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? formatError("%s: Missing reference", name.c_str())
                                        : formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reads)
        throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    if (tumorSample.empty())
        throw InvalidArgument(name + ": Missing tumor sample name");
    // A missing header, or groups without a sample name, leave this false. A misspelled sample
    // name thus stops the run here and does not end in an empty table.
    bool found = false;
    if (const ReadFileHeader* header = ctx.reads->getHeader())
        for (const ReadGroup* g : header->readGroups)
            if (g->sample && tumorSample == g->sample)
                found = true;
    if (!found)
        throw InvalidArgument(name + ": sample name not found: " + tumorSample + ".");

    // With a prefix the histograms and the table are kept as outputs, and the table is opened at
    // once. Without one the table is a temporary file that init() creates.
    if (!f1r2StatsPrefix.empty()) {
        refHistogramPath = f1r2StatsPrefix + ".ref_histogram";
        altHistogramPath = f1r2StatsPrefix + ".alt_histogram";
        altTablePath = f1r2StatsPrefix + ".alt_table";
        openAltTable();
    } else {
        altTableIsTemporary = true;
    }

    refHistograms = DepthHistogramSet(OrientationContexts::allContexts(), depthBins.get());
    altHistograms = DepthHistogramSet(OrientationContexts::allAltKeys(), depthBins.get());

    // This cache serves as the pattern that each engine clones, so the filters are added here,
    // before an engine can exist.
    readCache = std::make_unique<AlgoReadCache>(name, ctx, readFlagMask);
    char text[64];
    snprintf(text, sizeof text, "min_map_qual=%d", minMapQual);
    if (!readCache->add("MapQualFilter", text))
        throw RuntimeError(name + ": failed to instantiate the \"MapQualFilter\" read filter\n");
    snprintf(text, sizeof text, "min_read_len=%d", 30);
    if (!readCache->add("ReadLengthFilter", text))
        throw RuntimeError(name + ": failed to instantiate the \"ReadLengthFilter\" read filter\n");
    if (trimItrErrors != 0) {
        snprintf(text, sizeof text, "min_palindrome_size=%d", 5);
        if (!readCache->add("ClipPalindromeReadTransform", text))
            throw RuntimeError(name + ": failed to instantiate the \"ClipPalindromeReadTransform\" read filter\n");
    }
}

// Writes the '#' line and the column line that readOrientationAltTable passes over. The columns
// must stay in the order in which exec() formats its rows and parseAltRows reads them.
void OrientationBias::openAltTable()
{
    altTableFile = OutputFiles::openOutput(altTablePath, "w");
    if (!altTableFile)
        throw InvalidArgument(name + ": cannot open file " + altTablePath + ", " + strerror(errno));
    fprintf(altTableFile, "#<METADATA>SAMPLE=%s\n", tumorSample.c_str());
    fputs("context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n", altTableFile);
}

void OrientationBias::init()
{
    Algo::init();
    // The test on altTableFile keeps a second call from opening another temporary file over one in
    // use.
    if (altTableIsTemporary && !altTableFile) {
        altTablePath = tempfile(ctx->temp_dir, outputPath + ".alt_table", 0);
        openAltTable();
    }
}

// The file is still set here only if close() did not take it over, as when a run stops early. A
// temporary table is then deleted as well; a kept one is just closed.
OrientationBias::~OrientationBias()
{
    if (altTableFile) {
        fclose(altTableFile);
        if (altTableIsTemporary)
            unlink(altTablePath.c_str());
    }
}

// Nothing is listed after a usage call, when outputPath is empty. The temporary table is left out,
// because it does not outlast close().
void OrientationBias::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const
{
    if (outputPath.empty())
        return;
    outputs.push_back(outputPath);
    if (!f1r2StatsPrefix.empty()) {
        outputs.push_back(refHistogramPath);
        outputs.push_back(altHistogramPath);
        outputs.push_back(altTablePath);
    }
}

uint32_t OrientationBias::pieceLengthHint(uint64_t workBases) const
{
    // One 128th of the work, held between 50,000 and 1,000,000 bases: 12,800,000 bases give
    // 100,000, while 1,280,000 would give 10,000 and are raised to 50,000.
    return static_cast<uint32_t>(std::clamp<uint64_t>(workBases / 128, 50000, 1000000));
}

Algo::Engine* OrientationBias::createEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// Takes ownership of the result, so it is freed on each way out, including the early return for
// another type. No lock is taken here: the histograms and the file are shared, so calls must not
// overlap.
void OrientationBias::merge(const Shard&, Algo::Result* base)
{
    std::unique_ptr<Algo::Result> owned(base);
    auto* r = dynamic_cast<Result*>(base);
    if (!r)
        return;
    // Keys the set does not know are passed over. Adding depth by depth lets the histogram put
    // exact depths into its own bins, which the engines know nothing about.
    auto add = [](DepthHistogramSet& set, const std::map<std::string, std::map<int, int>>& sites) {
        for (const auto& [key, byDepth] : sites) {
            auto it = set.histograms.find(key);
            if (it == set.histograms.end())
                continue;
            for (const auto& [depth, count] : byDepth)
                it->second.add(depth, count);
        }
    };
    add(refHistograms, r->refSites);
    add(altHistograms, r->altSites);
    // The return value is not looked at; the stream remembers a failed write, and close() finds it
    // with ferror.
    fwrite(r->altTableRows.data(), 1, r->altTableRows.size(), altTableFile);
}

// Writes one column per key and one row per depth bin, labelled with the bin's lower bound.
// close() calls it before folding, so the file shows the contexts as they were counted, not the
// canonical ones.
void OrientationBias::writeHistogramFile(const DepthHistogramSet& set, const std::string& path) const
{
    if (path.empty())
        return;
    FILE* f = OutputFiles::openOutput(path, "w");
    if (!f)
        throw InvalidArgument(name + ": cannot open file " + path + ", " + strerror(errno));
    fprintf(f, "## htsjdk.samtools.metrics.StringHeader\n# %s\n\n", tumorSample.c_str());
    fputs("## HISTOGRAM    java.lang.Integer\n", f);
    fputs("depth", f);
    for (const std::string& key : set.keys)
        fprintf(f, "\t%s", key.c_str());
    fputc('\n', f);
    // The histograms are looked up once, in key order, so that the columns match the heading; at()
    // throws if a key has no histogram.
    std::vector<const DepthHistogram*> columns;
    for (const std::string& key : set.keys)
        columns.push_back(&set.histograms.at(key));
    for (int b = 0; b < set.bins->binCount; ++b) {
        fprintf(f, "%d", set.bins->lowerBounds[b]);
        // A histogram's count vector may be shorter than the number of bins; the bins past its end
        // print as 0.
        for (const DepthHistogram* h : columns)
            fprintf(f, "\t%ld", static_cast<long>(static_cast<uint32_t>(
                                    static_cast<size_t>(b) < h->counts.size() ? h->counts[b] : 0)));
        fputc('\n', f);
    }
    closeChecked(f, path);
}

namespace {

bool isTableSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The canonical context of a row's first field (its first three letters, upper-case bases only) as an index
// into canonicalContexts(), with whether the row must be turned; -1 for a context that is not one.
int canonicalIndex(const char* field, size_t length, bool& turned)
{
    if (length < 3)
        return -1;
    // Built once, at the first call. The language guards the initialisation of a local static,
    // which matters because parseAltRows runs in several pool tasks at a time.
    static const std::map<std::string, int> index = [] {
        std::map<std::string, int> m;
        const std::vector<std::string>& canonical = OrientationContexts::canonicalContexts();
        for (size_t i = 0; i < canonical.size(); ++i)
            m[canonical[i]] = static_cast<int>(i);
        return m;
    }();
    const auto& canonicalOf = OrientationContexts::canonicalContextOf();
    const std::string context(field, 3);
    auto c = canonicalOf.find(context);
    if (c == canonicalOf.end())
        return -1;
    turned = c->second != context;
    return index.at(c->second);
}

// One alt-table row, turned to its canonical context.
struct AltRow {
    // Holds no context, since the row's place in the outer vector gives it. The full
    // OrientationSite with its string is made later, in readOrientationAltTable.
    int32_t refCount, altCount, refF1R2, altF1R2, depth;
    char alt;
};

// The rows of the lines in [begin, end) (whole lines, the header already passed), per canonical context in
// line order, read as readAltTable describes.
void parseAltRows(const char* begin, const char* end, std::vector<std::vector<AltRow>>& out)
{
    const char* fields[7];
    size_t lengths[7];
    for (const char* line = begin; line < end;) {
        const char* stop = static_cast<const char*>(memchr(line, '\n', size_t(end - line)));
        const char* next = stop ? stop + 1 : end;
        if (*line == '#') {
            line = next;
            continue;
        }
        int n = 0;
        // Fields are split at runs of white space. Text after the seventh is ignored, and a line
        // with fewer than seven, such as a blank one, is dropped below.
        for (const char* at = line; n < 7;) {
            while (at < next && isTableSpace(*at))
                ++at;
            const char* field = at;
            while (at < next && !isTableSpace(*at))
                ++at;
            if (at == field)
                break;
            fields[n] = field;
            lengths[n] = size_t(at - field);
            ++n;
        }
        // Moved on before the checks, so that each continue below goes to the next line and cannot
        // loop on this one.
        line = next;
        if (n < 7)
            continue;
        bool turned = false;
        const int c = canonicalIndex(fields[0], lengths[0], turned);
        if (c < 0)
            continue;
        // Each number ends at the white space after its field.
        auto number = [&](int f) { return static_cast<int32_t>(strtol(fields[f], nullptr, 10)); };
        AltRow s;
        s.refCount = number(1);
        s.altCount = number(2);
        s.refF1R2 = number(3);
        s.altF1R2 = number(4);
        s.depth = number(5);
        s.alt = fields[6][0];
        // Seen from the other strand, the alternative becomes its complement and F1R2 reads become
        // F2R1, so the F1R2 counts are replaced by the rest of the total. With refCount 30 and
        // refF1R2 12, the turned row has refF1R2 18; refCount, altCount and depth stay.
        if (turned) {
            s.alt = OrientationContexts::complementBase(s.alt);
            s.refF1R2 = s.refCount - s.refF1R2;
            s.altF1R2 = s.altCount - s.altF1R2;
        }
        out[c].push_back(s);
    }
}

} // namespace

std::map<std::string, std::vector<OrientationSite>> OrientationBias::readAltTable(const char* path) const
{
    return readOrientationAltTable(name, path, ctx->coop);
}

// Reads the table in blocks and carries the unfinished last line of one block into the next.
// blockBytes affects memory and the split into tasks, not the rows or their order. The result has
// an entry for each canonical context, with an empty vector where no row was found.
std::map<std::string, std::vector<OrientationSite>> readOrientationAltTable(const std::string& name,
                                                                            const char* path, thread_coop* pool,
                                                                            size_t blockBytes)
{
    const std::vector<std::string>& canonical = OrientationContexts::canonicalContexts();
    std::vector<std::vector<OrientationSite>> rows(canonical.size());
    std::unique_ptr<IOHandle> in(IOHandle::create(path, "r"));
    if (!in)
        throw InvalidArgument(name + ": cannot open file " + path + ", " + strerror(errno));
    // The file is read in blocks of whole lines; each block's lines are cut into parts parsed as pool tasks, and
    // each context's rows are then made from the parts in line order (one task per context).
    const size_t kBlock = std::max<size_t>(blockBytes, 1);
    // Aims at 16 parts per block, but no part size above 1 MiB: an 8 MiB block is cut at about 512
    // KiB, a 64 MiB block at about 1 MiB. The lower limit of 1 keeps the cutting loop moving for
    // tiny blocks.
    const size_t kPart = std::clamp<size_t>(kBlock / 16, 1, size_t(1) << 20);
    std::unique_ptr<char[]> block;
    size_t capacity = 0, carried = 0;
    bool headerSeen = false, atEnd = false;
    while (!atEnd) {
        // The buffer must hold the carried text, a full block and the closing zero byte. It grows
        // when more is carried than before: with a block of 1000 and 300 bytes carried, 1301 are
        // needed. Just the carried bytes are worth copying.
        if (capacity < carried + kBlock + 1) {
            std::unique_ptr<char[]> grown(new char[carried + kBlock + 1]);
            if (carried > 0)
                memcpy(grown.get(), block.get(), carried);
            block.swap(grown);
            capacity = carried + kBlock + 1;
        }
        size_t filled = carried;
        // A read may return fewer bytes than asked for, so it is repeated until the block is full
        // or 0 marks the end of the file.
        while (filled < carried + kBlock) {
            const int64_t n = in->read(block.get() + filled, int64_t(carried + kBlock - filled));
            if (n < 0)
                throw RuntimeError(formatError("Failed to read file %s: %s\n", path, in->strerror()));
            if (n == 0) {
                atEnd = true;
                break;
            }
            filled += size_t(n);
        }
        block[filled] = '\0';
        // Whole lines only; the rest waits for the next block (or is the last line at the end).
        size_t usable = filled;
        // A block without a line end gives usable 0: all of it is carried, and the next round
        // reads more of the same long line. At the end of the file everything is usable, even if
        // the last line has no line end.
        if (!atEnd) {
            const char* last = static_cast<const char*>(memrchr(block.get(), '\n', filled));
            usable = last ? size_t(last - block.get()) + 1 : 0;
        }
        const char* begin = block.get();
        const char* end = begin + usable;
        // Comment lines, then the header line, are passed over before any row.
        while (!headerSeen && begin < end) {
            const char* stop = static_cast<const char*>(memchr(begin, '\n', size_t(end - begin)));
            const char* next = stop ? stop + 1 : end;
            if (*begin != '#')
                headerSeen = true;
            begin = next;
        }
        // Each cut is put just after the first line end at or beyond kPart bytes, so a part holds
        // whole lines and may exceed kPart. With kPart 100 and the next line end at offset 130,
        // the second part starts at 131. With no usable text there is one empty part.
        std::vector<const char*> cuts{begin};
        while (size_t(end - cuts.back()) > kPart) {
            const char* at = cuts.back() + kPart;
            const char* stop = static_cast<const char*>(memchr(at, '\n', size_t(end - at)));
            if (!stop)
                break;
            cuts.push_back(stop + 1);
        }
        cuts.push_back(end);
        std::vector<std::vector<std::vector<AltRow>>> parts(cuts.size() - 1);
        // Each task writes to its own parts[i] alone, so no lock is needed.
        forEachIndex(pool, parts.size(), [&](size_t i) {
            parts[i].resize(canonical.size());
            parseAltRows(cuts[i], cuts[i + 1], parts[i]);
        });
        // Here a task owns one context's rows. Going through the parts in order restores the
        // file's line order, however the parsing tasks were scheduled.
        forEachIndex(pool, canonical.size(), [&](size_t c) {
            size_t count = rows[c].size();
            for (const auto& part : parts)
                count += part[c].size();
            // Reserving at least twice the old capacity keeps the rows from being moved again at
            // each block. With capacity 1000, a count of 1100 reserves 2000 and a count of 5000
            // reserves 5000.
            if (count > rows[c].capacity())
                rows[c].reserve(std::max(count, 2 * rows[c].capacity()));
            for (const auto& part : parts)
                for (const AltRow& r : part[c]) {
                    OrientationSite& s = rows[c].emplace_back();
                    s.context = canonical[c];
                    s.refCount = r.refCount;
                    s.altCount = r.altCount;
                    s.refF1R2 = r.refF1R2;
                    s.altF1R2 = r.altF1R2;
                    s.depth = r.depth;
                    s.alt = r.alt;
                }
        });
        carried = filled - usable;
        // memmove, because the carried tail and its new place at the front may overlap.
        memmove(block.get(), block.get() + usable, carried);
    }
    std::map<std::string, std::vector<OrientationSite>> table;
    for (size_t c = 0; c < canonical.size(); ++c)
        table[canonical[c]] = std::move(rows[c]);
    return table;
}

// Finishes the run; the steps depend on their order. The table must be closed before it is read,
// the histogram files written before the folding, and the folding done before the model learns.
// Without an open table, as after usage or on a second call, it does nothing.
void OrientationBias::close()
{
    if (!altTableFile)
        return;
    FILE* f = altTableFile;
    // Cleared before anything can throw, so that the destructor does not close the same stream
    // twice.
    altTableFile = nullptr;
    if (altTableIsTemporary) {
        const bool bad = ferror(f) != 0;
        const int rc = fclose(f);
        if (bad || rc != 0)
            throw RuntimeError(formatError("Failed to close file %s: %s\n", altTablePath.c_str(),
                                           strerror(bad ? EIO : errno)));
    } else {
        closeChecked(f, altTablePath);
    }
    // The staged copy of a kept table is where the rows are until the run commits.
    altTable = readAltTable(OutputFiles::currentPath(altTablePath).c_str());
    if (!f1r2StatsPrefix.empty()) {
        writeHistogramFile(refHistograms, refHistogramPath);
        writeHistogramFile(altHistograms, altHistogramPath);
    } else {
        // The rows are in memory now, so the temporary file is no longer needed.
        unlink(altTablePath.c_str());
    }

    using namespace OrientationContexts;
    // A context and its reverse complement describe the same site seen from the two strands, for
    // example ACG and CGT, so their counts are joined under the canonical one. The key list is
    // then narrowed, leaving the folded partners out of the training.
    for (const std::string& c : canonicalContexts())
        refHistograms.foldInto(c, reverseComplement(c));
    refHistograms.keys = canonicalContexts();
    // A key reads context, alternative, orientation: in ACG_T_F1R2 the alternative is key[4]. Its
    // partner turns all three and is CGT_A_F2R1, since a change of strand also swaps the
    // orientation.
    for (const std::string& key : canonicalAltKeys()) {
        const std::string context = key.substr(0, 3);
        const bool f1r2 = key.compare(key.size() - 4, 4, "F1R2") == 0;
        const std::string partner = reverseComplement(context) + "_" + complementBase(key[4]) +
                                    (f1r2 ? "_F2R1" : "_F1R2");
        altHistograms.foldInto(key, partner);
    }
    altHistograms.keys = canonicalAltKeys();

    OrientationBiasModel model;
    model.prepareLearning();
    model.learn(refHistograms, altHistograms, altTable, ctx->coop);
    model.writePriorTable(outputPath.c_str(), tumorSample, name.c_str());
}

// ---- the engine -----------------------------------------------------------------------------------------------

OrientationBias::Engine::Engine(const AlgoContext& ctx, OrientationBias& algo)
    : Algo::Engine(ctx, algo), owner(algo), cache(algo.readCache->clone(ctx))
{
}

OrientationBias::Engine::~Engine() = default;

void OrientationBias::Engine::init()
{
    Algo::Engine::init();
    // Just the rows are cleared here; the depth counts were already emptied when done() moved them
    // out.
    altTableRows.clear();
}

// Counts one step, the sites in [begin, stepEnd), and files each as a histogram entry or a table
// row. Reads are tallied first and sites judged afterwards, because a site's depth, indel share
// and median quality need all of its reads.
void OrientationBias::Engine::exec(Locus begin, Locus stepEnd)
{
    // The cache is given the end of the step before, as start is overwritten only after this call.
    cache->advance(start);
    start = stepEnd;
    // A site's context needs the base on either side, so one more base is fetched at each end. For
    // begin 1000 and stepEnd 2000 the bases 999 to 2000 are fetched: 1002 bases, giving 1000
    // sites. At begin 0 there is no base before, and the first site is position 1.
    const Locus f = begin > 0 ? begin - 1 : 0;
    int g;
    {
        ScopedTimer timer(getTimer("fetch_ref"));
        refBases.resize(stepEnd + 1 - f);
        g = ctx->reference->fetch(ctx->shard.contig, f, stepEnd + 1, refBases.data());
    }
    if (g <= 0)
        return;
    // Near the contig's end fewer bases come back, and reads are fetched just as far as the
    // reference reaches.
    const Locus readEnd = std::min<Locus>(stepEnd, f + g);
    {
        ScopedTimer timer(getTimer("fetch"));
        reads.clear();
        if (cache->fetch(begin, readEnd, reads) == 0)
            return;
    }
    ScopedTimer timer(getTimer("build_stats"));
    // Site i is the reference position firstSitePos + i, its context refBases[i .. i + 2].
    const int n = g >= 3 ? g - 2 : 0;
    siteCount = n;
    packedCounts.assign(size_t(n), 0);
    packedF1R2.assign(size_t(n), 0);
    // The wide arrays may still hold the last step's counts; widenCounts() zeroes them at its
    // first call after this reset.
    widened = false;
    deletions.assign(size_t(n), 0);
    indels.assign(size_t(n), 0);
    mapQuals.assign(size_t(n), OrientationMapQuals());
    // The main mapping quality: the one most of the step's reads carry, if it reaches the median threshold.
    const int32_t threshold = owner.minMedianMapQual;
    // Reads with this value skip the per-site quality bookkeeping. On equal counts the lowest
    // value wins. The value -1 matches no read, so then each read is booked as low or other.
    int32_t mainMapQual = -1;
    {
        std::array<int32_t, 256> byValue{};
        for (const Read* r : reads)
            ++byValue[r->mapq];
        int32_t most = 0;
        for (int q = 0; q < 256; ++q)
            if (byValue[q] > most) {
                most = byValue[q];
                mainMapQual = q;
            }
        if (mainMapQual < threshold)
            mainMapQual = -1;
    }
    const Locus firstSitePos = std::max<Locus>(begin, 1);
    int packedReads = 0;
    for (const Read* r : reads) {
        // A packed word has 16 bits per base and a read adds at most one to a site, so the words
        // are emptied after kPackedReads reads, before a field can overflow into its neighbour.
        // Reads that countRead() turns away are counted too, which errs on the early side.
        if (packedReads == kPackedReads) {
            widenCounts();
            packedReads = 0;
        }
        countRead(r, begin, readEnd, firstSitePos, mainMapQual);
        ++packedReads;
    }
    // If the counts were widened once, the remainder must follow, since the loop below reads
    // either the wide arrays or the packed words, not both.
    if (widened)
        widenCounts();
    const auto& code = OrientationContexts::orientationBaseCode;
    static const char kACGT[] = "ACGT";
    for (int i = 0; i < n; ++i) {
        const int c1 = code[static_cast<unsigned char>(refBases[i + 1])];
        int32_t c[4], f1r2[4], depth;
        bool refOnly = false;  // only reference bases (most sites): c and f1r2 are not needed
        if (widened) {
            std::copy_n(&wideCounts[4 * size_t(i)], 4, c);
            std::copy_n(&wideF1R2[4 * size_t(i)], 4, f1r2);
            depth = c[0] + c[1] + c[2] + c[3];
            if (depth <= 0)
                continue;
        } else {
            const uint64_t packed = packedCounts[i];
            if (packed == 0)
                continue;
            // The fields follow the codes A 0, C 1, G 2, T 3 in 16-bit steps. For reference C and
            // 30 matching reads the word is 30 shifted by 16, all other fields are 0, and the
            // shift back gives depth 30. The mask with 3 keeps the shift in range for other
            // letters.
            const unsigned refShift = 16 * (unsigned(c1) & 3);
            if (static_cast<unsigned>(c1) <= 3 && (packed & ~(uint64_t(0xffff) << refShift)) == 0) {
                refOnly = true;
                depth = int32_t(packed >> refShift);
            } else {
                for (int b = 0; b < 4; ++b) {
                    c[b] = int32_t((packed >> (16 * b)) & 0xffff);
                    f1r2[b] = int32_t((packedF1R2[i] >> (16 * b)) & 0xffff);
                }
                depth = c[0] + c[1] + c[2] + c[3];
            }
        }
        // A site counts only with a context of A, C, G and T.
        const int c0 = code[static_cast<unsigned char>(refBases[i])];
        const int c2 = code[static_cast<unsigned char>(refBases[i + 2])];
        if (static_cast<unsigned>(c0) > 3 || static_cast<unsigned>(c1) > 3 || static_cast<unsigned>(c2) > 3)
            continue;
        // Written as a negated comparison, so that a ratio that is not a number rejects the site.
        // With ratio 0.5 and depth 30, 15 indels pass and 16 do not. The median covers deleted
        // positions too, hence depth plus deletions.
        if (!(static_cast<float>(depth) * owner.maxIndelRatio >= static_cast<float>(indels[i])) ||
            !mapQuals[i].medianAtLeast(int64_t(depth) + deletions[i], mainMapQual, threshold))
            continue;
        // Numbers the contexts 0 to 63; ACG is 16 * 0 + 4 * 1 + 2 = 6. done() turns the number
        // back into letters.
        const int context = 16 * c0 + 4 * c1 + c2;
        if (refOnly) {
            refDepths[context].add(depth);
            continue;
        }
        // The alternative: the largest count, the first of A, C, G, T on ties.
        int alt = -1;
        int32_t altCount = 0;
        for (int b = 0; b < 4; ++b)
            if (b != c1 && c[b] > altCount) {
                altCount = c[b];
                alt = b;
            }
        // Reached by sites without an alternative after a widening, when the packed shortcut above
        // was not taken.
        if (c[c1] > 0 && altCount == 0) {
            refDepths[context].add(depth);
        } else if (altCount == 1) {
            // Eight slots per context: two orientations for each alternative. ACG with T seen on
            // an F1R2 read is 8 * 6 + 2 * 3 + 1 = 55. With one alternative read, its F1R2 count
            // can be just 0 or 1.
            altDepths[8 * context + 2 * alt + (f1r2[alt] >= 1 ? 1 : 0)].add(depth);
        } else if (altCount >= 2) {
            // The row is formatted here, on the walker's thread; merge only appends it to the file.
            char line[80];
            char* at = std::copy_n(&refBases[i], 3, line);
            // The depth column is reference plus chosen alternative, without further bases: 30
            // reference reads, 4 of the alternative and 1 of a third base give 34, while the
            // histograms would take all 35. Three letters, five tabbed numbers of up to ten digits
            // and the ending need 61 characters, so the line fits.
            for (const int32_t v : {c[c1], altCount, f1r2[c1], f1r2[alt], c[c1] + altCount}) {
                *at++ = '\t';
                at = std::to_chars(at, line + sizeof line, v).ptr;
            }
            *at++ = '\t';
            *at++ = kACGT[alt];
            *at++ = '\n';
            altTableRows.append(line, size_t(at - line));
        }
    }
}

// Tells whether the median of count mapping qualities reaches the threshold without keeping a
// list. Known are the number and largest of the low values and the number and smallest of the
// other ones; the remaining entries all equal mainValue. An empty site has median 0.
bool OrientationMapQuals::mixedMedianAtLeast(int64_t count, int32_t mainValue, int32_t threshold) const
{
    if (count <= 0)
        return threshold <= 0;
    // The sorted list holds the low values first: its entry k reaches the threshold exactly when k >= low.
    const int64_t half = count / 2;
    // For 5 entries the middle one is entry 2, which passes when low is at most 2. For 6 the
    // middle pair is 2 and 3: low up to 2 passes, low from 4 fails, and just low 3 needs the
    // values themselves.
    if (count % 2 || low != half)
        return low <= half - (count % 2 ? 0 : 1);
    // Entries half - 1 and half straddle the threshold: the largest low value and the smallest other one.
    int32_t high = other > 0 ? otherMin : 255;
    if (count - low - other > 0)
        high = std::min(high, mainValue);
    // The mean is cut to a whole number: 40 and 60 give 50 and pass a threshold of 50, while 39
    // and 60 give 49 and fail.
    return (int64_t(lowMax) + high) / 2 >= threshold;
}

// Moves the packed 16-bit counts into 32-bit ones, four per site in the order A, C, G, T, and
// clears the packed words for the next reads. It adds to what is there, so it can run many times
// in a step.
void OrientationBias::Engine::widenCounts()
{
    const size_t n = size_t(siteCount);
    if (!widened) {
        wideCounts.assign(4 * n, 0);
        wideF1R2.assign(4 * n, 0);
        widened = true;
    }
    for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) {
            wideCounts[4 * i + size_t(b)] += int32_t((packedCounts[i] >> (16 * b)) & 0xffff);
            wideF1R2[4 * i + size_t(b)] += int32_t((packedF1R2[i] >> (16 * b)) & 0xffff);
        }
    std::fill(packedCounts.begin(), packedCounts.end(), 0);
    std::fill(packedF1R2.begin(), packedF1R2.end(), 0);
}

namespace {

// A read base's step in a packed count word: 1 in the 16 bits of its code (A, C, G, T in either case), 0 for any
// other letter or a quality at or below minQual.
inline uint64_t packedStep(char base, uint8_t qual, int minQual)
{
    const int b = OrientationContexts::orientationBaseCode[static_cast<unsigned char>(base)];
    // The quality must be above minQual, not equal: with minQual 20 a G of quality 21 yields 1 in
    // bits 32 to 47, and one of quality 20 yields 0. Subtracting counted from 0 gives a mask of
    // all ones or none, which avoids a branch.
    const uint32_t counted = uint32_t(qual > minQual) & uint32_t(static_cast<unsigned>(b) <= 3);
    return (uint64_t(1) << (16 * (unsigned(b) & 3))) & (uint64_t(0) - counted);
}

// The packed steps of length bases added to counts (and to f1r2, when not null), four sites at a time.
__attribute__((target("avx2"))) void addPackedAvx2(const char* bases, const uint8_t* quals, int length, int minQual,
                                                   uint64_t* counts, uint64_t* f1r2)
{
    const __m256i lower = _mm256_set1_epi64x(0x20);
    const __m256i floor = _mm256_set1_epi64x(minQual);
    const __m256i a = _mm256_set1_epi64x('a'), c = _mm256_set1_epi64x('c');
    const __m256i g = _mm256_set1_epi64x('g'), t = _mm256_set1_epi64x('t');
    const __m256i stepA = _mm256_set1_epi64x(1), stepC = _mm256_set1_epi64x(int64_t(1) << 16);
    const __m256i stepG = _mm256_set1_epi64x(int64_t(1) << 32), stepT = _mm256_set1_epi64x(int64_t(1) << 48);
    int k = 0;
    // Each round loads exactly four bases and four qualities, so nothing past length is read.
    for (; k + 4 <= length; k += 4) {
        int32_t b4, q4;
        memcpy(&b4, bases + k, 4);
        memcpy(&q4, quals + k, 4);
        // Either case: a byte with the 0x20 bit set is a, c, g or t only when it was one of A, C, G, T, a, c, g, t.
        const __m256i b = _mm256_or_si256(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(b4)), lower);
        const __m256i q = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(q4));
        // At most one of the four letters can match in a lane, so joining the masked steps leaves
        // a single step or zero.
        __m256i step = _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi64(b, a), stepA),
                                       _mm256_and_si256(_mm256_cmpeq_epi64(b, c), stepC));
        step = _mm256_or_si256(step, _mm256_and_si256(_mm256_cmpeq_epi64(b, g), stepG));
        step = _mm256_or_si256(step, _mm256_and_si256(_mm256_cmpeq_epi64(b, t), stepT));
        step = _mm256_and_si256(step, _mm256_cmpgt_epi64(q, floor));
        __m256i* at = reinterpret_cast<__m256i*>(counts + k);
        _mm256_storeu_si256(at, _mm256_add_epi64(_mm256_loadu_si256(at), step));
        if (f1r2) {
            __m256i* f = reinterpret_cast<__m256i*>(f1r2 + k);
            _mm256_storeu_si256(f, _mm256_add_epi64(_mm256_loadu_si256(f), step));
        }
    }
    // The last one to three bases: of 10 bases, 8 go through the vector loop and 2 through here.
    for (; k < length; ++k) {
        const uint64_t step = packedStep(bases[k], quals[k], minQual);
        counts[k] += step;
        if (f1r2)
            f1r2[k] += step;
    }
}

void addPackedScalar(const char* bases, const uint8_t* quals, int length, int minQual, uint64_t* counts,
                     uint64_t* f1r2)
{
    for (int k = 0; k < length; ++k) {
        const uint64_t step = packedStep(bases[k], quals[k], minQual);
        counts[k] += step;
        if (f1r2)
            f1r2[k] += step;
    }
}

bool haveAvx2()
{
    static const bool has = cpuHasAvx2();
    return has;
}

} // namespace

// Kind is 0 for the step's main mapping quality, 1 for one below the threshold and 2 for any
// other. As a template argument it is settled outside the per-base loop. bases and quals start at
// q0, the site arrays at i0, and the caller has already cut length to the step's sites.
template <int Kind>
void OrientationBias::Engine::countBases(const char* bases, const uint8_t* quals, int q0, int i0, int length,
                                         bool f1r2, int32_t mapq)
{
    const int minQual = owner.minBaseQual;
    uint64_t* counts = packedCounts.data() + i0;
    // F1R2 reads are counted in both arrays and the others in the first alone, so F2R1 is the
    // difference between the two.
    uint64_t* f1r2Counts = f1r2 ? packedF1R2.data() + i0 : nullptr;
    // Main-quality reads leave mapQuals untouched; the median test infers their number from the
    // site's total count.
    if constexpr (Kind == 0) {
        if (haveAvx2())
            addPackedAvx2(bases + q0, quals + q0, length, minQual, counts, f1r2Counts);
        else
            addPackedScalar(bases + q0, quals + q0, length, minQual, counts, f1r2Counts);
        return;
    }
    // A base that does not count adds zero, so that the loop has no branch on the quality or the letter.
    OrientationMapQuals* site = mapQuals.data() + i0;
    for (int k = 0; k < length; ++k) {
        const uint64_t step = packedStep(bases[q0 + k], quals[q0 + k], minQual);
        const int32_t counted = step != 0 ? 1 : 0;
        counts[k] += step;
        if (f1r2Counts)
            f1r2Counts[k] += step;
        if constexpr (Kind == 1) {
            site[k].low += counted;
            // For a counted base the mask is all ones and gives mapq; otherwise it gives 0, which
            // cannot raise the maximum. The 255 below plays the same part for the minimum.
            site[k].lowMax = std::max(site[k].lowMax, mapq & -counted);
        } else {
            site[k].other += counted;
            site[k].otherMin = std::min(site[k].otherMin, counted ? mapq : 255);
        }
    }
}

void OrientationBias::Engine::countRead(const Read* r, Locus begin, Locus readEnd, Locus firstSitePos,
                                        int32_t mainMapQual)
{
    if (!r->rg || r->end <= r->pos)
        return;
    // The sample is compared again only when the read group changes.
    if (r->rg != lastGroup) {
        lastGroup = r->rg;
        lastGroupIsTumor = r->rg->sample && owner.tumorSample == r->rg->sample;
    }
    if (!lastGroupIsTumor)
        return;
    ReadBlock blk;
    r->initBlocks(blk, r->pos, r->end, BLOCK_MATCH | BLOCK_DEL);
    // Has to come before the walk, because it narrows the window that nextBlock() goes through.
    onco::clipShortFragment(*r, blk);
    const bool f1r2 = isF1R2(r);
    const uint8_t* quals = r->getQuals();
    const char* bases = r->getBases();
    const int n = siteCount;
    const int32_t mapq = r->mapq;
    const int32_t threshold = owner.minMedianMapQual;
    // With main quality 60 and threshold 50, a read of 60 is kind 0, one of 30 is kind 1 and one
    // of 55 is kind 2.
    const int kind = mapq == mainMapQual ? 0 : mapq < threshold ? 1 : 2;
    auto siteAt = [&](int64_t pos) -> int {
        const int64_t i = pos - int64_t(firstSitePos);
        return i >= 0 && i < n ? static_cast<int>(i) : -1;
    };
    const int minQual = owner.minBaseQual;
    while (r->nextBlock(blk)) {
        // Blocks come in rising reference order, so the first one past the step ends the walk,
        // while one before it is just skipped.
        if (blk.rstart >= readEnd)
            break;
        if (blk.rend <= begin)
            continue;
        if (blk.kind == BLOCK_DEL) {
            // Deleted positions count only if min_base_qual is below 16: at 20 they add nothing,
            // at 10 each one adds an indel and a deletion. Their mapping quality joins the median,
            // to match the deletions added to its count in exec().
            if (kDeletionQual > minQual)
                for (uint32_t p = blk.rstart; p < blk.rend; ++p)
                    if (const int i = siteAt(p); i >= 0) {
                        ++indels[i];
                        ++deletions[i];
                        if (kind != 0)
                            mapQuals[i].add(mapq, mainMapQual, threshold);
                    }
            continue;
        }
        if (blk.rend <= blk.rstart)
            continue;
        bool countedBefore = false;
        // A deletion is also charged to the last matched base before it, if that base has the
        // quality.
        if (blk.nextKind == BLOCK_DEL && quals[blk.qend - 1] > minQual) {
            if (const int i = siteAt(blk.rend - 1); i >= 0) {
                ++indels[i];
                countedBefore = true;
            }
        }
        // An insertion is charged to the first base after it. In a one-base block between an
        // insertion and a deletion both rules hit the same site, and countedBefore keeps the read
        // from counting there twice.
        if (blk.prevKind == BLOCK_INS && quals[blk.qstart] > minQual && (!countedBefore || blk.rend - blk.rstart > 1))
            if (const int i = siteAt(blk.rstart); i >= 0)
                ++indels[i];
        // The block's positions that are sites of the step.
        const int64_t lo = std::max<int64_t>(blk.rstart, firstSitePos);
        const int64_t hi = std::min<int64_t>(blk.rend, int64_t(firstSitePos) + n);
        if (lo >= hi)
            continue;
        // The read offset moves along with the cut. A block starting at reference 990 and read
        // base 5, with the first site at 1000, begins at read base 15 and site 0.
        const int q0 = blk.qstart + int(lo - int64_t(blk.rstart));
        const int i0 = int(lo - int64_t(firstSitePos));
        const int length = int(hi - lo);
        if (kind == 0)
            countBases<0>(bases, quals, q0, i0, length, f1r2, mapq);
        else if (kind == 1)
            countBases<1>(bases, quals, q0, i0, length, f1r2, mapq);
        else
            countBases<2>(bases, quals, q0, i0, length, f1r2, mapq);
    }
}

// Hands the shard's totals over as a new Result, which merge() frees, and leaves the engine's
// counts and rows empty for the next shard.
Algo::Result* OrientationBias::Engine::done()
{
    cache->advance(std::numeric_limits<Locus>::max());
    auto* r = new Result;
    static const char kACGT[] = "ACGT";
    // Undoes the numbering of exec(): 6 becomes ACG, and slot 55 becomes ACG_T_F1R2. The keys must
    // be spelled as in the algo's histogram sets, or merge() would drop them.
    for (int c = 0; c < 64; ++c) {
        const std::string context{kACGT[c >> 4], kACGT[(c >> 2) & 3], kACGT[c & 3]};
        refDepths[c].moveInto(r->refSites[context]);
        for (int a = 0; a < 4; ++a)
            for (int f1r2 = 0; f1r2 < 2; ++f1r2)
                altDepths[8 * c + 2 * a + f1r2].moveInto(
                    r->altSites[context + "_" + kACGT[a] + (f1r2 ? "_F1R2" : "_F2R1")]);
    }
    // Only keys that counted a site.
    std::erase_if(r->refSites, [](const auto& kv) { return kv.second.empty(); });
    std::erase_if(r->altSites, [](const auto& kv) { return kv.second.empty(); });
    r->altTableRows.swap(altTableRows);
    altTableRows.clear();
    return r;
}

void OrientationBias::Engine::DepthCounts::addGrown(int depth)
{
    constexpr int kTable = 4096;
    // Depths below 4096 live in a vector that grows to twice the depth, within 64 and 4096
    // entries: depth 10 makes 64, depth 200 makes 400, depth 3000 makes 4096. Greater depths go to
    // a map, so one very deep site does not cost a huge vector. The depth must not be negative.
    if (depth < kTable) {
        if (static_cast<size_t>(depth) >= small.size())
            small.resize(std::min(kTable, std::max(2 * depth, 64)), 0);
        ++small[depth];
    } else {
        ++large[depth];
    }
}

// Adds to whatever out already holds, passes over depths that were not seen, and empties both
// stores.
void OrientationBias::Engine::DepthCounts::moveInto(std::map<int, int>& out)
{
    for (size_t d = 0; d < small.size(); ++d)
        if (small[d] != 0)
            out[static_cast<int>(d)] += small[d];
    for (const auto& [d, n] : large)
        out[d] += n;
    small.clear();
    large.clear();
}

// Makes the algo available under its name when the program's static objects are built.
static TemplateAlgoBuilder<OrientationBias> orientationBiasBuilder("OrientationBias", "TNhaplotyper");
