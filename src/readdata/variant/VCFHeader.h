// VCFHeader: the meta-information lines and sample names of one VCF file.
//
// Structured meta lines ("##KEY=<ID=...,...>") are items grouped by their key (the section: INFO, FORMAT,
// FILTER, ALT, contig or any other), so that a definition can be looked up, replaced or removed by ID; every
// other meta line is kept as plain text without its "##". Attribute values keep their quotes. Readers fill a
// header from a file, algos build one item by item, headers of several inputs are merged, writers print it.
// The fileformat line is not stored: write() always produces VCFv4.2, and sorts the INFO and FORMAT items by
// ID (stably: items with equal IDs keep their order).
//
// Threading: one thread at a time. Errors: read, write and merge report by their bool result.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Contig.h"

class IOHandle;

class VCFHeader {
public:
    struct Item {
        std::string id;
        std::vector<std::string> attributes;  // "key=value" texts other than the ID, in order
    };

    std::vector<std::string> lines;  // plain meta lines without "##"
    std::vector<std::string> samples;
    std::map<std::string, std::vector<Item>> sections;

    // Replaces the content by the header read from the handle's position; the handle is then left at the
    // first data line. True when a fileformat line and the column header line (with or without FORMAT and
    // samples) were read without error; false otherwise, with what was read so far kept.
    bool read(IOHandle* in);
    // Writes the header; true when the handle reports no error.
    bool write(IOHandle* out);

    // Adds or refills (first item with the same ID) an item; key/value C strings end at the first null.
    void addItem(const char* section, const char* id, ...) __attribute__((sentinel));
    void addInfo(const char* id, const char* number, const char* type, const char* description);
    void addFormat(const char* id, const char* number, const char* type, const char* description);
    // One of the standard FORMAT definitions AD, DP, GQ, GT, PL; other IDs add nothing.
    void addStandardFormat(const char* id);
    void addKeyValue(const char* key, const char* value);
    void addSample(const char* name);
    // The contig section becomes one item per contig, in list order: length and, when given, assembly.
    void setContigs(const std::vector<Contig>& contigs, const char* assembly);

    // Removes every plain line "key=...".
    void removeKeyValue(const char* key);
    // Removes the items with the ID (all items when id is null); an emptied section goes too.
    void removeItem(const char* section, const char* id);
    void removeInfo(const char* id) { removeItem("INFO", id); }
    void removeFormat(const char* id) { removeItem("FORMAT", id); }

    // Null key: the plain line at the cursor (cursor + 1). With a key: the value of the next line "key=..." at
    // or after the cursor (cursor left after it). Null when exhausted.
    const char* findKeyValue(const char* key, size_t& cursor) const;
    // Null id: the item at the cursor; else the next item with the ID. Null when the section is absent or
    // the items are exhausted.
    Item* findItem(const char* section, const char* id, size_t& cursor);
    // Points the outputs at the texts after "Number=", "Type=", "Description=" of the first definition with
    // the ID (null for a missing attribute); false when there is none. Valid while the header is unchanged.
    bool getInfoDef(const char* id, const char** number, const char** type, const char** description) const;
    bool getFormatDef(const char* id, const char** number, const char** type, const char** description) const;
    // The contig items grouped by their assembly attribute (inherited from the closest earlier item that had
    // one, else ""); length -1 when absent. Names are canonical contig names.
    std::map<std::string, std::vector<Contig>> getContigsByAssembly() const;

    // Appends other's samples (sampleMap: their new indexes), plain lines not present yet, and items whose ID
    // is new in their section. False (merging stops) on a contig that this header lacks.
    bool merge(const VCFHeader& other, std::vector<int>& sampleMap);
    // Renames repeated sample names to name:k; true when any name was repeated.
    bool uniquifySamples();

private:
    bool getDef(const char* section, const char* id, const char** number, const char** type,
                const char** description) const;
};
