// Contig: one reference sequence (name, start offset, length) as listed by a FASTA index, a BAM header or a
// VCF header. Contig lists are vectors in reference order; a contig's position in its list is its index.
//
// Contig names are canonical: every name text is stored once per process, so that two records of the same
// contig (from the reference, a read header, an interval list) hold the same pointer and names can be compared
// by address. Canonical texts are never freed. The pool is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Name of the pseudo-contig that holds the unmapped reads; its own text is the canonical "NO_COOR".
extern const char NO_COOR[];

// The canonical text of a name, added to the pool when new.
const char* internContigName(std::string_view name);
// Like internContigName, and marks the name as a real contig (reference or read header). Region texts are
// matched against these names before they are cut at ':' (names of alternate haplotypes contain ':').
const char* declareContigName(std::string_view name);
// The canonical text of a declared contig name, or null when no such contig was declared.
const char* findDeclaredContigName(std::string_view name);

struct Contig {
    const char* name = nullptr;  // canonical text (see above)
    int32_t start = 0;           // start offset; 0 for contigs read from a FASTA index
    uint32_t length = 0;

    Contig() = default;
    // Declares the name (see declareContigName).
    Contig(std::string_view name, int32_t start, uint32_t length)
        : name(declareContigName(name)), start(start), length(length) {}
};

// Contig name -> position in its contig list.
typedef std::map<std::string, int> ContigMap;
