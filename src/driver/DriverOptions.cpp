/*
 * Turns the command line into a filled DriverOptions, in two stages. The option loop stores plain
 * values at once but only collects interval texts, the padding and the help request; once it ends,
 * the run mode is settled, then the defaults that depend on the mode, the intervals and the
 * temporary directory. The table must be filled by fillDriverOptionTable before it is parsed.
 * Errors are printed to stderr and leave as a DriverExit exception carrying the status. Read
 * filters and read group modifiers come from the registered ReadInputBackend, belong to the
 * DriverOptions and go back to that backend when it is released.
 */
#include "driver/DriverOptions.h"

#include <getopt.h>
#include <strings.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/algo.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "driver/ReadInputs.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/genome/RegionSpec.h"

const char kDriverVersion[] = "tessarin-genomics-202308";

namespace {

// Shared by the whole process. Relaxed order is enough because the number stands alone and
// announces no other data.
std::atomic<int> g_progressLevel{1};

// Positions in the option table (long-only options are told apart by them).
enum OptionIndex {
    // The order must match the rows of kDriverOptionTable one for one, since a long-only option is
    // recognised by its row number alone: --interval is row 4 and kInterval is 4.
    kReference, kInput, kQualCal, kThreadCount, kInterval, kIntervalPadding, kSkipNoCoor, kPassthru,
    kSchedulerCapacity, kTraverseGroupRefLen, kTraverseGroupRefGap, kInterPolicy, kIntraPolicy,
    kSchedulerMemoryCapacity, kShard, kTraverseParam, kTempDir, kProgress, kCramReadOptions, kVersion, kHelp,
    kQueryErrorFormat, kReadFilter, kReplaceRg, kOptionCount
};

const Option kDriverOptionTable[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_ref_gap", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"replace_rg", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// The extra one is the closing null row, so 24 options make 25 rows. This catches a row added
// without its enumerator, but not two rows that changed places.
static_assert(sizeof kDriverOptionTable / sizeof kDriverOptionTable[0] == kOptionCount + 1);

// Throws instead of calling exit(), so the stack unwinds and local objects are destroyed before
// whoever catches DriverExit ends the run.
[[noreturn]] void exitWith(int status) { throw DriverExit{status}; }

// A number option through the option table's checks; its message ends the run with status 1.
int parseNumber(const char* option, const char* text, int lo, int hi) {
    try {
        return OptionTable::parseInt("driver", option, text, lo, hi);
    } catch (const InvalidArgument& e) {
        fputs(e.what(), stderr);
        exitWith(1);
    }
}

// A whole decimal number, or false.
bool wholeNumber(const char* text, long* value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look too large.
    errno = 0;
    long v = strtol(text, &end, 10);
    // Refuses text without digits, text with a tail such as "8x", and overflow, leaving *value
    // untouched. Negative numbers pass, so the caller must check the range.
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    *value = v;
    return true;
}

// Bytes, with an optional K, M or G suffix (any case). Negative sizes would leave the room check below its
// resume mark forever, so they are refused like any other bad text.
bool parseMemorySize(const char* text, int64_t* bytes) {
    // A minus sign behind leading blanks gets past this first-character test; the v < 0 test after
    // the conversion stops it.
    if (!text || !*text || *text == '-' || *text == '+') return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < 0) return false;
    int shift = 0;
    // Each suffix becomes a shift and is stepped over, so that the end-of-text test below still
    // refuses "4GB". "4G" gives v = 4 and shift = 30, which is 4294967296 bytes.
    switch (*end) {
        case '\0': break;
        case 'K': case 'k': shift = 10; ++end; break;
        case 'M': case 'm': shift = 20; ++end; break;
        case 'G': case 'g': shift = 30; ++end; break;
        default: return false;
    }
    if (*end != '\0') return false;
    // Tested before shifting, because the shifted value could overflow. With G the largest number
    // accepted is 8589934591; one more would need 2^63 bytes.
    if (v > (LLONG_MAX >> shift)) return false;
    *bytes = static_cast<int64_t>(v) << shift;
    return true;
}

// "piece/step": each number present must be a whole number of at least 1 (a zero would never advance).
void parseTraverseParam(DriverOptions& o, const char* text) {
    std::string all(text ? text : "");
    // "5000/1000" sets a piece of 5000 and a step of 1000. Without a slash, find() returns npos
    // and the whole text is the piece; "5000/" also leaves step_length as it was.
    size_t slash = all.find('/');
    std::string piece = all.substr(0, slash);
    o.piece_length = static_cast<uint32_t>(parseNumber("traverse_param", piece.c_str(), 1, INT_MAX));
    o.piece_length_set = true;
    if (slash != std::string::npos && slash + 1 < all.size()) {
        std::string step = all.substr(slash + 1);
        o.step_length = static_cast<uint32_t>(parseNumber("traverse_param", step.c_str(), 1, INT_MAX));
    }
}

// Returns null after a message when the name is unknown or no backend is registered; the callers
// then add their own message and end the run. A null options pointer means that no parameters were
// given.
ReadFilter* createNamedReadFilter(const std::string& name, const char* options) {
    ReadInputBackend* backend = readInputBackend();
    if (!backend || !backend->hasReadFilter(name)) {
        fprintf(stderr, "Unknown ReadFilter %s\n", name.c_str());
        return nullptr;
    }
    return backend->createReadFilter(name, options);
}

// Declares the contig names of the reference's index, when it has one, so that region texts naming contigs
// with ':' in their names (alternate haplotypes) are read as those contigs.
void declareReferenceContigNames(const std::string& reference) {
    if (!reference.empty()) FAHandle::declareIndexContigNames(reference);
}

// An interval of a file that ends before it starts (a BED line "chr1 500 400") is refused as the same interval
// written as text is, instead of being turned into something the user did not ask for.
void refuseInvertedIntervals(const IntervalList& list, const std::string& file) {
    // Looks at everything loaded so far, so it must run after each file for the message to name
    // the right one, and before padding, which could widen an inverted interval until it looks
    // valid.
    RegionMap map;
    list.toMap(map);
    for (const auto& [name, regions] : map) {
        for (const RegionSpec& r : regions) {
            // An empty interval, whose end equals its start, is accepted. In the message the start
            // is printed one higher, so a stored start of 500 with end 400 shows as 501-400.
            if (r.end >= r.start) continue;
            fprintf(stderr, "Failed to parse interval %s:%u-%u of file %s: it ends before it starts\n", name.c_str(),
                    r.start + 1, r.end, file.c_str());
            exitWith(1);
        }
    }
}

void unknownHelpTopic(const char* word) {
    fprintf(stderr, "Unknown --help %s\n", word);
    fprintf(stderr, "\nFor algo or other help information, type\n");
    for (const std::string& topic : listHelpTopics(false)) fprintf(stderr, "  driver --help %s\n", topic.c_str());
}

// The driver's help topics; the topics of the read filters and of CRAM register from their own units.
const Registration<HelpTopicRegistry> kAlgoTopic("algo", algoHelpTopic);

}  // namespace

int progressLevel() { return g_progressLevel.load(std::memory_order_relaxed); }
void setProgressLevel(int level) { g_progressLevel.store(level, std::memory_order_relaxed); }

DriverOptions::DriverOptions() = default;

DriverOptions::~DriverOptions() { releaseFiltersAndModifiers(); }

// Objects go back to the backend that made them. Without a backend the parser can have created
// none, so there is nothing to free. Clearing the lists makes a second call harmless, as when the
// destructor follows an explicit release.
void DriverOptions::releaseFiltersAndModifiers() {
    ReadInputBackend* backend = readInputBackend();
    if (backend) {
        for (ReadFilter* f : read_filters) backend->destroyReadFilter(f);
        for (ReadGroupModifier* m : read_group_modifiers) backend->destroyReadGroupModifier(m);
    }
    read_filters.clear();
    read_group_modifiers.clear();
}

void fillDriverOptionTable(OptionTable& table) { table.add(kDriverOptionTable); }

void printDriverUsage(const char* program, const OptionTable& table) {
    fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
    table.usage(stderr, "\nOptions:\n");
    fprintf(stderr, "\nFor algo or other help information, type\n");
    for (const std::string& topic : listHelpTopics(false)) fprintf(stderr, "  driver --help %s\n", topic.c_str());
}

// Splits at the first comma only: "QualCalFilter,table=x" gives the name "QualCalFilter" and the
// options "table=x", and later commas stay in the options. The options text lives in a local
// string, so its pointer is valid only until this function returns.
ReadFilter* createReadFilterFromString(const char* text) {
    std::string all(text ? text : "");
    size_t comma = all.find(',');
    if (comma == std::string::npos) return createNamedReadFilter(all, nullptr);
    std::string options = all.substr(comma + 1);
    return createNamedReadFilter(all.substr(0, comma), options.c_str());
}

void parseDriverOptions(DriverOptions& o, OptionTable& table, int argc, char** argv) {
    // Read before the options so that --temp_dir replaces it.
    const char* env = getenv("TESSARIN_TMPDIR");
    if (env) o.temp_dir = env;

    // Recorded before the option loop because GNU getopt may reorder argv, moving words that are
    // not options to the end.
    o.command_line = argc > 0 && argv[0] ? argv[0] : "";
    for (int i = 1; i < argc; ++i) {
        o.command_line += ' ';
        o.command_line += argv[i];
    }

    int padding = 0;
    std::vector<std::string> intervalArgs;
    std::string replaceRgText;
    int replaceRgInput = -1;
    int index = 0;
    int c;
    // Options with a letter arrive as that letter, the long-only ones as 0 with their table row in
    // index. Both are mapped to one OptionIndex value, so the switch below has a single case per
    // option. This relies on the driver's rows keeping their positions at the front of the table.
    while ((c = table.next(argc, argv, &index)) != -1) {
        int which = -1;
        switch (c) {
            case 'r': which = kReference; break;
            case 'i': which = kInput; break;
            case 'q': which = kQualCal; break;
            case 't': which = kThreadCount; break;
            case 'h': which = kHelp; break;
            case 0: which = index; break;
            default: which = -1; break;
        }
        // Null for an option that takes no value, so only cases whose table row has a 1 may use
        // arg.
        const char* arg = optarg;
        switch (which) {
            case kVersion:
                printf("%s\n", kDriverVersion);
                fflush(stdout);
                // Ends the run in mid-parse: options after --version are not looked at.
                exitWith(0);
            case kInterval:
                // Loaded once every option is known: region texts are matched against the reference's contig
                // names, which may contain ':', and -r may come after --interval.
                intervalArgs.push_back(arg);
                break;
            // Only remembered here and applied to all intervals after the loop, so its place on
            // the command line does not matter. A negative padding is accepted.
            case kIntervalPadding: padding = parseNumber("interval_padding", arg, INT_MIN, INT_MAX); break;
            case kPassthru: o.mode = 2; break;
            // The topic is an ordinary word, not an option value, and is found at argv[optind]
            // after the loop. Without a topic the mode stays 31 for the caller to act on.
            case kHelp: o.mode = 31; break;
            case kSkipNoCoor: o.skip_no_coor = 1; break;
            case kSchedulerCapacity: o.scheduler_capacity = parseNumber("scheduler_capacity", arg, 0, INT_MAX); break;
            case kTraverseGroupRefLen:
                o.traverse_group_ref_len = parseNumber("traverse_group_ref_len", arg, INT_MIN, INT_MAX);
                o.traverse_group_set = true;
                break;
            case kTraverseGroupRefGap:
                o.traverse_group_ref_gap = parseNumber("traverse_group_ref_gap", arg, INT_MIN, INT_MAX);
                o.traverse_group_set = true;
                break;
            case kIntraPolicy:
                // Case is ignored. The numbers belong to this option alone: 0 is "first" here but
                // "least" for the inter-group policy below.
                if (strcasecmp(arg, "first") == 0) o.intra_traverse_group_steal_policy = 0;
                else if (strcasecmp(arg, "last") == 0) o.intra_traverse_group_steal_policy = 1;
                else if (strcasecmp(arg, "random") == 0) o.intra_traverse_group_steal_policy = 2;
                else {
                    fprintf(stderr, "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n", arg);
                    exitWith(1);
                }
                break;
            case kInterPolicy:
                if (strcasecmp(arg, "least") == 0) o.inter_traverse_group_steal_policy = 0;
                else if (strcasecmp(arg, "most") == 0) o.inter_traverse_group_steal_policy = 1;
                else if (strcasecmp(arg, "random") == 0) o.inter_traverse_group_steal_policy = 2;
                else {
                    fprintf(stderr, "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n", arg);
                    exitWith(1);
                }
                break;
            case kSchedulerMemoryCapacity:
                if (!parseMemorySize(arg, &o.scheduler_memory_capacity)) {
                    fprintf(stderr, "Invalid %s %s\n", "scheduler_memory_capacity", arg);
                    exitWith(1);
                }
                break;
            case kShard:
                if (!parseIntervalList(arg, o.shards)) exitWith(1);
                break;
            case kTraverseParam: parseTraverseParam(o, arg); break;
            case kTempDir: o.temp_dir = arg; break;
            // Goes to the process-wide level and not into o, so it takes effect at once.
            case kProgress: setProgressLevel(parseNumber("progress", arg, INT_MIN, INT_MAX)); break;
            case kCramReadOptions: splitToMap(arg, ",", "=", o.cram_read_options); break;
            case kQueryErrorFormat:
                dumpErrorFormats(stderr);
                exitWith(0);
            case kReadFilter: {
                ReadFilter* filter = createReadFilterFromString(arg);
                if (!filter) {
                    fputs(formatError("Invalid read filter string \"%s\"\n", arg), stderr);
                    exitWith(1);
                }
                // From here on o owns the filter, and its destructor releases it even if a later
                // option ends the run. The list keeps command-line order, with the filters made by
                // -q in their place among the others.
                o.read_filters.push_back(filter);
                break;
            }
            case kReplaceRg: {
                ReadInputBackend* backend = readInputBackend();
                if (!backend) {
                    fprintf(stderr, "driver: --replace_rg needs read input support, which this build lacks\n");
                    exitWith(1);
                }
                // The number of inputs seen so far is the index of the next one, so the option
                // applies to the -i that follows it. With "-i a.bam --replace_rg X -i b.bam" the
                // index is 1, which is b.bam.
                int inputIndex = static_cast<int>(o.inputs.size());
                try {
                    o.read_group_modifiers.push_back(backend->createReadGroupModifier(arg, inputIndex));
                } catch (const InvalidArgument& e) {
                    // A bad value is an option error like any other.
                    const char* text = e.what();
                    fputs(text, stderr);
                    // Adds a line end only when the message lacks one. The empty text is tested
                    // first, since its last character would lie before the string.
                    if (!*text || text[strlen(text) - 1] != '\n') fputc('\n', stderr);
                    exitWith(1);
                }
                replaceRgText = arg;
                // Keeping only the last option is enough for the warning after the loop: the index
                // never falls from one --replace_rg to the next, so if the last has an input after
                // it, the earlier ones do too.
                replaceRgInput = inputIndex;
                break;
            }
            case kInput: o.inputs.push_back(arg); break;
            case kQualCal: {
                o.input_files.push_back(arg);
                // -q is shorthand for a read filter: "-q t.table" becomes
                // "QualCalFilter,table=t.table" and takes the same path as --read_filter. The
                // table is also listed among the input files.
                std::string text = std::string("QualCalFilter,table=") + arg;
                ReadFilter* filter = createReadFilterFromString(text.c_str());
                if (!filter) {
                    fputs(formatError("Invalid QualCal table \"%s\"\n", arg), stderr);
                    exitWith(1);
                }
                o.read_filters.push_back(filter);
                break;
            }
            case kReference: o.reference = arg; break;
            case kThreadCount: {
                long n = 0;
                // The upper bound matters because long may be wider than the 32-bit field, and the
                // cast below would then change the value.
                if (!wholeNumber(arg, &n) || n < 1 || n > INT_MAX) {
                    fprintf(stderr, "Invalid thread count %s\n", arg);
                    exitWith(1);
                }
                o.thread_count = static_cast<int32_t>(n);
                break;
            }
            // Reached when which is -1, as for getopt's '?' code, or when the table row belongs to
            // none of the driver's cases.
            default:
                fprintf(stderr, "Unknown option\n");
                printDriverUsage(argc > 0 ? argv[0] : "driver", table);
                exitWith(1);
        }
    }

    // optind now stands at the first word that is not an option. Only --help accepts such words;
    // in any other mode they are an error.
    if (optind < argc) {
        if (o.mode == 31) {
            const char* word = argv[optind];
            HelpTopicPrinter printer = findHelpTopic(word);
            if (!printer) {
                unknownHelpTopic(word);
                exitWith(1);
            }
            // The topic word itself is the printer's first argument: "driver --help algo X" passes
            // 2 words, "algo" and "X".
            printer(argc - optind, argv + optind);
            // Help for an algo that does not exist has said so ("Unknown algo %s"): not a success.
            if (strcmp(word, "algo") == 0) {
                for (int i = optind + 1; i < argc; ++i)
                    if (!algoRegistry().find(argv[i])) exitWith(1);
            }
            exitWith(0);
        }
        fprintf(stderr, "driver: extra argument \"%s\"\n", argv[optind]);
        exitWith(1);
    }

    bool nonTraversal = false;
    // Chosen only when neither --passthru nor --help set a mode. No input and no reference gives
    // mode 2 and skips the checks below; otherwise the mode is 1 with shards and 0 without.
    // --passthru also gives mode 2 but leaves nonTraversal false, so its inputs are still checked.
    if (o.mode == -1) {
        if (o.inputs.empty() && o.reference.empty()) {
            if (!o.shards.empty()) {
                fprintf(stderr, "Non-sharded mode with --shard options\n");
                exitWith(1);
            }
            o.mode = 2;
            nonTraversal = true;
        } else {
            o.mode = o.shards.empty() ? 0 : 1;
        }
    }
    if (!nonTraversal) {
        for (const std::string& in : o.inputs) {
            if (in == "-") {
                fprintf(stderr, "driver: Don't support \"-\" as input file name\n");
                exitWith(1);
            }
        }
        if (o.inputs.empty() && o.reference.empty() && o.mode < 2) {
            fprintf(stderr, "No input bam file or reference file is specified\n");
            exitWith(1);
        }
        // Catches --shard combined with --passthru or --help, whose modes were set in the loop and
        // so were not derived from the shards.
        if (!o.shards.empty() && o.mode != 1) {
            fprintf(stderr, "Non-sharded mode with --shard options\n");
            exitWith(1);
        }
    }

    if (replaceRgInput >= 0 && replaceRgInput >= static_cast<int>(o.inputs.size()))
        fputs(formatError("Warning: No input BAM is after option --replace_rg %s\n", replaceRgText.c_str()), stderr);
    // -1 marks a count that was not given, as -t accepts nothing below 1. This must follow the
    // choice of mode: mode 2 defaults to one thread, the others to the number of available
    // processors.
    if (o.thread_count == -1) o.thread_count = o.mode == 2 ? 1 : get_nprocs();
    // The parser lets any int through, so 0 and negative lengths are raised to 1 here.
    if (o.traverse_group_ref_len < 1) o.traverse_group_ref_len = 1;
    if (!intervalArgs.empty()) {
        declareReferenceContigNames(o.reference);
        o.intervals = std::make_unique<IntervalList>();
        for (const std::string& arg : intervalArgs) {
            const char* a = arg.c_str();
            // A readable path wins over a region text: with a file named "chr1" in the working
            // directory, "--interval chr1" loads that file. A name that cannot be read is tried as
            // a region text.
            const bool isFile = access(a, R_OK) == 0;
            if (isFile) o.input_files.push_back(arg);
            bool ok = isFile ? o.intervals->load(a) : o.intervals->addIntervalStrings(a);
            if (!ok) exitWith(1);
            if (isFile) refuseInvertedIntervals(*o.intervals, arg);
        }
    }
    if (o.intervals) {
        // Padding comes before merging because it can make neighbours overlap: 100-200 and 250-300
        // padded by 50 become 50-250 and 200-350, which merge into 50-350.
        o.intervals->pad(padding);
        o.intervals->mergeOverlaps();
    }
    // Every traversal works with a temporary directory; other runs only when one was asked for.
    if (!o.temp_dir.empty() || o.mode == 0 || o.mode == 1) o.temp_dir = runTempDir(o.temp_dir);
}
