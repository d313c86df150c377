#include "algo/readwriter/ReadWriterAlgo.h"

#include <getopt.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/OptionTable.h"
#include "algo/ReadStartBound.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/io/MemoryFiles.h"
#include "base/io/IOHandle.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/RegionSpec.h"

namespace {

const Option kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"output_flag_filter", 1, 0,
     "Output only reads whole flag bits in MASK match one\nlisted value: MASK:V1[,V2,V3 ...].\n"
     "Ref to \"driver --help read_flag_bits\" for read flag descr"},
    {"output_mapq_filter", 1, 0, "Filter output by mapq using min_map_qual/max_map_qual"},
    {nullptr, 0, 0, nullptr},
};

const char kShardOption[] = "--shard";
const char kShardedOutputName[] = "TESSARIN_SHARDED_BAM_OUTPUT";

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Both names come from the run's contig list, but a text comparison also holds for names made elsewhere.
bool sameContig(const char* a, const char* b) { return a == b || (a && b && strcmp(a, b) == 0); }

ReadFilter* createOutputFilter(const std::string& algoName, const char* builderName, const char* option,
                               const char* value) {
    ReadFilterBuilder* builder = readFilterRegistry().find(builderName);
    ReadFilter* filter = nullptr;
    if (!builder)
        fprintf(stderr, "Unknown ReadFilter %s\n", builderName);
    else
        filter = builder->create(option, value);
    if (!filter) throw InvalidArgument(algoName + ": invalid " + option + " " + (value ? value : ""));
    return filter;
}

using BamPtr = std::unique_ptr<bam1_t, void (*)(bam1_t*)>;

}  // namespace

std::string makeCommandLine(const std::string& driverCommandLine, int argc, char** argv) {
    const std::string& cl = driverCommandLine;
    const size_t n = cl.size();
    std::string out;
    bool sharded = false;
    size_t from = 0;
    for (size_t hit; (hit = cl.find(kShardOption, from)) != std::string::npos;) {
        sharded = true;
        out.append(cl, from, hit - from);
        // The option, its value (one word: only blanks separate words) and the blanks after it.
        size_t i = hit + sizeof kShardOption - 1;
        while (i < n && cl[i] == ' ') ++i;
        while (i < n && cl[i] != ' ') ++i;
        while (i < n && cl[i] == ' ') ++i;
        from = i;
    }
    out.append(cl, from, std::string::npos);
    out += " --algo";
    for (int i = 0; i + 1 < argc; ++i) {
        out += ' ';
        out += argv[i];
    }
    out += ' ';
    if (sharded)
        out += kShardedOutputName;
    else if (argc > 0 && argv[argc - 1])
        out += argv[argc - 1];
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// ReadWriterAlgo

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& ctx, const char* name) : Algo(ctx, name) {}

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    commandLine = makeCommandLine(ctx.command_line, argc, argv);
    if (printUsage("-i input.bam",
                   "         --algo %s [algo_options] output.bam\n\n", kOptions))
        return;
    try {
        parseOptions(argc, argv);
    } catch (...) {
        // The destructor does not run for a failed constructor.
        for (ReadFilter* f : outputFilters) delete f;
        outputFilters.clear();
        throw;
    }
}

void ReadWriterAlgo::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string opt = table.entry(size_t(index)).name;
        const char* value = optarg ? optarg : "";
        if (opt == "bam_compression") {
            // A level the writers cannot use is an option error, not a silent default.
            OptionTable::parseInt(name.c_str(), "bam_compression", value, 0, 9);
            writeOptions["bam_compression"] = value;
        } else if (opt == "output_format") {
            outputFormat = value;
        } else if (opt == "cram_write_options") {
            splitToMap(value, ",", "=", writeOptions);
        } else if (opt == "output_flag_filter") {
            outputFilters.push_back(createOutputFilter(name, "ReadFlagFilter", "output_flag_filter", value));
        } else if (opt == "output_mapq_filter") {
            outputFilters.push_back(createOutputFilter(name, "MapQualFilter", "output_mapq_filter", value));
        }
    }
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    outputPath = argv[optind];
    modes |= 1u << AlgoContext::kShardedTraversal;
}

ReadWriterAlgo::~ReadWriterAlgo() {
    for (ReadFilter* f : outputFilters) delete f;
    // close() normally released these; a run that stopped before it must not leak them.
    delete outputWriter;
    if (outputHeader) bam_header_destroy(outputHeader);
}

void ReadWriterAlgo::setCommandLine(int argc, char** argv) {
    commandLine = makeCommandLine(ctx->command_line, argc, argv);
}

void ReadWriterAlgo::init() {
    Algo::init();
    if (outputPath == "-") throw InvalidArgument(name + ": Don't support using \"-\" as output file name");
    if (!ctx->reads) throw InvalidArgument(name + ": missing bam input");
    const ReadFileHeader* header = ctx->reads->getHeader();
    bool ok = true;
    for (ReadFilter* f : outputFilters)
        if (!f->init(header, ctx->reference, ctx->coop)) ok = false;
    if (!ok) throw RuntimeError(name + ": failed to initialize read filters");

    BamHeaderSpec spec(header);
    editHeader(spec);
    releaseOutput();
    outputHeader = buildOutputHeader(spec);

    if (!outputFormat.empty()) {
        if (strcasecmp(outputFormat.c_str(), "bam") == 0)
            outputFormat = "bam";
        else if (strcasecmp(outputFormat.c_str(), "cram") == 0)
            outputFormat = "cram";
        else
            throw InvalidArgument(name + ": Invalid output_format " + outputFormat);
    } else {
        outputFormat = endsWith(outputPath, ".cram") ? "cram" : "bam";
    }

    outputWriter = newParallelReadWriter(outputPath, ctx->reference, writeOptions, outputFormat);
    outputWriter->open(outputHeader);
}

void ReadWriterAlgo::releaseOutput() {
    delete outputWriter;
    outputWriter = nullptr;
    if (outputHeader) bam_header_destroy(outputHeader);
    outputHeader = nullptr;
}

void ReadWriterAlgo::close() {
    if (outputHeader) bam_header_destroy(outputHeader);
    outputHeader = nullptr;
    if (!outputWriter) return;
    std::unique_ptr<ParallelReadWriter> writer(outputWriter);
    outputWriter = nullptr;
    writer->close();
}

void ReadWriterAlgo::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    auto* r = dynamic_cast<ReadWriterAlgo::Result*>(result);
    if (!r) {
        delete result;
        throw RuntimeError(name + ": unexpected piece result");
    }
    outputWriter->merge(r);
}

Algo::Engine* ReadWriterAlgo::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

ReadWriter* ReadWriterAlgo::newChunkWriter() const {
    return newReadWriter(outputPath, ctx->reference, writeOptions, outputFormat);
}

void ReadWriterAlgo::addStats(std::map<std::string, std::vector<std::string>>& stats) {
    char text[32];
    snprintf(text, sizeof text, "%ld", long(getFileSize(outputPath.c_str())));
    stats["output file size"].push_back(text);
}

void ReadWriterAlgo::listFiles(std::vector<std::string>& outputs, std::vector<std::string>&) const {
    if (outputPath.empty() || outputPath == "-") return;
    outputs.push_back(outputPath);
    if (!OutputFiles::wantsIndex(outputPath)) return;
    auto it = writeOptions.find("output_index_file");
    if (it != writeOptions.end() && !it->second.empty()) {
        outputs.push_back(it->second);
    } else {
        const bool cram = outputFormat.empty() ? endsWith(outputPath, ".cram") : strcasecmp(outputFormat.c_str(), "cram") == 0;
        if (cram) outputs.push_back(outputPath + ".crai");
        outputs.push_back(outputPath + ".bai");
    }
}

void ReadWriterAlgo::editHeader(BamHeaderSpec& spec) {
    ReadFileHeader::addProgram(spec, "tessarin-" + name, commandLine, "");
}

Read* ReadWriterAlgo::transformRead(Read* read) {
    for (ReadFilter* f : outputFilters) {
        Read* kept = f->apply(read);
        if (!kept) return nullptr;
        // Output filters only decide; a replacement read would be the caller's to delete, and is not written.
        if (kept != read) delete kept;
    }
    return read;
}

// ---------------------------------------------------------------------------------------------------------------
// ReadWriterAlgo::Engine

ReadWriterAlgo::Engine::Engine(const AlgoContext& ctx, ReadWriterAlgo& algo)
    : Algo::Engine(ctx, algo), chunkWriter(algo.newChunkWriter()) {}

ReadWriterAlgo::Engine::~Engine() { delete chunkWriter; }

void ReadWriterAlgo::Engine::init() {
    Algo::Engine::init();
    auto* owner = static_cast<ReadWriterAlgo*>(algo);
    // A short piece (those of a long interval list) keeps its chunk in memory: a file per piece would cost far
    // more than the piece's own work. Longer pieces write a temporary file, and so do the unmapped reads: their
    // piece has no length but may hold many reads, and its chunk waits for every other piece before it is
    // copied to the output.
    const bool unmapped = ctx->shard.contig && strcmp(ctx->shard.contig, NO_COOR) == 0;
    const bool small = !unmapped && ctx->shard.end >= ctx->shard.start &&
                       ctx->shard.end - ctx->shard.start <= owner->memoryChunkBases;
    const std::string chunk = small ? MemoryFiles::newName() : tempfile(owner->outputPath, 0);
    chunkWriter->open(chunk.c_str(), owner->outputHeader, 0, 1);
    if (ctx->coop && owner->chunkCompressionOnPool) chunkWriter->setThreadCoop(ctx->coop);
}

void ReadWriterAlgo::Engine::throwWriteError() const {
    // The file that failed is the piece's temporary one: naming it points at the file system that is full.
    const std::string& file = chunkWriter->openedPath.empty() ? chunkWriter->path : chunkWriter->openedPath;
    throw RuntimeError(formatError("%s: Failed to write to %s: %s\n", algo->name.c_str(), file.c_str(),
                                   chunkWriter->errorText()));
}

void ReadWriterAlgo::Engine::writeReads(std::list<Read*>& reads, Locus threshold) {
    static TimerStats* const timer = getTimer("write");
    ScopedTimer timed(timer);
    auto* owner = static_cast<ReadWriterAlgo*>(algo);
    BamPtr scratch(bam_init(), bam_destroy);
    for (Read* read : reads) {
        Read* out = owner->transformRead(read);
        if (!out || out->pos < threshold) continue;
        if (writeRecord(out->asBam(scratch.get())) < 0) throwWriteError();
    }
}

void ReadWriterAlgo::Engine::exec(Locus first, Locus second) {
    static TimerStats* const fetchTimer = getTimer("fetch");
    start = second;
    // A step at the start of its work item also owns the reads that begin before it, back to the end of the
    // previous work item on the same contig, which wrote the earlier ones.
    Locus threshold = first;
    const Shard& shard = ctx->shard;
    if (shard.source && first == shard.source->start) {
        threshold = 0;
        const std::vector<RegionSpec>* items = ctx->work_list;
        if (shard.group > 0 && items && size_t(shard.group) <= items->size()) {
            const RegionSpec& previous = (*items)[size_t(shard.group) - 1];
            if (sameContig(previous.contig, shard.contig)) threshold = previous.end;
        }
    }
    auto* owner = static_cast<ReadWriterAlgo*>(algo);
    // The last step of a whole contig also writes the records that start at or after the contig's end.
    const Locus fetchEnd = readFetchEnd(*ctx, second);
    std::list<Read*> reads;
    {
        // Only the reads from the threshold on are written: the ones that began before it (long spliced reads
        // among them) are not fetched at all.
        ScopedTimer timed(fetchTimer);
        ctx->reads->getReads(first, fetchEnd, owner->readMask, reads, threshold);
    }
    writeReads(reads, threshold);
}

void ReadWriterAlgo::Engine::exec_no_coor() {
    static TimerStats* const fetchTimer = getTimer("fetch");
    auto* owner = static_cast<ReadWriterAlgo*>(algo);
    std::list<Read*> reads;
    {
        ScopedTimer timed(fetchTimer);
        ctx->reads->getAll(owner->readMask, reads);
    }
    writeReads(reads, 0);
}

int ReadWriterAlgo::Engine::writeRecord(const bam1_t* b) { return chunkWriter->write(b); }

Algo::Result* ReadWriterAlgo::Engine::done() {
    if (chunkWriter->close() < 0) throwWriteError();
    size_t bytes = 0;
    if (MemoryFiles::isMemoryFile(chunkWriter->openedPath)) {
        std::unique_ptr<IOHandle> h(IOHandle::create(chunkWriter->openedPath.c_str(), "q"));
        if (h) bytes = (size_t)std::max<int64_t>(h->size(), 0);
    }
    return new ReadWriterAlgo::Result(chunkWriter->openedPath, chunkWriter->takeData(), bytes);
}

const char kReadWriterAlgoName[] = "ReadWriter";

namespace {

TemplateAlgoBuilder<ReadWriterAlgo> readWriterBuilder(kReadWriterAlgoName, kReadWriterAlgoName);

}  // namespace
