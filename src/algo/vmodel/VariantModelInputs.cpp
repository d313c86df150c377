/*
 * Moves an engine's VCF inputs through one window and decides which records that engine writes,
 * with small helpers for model files and the command-line header item. setWindow has to come
 * first: it stores the window and loads the caches that getEvents later asks for the same padded
 * range. write and writeLine test a record's start against the unpadded bounds and report a
 * skipped record as success.
 */
#include "algo/vmodel/VariantModelInputs.h"

#include <cstdint>
#include <ctime>

#include "base/io/IOHandle.h"
#include "base/io/ModelFile.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"
#include "readdata/variant/VariantContext.h"

void VariantModelInputs::paddedWindow(Locus start, Locus end, int padding, Locus& lo, Locus& hi) {
    lo = start;
    hi = end;
    if (padding > 0) {
        const Locus p = (Locus)padding;
        // With start 50 and padding 100 a plain unsigned subtraction would wrap to a huge
        // position; the test gives 0.
        lo = start < p ? 0 : start - p;
        hi = end + p;
    } else if (padding < 0) {
        // Widened before the sign change, since the lowest int has no positive counterpart.
        const Locus p = (Locus)(-(int64_t)padding);
        lo = start + p;
        hi = end < p ? 0 : end - p;
    }
}

void VariantModelInputs::setWindow(Locus start, Locus end) {
    windowStart = start;
    windowEnd = end;
    Locus lo, hi;
    paddedWindow(start, end, padding, lo, hi);
    for (Entry& e : entries) {
        if (e.primary) e.primary->load(lo, hi);
        if (e.secondary) e.secondary->load(lo, hi);
    }
}

bool VariantModelInputs::getEvents(size_t input, std::vector<const VCFCache::Event*>& events, bool secondary) const {
    VCFCache* cache = secondary ? entries[input].secondary : entries[input].primary;
    if (!cache) return false;
    // Derived again from the stored window, so padding must not change between setWindow and this
    // call.
    Locus lo, hi;
    paddedWindow(windowStart, windowEnd, padding, lo, hi);
    cache->getEvents(lo, hi, events);
    return true;
}

bool VariantModelInputs::write(size_t input, const VariantContext& ctx) const {
    // A record at POS 0 (start -1) belongs to the contig's first window.
    const int64_t start = ctx.pos < 0 ? 0 : ctx.pos;
    // Half-open: a record starting at windowEnd is left to the next window.
    if (start < (int64_t)windowStart || start >= (int64_t)windowEnd) return true;
    const Entry& e = entries[input];
    if (!e.output || !e.output->getOutput()) return true;
    IOHandle* out = e.output->getOutput();
    ctx.write(out, e.header->samples);
    const bool ok = out->error() == 0;
    e.output->addIndexEntry((uint32_t)start, (uint32_t)(ctx.end < start ? start : ctx.end));
    return ok;
}

bool VariantModelInputs::writeLine(size_t input, int32_t pos, int32_t end, const std::string& line) const {
    const int64_t start = pos < 0 ? 0 : pos;
    if (start < (int64_t)windowStart || start >= (int64_t)windowEnd) return true;
    const Entry& e = entries[input];
    if (!e.output || !e.output->getOutput()) return true;
    IOHandle* out = e.output->getOutput();
    out->write(line.data(), (int64_t)line.size());
    const bool ok = out->error() == 0;
    // The end is raised to start before the cast: for pos -1 and end -1 the entry is 0 to 0, where
    // a plain cast would give 4294967295.
    e.output->addIndexEntry((uint32_t)start, (uint32_t)(end < start ? start : end));
    return ok;
}

bool readModelFile(const std::string& path, std::string& header, std::string& model) {
    return loadModelFile(path, header, model);
}

bool writeModelFile(const std::string& path, const std::string& header, const std::string& model) {
    return saveModelFile(path, header, model);
}

std::string commandLineValue(const std::string& driverCommandLine, int argc, char** argv) {
    std::string value = "\"" + driverCommandLine + " --algo";
    for (int i = 0; i < argc; ++i) {
        value += ' ';
        // A null argument adds an empty string but keeps its space.
        value += argv[i] ? argv[i] : "";
    }
    return value + '"';
}

void addCommandLineItem(VCFHeader& header, const std::string& name, const std::string& value) {
    char date[32];
    const time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    // The quotes are part of the format, giving 22 characters plus the terminator.
    strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
    const std::string section = "TessarinCommandLine." + name;
    header.removeItem(section.c_str(), name.c_str());
    header.addItem(section.c_str(), name.c_str(), "Version", "\"tessarin-genomics-202308\"", "Date", date,
                   "CommandLine", value.c_str(), (const char*)nullptr);
}
