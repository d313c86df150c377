/*
 * Checks the options of one algorithm run, gathers phased blocks that engines computed per shard,
 * and writes them as VCF records, an optional SNP-only VCF and an optional BED of regions. The
 * constructor validates input and prepares the header, init opens the outputs, merge takes shard
 * results in coordinate order, and close flushes what is still held. Between merges three things
 * are carried over: tailBlock, which the next shard may extend; unphasedRegions, the spans whose
 * records are not yet written; and pendingRegions, the BED rows that may still change. Writing a
 * block first emits the unphased records before it and then moves unphasedRegions past it, so
 * records come out in order.
 */
#include "algo/phaser/VariantPhaser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/Switches.h"
#include "base/io/IOHandle.h"
#include "base/thread_coop.h"
#include "algo/phaser/VariantPhaserEngine.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"

namespace {

// The values follow the rows of kOptions: parseOptions turns row n into 1000 + n. "ploidy" is row
// 3, so it becomes 1003, which is kPloidy. An entry added or moved here needs the same change in
// the table, or options would set the wrong parameter.
enum {
    kReadFlagMask = 1000,
    kVarType,
    kVcf,
    kPloidy,
    kCallConf,
    kMaxRegionSize,
    kMinRegionLink,
    kTrustInputGt,
    kPruneFactor,
    kPruneRatio,
    kMinPhaseDepth,
    kMinPhaseDepthRatio,
    kMinPhaseRelativeRatio,
    kMaxPoorDepthRatio,
    kIgnoreDelLen,
    kOutBed,
    kOutputBedTag,
    kOutExt,
    kMaxDepth,
};

// Row order must match the enum above. The null row at the end marks the end of the table.
const Option kOptions[] = {
    {"read_flag_mask", 1, 0, nullptr},
    {"var_type", 1, 0, nullptr},
    {"vcf", 1, 'v', "input vcf file"},
    {"ploidy", 1, 0, nullptr},
    {"call_conf", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"min_region_link", 1, 0, nullptr},
    {"trust_input_gt", 1, 0, nullptr},
    {"prune_factor", 1, 0, nullptr},
    {"prune_ratio", 1, 0, nullptr},
    {"min_phase_depth", 1, 0, nullptr},
    {"min_phase_depth_ratio", 1, 0, nullptr},
    {"min_phase_relative_ratio", 1, 0, nullptr},
    {"max_poor_depth_ratio", 1, 0, nullptr},
    {"ignore_del_len", 1, 0, nullptr},
    {"out_bed", 1, 0, nullptr},
    {"output_bed_tag", 1, 0, nullptr},
    {"out_ext", 1, 0, nullptr},
    {"max_depth", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// A null pointer matches nothing, not even another null, so callers that compare contigs treat an
// unset contig as a different one.
bool sameText(const char* a, const char* b)
{
    return a && b && strcmp(a, b) == 0;
}

// Splits at colons and keeps empty fields: "0/1::35" gives three fields, and an empty text gives
// one empty field, not none. The pass with i == length closes the last field without reading
// text[i].
void splitFields(const char* text, size_t length, std::vector<std::string>& out)
{
    out.clear();
    size_t from = 0;
    for (size_t i = 0; i <= length; ++i)
        if (i == length || text[i] == ':') {
            out.emplace_back(text + from, i - from);
            from = i + 1;
        }
}

// Writes one finished line, newline included. Start and end are the 0-based, half-open span of the
// record; the scope is opened with it before the bytes go out and lasts until the write is over. A
// short write counts as a failure and throws.
void writeLine(VCFWriter* writer, const std::string& line, uint32_t start, uint32_t end)
{
    VCFWriter::RecordScope scope(writer, start, end);
    if (writer->output->write(line.data(), (int64_t)line.size()) != (int64_t)line.size())
        throw RuntimeError(formatError("%s: Failed to write to file %s, %s\n", writer->name.c_str(),
                                       writer->path.c_str(), writer->output->strerror()));
}

// Parses REF and ALT of a record as single bases; false when either is longer.
bool parseSnp(const VCFCache::Event& ev, std::vector<char>& alts, char& ref)
{
    if (ev.columnLength(VCFCache::Event::REF) != 1)
        return false;
    ref = ev.column(VCFCache::Event::REF)[0];
    alts.clear();
    const char* alt = ev.column(VCFCache::Event::ALT);
    const int n = ev.columnLength(VCFCache::Event::ALT);
    // A lone "." means no ALT allele: the record is accepted with an empty alts, which then
    // matches only a variant without alts.
    if (n == 1 && alt[0] == '.')
        return true;
    int from = 0;
    for (int i = 0; i <= n; ++i)
        if (i == n || alt[i] == ',') {
            // One allele that is not a single character rejects the whole record: "A,G" gives two
            // alts, while "A,GT" returns false after 'A' was already stored. Use alts only when
            // the result is true.
            if (i - from != 1)
                return false;
            alts.push_back(alt[from]);
            from = i + 1;
        }
    return true;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------------------------

VariantPhaser::VariantPhaser(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0])
{
    commandLine = c.command_line + " --algo";
    for (int i = 0; i < argc; ++i)
        commandLine += std::string(" ") + argv[i];
    // Help prints the usage and returns before any option or input check, so vcfcache is not
    // created here; init stops early in this mode too.
    if (c.mode == AlgoContext::kHelp) {
        modes |= 1u << AlgoContext::kHelp;
        fprintf(stderr,
                "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s "
                "[algo_options] output.vcf[.gz]\n\n",
                name.c_str(), name.c_str());
        OptionTable table(kOptions);
        fprintf(stderr, "Options for %s:\n", name.c_str());
        table.usage(stderr);
        return;
    }
    parseOptions(argc, argv);
    // After parseOptions, optind is the index of the first argument that is not an option, so what
    // remains must be exactly the output path.
    const int positional = argc - optind;
    if (positional < 1)
        throw InvalidArgument(name + ": missing output file");
    if (positional > 1)
        throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    if (input.empty())
        throw InvalidArgument(name + ": missing input file");
    if (!c.reference && !c.reads)
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!c.reference)
        throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (!c.reads)
        throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    // The region file is opened in init; a directory that does not exist is an option error found now, before
    // any output is opened.
    if (!param.out_bed.empty()) {
        const size_t slash = param.out_bed.rfind('/');
        // The directory part of the path: "x.bed" gives ".", "/x.bed" gives "/", and "out/x.bed"
        // gives "out".
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : param.out_bed.substr(0, slash);
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw InvalidArgument(name + ": fail to open out_bed file " + param.out_bed);
    }

    vcfcache = new VCFCache(input);
    std::vector<Contig> contigs;
    c.reference->getContigs(contigs);
    if (!vcfcache->checkContigs(contigs, true))
        throw InvalidArgument(name + ": contigs in vcf " + input + " are not compatible with the reference");
    vcfcache->readHeader(header);
    // The rest of the code relies on a single sample: the sample column is read up to the end of
    // the record's text, and the extra VCF takes its sample name from samples[0].
    if (header.samples.size() != 1)
        throw InvalidArgument(name + ": only support single sample in vcf ");

    char date[32];
    const time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    // The quotes are part of the value, as the structured header line needs them. Twenty
    // characters of UTC time, two quotes and the terminator fit in the 32 bytes.
    strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
    const std::string section = "TessarinCommandLine." + name;
    // The command line goes in as it stands unless it holds a comma, a quote or an angle bracket, which would end
    // the structured line early (a list of intervals, say): then it is quoted, with quotes and backslashes escaped.
    std::string cl = commandLine;
    if (cl.find_first_of(",<>\"") != std::string::npos) {
        cl = "\"";
        for (char ch : commandLine) {
            if (ch == '"' || ch == '\\')
                cl += '\\';
            cl += ch;
        }
        cl += '"';
    }
    header.addItem(section.c_str(), name.c_str(), "Version", "\"tessarin-genomics-202308\"", "Date", date,
                   "CommandLine", cl.c_str(), (const char*)nullptr);
    // Declared here because phased records get a PS key even if the input has none, and init
    // copies this definition to the header of the extra VCF.
    header.addFormat("PS", "1", "Integer", "\"Phase set identifier\"");

    if (const auto& dbg = startupSwitches().dbgloc) {
        // The debug level is the number after '#': "text#2" gives 2, and a value without '#' gives
        // 1. The block dumps in merge and mergePhaseBlocks need a level above 1.
        const size_t hash = dbg->find('#');
        phaser_debug_level = hash == std::string::npos ? 1 : (int)strtol(dbg->c_str() + hash + 1, nullptr, 10);
    }
}

void VariantPhaser::parseOptions(int argc, char** argv)
{
    OptionTable table(kOptions);
    const char* owner = name.c_str();
    auto integer = [owner](const char* option, const char* text) {
        return OptionTable::parseInt(owner, option, text, INT_MIN, INT_MAX);
    };
    auto real = [owner](const char* option, const char* text) {
        return OptionTable::parseDouble(owner, option, text, -HUGE_VAL, HUGE_VAL);
    };
    int index = 0, ch;
    while ((ch = table.next(argc, argv, &index)) != -1) {
        // A 'v' maps straight to kVcf; a return of 0 means a long option, whose row number is in
        // index. Anything else becomes -1 and ends in the default case, which throws.
        const int code = ch == 'v' ? (int)kVcf : ch == 0 ? 1000 + index : -1;
        const char* value = optarg ? optarg : "";
        switch (code) {
            case kReadFlagMask:
                param.read_flag_mask = (uint32_t)parseReadFlagMask((int)param.read_flag_mask, value,
                                                                   (int)param.read_flag_fixed);
                break;
            case kVarType: {
                std::string v = value;
                // Upper-casing makes the option case-insensitive. The values work as bits: 1 for
                // SNP, 2 for INDEL, and 3 for both.
                for (char& x : v)
                    x = (char)toupper((unsigned char)x);
                if (v == "SNP")
                    param.var_type = 1;
                else if (v == "INDEL")
                    param.var_type = 2;
                else if (v == "BOTH" || v == "ALL")
                    param.var_type = 3;
                else
                    throw InvalidArgument(name + ": unknown variant type " + value);
                break;
            }
            case kVcf: input = value; break;
            case kPloidy: {
                char* end = nullptr;
                // strtol reports overflow only through errno and never clears it, so it is reset
                // first. The test below then refuses empty text, trailing characters such as "2x",
                // overflow, and values outside 1 to INT_MAX.
                errno = 0;
                const long p = strtol(value, &end, 10);
                if (!*value || *end || errno || p < 1 || p > INT_MAX)
                    throw InvalidArgument(name + ": invalid ploidy " + value);
                param.ploidy = (int32_t)p;
                break;
            }
            case kCallConf: param.call_conf = real("call_conf", value); break;
            case kMaxRegionSize: param.max_region_size = integer("max_region_size", value); break;
            case kMinRegionLink: param.min_region_link = integer("min_region_link", value); break;
            case kTrustInputGt: param.trust_input_gt = integer("trust_input_gt", value) != 0; break;
            case kPruneFactor: param.prune_factor = integer("prune_factor", value); break;
            case kPruneRatio: param.prune_ratio = real("prune_ratio", value); break;
            case kMinPhaseDepth: param.min_phase_depth = integer("min_phase_depth", value); break;
            case kMinPhaseDepthRatio: param.min_phase_depth_ratio = real("min_phase_depth_ratio", value); break;
            case kMinPhaseRelativeRatio:
                param.min_phase_relative_ratio = real("min_phase_relative_ratio", value);
                break;
            case kMaxPoorDepthRatio: param.max_poor_depth_ratio = real("max_poor_depth_ratio", value); break;
            case kIgnoreDelLen: param.ignore_del_len = integer("ignore_del_len", value); break;
            case kOutBed: param.out_bed = value; break;
            case kOutputBedTag: param.output_bed_tag = integer("output_bed_tag", value) != 0; break;
            case kOutExt: out_ext = value; break;
            case kMaxDepth: param.max_depth = integer("max_depth", value); break;
            default: throw InvalidArgument(name + ": unknown option");
        }
    }
}

// Frees what is left when close was not reached, for example after an exception; a held tail block
// is then discarded, not written. After a normal close these pointers are null and nothing is
// freed twice.
VariantPhaser::~VariantPhaser()
{
    delete tailBlock;
    delete vcfcache;
    delete writer;
    delete ext_writer;
    if (bed_file)
        fclose(bed_file);
}

void VariantPhaser::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const
{
    outputs.push_back(output);
    if (!out_ext.empty())
        outputs.push_back(out_ext);
    if (!param.out_bed.empty())
        outputs.push_back(param.out_bed);
    if (!input.empty())
        inputs.push_back(input);
}

void VariantPhaser::init()
{
    Algo::init();
    if (ctx->mode == AlgoContext::kHelp)
        return;
    auto groups = header.getContigsByAssembly();
    writer = new VCFWriter(name, VCFWriter::defaultParam());
    writer->open(output);
    // The index gets its contig list, from the first assembly group, before the header and any
    // record are written.
    if (!groups.empty() && writer->getIndex())
        writer->getIndex()->setContigs(groups.begin()->second);
    if (ctx->coop && ctx->coop->thread_count() > 1)
        writer->setThreadCoop(ctx->coop);
    writer->writeHeader(header);
    if (!out_ext.empty()) {
        VCFHeader ext;
        ext.addSample(header.samples[0].c_str());
        const char *number, *type, *description;
        // The extra VCF carries only GT and PS, so only these definitions are copied. GT is left
        // out of its header when the input header does not define it.
        for (const char* id : {"GT", "PS"})
            if (header.getFormatDef(id, &number, &type, &description))
                ext.addFormat(id, number, type, description);
        if (!groups.empty())
            ext.setContigs(groups.begin()->second, groups.begin()->first.empty() ? nullptr
                                                                                  : groups.begin()->first.c_str());
        ext_writer = new VCFWriter(name, VCFWriter::defaultParam());
        ext_writer->open(out_ext);
        if (!groups.empty() && ext_writer->getIndex())
            ext_writer->getIndex()->setContigs(groups.begin()->second);
        if (ctx->coop && ctx->coop->thread_count() > 1)
            ext_writer->setThreadCoop(ctx->coop);
        ext_writer->writeHeader(ext);
    }
    if (!param.out_bed.empty()) {
        bed_file = fopen(param.out_bed.c_str(), "w");
        if (!bed_file)
            throw RuntimeError(name + ": fail to open out_bed file " + param.out_bed);
    }
    setLog10CacheSize(3);
    unphasedRegions.clear();
    runRegions.clear();
    // runRegions is filled only when intervals were given. inRun tests ctx->intervals first, so an
    // empty map does not by itself mean that the whole genome is in the run.
    if (ctx->intervals) {
        ctx->intervals->toMap(runRegions);
        IntervalList::removeEmptyContigs(runRegions);
    }
}

// Tells whether a 0-based position lies in the requested intervals; without intervals every
// position does. The binary search needs the contig's regions sorted and without overlap.
bool VariantPhaser::inRun(const char* contig, uint32_t pos) const
{
    if (!ctx->intervals)
        return true;
    auto it = runRegions.find(contig);
    if (it == runRegions.end())
        return false;
    const std::vector<RegionSpec>& list = it->second;
    // Finds the first region that ends after pos. With [100,200) and [300,400), position 150 finds
    // the first and passes; position 200 finds the second, whose start is beyond it, and fails,
    // since ends are exclusive.
    auto r = std::upper_bound(list.begin(), list.end(), pos,
                              [](uint32_t p, const RegionSpec& x) { return p < x.end; });
    return r != list.end() && r->start <= pos;
}

void VariantPhaser::endContigs()
{
    for (VCFWriter* w : {writer, ext_writer}) {
        if (!w)
            continue;
        // Nothing is open before the first switchOutputContig, so there is no contig to end on
        // that first call.
        if (contigSet) {
            VCFWriter::Result r;
            w->endContig(r);
            if (r.ci && r.ci->count > 0) {
                w->getIndex()->addContigIndex(r.ci);
                // Cleared once the index has taken the pointer, so that r no longer refers to it
                // when it goes out of scope.
                r.ci = nullptr;
            }
        }
    }
}

// Finishes the output, and the order matters. The tail block goes first, as it also writes the
// unphased records before it; then come the spans left over, which still need the VCF cache; only
// then may the cache go, the contig end and the writers close. A second call, or one after help
// mode, finds no writer and returns.
void VariantPhaser::close()
{
    if (!writer)
        return;
    if (tailBlock) {
        switchOutputContig(tailBlock->chr);
        writeOutPhaseBlock(writer, ext_writer, vcfcache, *tailBlock);
        delete tailBlock;
        tailBlock = nullptr;
    }
    for (const UnphasedRegion& u : unphasedRegions)
        if (u.contig && u.start < u.end) {
            switchOutputContig(u.contig);
            writeUnphasedRegion(writer, vcfcache, u.contig, u.start, u.end);
        }
    unphasedRegions.clear();
    delete vcfcache;
    vcfcache = nullptr;
    endContigs();
    contigSet = false;
    writer->close();
    delete writer;
    writer = nullptr;
    if (ext_writer) {
        ext_writer->close();
        delete ext_writer;
        ext_writer = nullptr;
    }
    if (bed_file) {
        for (const PhaseRegion& r : pendingRegions)
            if (param.output_bed_tag || r.flags == PHASER::PR_PHASED)
                writePhaseRegion(r);
        pendingRegions.clear();
        // The error state has to be read before fclose, which destroys the stream. fclose can fail
        // as well, because it flushes the last buffered rows.
        const bool failed = ferror(bed_file) != 0;
        if (fclose(bed_file) != 0 || failed) {
            // Cleared before the throw, so that the destructor does not close the same stream
            // again.
            bed_file = nullptr;
            throw RuntimeError(formatError("%s: Failed to write to file %s, %s\n", name.c_str(),
                                           param.out_bed.c_str(), strerror(errno)));
        }
        bed_file = nullptr;
    }
}

void VariantPhaser::addStats(std::map<std::string, std::vector<std::string>>& stats)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%ld", (long)getFileSize(output.c_str()));
    stats["output file size"].push_back(buffer);
}

// ---- writers ---------------------------------------------------------------------------------------------------

void VariantPhaser::switchOutputContig(const char* contig)
{
    // Writers call this freely: if the contig is already open, nothing happens. Otherwise the old
    // contig must end in both writers before the new one begins.
    if (contigSet && sameText(currentContig.c_str(), contig))
        return;
    endContigs();
    writer->beginContig(contig);
    if (ext_writer)
        ext_writer->beginContig(contig);
    currentContig = contig;
    contigSet = true;
}

void VariantPhaser::writeOutEventWithPhase(VCFWriter* writer, const VCFCache::Event& ev, const std::string& ps,
                                           const std::vector<int>& gt, bool writeUnphased)
{
    using E = VCFCache::Event;
    // An empty ps marks the record as unphased. Such records are dropped altogether unless
    // writeUnphased is set.
    if (ps.empty() && !writeUnphased)
        return;
    std::string line = ev.chrom();
    line += '\t';
    line += std::to_string(ev.pos + 1);
    const int columns = (int)ev.columns();
    // The span covers at least one base, even if the record's end is not past its position.
    // Positions are 0-based here, so the POS text is pos + 1: 99 is written as 100.
    const uint32_t end = (uint32_t)std::max(ev.end, ev.pos + 1);
    for (int k = E::ID; k <= E::INFO && k < columns; ++k) {
        line += '\t';
        line.append(ev.column(k), (size_t)ev.columnLength(k));
    }
    if (columns <= E::SAMPLE) {
        // No sample column: the record as it stands.
        for (int k = E::FORMAT; k < columns; ++k) {
            line += '\t';
            line.append(ev.column(k), (size_t)ev.columnLength(k));
        }
        line += '\n';
        writeLine(writer, line, (uint32_t)ev.pos, end);
        return;
    }
    std::vector<std::string> formats, samples;
    splitFields(ev.column(E::FORMAT), (size_t)ev.columnLength(E::FORMAT), formats);
    const char* sample = ev.column(E::SAMPLE);
    // The sample is the last column, so its length is simply the rest of the text.
    splitFields(sample, strlen(sample), samples);
    int iGT = -1, iPS = -1;
    for (size_t i = 0; i < formats.size(); ++i) {
        if (formats[i] == "GT" && iGT < 0)
            iGT = (int)i;
        else if (formats[i] == "PS" && iPS < 0)
            iPS = (int)i;
    }
    // Keys and values are paired by index below, which works only if both lists have the same
    // length and a GT is present. FORMAT "GT:AD:DP" with sample "0/1:3" is such a mismatch.
    if (formats.size() != samples.size() || iGT < 0) {
        // Ill-formed sample column: copied unchanged.
        line += '\t';
        line += ev.column(E::FORMAT);
        line += '\t';
        line += sample;
        line += '\n';
        writeLine(writer, line, (uint32_t)ev.pos, end);
        return;
    }
    const bool phased = !ps.empty();
    // A new PS goes to the end of both lists, so the other fields keep their places: "GT:DP"
    // becomes "GT:DP:PS". An existing PS is overwritten in place instead.
    if (phased && iPS < 0) {
        formats.push_back("PS");
        samples.push_back(std::string());
        iPS = (int)formats.size() - 1;
    }
    line += '\t';
    bool firstKey = true;
    for (size_t i = 0; i < formats.size(); ++i) {
        // An old PS would be stale in an unphased record, so its key is skipped here and its value
        // by the same test in the loop below. The two tests must stay alike, or keys and values
        // would shift against each other.
        if ((int)i == iPS && !phased)
            continue;
        if (!firstKey)
            line += ':';
        firstKey = false;
        line += formats[i];
    }
    line += '\t';
    bool firstValue = true;
    for (size_t i = 0; i < samples.size(); ++i) {
        if ((int)i == iPS && !phased)
            continue;
        if (!firstValue)
            line += ':';
        firstValue = false;
        if ((int)i == iGT) {
            if (phased) {
                // The genotype comes from the haplotypes of the block, in their order, not from
                // the input: gt {1, 0} is written as "1|0".
                for (size_t k = 0; k < gt.size(); ++k) {
                    if (k)
                        line += '|';
                    line += std::to_string(gt[k]);
                }
            } else {
                // Without a phase set the input's own phasing is not kept: "0|1" becomes "0/1".
                // The alleles themselves stay as they were.
                std::string g = samples[i];
                std::replace(g.begin(), g.end(), '|', '/');
                line += g;
            }
        } else if ((int)i == iPS) {
            line += ps;
        } else {
            line += samples[i];
        }
    }
    line += '\n';
    writeLine(writer, line, (uint32_t)ev.pos, end);
}

static void writeSnpRecord(VCFWriter* writer, const PHASER::SNPEvent& v, const std::string& ps,
                           const std::vector<int>& gt)
{
    if (ps.empty())
        return;
    int a = gt.size() > 0 ? gt[0] : -1, b = gt.size() > 1 ? gt[1] : -1;
    // An allele of -1 is unknown. Two unknowns become 0 and 0, and a single one copies the other,
    // so {1, -1} is written as "1/1". writeExt passes only two known, different alleles, so its
    // records do not need this.
    if (a == -1 && b == -1)
        a = b = 0;
    if (a == -1)
        a = b;
    if (b == -1)
        b = a;
    std::string line = v.chr + "\t" + std::to_string(v.pos + 1) + "\t.\t" + v.ref + "\t";
    if (v.alts.empty())
        line += v.ref;
    for (size_t k = 0; k < v.alts.size(); ++k) {
        if (k)
            line += ',';
        line += v.alts[k];
    }
    // Equal alleles have no phase to show and get '/', different ones '|'. QUAL, FILTER and INFO
    // are left missing.
    line += "\t.\t.\t.\tGT:PS\t" + std::to_string(a) + (a == b ? '/' : '|') + std::to_string(b) + ":" + ps + "\n";
    writeLine(writer, line, (uint32_t)v.pos, (uint32_t)v.pos + 1);
}

void VariantPhaser::writeUnphasedRegion(VCFWriter* w, VCFCache* cache, const char* contig, uint32_t start,
                                        uint32_t end)
{
    if (start >= end || !contig)
        return;
    // Output and cache are both moved to the contig first: records must land under the right
    // contig, and load works on the contig set last.
    switchOutputContig(contig);
    cache->setContig(contig);
    cache->load(start, end);
    std::vector<const VCFCache::Event*> events;
    cache->getEvents(start, end, events);
    for (const VCFCache::Event* ev : events)
        if ((uint32_t)ev->pos >= start && inRun(contig, (uint32_t)ev->pos))
            writeOutEventWithPhase(w, *ev, std::string(), {}, param.write_unphased);
}

// Writes one block together with the unphased records before it. Blocks must come in coordinate
// order and on the contig of the waiting regions, since those regions are used up from the front.
// For a region [0,1000) and a block extending over [300,600), it writes [0,300) unphased, then the
// block, and leaves [600,1000) waiting.
void VariantPhaser::writeOutPhaseBlock(VCFWriter* w, VCFWriter* ew, VCFCache* cache, const PhaseBlock& pb)
{
    while (!unphasedRegions.empty()) {
        UnphasedRegion& f = unphasedRegions.front();
        assert(f.contig != nullptr && "unphasedRegion.contig != __null");
        assert(strcmp(f.contig, pb.chr) == 0 && "strcmp(unphasedRegion.contig, pb.chr) == 0");
        if (f.end <= pb.ext_s) {
            // f refers to the deque's front element and dies with pop_front, so the values are
            // copied first.
            const UnphasedRegion copy = f;
            unphasedRegions.pop_front();
            writeUnphasedRegion(w, cache, copy.contig, copy.start, copy.end);
            continue;
        }
        if (f.start < pb.ext_s) {
            writeUnphasedRegion(w, cache, f.contig, f.start, pb.ext_s);
            f.start = pb.ext_s;
        }
        break;
    }
    switchOutputContig(pb.chr);
    cache->setContig(pb.chr);
    cache->load(pb.ext_s, pb.ext_e);
    std::vector<const VCFCache::Event*> records;
    cache->getEvents(pb.ext_s, pb.ext_e, records);
    if (ctx->intervals)
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [&](const VCFCache::Event* ev) { return !inRun(pb.chr, (uint32_t)ev->pos); }),
                      records.end());
    // The phase set name is pb.s + 1 as text, so an s of 299 gives PS 300. A block without
    // variants gets an empty name, which makes its records unphased.
    const std::string ps = pb.variants.empty() ? std::string() : std::to_string(pb.s + 1);
    std::vector<int> gt;
    std::vector<char> alts;
    char ref;
    auto writeExt = [&](size_t j) {
        const uint32_t pos = (uint32_t)pb.variants[j].pos;
        // Variants outside the block's extent or the requested intervals are not written to the
        // extra VCF.
        if (!ew || pos < pb.ext_s || pos >= pb.ext_e || !inRun(pb.chr, pos))
            return;
        gt.clear();
        for (const auto& h : pb.haps)
            gt.push_back(h[j]);
        // Only phased variants: a variant called with one allele on both haplotypes is not phased.
        const bool het = gt.size() >= 2 && gt[0] != gt[1] && gt[0] >= 0 && gt[1] >= 0;
        if (!(pb.variant_tags[j] & 0x08) && het)
            writeSnpRecord(ew, pb.variants[j], ps, gt);
    };
    auto unphased = [&](const VCFCache::Event& ev) {
        writeOutEventWithPhase(w, ev, std::string(), {}, param.write_unphased);
    };
    // Walks records and variants side by side, both sorted by position. A shared position may give
    // a phased record, a variant alone goes only to the extra VCF, and a record alone is written
    // unphased.
    size_t i = 0, j = 0;
    while (i < records.size() || j < pb.variants.size()) {
        const bool haveR = i < records.size(), haveV = j < pb.variants.size();
        const uint32_t rpos = haveR ? (uint32_t)records[i]->pos : 0;
        const uint32_t vpos = haveV ? (uint32_t)pb.variants[j].pos : 0;
        if (haveR && haveV && rpos == vpos) {
            writeExt(j);
            const VCFCache::Event& ev = *records[i];
            if (rpos >= pb.ext_s) {
                // A variant with tag bit 0x08 is not reported as phased: its record goes out
                // unphased, and writeExt skips it too.
                if (pb.variant_tags[j] & 0x08) {
                    unphased(ev);
                } else if (!parseSnp(ev, alts, ref) || alts != pb.variants[j].alts) {
                    unphased(ev);
                } else {
                    gt.clear();
                    bool bad = false, allEqual = true;
                    for (const auto& h : pb.haps) {
                        gt.push_back(h[j]);
                        // An index past the last ALT allele cannot be written as a genotype. With
                        // two alts, 0 to 2 are usable and 3 makes the record unphased.
                        if (h[j] > (int)alts.size())
                            bad = true;
                        if (h[j] != pb.haps[0][j])
                            allEqual = false;
                    }
                    // If all haplotypes carry the same allele there is nothing to phase, so the
                    // record keeps its input genotype.
                    if (bad || allEqual)
                        unphased(ev);
                    else
                        writeOutEventWithPhase(w, ev, ps, gt, param.write_unphased);
                }
            }
            ++i;
            ++j;
        } else if (haveV && (!haveR || vpos < rpos)) {
            writeExt(j);
            ++j;
        } else {
            // A record that starts before the block's extent was already handled with the region
            // before it.
            if (rpos >= pb.ext_s)
                unphased(*records[i]);
            ++i;
        }
    }
    // The block has now covered everything up to ext_e. Regions that end there or earlier are
    // dropped, and one that goes on is cut to start at ext_e, so that no record is written a
    // second time.
    while (!unphasedRegions.empty()) {
        UnphasedRegion& f = unphasedRegions.front();
        if (f.end <= pb.ext_e) {
            unphasedRegions.pop_front();
            continue;
        }
        if (f.start < pb.ext_e)
            f.start = pb.ext_e;
        break;
    }
}

void VariantPhaser::writePhaseRegion(const PhaseRegion& r)
{
    // BED is 0-based and half-open like the regions here, so the coordinates go out unchanged.
    fprintf(bed_file, "%s\t%u\t%u", r.chr, r.start, r.end);
    // The flags are joined into one column, for example "PHASED,LOWCOV".
    if (param.output_bed_tag) {
        fprintf(bed_file, "\t%s", r.flags & PHASER::PR_PHASED ? "PHASED" : "UNPHASED");
        if (r.flags & PHASER::PR_LOWCOV)
            fputs(",LOWCOV", bed_file);
        if (r.flags & PHASER::PR_PHASEBIAS)
            fputs(",PHASEBIAS", bed_file);
        if (r.flags & PHASER::PR_POOR)
            fputs(",POOR", bed_file);
        if (r.flags & PHASER::PR_EXT_LOWCOV)
            fputs(",EXT_LOWCOV", bed_file);
    }
    fputc('\n', bed_file);
}

// ---- merge across pieces -----------------------------------------------------------------------------------

bool VariantPhaser::mergePhaseBlocks(PhaseBlock& pb0, const PhaseBlock& pb1c, bool diploidRule,
                                     bool keepLeftReads) const
{
    // fixPhaseBlockExt gets both blocks as writable, so a caller must not rely on pb1 being
    // untouched, even when the result is false.
    PhaseBlock& pb1 = const_cast<PhaseBlock&>(pb1c);
    if (phaser_debug_level > 1) {
        fprintf(stderr, "pb0 : ");
        PHASER::debugoutPhaseBlock(pb0, phaser_debug_level);
        fprintf(stderr, "pb1 : ");
        PHASER::debugoutPhaseBlock(pb1, phaser_debug_level);
    }
    if (!sameText(pb0.chr, pb1.chr))
        return false;
    if (pb0.re <= pb1.s) {
        fixPhaseBlockExt(pb0, pb1);
        return false;
    }
    fixPhaseBlockExt(pb0, pb1);
    // Joining compares exactly two haplotypes. For any other ploidy, or with the rule switched
    // off, the blocks stay apart and only their extents have been adjusted.
    if (!diploidRule || param.ploidy != 2)
        return false;
    assert(pb0.haps.size() == 2 && pb1.haps.size() == 2 && "(pb0.haps.size() == 2) && (pb1.haps.size() == 2)");
    double same = 0, flip = 0;
    for (const auto& [rname, a] : pb0.reads) {
        auto it = pb1.reads.find(rname);
        if (it == pb1.reads.end())
            continue;
        const auto& b = it->second.scores;
        if (a.scores.size() < 2 || b.size() < 2)
            continue;
        // The scores are log10 likelihoods per haplotype. Each shared read adds its support for
        // joining the haplotypes as they are (same) or crossed (flip). With scores (0, -3) in both
        // blocks, same gains about 0 and flip about -2.7, as 0.001 + 0.001 is 0.002.
        same += approxSumLog10(a.scores[0] + b[0], a.scores[1] + b[1]);
        flip += approxSumLog10(a.scores[0] + b[1], a.scores[1] + b[0]);
    }
    if (phaser_debug_level > 1)
        fprintf(stderr, "conf : %f %f\n", same, flip);
    // The factor 10 puts the log10 gap on the Phred scale. A single read as in the example above
    // gives about 27, so a call_conf of 30 refuses the join, while two such reads give 54 and
    // pass. Without shared reads the gap is 0.
    if (param.call_conf > fabs(same - flip) * 10)
        return false;
    const bool flipped = flip > same;
    // The result is built apart from pb0 and swapped in at the end, so a refused join leaves pb0's
    // variants, haplotypes and reads as they were.
    PhaseBlock joined;
    joined.chr = pb0.chr;
    joined.s = pb0.s;
    joined.e = pb1.e;
    joined.rs = pb0.rs;
    joined.re = pb1.re;
    joined.ext_s = pb0.ext_s;
    joined.ext_e = pb1.ext_e;
    joined.variants = pb0.variants;
    // Simple appending keeps the variants sorted only because pb0 lies before pb1. Haplotypes and
    // tags are appended in the same way, so index j means the same variant in all of them, as the
    // asserts check.
    joined.variants.insert(joined.variants.end(), pb1.variants.begin(), pb1.variants.end());
    joined.variant_tags = pb0.variant_tags;
    joined.variant_tags.insert(joined.variant_tags.end(), pb1.variant_tags.begin(), pb1.variant_tags.end());
    joined.haps.resize(2);
    joined.haps[0] = pb0.haps[0];
    joined.haps[1] = pb0.haps[1];
    // When crossed, pb1's second haplotype continues pb0's first, and the other way round.
    const auto& h0 = pb1.haps[flipped ? 1 : 0];
    const auto& h1 = pb1.haps[flipped ? 0 : 1];
    joined.haps[0].insert(joined.haps[0].end(), h0.begin(), h0.end());
    joined.haps[1].insert(joined.haps[1].end(), h1.begin(), h1.end());
    assert(joined.variants.size() == joined.haps[0].size() &&
           "combinedPhaseBlock.variants.size() == combinedPhaseBlock.haps[0].size()");
    assert(joined.variants.size() == joined.haps[1].size() &&
           "combinedPhaseBlock.variants.size() == combinedPhaseBlock.haps[1].size()");
    assert(joined.variants.size() == joined.variant_tags.size() &&
           "combinedPhaseBlock.variants.size() == combinedPhaseBlock.variant_tags.size()");
    // Adds up a read's evidence from both blocks; a or b may be null, but not both. If the read is
    // in pb1, its start and end are taken from there.
    auto keep = [&](const std::string& rname, const PHASER::ReadPhaseInfo* a, const PHASER::ReadPhaseInfo* b) {
        PHASER::ReadPhaseInfo info;
        const PHASER::ReadPhaseInfo* span = b ? b : a;
        info.start = span->start;
        info.end = span->end;
        info.scores.assign(2, 0.0);
        if (a)
            for (size_t k = 0; k < 2 && k < a->scores.size(); ++k)
                info.scores[k] += a->scores[k];
        if (b && b->scores.size() >= 2) {
            // pb1's scores are crossed like its haplotypes, so that index 0 still means the joined
            // block's first haplotype.
            info.scores[0] += b->scores[flipped ? 1 : 0];
            info.scores[1] += b->scores[flipped ? 0 : 1];
        }
        // A read that ends at or before joined.e is dropped, unless keepLeftReads is set and it
        // starts before joined.s. This keeps the read map small while a block grows over many
        // shards.
        if (info.end > joined.e || (keepLeftReads && info.start < joined.s))
            joined.reads.emplace(rname, std::move(info));
    };
    for (const auto& [rname, a] : pb0.reads) {
        auto it = pb1.reads.find(rname);
        keep(rname, &a, it == pb1.reads.end() ? nullptr : &it->second);
    }
    // Reads found in both blocks were combined above, so only those new in pb1 are added here.
    for (const auto& [rname, b] : pb1.reads)
        if (!pb0.reads.count(rname))
            keep(rname, nullptr, &b);
    if (phaser_debug_level > 1) {
        fprintf(stderr, "CombinedPb : ");
        PHASER::debugoutPhaseBlock(joined, phaser_debug_level);
    }
    pb0.swap(joined);
    return true;
}

// Writes the held block and clears it. tailBlock must be set, and a region of its contig must be
// waiting; merge sees to the latter by recording the shard's span before it calls this.
void VariantPhaser::writeTail()
{
    switchOutputContig(tailBlock->chr);
    assert(!unphasedRegions.empty() && "!unphasedRegions.empty()");
    assert(strcmp(unphasedRegions.front().contig, tailBlock->chr) == 0 &&
           "strcmp(firstRegion.contig, tailBlock->chr) == 0");
    writeOutPhaseBlock(writer, ext_writer, vcfcache, *tailBlock);
    delete tailBlock;
    tailBlock = nullptr;
}

// Takes over result and deletes it. Shards must arrive in coordinate order, contig by contig,
// because all that is held between calls is only extended or flushed towards the right.
void VariantPhaser::merge(const Shard& shard, Algo::Result* result)
{
    Result* r = dynamic_cast<Result*>(result);
    // No block or region goes on across contigs, so on a change the held block and the remaining
    // spans of the old contig are written before the new shard is recorded.
    if (!unphasedRegions.empty() && !sameText(unphasedRegions.back().contig, shard.contig)) {
        if (tailBlock) {
            switchOutputContig(tailBlock->chr);
            writeOutPhaseBlock(writer, ext_writer, vcfcache, *tailBlock);
            delete tailBlock;
            tailBlock = nullptr;
        }
        for (const UnphasedRegion& u : unphasedRegions)
            if (u.contig && u.start < u.end) {
                switchOutputContig(u.contig);
                writeUnphasedRegion(writer, vcfcache, u.contig, u.start, u.end);
            }
        unphasedRegions.clear();
    }
    // Touching or overlapping spans on a contig grow into one: [0,1000) followed by [1000,2000)
    // becomes [0,2000). A gap between shards starts a new entry, so records in the gap are not
    // written.
    if (!unphasedRegions.empty() && sameText(unphasedRegions.back().contig, shard.contig) &&
        unphasedRegions.back().end >= shard.start)
        unphasedRegions.back().end = std::max(unphasedRegions.back().end, shard.end);
    else
        unphasedRegions.push_back({shard.contig, shard.start, shard.end});
    // A shard without a phasing result still had its span recorded above, so its records come out
    // later as unphased.
    if (!r) {
        delete result;
        return;
    }
    if (phaser_debug_level > 1) {
        auto show = [](const PhaseBlock* b) {
            if (b)
                fprintf(stderr, "%s:%d-%d", b->chr, (int)b->s, (int)b->e);
            else
                fprintf(stderr, "NULL");
        };
        fprintf(stderr, "Merge shard %s:%d-%d, currTailBlock ", shard.contig, (int)shard.start, (int)shard.end);
        show(tailBlock);
        fprintf(stderr, " r->headBlock ");
        show(r->headBlock);
        fprintf(stderr, " r->tailBlock ");
        show(r->tailBlock);
        fprintf(stderr, " unphased %d : ", (int)unphasedRegions.size());
        for (const UnphasedRegion& u : unphasedRegions)
            fprintf(stderr, "%s:%d-%d ", u.contig, (int)u.start, (int)u.end);
        fprintf(stderr, "\n");
        fflush(stderr);
    }
    // The first block of the shard may continue the block held from the shard before. Its pointer
    // is cleared in r, so the block has one owner when r is deleted. If the join works, its
    // content is already in tailBlock and it can go; if not, the held block is finished and this
    // one takes its place.
    if (PhaseBlock* h = r->headBlock) {
        r->headBlock = nullptr;
        if (!tailBlock) {
            tailBlock = h;
        } else if (mergePhaseBlocks(*tailBlock, *h, true, false)) {
            delete h;
        } else {
            PHASER::trimPhaseRegions(*tailBlock, *h, pendingRegions, r->regions);
            writeTail();
            tailBlock = h;
        }
    }
    // With a separate tail block in this shard, the held block cannot grow any further and must be
    // written before anything to its right.
    if (r->tailBlock && tailBlock)
        writeTail();
    if (!r->blocks.empty()) {
        if (tailBlock)
            writeTail();
        switchOutputContig(r->blocks.front().chr);
        // These blocks lie between the shard's head and tail blocks, so no other shard can extend
        // them and they are written at once.
        for (const PhaseBlock& b : r->blocks)
            writeOutPhaseBlock(writer, ext_writer, vcfcache, b);
    }
    if (r->tailBlock) {
        if (tailBlock)
            writeTail();
        tailBlock = r->tailBlock;
        r->tailBlock = nullptr;
    }
    // The piece labels its own bases: the regions that earlier pieces' blocks made past this piece's start (from
    // reads reaching beyond their window, where the coverage is partly unseen) give way to this piece's.
    if (!r->regions.empty() && !pendingRegions.empty() && sameText(pendingRegions.back().chr, shard.contig)) {
        // With a cut at 1000, a pending region [1100,1300) is removed and [900,1200) is shortened
        // to [900,1000).
        const uint32_t cut = std::max(shard.start, r->regions.front().start);
        while (!pendingRegions.empty() && sameText(pendingRegions.back().chr, shard.contig) &&
               pendingRegions.back().start >= cut)
            pendingRegions.pop_back();
        if (!pendingRegions.empty() && sameText(pendingRegions.back().chr, shard.contig))
            pendingRegions.back().end = std::min(pendingRegions.back().end, cut);
    }
    for (const PhaseRegion& q : r->regions)
        PHASER::appendPhaseRegion(pendingRegions, q);
    // Regions that end within exec_lag of the piece's end may still change with the next piece; near the contig's
    // start that is every region of the contig (a region written early would come before one that starts earlier).
    const uint32_t lag = (uint32_t)param.exec_lag;
    // The subtraction is guarded because the values are unsigned and would wrap around. With a
    // shard end of 5000 and a lag of 1000, hold is 4000: a region that ends at 4000 is written,
    // one that ends at 4001 waits.
    const uint32_t hold = shard.end > lag ? shard.end - lag : 0;
    while (!pendingRegions.empty()) {
        const PhaseRegion& q = pendingRegions.front();
        // Stops at the first region that must wait, so the rows keep their order. Regions of an
        // earlier contig cannot change any more and pass whatever their end.
        if (sameText(q.chr, shard.contig) && q.end > hold)
            break;
        if (bed_file && (param.output_bed_tag || q.flags == PHASER::PR_PHASED))
            writePhaseRegion(q);
        // Removed even if no BED file is open or the row is filtered out, so the queue does not
        // grow over the whole run.
        pendingRegions.pop_front();
    }
    delete r;
}

Algo::Engine* VariantPhaser::createEngine(const AlgoContext& c)
{
    return new Engine(c, *this);
}

// Being a static object, it runs its constructor during program start-up, before main, and needs
// no call from this code.
static TemplateAlgoBuilder<VariantPhaser> gVariantPhaserBuilder("VariantPhaser", "VariantPhaser");
