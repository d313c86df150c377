// Filters that keep or drop a read by one property: mapping quality, query length, soft clipping, or one aux
// field's value. None of them changes a read or needs the reference; clones are plain copies.
//
// Options are key=value pairs handled in ascending key order (ReadTagFilter takes one tag specification
// instead). Errors: option errors are printed to the standard error stream and fail parseOptions; apply
// never fails.
#pragma once

#include <string>

#include "readdata/reads/ReadFilter.h"

// Keeps reads with min_map_qual <= mapping quality <= max_map_qual.
class MapQualFilter : public ClonableReadFilter<MapQualFilter> {
public:
    explicit MapQualFilter(const char* name) : ClonableReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    static void usage(const char* name);

    unsigned min_map_qual = 0;
    unsigned max_map_qual = 255;
};

// Keeps reads with min_read_len <= query length <= max_read_len.
class ReadLengthFilter : public ClonableReadFilter<ReadLengthFilter> {
public:
    explicit ReadLengthFilter(const char* name) : ClonableReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    static void usage(const char* name);

    unsigned min_read_len = 0;
    unsigned max_read_len = 4294967295u;
};

// Drops reads whose aligned part (query length minus the soft clips at both ends) is shorter than
// min_align_len and that are soft-clipped at both ends (count_both_ends) or at either end.
class OverclippingFilter : public ClonableReadFilter<OverclippingFilter> {
public:
    explicit OverclippingFilter(const char* name) : ClonableReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    static void usage(const char* name);

    int min_align_len = 30;
    bool count_both_ends = true;
};

// "[-]TAG:TYPE:VALUE": keeps reads whose field prints exactly as the specification (integers always with type
// letter i; "TAG:TYPE:" matches any value); a leading '-' keeps the others instead.
class ReadTagFilter : public ClonableReadFilter<ReadTagFilter> {
public:
    explicit ReadTagFilter(const char* name) : ClonableReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    static void usage(const char* name);

    std::string spec;
    bool exclude = false;

private:
    bool matches(const Read* read) const;
};
