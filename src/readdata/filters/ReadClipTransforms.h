// Transforms that cut library artifacts off one end of a read and never drop a read:
//   ClipPalindromeReadTransform - hard-clips the soft clip (or edge insertion) at the template end of a proper
//     pair when it reads, backwards, as the complement of the reference at the other template end (fold-back);
//   Clip3EndSoftclipNearHomopolymerReadTransform - removes the 3' soft clip when a long homopolymer run lies
//     within a few bases of it.
// Both return a new BAMRead (which the caller adopts, deleting the old one) when they change a read, and the
// read itself otherwise; reads without their own record (not BAMRead) pass unchanged.
//
// Threading: each walker uses its own clone; the palindrome transform's reference window lives in the clone.
// Errors: option errors are printed and fail parseOptions; apply never fails.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/reads/ReadFilter.h"

class ClipPalindromeReadTransform : public ClonableReadFilter<ClipPalindromeReadTransform> {
public:
    explicit ClipPalindromeReadTransform(const char* name) : ClonableReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    // Fails ("%s: requires reference\n") without a reference.
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop) override;
    // The walker's reference must not be null.
    // A clone works on its walker's reference.
    void bindClone(FAHandle* reference);
    static void usage(const char* name);

    double min_match_fraction = 0.9;
    int min_palindrome_size = 5;

private:
    // Reference bases of [start, end) of the contig (upper case), or null when not available. Reuses the last
    // fetch while it covers the request.
    const char* window(const char* contig, int64_t start, int64_t end);

    FAHandle* fah_ = nullptr;  // not owned
    const char* contig_ = nullptr;
    bool contigKnown_ = false;
    int64_t contigLength_ = 0;
    int64_t start_ = 0, end_ = 0;
    std::vector<char> bases_;
};

class Clip3EndSoftclipNearHomopolymerReadTransform
    : public ClonableReadFilter<Clip3EndSoftclipNearHomopolymerReadTransform> {
public:
    explicit Clip3EndSoftclipNearHomopolymerReadTransform(const char* name) : ClonableReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    static void usage(const char* name);

    int min_hp_len = 10;
    int max_dist_to_hp = 5;
    int debug = 0;  // not 0: one line per read with a long enough run on the standard error stream
};
