// VariantModelInputs: the VCF inputs that one engine of a variant-model algo reads and writes, all moved through
// one window of the current contig; and the model-file calls of the variant models.
//
// Each entry is one input VCF: its header (whose samples set the sample order of the lines written), its primary
// cache (the records), an optional secondary cache read in step (the truth records of training), an optional
// output (the engine's per-piece VCFWriter clone) and the training weight of its records. setWindow loads every
// cache with the window widened by `padding` on both sides (narrowed when negative); getEvents hands out the
// events overlapping that padded window in file order; write keeps to the unpadded window, so that each record
// is written by exactly one engine.
//
// Ownership: the entries' pointers are not owned; the engine that owns this object owns the caches, headers
// and outputs, and keeps them alive while it is used. Event pointers stay valid until the next setWindow.
// Threading: one object per engine, used by its walker thread only. Errors: write returns false after an I/O
// error of the output; the model-file calls print their own messages and return false.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"
#include "readdata/variant/VCFCache.h"

class VCFHeader;
class VCFWriter;
class VariantContext;

class VariantModelInputs {
public:
    struct Entry {
        const VCFHeader* header = nullptr;
        VCFCache* primary = nullptr;
        VCFCache* secondary = nullptr;  // null: none
        VCFWriter* output = nullptr;    // null: the input is only read
        double weight = 1.0;
    };

    std::vector<Entry> entries;
    int padding = 0;
    bool holdout = false;
    Locus windowStart = 0;
    Locus windowEnd = 0;

    // The padded range of a window (unsigned arithmetic; a bound that would pass 0 stops at 0).
    static void paddedWindow(Locus start, Locus end, int padding, Locus& lo, Locus& hi);

    // Sets the window and loads every entry's caches (primary, then secondary) with the padded range.
    void setWindow(Locus start, Locus end);
    // Appends the events of the entry's primary (or secondary) cache overlapping the padded window; false, with
    // nothing appended, when that cache is absent.
    bool getEvents(size_t input, std::vector<const VCFCache::Event*>& events, bool secondary) const;
    // Writes the record to the entry's output when it starts inside the window (a record outside is skipped:
    // another engine writes it). True when skipped or written without an I/O error.
    bool write(size_t input, const VariantContext& ctx) const;
    // The same for a record already formatted as one line (its newline included), starting at pos (0-based).
    bool writeLine(size_t input, int32_t pos, int32_t end, const std::string& line) const;
};

// The command line of a model algo as its header records it: the driver's command line, " --algo" and the
// algo's arguments, in double quotes.
std::string commandLineValue(const std::string& driverCommandLine, int argc, char** argv);
// The "##TessarinCommandLine.<name>=<ID=<name>,Version=...,Date=...,CommandLine=...>" item of a model algo's
// output header (the date in UTC), replacing an earlier one of the same algo.
void addCommandLineItem(VCFHeader& header, const std::string& name, const std::string& value);

// The model files of the variant models: the container of base/io/ModelFile with its '#' header lines.
bool readModelFile(const std::string& path, std::string& header, std::string& model);
bool writeModelFile(const std::string& path, const std::string& header, const std::string& model);
