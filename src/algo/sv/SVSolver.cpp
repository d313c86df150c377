// SVSolver: options, the idle engine, close and the writing of the output. Loading is in SVSolverBreakend.cpp,
// the adjacency search in SVSolverSolve.cpp.
#include "algo/sv/SVSolver.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

namespace {

// Pairs single breakends of an input VCF and writes the VCF again with the solved ones turned into
// mated alleles. The work happens in close, which runs load, solve and save in that order; the
// engine only lets the windows pass by. The breakends map ties the stages together: save looks up
// each single-breakend allele there and takes the adjacency it points to, if there is one. The
// constructor sets the input, output and limits that these stages use.
const Option kSolverOptions[] = {
    {"vcf", 1, 'v', "Input VCF file"},
    {"min_support", 1, 0, nullptr},
    {"min_match", 1, 0, nullptr},
    {"max_insertion", 1, 0, nullptr},
    {"max_overlap", 1, 0, nullptr},
    {"dump_matches", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// A whole base-10 number within 32 bits; negative values are accepted.
int32_t parseSolverInt(const std::string& algo, const char* option, const char* text) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* after = nullptr;
    const long v = text && *text ? strtol(text, &after, 10) : 0;
    // The tests run in this order because after stays null for missing or empty text and must not
    // be read then. "12x" fails since after points at the x. The explicit limits matter where long
    // is wider than 32 bits.
    if (!text || !*text || *after != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        throw InvalidArgument(algo + ": Invalid value for " + option + ": " + (text ? text : ""));
    return (int32_t)v;
}

}  // namespace

// A stand-by engine that gathers nothing from the reads; the result it returns is empty and is
// deleted by merge.
class SVSolver::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, Algo& algo) : Algo::Engine(ctx, algo) {}
    // Nothing to do: the window start follows the steps so that the walker may drop every read.
    void exec(Locus, Locus second) override { start = second; }
    Algo::Result* done() override { return new Algo::Result(); }
};

SVSolver::SVSolver(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "SVSolver") {
    OptionTable table(kSolverOptions);
    // Help returns before any argument is checked, so it needs neither an output file nor a
    // reference.
    if (ctx.mode == AlgoContext::kHelp) {
        modes |= 1u << AlgoContext::kHelp;
        fprintf(stderr,
                "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                name.c_str(), name.c_str());
        table.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    int index = 0;
    // A nonzero value identifies the option by itself, as 'v' does. The long options declared with
    // value 0 are told apart by index, which is their row in kSolverOptions, so the cases below
    // must follow the order of that table.
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c == 'v') {
            input = optarg;
            continue;
        }
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        switch (index) {
            case 0: input = optarg; break;
            case 1: min_support = parseSolverInt(name, "min_support", optarg); break;
            case 2: min_match = parseSolverInt(name, "min_match", optarg); break;
            case 3: max_insertion = parseSolverInt(name, "max_insertion", optarg); break;
            case 4: max_overlap = parseSolverInt(name, "max_overlap", optarg); break;
            case 5: dump_matches = true; break;
            default: throw InvalidArgument(name + ": unknown option");
        }
    }
    // An empty output names nothing to write: refused like a missing one.
    if (optind >= argc || !argv[optind] || !*argv[optind]) throw InvalidArgument(name + ": missing output file");
    // The first argument left after the options is the output.
    output = argv[optind];
    if (!ctx.reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
}

SVSolver::~SVSolver() = default;

void SVSolver::init() { Algo::init(); }

// Takes ownership of the result and frees it, as there is nothing to combine across shards.
void SVSolver::merge(const Shard&, Algo::Result* result) { delete result; }

Algo::Engine* SVSolver::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

void SVSolver::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    outputs.push_back(output);
    // An input that was not given is left out instead of being listed as an empty path.
    if (!input.empty()) inputs.push_back(input);
}

// The order is fixed: save reads the adjacencies through breakends, so loading and solving must be
// finished before it.
void SVSolver::close() {
    load();
    solve();
    save();
}

namespace {

// Writes the separating tab as well, so the first column of a record must be appended without it.
// A negative length is raised to 0, since as a size_t it would become huge.
void solverAppendColumn(std::string& line, const VCFCache::Event& ev, int k) {
    line += '\t';
    if (ev.hasColumn(k)) line.append(ev.column(k), (size_t)std::max(ev.columnLength(k), 0));
    else line += '.';
}

// The ALT items of a record, cut at commas; "." has none.
void solverSplitAlt(const VCFCache::Event& ev, std::vector<std::string_view>& items) {
    // The items are views into the event's own text and are valid only as long as that text is.
    items.clear();
    if (!ev.hasColumn(VCFCache::Event::ALT)) return;
    std::string_view alt(ev.column(VCFCache::Event::ALT), (size_t)std::max(ev.columnLength(VCFCache::Event::ALT), 0));
    if (alt == ".") return;
    size_t from = 0;
    for (;;) {
        const size_t comma = alt.find(',', from);
        // The item is stored before the test for a further comma, so the last one is not lost:
        // "G.,.T" gives "G." and ".T".
        items.push_back(alt.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
}

}  // namespace

// Reads the input a second time and writes its records back in window order. Records without a
// solved allele keep their columns; the others get a new ALT and additional INFO entries.
void SVSolver::save() {
    using E = VCFCache::Event;
    VCFCache cache(input);
    VCFHeader header;
    cache.readHeader(header);
    std::unique_ptr<VCFWriter> writer(new VCFWriter(name));
    writer->open(output);
    const std::vector<Contig> contigs = cache.getContigs();
    if (writer->getIndex()) writer->getIndex()->setContigs(contigs);
    // Both INFO definitions must be added before writeHeader, or the records would use keys the
    // header does not declare.
    header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
    header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
    writer->writeHeader(header);
    ScopedTimer timer(getTimer("svsolver_save"));
    const bool haveSamples = !header.samples.empty();
    std::vector<const E*> events;
    std::vector<std::string_view> items;
    std::vector<const Adjacency*> solved;
    std::string line;
    char buffer[64];
    for (const Contig& c : contigs) {
        cache.setContig(c.name);
        writer->beginContig(c.name);
        // A contig whose length neither the index nor the header gives is read as one window.
        const Locus first = (Locus)std::max(c.start, 0);
        const Locus last = c.length ? first + c.length : (Locus)INT32_MAX;
        const Locus step = c.length ? 1000 : last - first;
        // One lookup key is reused for the whole contig; only position, end and allele change
        // between lookups.
        Breakend probe;
        probe.chrom = c.name;
        // Adding the smaller of step and the remaining length keeps the sum from passing last. A
        // contig of 2500 bases starting at 0 is read as 0-1000, 1000-2000 and 2000-2500.
        for (Locus ws = first; ws < last; ws = ws + std::min(step, last - ws)) {
            const Locus we = ws + std::min(step, last - ws);
            cache.load(ws, we);
            events.clear();
            cache.getEvents(ws, we, events);
            for (const E* ev : events) {
                // A record belongs to the window that holds its start, so one that merely reaches
                // into a window is not written there a second time.
                if ((Locus)ev->pos < ws || (Locus)ev->pos >= we) continue;
                solverSplitAlt(*ev, items);
                // solved runs parallel to items; null marks an allele that is no single breakend,
                // is not in the map or found no partner.
                solved.assign(items.size(), nullptr);
                bool any = false;
                probe.pos = (uint32_t)ev->pos;
                probe.end = (uint32_t)ev->end;
                for (size_t i = 0; i < items.size(); ++i) {
                    if (!isSingleBreakend(items[i].data(), items[i].size())) continue;
                    probe.allele = (int32_t)i;
                    auto f = breakends.find(probe);
                    if (f != breakends.end() && f->second) {
                        solved[i] = f->second;
                        any = true;
                    }
                }
                line.assign(ev->chrom());
                // Positions are held 0-based, while the POS column of a VCF is 1-based.
                snprintf(buffer, sizeof buffer, "\t%u", (unsigned)(ev->pos + 1));
                line += buffer;
                solverAppendColumn(line, *ev, E::ID);
                solverAppendColumn(line, *ev, E::REF);
                if (!any) {
                    solverAppendColumn(line, *ev, E::ALT);
                } else {
                    line += '\t';
                    for (size_t i = 0; i < items.size(); ++i) {
                        if (i) line += ',';
                        if (!solved[i]) {
                            line.append(items[i]);
                            continue;
                        }
                        probe.allele = (int32_t)i;
                        // The stored key is fetched because probe carries only the fields needed
                        // for the lookup. The find can't miss: solved[i] is set only when the same
                        // key was found above.
                        const Breakend& own = breakends.find(probe)->first;
                        line += mateAlt(*solved[i], own);
                    }
                }
                solverAppendColumn(line, *ev, E::QUAL);
                solverAppendColumn(line, *ev, E::FILTER);
                solverAppendColumn(line, *ev, E::INFO);
                if (any) {
                    // Starting at 0 keeps the record's own position inside the interval. Shifts of
                    // -3 and 5 give CIPOS=-3,5, while a lone shift of 4 gives 0,4.
                    int32_t lower = 0, upper = 0;
                    for (size_t i = 0; i < items.size(); ++i) {
                        const Adjacency* a = solved[i];
                        if (!a || a->ovl <= 0) continue;
                        probe.allele = (int32_t)i;
                        const Breakend* own = &breakends.find(probe)->first;
                        // The address tells which side of the adjacency this allele is, so own
                        // must be the key inside the map; a copy or probe would never equal a->b1.
                        const int32_t s = own == a->b1 ? a->shift[0] : a->shift[1];
                        if (s < lower) lower = s;
                        if (s > upper) upper = s;
                    }
                    // An interval of 0,0 says nothing about uncertainty, so CIPOS is left out.
                    if (lower || upper) {
                        snprintf(buffer, sizeof buffer, ";CIPOS=%d,%d", lower, upper);
                        line += buffer;
                    }
                    line += ";BNDOVL";
                    // The header declares one value per ALT allele, so unsolved ones are written
                    // as 0: a match of 6 followed by an unsolved allele gives BNDOVL=6,0.
                    for (size_t i = 0; i < items.size(); ++i) {
                        snprintf(buffer, sizeof buffer, "%c%d", i ? ',' : '=', solved[i] ? solved[i]->match : 0);
                        line += buffer;
                    }
                }
                // Sample columns have no meaning without FORMAT, so they are written only together
                // with it.
                if (ev->hasColumn(E::FORMAT)) {
                    solverAppendColumn(line, *ev, E::FORMAT);
                    if (haveSamples && ev->hasColumn(E::SAMPLE)) {
                        line += '\t';
                        line += ev->column(E::SAMPLE);
                    }
                }
                line += '\n';
                // The scope object has to exist while the line is written, as it ties the output
                // to the record's start and end; it ends with this iteration.
                VCFWriter::RecordScope scope(writer.get(), (uint32_t)ev->pos, (uint32_t)ev->end);
                // A short write counts as a failure too, since it would leave a truncated record.
                if (writer->output->write(line.data(), (int64_t)line.size()) != (int64_t)line.size())
                    throw RuntimeError(formatError("Failed to write to file %s: %s", writer->path.c_str(),
                                                   writer->output->strerror()));
            }
        }
        VCFWriter::Result r;
        writer->endContig(r);
        // The contig index is handed to the file index, and clearing r.ci keeps r from referring
        // to it any longer.
        if (r.ci && writer->getIndex()) {
            writer->getIndex()->addContigIndex(r.ci);
            r.ci = nullptr;
        }
    }
    // Closed explicitly on the normal path; if an exception leaves earlier, unique_ptr destroys
    // the writer.
    writer->close();
}

// Constructed during static initialisation, so no function here has to call it.
static TemplateAlgoBuilder<SVSolver> svSolverBuilder("SVSolver", "SVSolver");
