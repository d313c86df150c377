// The headers of aligned-read files: the raw bam_header_t in its file encodings, the merged header of all read
// inputs of a run (ReadFileHeader, with its ReadGroup records), the replace_rg read-group rewrite of one input
// (ReadGroupModifier), and the description from which an output header is built (BamHeaderSpec).
//
// Ownership: a bam_header_t made here is malloc'ed; bam_header_free releases its names, lengths and text and the
// caller then free()s the structure (bam_header_destroy in BamRecord.h does both). A ReadFileHeader owns its
// ReadGroup records through shared pointers: copies share them, so a ReadGroup pointer held by a read stays
// valid while any copy of the header lives.
// Threading: a built ReadFileHeader is read-only and may be read by any number of threads.
// Errors: malformed header bytes or text raise RuntimeError; option texts raise InvalidArgument.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reads/BamRecord.h"
#include "readdata/genome/Contig.h"

class IOHandle;

// The package version written as VN of the program lines this system adds.
extern const char kTessarinPackageVersion[];

// ---------------------------------------------------------------------------------------------------------------
// bam_header_t encodings.

// Releases the names, lengths and text of a header (not the structure itself); null is ignored.
void bam_header_free(bam_header_t* h);
// A malloc'ed header from SAM header text: the contigs are the @SQ lines (SN, LN); the text is kept as given.
// RuntimeError for a malformed @SQ line (no SN, a missing or invalid LN, a repeated tag) or a repeated name.
bam_header_t* bam_header_from_text(const char* text, size_t len);
// A malloc'ed deep copy.
bam_header_t* bam_header_dup(const bam_header_t* h);
// The binary BAM header (magic "BAM\1", text, contigs) read from a stream positioned at its start. RuntimeError
// naming the path for a wrong magic, a truncated header or impossible lengths.
bam_header_t* bam_header_read(IOHandle* in, const char* path);
// The binary encoding of a header (magic included), and writing it; bam_header_write returns 0 or negative.
std::string bam_header_encode(const bam_header_t* h);
int bam_header_write(IOHandle* out, const bam_header_t* h);

// ---------------------------------------------------------------------------------------------------------------
// Header lines.

// One header line cut into its record type ("RG", "PG", ...) and its TAG:value fields in written order.
struct SamHeaderLine {
    std::string type;
    std::vector<std::pair<std::string, std::string>> tags;
    // The value of a tag, null when absent.
    const std::string* find(const char* tag) const;
    // Text form "@TYPE\tTG:value..." (no line end).
    std::string text() const;
};
// Parses one line (without its line end). Returns false when it is not "@XX" followed by tab-separated
// fields, each a two-letter tag, ':' and a value, no tag twice (@CO lines keep their comment under the tag "").
bool parseSamHeaderLine(const std::string& line, SamHeaderLine& out);

// ---------------------------------------------------------------------------------------------------------------
// Read groups.

// One read group of the merged header, shared by every read of the group. The texts point into the record's
// own storage; a tag the line lacks is null (id is never null, but may be empty).
struct ReadGroup {
    const char* id = "";            // first member: the value of the reads' RG tag
    const char* sample = nullptr;   // SM; every group of one sample holds the same pointer (a sample key)
    int32_t sampleIndex = -1;       // position of the sample in ReadFileHeader::samples, -1 without SM
    int index = -1;                 // position in ReadFileHeader::readGroups
    const char* sm = nullptr;       // same as sample
    const char* pl = nullptr;
    const char* cn = nullptr;
    const char* lb = nullptr;
    const char* pu = nullptr;
    // Contig table of the input the group was first defined in; a read's contig index refers to it.
    const std::vector<Contig>* contigs = nullptr;
    std::string line;               // the "@RG..." line as written to output headers

    ReadGroup() = default;
    ReadGroup(const ReadGroup&) = delete;
    ReadGroup& operator=(const ReadGroup&) = delete;
    // Any tag's value, null when absent.
    const char* tag(const char* key) const;

private:
    friend class ReadFileHeader;
    SamHeaderLine fields_;
    std::shared_ptr<const std::string> sampleText_;
    std::shared_ptr<const std::vector<Contig>> contigTable_;
};

// The read-group rewrite of one input, from a replace_rg value: "OLD_ID=@RG\tID:..." replaces the read group
// OLD_ID, "@RG\tID:..." replaces every read group of the input (and gives reads without one this group). The
// field separator may be a tab or the two characters "\t". Errors (InvalidArgument): an empty value, a value
// that is not of these forms or whose @RG fields are malformed, an @RG line without ID.
class ReadGroupModifier {
public:
    ReadGroupModifier(const char* option, int input);

    int input;               // index of the input whose header is rewritten
    std::string oldId;       // empty: every read group of the input
    std::string line;        // the replacement line with real tabs
    std::string newId;
    std::string option;      // the value as given, for messages
};

// ---------------------------------------------------------------------------------------------------------------
// The merged header.

struct BamHeaderSpec;

class ReadFileHeader {
public:
    // One input as it was merged.
    struct Input {
        std::string path;
        std::shared_ptr<const std::vector<Contig>> contigs;    // the input's own contigs, in its order
        std::vector<int> tidMap;                               // input contig index -> merged contig index
        std::map<std::string, const ReadGroup*, std::less<>> groups;   // RG id of the reads -> merged group
        const ReadGroup* allGroups = nullptr;                  // set by an all-groups replace_rg
    };

    ReadFileHeader() = default;
    // Merges the headers of the inputs, in input order (paths are used in messages). Modifiers rewrite the read
    // groups of their input. An input without read group fails after a message naming it on stderr
    // (RuntimeError "Invalid input BAM files"). One read-group ID in several inputs gives one record; the inputs
    // must agree on its SM, LB, PL and PU (RuntimeError otherwise; replace_rg renames a group).
    ReadFileHeader(const std::vector<std::string>& paths, const std::vector<const bam_header_t*>& headers,
                   const std::vector<ReadGroupModifier*>& modifiers = {});

    // Contigs of all inputs, each input's order kept (reference order when checkContigOrder passes).
    std::vector<Contig> contigs;
    ContigMap contigMap;                       // contig name -> index in contigs
    std::vector<const ReadGroup*> readGroups;  // header order; readGroups[i]->index == i
    std::vector<std::string> rgLines;          // the "@RG" lines, same order
    std::vector<std::string> pgLines;          // the "@PG" lines of all inputs, IDs made unique
    std::vector<const char*> samples;          // distinct SM values in order of first appearance
    std::vector<Input> inputs;

    // Index of a contig name, -1 when absent; name of an index, null when out of range.
    int contigIndex(const char* name) const;
    const char* contigName(int index) const;
    // The group of a read of an input by its RG tag (null id: no tag); null when the input's header has none of
    // that ID (reads then go without a read group, see the read intake).
    const ReadGroup* findReadGroup(int input, const char* id) const;
    // A group of the merged header by ID, null when absent.
    const ReadGroup* findReadGroup(const char* id) const;

    // Checks that the contigs of every input follow the reference order with the reference's lengths; with
    // strict set they must also sit at the reference's indices (the input's contigs are the reference's first
    // ones). On a mismatch prints "Contigs in bam file %s are not in the same order as the reference contigs"
    // and the offending contigs to stderr and returns -1; 0 when every input agrees.
    static int checkContigOrder(const ReadFileHeader& header, const std::vector<Contig>& reference, int strict);
    // Puts the merged contigs in the reference's order (every one must be a reference contig, as
    // checkContigOrder has found) and remaps the inputs onto them. Inputs that share no contig are merged in no
    // order of their own ([chr2] after [chr1] could come first); the run walks the reference's. Returns whether
    // the order changed.
    bool orderContigsAs(const std::vector<Contig>& reference);

    // Adds a program line to an output-header description (see BamHeaderSpec::addProgram).
    static void addProgram(BamHeaderSpec& spec, const std::string& id, const std::string& commandLine,
                           const std::string& programName);

private:
    std::vector<std::shared_ptr<ReadGroup>> owned_;
    std::vector<std::shared_ptr<const std::string>> sampleTexts_;
};

// ---------------------------------------------------------------------------------------------------------------
// Output headers.

// The description of an output header. Made from a merged input header it copies its contigs, read-group and
// program lines; a description that only names its source takes each list that is still empty from the source
// when it is used.
struct BamHeaderSpec {
    const ReadFileHeader* source = nullptr;
    std::string sortOrder = "coordinate";
    std::vector<Contig> contigs;
    std::vector<std::string> rgLines;
    std::vector<std::string> pgLines;
    std::map<std::string, int> pgIds;   // program ID -> position in pgLines

    BamHeaderSpec() = default;
    explicit BamHeaderSpec(const ReadFileHeader* source);

    // Adds "@PG\tID:..\tPN:..\tVN:..\tCL:..\tPP:..": the ID made unique with "_1", "_2"... when taken; PN the
    // program name or the ID when the name is empty; VN the package version; PP the ID of the last program
    // line (absent when there is none). Tabs and line ends in the texts become spaces.
    void addProgram(const std::string& id, const std::string& commandLine, const std::string& programName);
};

// A new header: "@HD\tVN:1.5\tSO:coordinate", one @SQ line per contig, the @RG lines, the @PG lines. Release with
// bam_header_free and free (or bam_header_destroy).
bam_header_t* buildOutputHeader(const BamHeaderSpec& spec);
