// DriverOptions: the driver's own options (everything before the first --algo), parsed and checked, plus the
// handles that main parks here for the walkers.
//
// One record per run, owned by main; the walkers and the Sharder read it, nobody writes it during the traversal.
// The record owns the interval list, the read filters and the read-group modifiers (the latter two are released
// through the read-input backend); the reference handle, the input handles and the read cache are owned by main.
//
// Errors: parseDriverOptions reports every option error with its message on the standard error stream and ends
// the parse by throwing DriverExit with status 1 (version, the error-format query and help topics end it with
// status 0). Whoever runs the driver turns DriverExit into the process status.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/genome/RegionSpec.h"

class BAMHandle;
class FAHandle;
class IntervalList;
class OptionTable;
class ReadCache;
class ReadFilter;
class ReadGroupModifier;

// Ends the driver with a status: thrown by option parsing and set-up checks once their message is printed.
// Deliberately not a std::exception, so that the handlers that end a run with 255 never take it.
struct DriverExit {
    int status;
};

struct DriverOptions {
    DriverOptions();
    ~DriverOptions();
    DriverOptions(const DriverOptions&) = delete;
    DriverOptions& operator=(const DriverOptions&) = delete;

    std::string reference;
    std::vector<std::string> inputs;
    int32_t mode = -1;                      // 0 traversal, 1 sharded traversal, 2 non-traversal, 31 help
    uint32_t piece_length = 1000000;
    bool piece_length_set = false;          // --traverse_param gave the piece length
    uint32_t step_length = 1000;
    int32_t traverse_group_ref_len = 1;
    int32_t traverse_group_ref_gap = 1;
    bool traverse_group_set = false;        // --traverse_group_ref_len or _gap was given
    int32_t intra_traverse_group_steal_policy = 1;  // 0 first, 1 last, 2 random
    int32_t inter_traverse_group_steal_policy = 2;  // 0 least, 1 most, 2 random
    std::unique_ptr<IntervalList> intervals;
    RegionMap shards;                       // contig name -> regions, 0-based, end exclusive
    int32_t thread_count = -1;
    int32_t scheduler_capacity = 1000000;
    int64_t scheduler_memory_capacity = int64_t(6) << 30;
    int32_t count_reads = 1;
    int32_t skip_no_coor = 0;
    FAHandle* reference_handle = nullptr;   // set by main
    std::vector<BAMHandle*> input_handles;  // set by main
    ReadCache* read_cache = nullptr;        // set by main
    std::vector<ReadFilter*> read_filters;  // owned, command-line order
    std::vector<ReadGroupModifier*> read_group_modifiers;  // owned
    std::map<std::string, std::string> cram_read_options;
    std::string temp_dir;
    std::vector<std::string> input_files;   // files the options name for reading: interval files, the -q table
    std::string command_line;               // program name and the driver options, joined by blanks

    // Deletes the read filters and read-group modifiers now (main releases them in a fixed order).
    void releaseFiltersAndModifiers();
};

// The package version, printed by --version and in the run banner.
extern const char kDriverVersion[];

// The table of the 24 driver options.
void fillDriverOptionTable(OptionTable& table);

// Parses argv[0..argc) (only the driver options) into the record; see the header comment for how it ends.
void parseDriverOptions(DriverOptions& options, OptionTable& table, int argc, char** argv);

// The driver's usage text, to the standard error stream.
void printDriverUsage(const char* program, const OptionTable& table);

// A read filter from "name" or "name,options"; prints "Unknown ReadFilter %s\n" and returns null for a name
// that no filter is registered under, and returns null after the filter's own report for bad options.
ReadFilter* createReadFilterFromString(const char* text);

// The process-wide progress level: 0 quiet, 1 progress lines, 2 also per-piece lines. Initially 1.
int progressLevel();
void setProgressLevel(int level);
