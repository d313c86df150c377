// ReadNameFilter: keeps or drops reads by name, or flags listed reads as duplicates, using name lists given
// inline or in files (a file ending in ".db" is an LMDB name set read in place; other files are read into
// memory). Registered as "ReadNameFilter" (not listed in the help); duplicate marking creates it with the name
// lists it wrote.
//
// Options: groups separated by ';', each a list of key=value pairs: include=true|false or exclude=true|false
// (the group's direction, include by default), read_name=A|B|C, read_name_file=PATH|PATH, and mark_dup (for
// the whole filter: excluded reads stay, flagged 0x400).
//
// Ownership: the filter made by the builder owns its sets; clones point to them and must be destroyed first.
// Threading: the sets are only read once parsing is done, so clones on different threads need no lock.
// Errors: option errors are printed and fail parseOptions; an LMDB file that cannot be opened throws
// RuntimeError("mdb failed") from parseOptions.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/reads/ReadFilter.h"

class StringSetBase;

class ReadNameFilter : public ClonableReadFilter<ReadNameFilter> {
public:
    explicit ReadNameFilter(const char* name) : ClonableReadFilter(name) {}
    ~ReadNameFilter() override;
    ReadNameFilter& operator=(const ReadNameFilter&) = delete;

    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    // A clone points to the sets of the filter it was copied from, which keeps owning them.
    void bindClone(FAHandle*) { shared = true; }
    static void usage(const char* name);

    std::vector<StringSetBase*> includeSets;
    std::vector<StringSetBase*> excludeSets;
    uint32_t duplicateMark = 0;
    bool shared = false;

private:
    friend class ClonableReadFilter<ReadNameFilter>;  // copies are made only as clones, which share the sets
    ReadNameFilter(const ReadNameFilter&) = default;
};
