// SamHeaderInfo: the CRAM codec's parsed SAM header. The reference list (@SQ) gives reference ids and lengths,
// the read groups (@RG) are found by identifier, lines can be found and their tags updated, program lines (@PG)
// form chains, and the text is regenerated from the structure (@HD first).
//
// A plain structure with free functions, reference counted so that a descriptor and its users can share one:
// samheader_decr_ref frees it when the count drops to 0. Not thread-safe: one thread at a time.
// Errors: parsing prints "<message> at line N: "<line>"" on the standard error stream and fails (null / -1).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// (Line and tag records carry "Info" in their names: ReadFileHeader.h has a SamHeaderLine of its own.)
struct SamHeaderInfoTag {
    std::string text;   // "KK:value" (a comment line's whole text)
};

struct SamHeaderInfoLine {
    uint16_t type = 0;          // first letter * 256 + second
    int order = 0;              // number within its type
    std::vector<SamHeaderInfoTag> tags;
};

struct SamHeaderRef {
    std::string name;
    int64_t len = 0;
    int line = -1;              // index into lines
};

struct SamHeaderReadGroup {
    std::string name;
    int line = -1;
    int index = 0;
};

struct SamHeaderProgram {
    std::string name;
    int line = -1;
    int index = 0;
    int prev_id = -1;           // the program named by PP, -1 for none
};

struct SamHeaderInfo {
    std::string text;
    std::vector<SamHeaderInfoLine> lines;                 // in the order added
    std::vector<uint16_t> types;                      // types in the order first seen
    std::vector<SamHeaderRef> ref;
    std::unordered_map<std::string, int> ref_hash;
    std::vector<SamHeaderReadGroup> rg;
    std::unordered_map<std::string, int> rg_hash;
    std::vector<SamHeaderProgram> pg;
    std::unordered_map<std::string, int> pg_hash;
    std::vector<int> pg_end;                          // programs that no other names as predecessor
    std::string id_buf;
    int id_cnt = 1;
    int ref_count = 1;

    int nref() const { return int(ref.size()); }
    int nrg() const { return int(rg.size()); }
};

SamHeaderInfo* samheader_new();
// Parses text (len 0: up to the NUL); null after a message when a line is malformed.
SamHeaderInfo* samheader_parse(const char* text, size_t len = 0);
SamHeaderInfo* samheader_dup(SamHeaderInfo* h);
int samheader_add_lines(SamHeaderInfo* h, const char* text, size_t len = 0);
// Adds one line of key/value pairs; returns its number within its type, or -1.
int samheader_add_line(SamHeaderInfo* h, const char* type,
                       std::initializer_list<std::pair<const char*, std::string>> tags);
// The line of that type whose tag key has the value (the first line of the type without a key); null if none.
SamHeaderInfoLine* samheader_find(SamHeaderInfo* h, const char* type, const char* key, const char* value);
std::string samheader_find_line_text(SamHeaderInfo* h, const char* type, const char* key, const char* value);
// The first tag of the line with the key; null when there is none.
SamHeaderInfoTag* samheader_find_tag(SamHeaderInfoLine* line, const char* key);
// Sets or adds tags of a line; the text is stale until samheader_rebuild.
int samheader_update_line(SamHeaderInfo* h, SamHeaderInfoLine* line,
                          std::initializer_list<std::pair<const char*, std::string>> tags);
int samheader_rebuild(SamHeaderInfo* h);
size_t samheader_length(const SamHeaderInfo* h);
const char* samheader_text(const SamHeaderInfo* h);
int samheader_ref_id(const SamHeaderInfo* h, const char* name);
SamHeaderReadGroup* samheader_find_rg(SamHeaderInfo* h, const char* id);
int samheader_link_pg(SamHeaderInfo* h);
const char* samheader_unique_pg_id(SamHeaderInfo* h, const char* name);
int samheader_add_pg(SamHeaderInfo* h, const char* name,
                     std::initializer_list<std::pair<const char*, std::string>> tags);
void samheader_incr_ref(SamHeaderInfo* h);
void samheader_decr_ref(SamHeaderInfo* h);
void samheader_free(SamHeaderInfo* h);
// The arguments each followed by one space, tabs turned into spaces.
std::string join_argv(int argc, const char* const* argv);
