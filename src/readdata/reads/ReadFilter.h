// Read filters and read transforms: the two interfaces, the builder registry and the option-string helpers
// shared by every filter.
//
// A `ReadFilter` keeps, drops or replaces a decoded read; a `RawReadFilter` does the same for a raw record
// before it is decoded. Every filter class X registers one static `TemplateReadFilterBuilder<X>` under its name;
// filters are then made from strings such as "MapQualFilter,min_map_qual=20" (readFilterFromString).
//
// Calling order, the same for every filter: create (which runs parseOptions), init once on the creator's
// instance, then apply on that instance or on per-walker clones, then deletion. A clone shares read-only data
// with its source and never deletes it; init never runs on clones.
//
// Ownership: create() and clone() return new objects owned by the caller. A read that apply() returns in place
// of its argument belongs to the caller, which also deletes the replaced read.
// Threading: the registry is written before main and read-only afterwards. Filters are created and initialised
// on the main thread; each walker applies only its own clones, so apply needs no lock unless a filter says so.
// Errors: option errors are printed to the standard error stream (each message begins with the instance name)
// and make parseOptions, and so creation, fail; nothing is thrown for them.
#pragma once

#include <memory>

#include <cstddef>
#include <string>

#include "base/Registry.h"

class Read;
struct bam1_t;
class FAHandle;
class ReadFileHeader;
struct ReadGroup;
class thread_coop;

class ReadFilter {
public:
    explicit ReadFilter(const char* name) : name(name ? name : "") {}
    virtual ~ReadFilter();

    // The same pointer keeps the read (possibly rewritten in place); another non-null pointer replaces it by a
    // new read that the caller takes over; null drops it. Filters that check give null for a null read.
    virtual Read* apply(Read* read) = 0;
    // The text after the first comma of the filter string; null when there was no comma. Base: true.
    virtual bool parseOptions(const char* options);
    // Once, before any read: the merged header of the inputs, the reference (null when the run has none) and
    // the task pool. Base: true.
    virtual bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop);
    // Spare bytes this filter wants in the record buffer of a read it may rewrite in place (room for tags it
    // adds), given the record's read group, the record and what the filters before it asked for. Base: 0.
    virtual size_t extraBytes(const ReadGroup* rg, const bam1_t* b, size_t sumSoFar) const;
    // A filter of the same kind and settings for one walker, bound to the walker's reference (may be null).
    virtual ReadFilter* clone(FAHandle* reference) const = 0;

    std::string name;  // instance name: first word of every message the filter prints
};

// What clone() hands out: a transform is a filter that may return a rewritten read.
using ReadTransform = ReadFilter;

// The group word of filters that are registered but not listed in the help.
inline constexpr char kInternalFilterGroup[] = "__INTERNAL__";

// The base of every filter class X whose clone is a copy: clone() copies the filter with X's copy constructor,
// so every setting, including one added later, reaches the walkers' clones. X may define
// `void bindClone(FAHandle* reference)` to adjust the copy (bind the walker's reference, mark shared data).
template <class X>
class ClonableReadFilter : public ReadFilter {
public:
    using ReadFilter::ReadFilter;
    ReadFilter* clone(FAHandle* reference) const override {
        std::unique_ptr<X> copy(new X(static_cast<const X&>(*this)));  // freed when bindClone throws
        copy->bindClone(reference);
        return copy.release();
    }

protected:
    void bindClone(FAHandle*) {}
};

// A filter on raw records, run before a record is decoded into a read.
class RawReadFilter {
public:
    virtual ~RawReadFilter();
    // The record to keep (possibly changed in place) or null to drop it; input is the record's input index.
    virtual bam1_t* apply(bam1_t* b, int input) = 0;
    virtual bool parseOptions(const char* options);
    virtual bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop);
    // The read cache clones its raw filters with a null reference.
    virtual RawReadFilter* clone(FAHandle* reference) const = 0;
};

// Registry entry: one static builder object per filter class.
class ReadFilterBuilder {
public:
    // Enters the builder in the registry under name (group may be null). Out of line, so that every filter's
    // builder runs this one copy before main rather than a copy of its own beside the filter's code.
    ReadFilterBuilder(const char* name, const char* group);
    // A new filter with its defaults and the options applied, or null (after the filter's own messages) when
    // the options are bad.
    virtual ReadFilter* create(const char* name, const char* options) = 0;
    // Prints the filter's help to the standard error stream.
    virtual void usage(const char* name) const = 0;
    // False for group words beginning with '_': such filters are not listed in the help.
    virtual bool isListed() const { return isListedGroup(group); }

    const char* group;  // "" for none; the registration's text, which lives as long

protected:
    // Never deleted through the registry: with nothing to free, no destructor is registered to run at exit.
    ~ReadFilterBuilder() = default;
};

struct ReadFilterRegistryTag;
// Filter name -> builder; a later registration under a name replaces the earlier one. The builders are
// static objects that outlive every lookup.
using ReadFilterRegistry = Registry<ReadFilterBuilder*, RegistryRule::Replace, ReadFilterRegistryTag>;
inline ReadFilterRegistry& readFilterRegistry() { return ReadFilterRegistry::instance(); }

// X needs a constructor X(const char* name) that sets the defaults (and nothing from options), and a static
// `void usage(const char* name)`.
template <class X>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
public:
    TemplateReadFilterBuilder(const char* name, const char* group = nullptr) : ReadFilterBuilder(name, group) {}
    ReadFilter* create(const char* name, const char* options) override {
        std::unique_ptr<X> filter(new X(name));  // freed also when parseOptions throws
        if (!filter->parseOptions(options)) return nullptr;
        return filter.release();
    }
    void usage(const char* name) const override { X::usage(name); }
};

// Creates the filter registered as filterName with the given instance name (the filter name itself for the
// driver's --read_filter and qual_cal values, "Algo:Filter" for an algo's own filters) and options text (null:
// no options). An unregistered name prints "Unknown ReadFilter %s\n" with filterName and gives null; bad
// options give null after the filter's own messages. The caller owns the result.
// The driver's createReadFilterFromString (driver/DriverOptions.h) reaches this through the read-input backend.
ReadFilter* createReadFilter(const char* filterName, const char* instanceName, const char* options);
// "Name" or "Name,options", split at the first comma: createReadFilter(Name, Name, rest), with null options
// when there is no comma (so "Name," gives an empty options text).
ReadFilter* readFilterFromString(const char* text);

// Converts the text with strtoul in base 0 (decimal, 0x hexadecimal, leading 0 octal; text after the number is
// ignored) and checks it against [*lo, *hi]: 0 with the value stored; 22 when there are no digits (nothing
// stored); 34 when it overflows (hi stored) or lies outside the bounds (the nearer bound stored).
int parseUIntInRange(const char* text, const unsigned* lo, const unsigned* hi, unsigned* out);
// "out of range [lo, hi]", both bounds as unsigned decimal numbers.
std::string outOfRangeText(unsigned lo, unsigned hi);

// One unsigned option value through parseUIntInRange, printing the shared messages for instance `name`:
// "%s: Invalid %s value %s\n" (no digits, or text after them) or "%s: %s val %s is %s\n" (out of range, clamped value kept).
// True when the value was accepted.
bool parseUIntOption(const std::string& name, const std::string& key, const std::string& value, unsigned lo,
                     unsigned hi, unsigned* out);
// A whole decimal (or 0x hexadecimal) number in [lo, hi] for option `key` of filter instance `name`, with the
// same messages: text that is not a number (empty, letters, text after the digits) gives "%s: Invalid %s value
// %s\n", a number outside the range "%s: %s val %s is out of range [lo, hi]\n". True when accepted (*out set).
bool parseIntOption(const std::string& name, const std::string& key, const std::string& value, long lo, long hi,
                    long* out);

// The help topic "read_filter": argv[0] is the topic word. Without further words, the list of listed filters;
// otherwise the usage of each word that names a registered filter (other words print nothing).
void printReadFilterList(int argc, char** argv);
