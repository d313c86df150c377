// The record operations of LongReadSV: edge type and order, the text forms of edges, signatures and candidates,
// the candidate merge, and the main-read filter.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "algo/sv/LongReadSV.h"
#include "readdata/reads/Read.h"

// An edge between ends at 1000 and 1010 with len 60 has gap 10, so it is an insertion of size 50;
// ends at 1000 and 1500 with len 20 give a deletion of size 480, provided maxSpan is above 500. A
// gap equal to len falls to the deletion branch with size 0. Ends on different contigs, on equal
// strands or too far apart are breakends and report maxSpan as their size.
int SvEdge::getSvType(int& size, int maxSpan) const {
    // Segment edges return before size is written, so the caller's value stays as it was.
    if (!kind) return SIG_SEG;
    size = maxSpan;
    if (bnds[0].tid != bnds[1].tid || bnds[0].strand == bnds[1].strand) return SIG_BND;
    // The unsigned difference is read as signed: a second position 100 below the first gives -100
    // instead of a huge number.
    const int32_t gap = (int32_t)(bnds[1].pos - bnds[0].pos);
    if (gap < len) {
        size = len - gap;
        return SV_INS;
    }
    if (gap < maxSpan) {
        size = gap - len;
        return SV_DEL;
    }
    return SIG_BND;
}

// The ends are compared in turn by contig, position and strand, then len and kind decide.
// sameEdge() tests exactly these fields, so two edges are the same precisely when neither sorts
// before the other; keep both in step when a field is added.
bool SvEdge::operator<(const SvEdge& o) const {
    for (int i = 0; i < 2; ++i) {
        if (bnds[i].tid != o.bnds[i].tid) return bnds[i].tid < o.bnds[i].tid;
        if (bnds[i].pos != o.bnds[i].pos) return bnds[i].pos < o.bnds[i].pos;
        if (bnds[i].strand != o.bnds[i].strand) return bnds[i].strand;  // '+' first
    }
    if (len != o.len) return len < o.len;
    return !kind && o.kind;  // 'R' first
}

bool SvEdge::sameEdge(const SvEdge& o) const {
    for (int i = 0; i < 2; ++i)
        if (bnds[i].tid != o.bnds[i].tid || bnds[i].pos != o.bnds[i].pos || bnds[i].strand != o.bnds[i].strand)
            return false;
    return len == o.len && kind == o.kind;
}

// Puts the end with the lower contig and position first, and '+' first at equal positions, so that
// one junction seen from either direction gets one form. Only the ends move; len and kind stay.
void SvEdge::normalize() {
    const SvBnd& a = bnds[0];
    const SvBnd& b = bnds[1];
    if (a.tid > b.tid || (a.tid == b.tid && (a.pos > b.pos || (a.pos == b.pos && !a.strand && b.strand))))
        std::swap(bnds[0], bnds[1]);
}

void SvEdge::print(FILE* out, const std::vector<Contig>& contigs) const {
    auto contigName = [&](int32_t tid) {
        return tid >= 0 && (size_t)tid < contigs.size() ? contigs[(size_t)tid].name : "?";
    };
    // Eight columns without a line end, so that callers can append their own; parse() reads them
    // back in this order.
    fprintf(out, "%s\t%d\t%c\t%s\t%d\t%c\t%d\t%c", contigName(bnds[0].tid), (int)bnds[0].pos,
            bnds[0].strand ? '+' : '-', contigName(bnds[1].tid), (int)bnds[1].pos, bnds[1].strand ? '+' : '-', len,
            kind ? 'S' : 'R');
}

namespace {

// Text without a leading number yields 0 and no error.
int32_t lrsvInt(const char* text) { return (int32_t)strtol(text, nullptr, 10); }

}  // namespace

// Columns beyond the eighth are ignored, which lets signature and candidate rows pass their full
// column list. The result is filled while reading, so a failure on the second contig leaves the
// first end already overwritten.
bool SvEdge::parse(const std::map<std::string, int>& ids, const std::vector<char*>& cols, SvEdge& out, int line) {
    if (cols.size() < 8) {
        fprintf(stderr, "parse candidate %d failed due to column size %d\n", line, (int)cols.size());
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        auto it = ids.find(cols[(size_t)(3 * i)]);
        if (it == ids.end()) {
            fprintf(stderr, "Failed to parse tid%d %s for candidate %d\n", i, cols[(size_t)(3 * i)], line);
            return false;
        }
        out.bnds[i].tid = it->second;
        // Positions pass through a signed 32-bit value in both directions: 3000000000 is printed
        // as -1294967296 and the cast turns it back into 3000000000.
        out.bnds[i].pos = (uint32_t)lrsvInt(cols[(size_t)(3 * i + 1)]);
        // Any text other than "+" counts as '-', just as any kind other than "S" counts as 'R'
        // below.
        out.bnds[i].strand = strcmp(cols[(size_t)(3 * i + 2)], "+") == 0;
    }
    out.len = lrsvInt(cols[6]);
    out.kind = strcmp(cols[7], "S") == 0;
    return true;
}

bool SvEdgeSignature::operator<(const SvEdgeSignature& o) const {
    if (sameEdge(o)) return name < o.name;  // byte-wise, a proper prefix first
    return SvEdge::operator<(o);
}

// Returns 1 for a parsed line, 0 for an incomplete or short one and -1 for an unknown contig.
// loadSignatures() skips the 0 lines but stops on -1, so the codes must stay distinct.
int SvEdgeSignature::parse(const std::map<std::string, int>& ids, char* line, int length, SvEdgeSignature& out,
                           int n) {
    if (length <= 0 || line[length - 1] != '\n') {
        fprintf(stderr, "Incomplete line (without EOL) for line %d %s\n", n, line);
        return 0;
    }
    while (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    std::vector<char*> cols = tokenizeInPlace(line, '\t');
    if (cols.size() < 9) {
        fprintf(stderr, "parse candidate %d failed due to column size %d\n", n, (int)cols.size());
        return 0;
    }
    // Nine columns are already assured here, so the edge parse can fail only on a contig name.
    if (!SvEdge::parse(ids, cols, out, n)) return -1;
    out.name = cols[8];
    return 1;
}

// The pieces point into text, whose delimiters become terminators, so text must outlive them and
// can't be split again the same way. Empty pieces are kept: "a,,b" gives three pieces and an empty
// text gives one.
std::vector<char*> tokenizeInPlace(char* text, char delimiter) {
    std::vector<char*> pieces;
    char* piece = text;
    for (char* p = text; *p; ++p) {
        if (*p != delimiter) continue;
        *p = '\0';
        pieces.push_back(piece);
        piece = p + 1;
    }
    pieces.push_back(piece);
    return pieces;
}

// Read position leads, so sorted segments follow the read; collect() relies on this to pair an
// earlier span with a later one.
bool ReadAlignSegment::operator<(const ReadAlignSegment& o) const {
    return std::tie(readStart, readEnd, tid, refStart, refEnd) <
           std::tie(o.readStart, o.readEnd, o.tid, o.refStart, o.refEnd);
}

// Among records of one read the contig comes before the read position, unlike in ReadAlignSegment.
// Only the first and last segments count, and with equal names both lists must be non-empty.
bool ReadSegments::operator<(const ReadSegments& o) const {
    if (name != o.name) return name < o.name;
    auto key = [](const ReadAlignSegment& s) { return std::tie(s.tid, s.readStart, s.readEnd, s.refStart, s.refEnd); };
    const ReadAlignSegment& a0 = segments.front();
    const ReadAlignSegment& b0 = o.segments.front();
    if (key(a0) != key(b0)) return key(a0) < key(b0);
    return key(segments.back()) < key(o.segments.back());
}

void SVCandidate::merge(const SVCandidate& o) {
    // The weight has to be taken before cnt grows. With counts 3 and 1 it is 0.75, so positions
    // 100 and 200 merge to 125; fractions are cut off. The two counts must not both be zero.
    const double w = (double)cnt / ((double)cnt + (double)o.cnt);
    for (int i = 0; i < 2; ++i) {
        bnd_pos_min[i] = std::min(bnd_pos_min[i], o.bnd_pos_min[i]);
        bnd_pos_max[i] = std::max(bnd_pos_max[i], o.bnd_pos_max[i]);
    }
    // A read already present keeps its own entry, while cnt still grows by the full count of the
    // other candidate, so cnt can exceed the number of reads.
    for (const auto& entry : o.reads) reads.insert(entry);
    cnt += o.cnt;
    for (int i = 0; i < 2; ++i) bnds[i].pos = (uint32_t)(bnds[i].pos * w + o.bnds[i].pos * (1 - w));
    len = (int32_t)(len * w + o.len * (1 - w));
}

void SVCandidate::print(FILE* out, const std::vector<Contig>& contigs) const {
    SvEdge::print(out, contigs);
    // Columns 8 to 15, in the order parse() expects. The variances keep six decimals, so a value
    // read back may differ slightly from the one in memory.
    fprintf(out, "\t%d\t%d,%d\t%d,%d\t%d\t%d,%d\t%d,%d\t%f,%f,%f\t%d\t", cnt, (int)bnd_pos_min[0], (int)bnd_pos_max[0],
            (int)bnd_pos_min[1], (int)bnd_pos_max[1], (int)mid_dp, (int)bnd_dp_near[0], (int)bnd_dp_far[0],
            (int)bnd_dp_near[1], (int)bnd_dp_far[1], var[0], var[1], var[2], filter);
    // The "." keeps the last column from being empty and is what parse() takes for no reads.
    if (reads.empty()) {
        fputc('.', out);
        return;
    }
    bool first = true;
    for (const auto& [readName, info] : reads) {
        fprintf(out, "%s%s:%d:%d:%d:%d", first ? "" : ",", readName.c_str(), (int)info.pos0, (int)info.pos1, info.len,
                info.svlen);
        first = false;
    }
}

bool SVCandidate::parse(const std::map<std::string, int>& ids, const std::vector<char*>& cols, SVCandidate& out,
                        int line, bool* unknownContig) {
    if (cols.size() < 17) {
        fprintf(stderr, "parse candidate %d failed due to column size %d\n", line, (int)cols.size());
        return false;
    }
    // An unknown contig doesn't fail the row: the flag is set and the remaining columns are still
    // read, while len, kind and the unresolved end keep what out held before. A caller that cares
    // must pass unknownContig.
    if (!SvEdge::parse(ids, cols, out, line) && unknownContig) *unknownContig = true;
    out.cnt = lrsvInt(cols[8]);
    for (int i = 0; i < 2; ++i) {
        std::vector<char*> p = tokenizeInPlace(cols[(size_t)(9 + i)], ',');
        if (p.size() != 2) {
            fprintf(stderr, "parse candidate %d failed due to bnd_pos_tokens %d length %d\n", line, i, (int)p.size());
            return false;
        }
        out.bnd_pos_min[i] = (uint32_t)lrsvInt(p[0]);
        out.bnd_pos_max[i] = (uint32_t)lrsvInt(p[1]);
    }
    out.mid_dp = lrsvInt(cols[11]);
    for (int i = 0; i < 2; ++i) {
        std::vector<char*> p = tokenizeInPlace(cols[(size_t)(12 + i)], ',');
        if (p.size() != 2) {
            fprintf(stderr, "parse candidate %d failed due to bnd_dp_tokens %d length %d\n", line, i, (int)p.size());
            return false;
        }
        out.bnd_dp_near[i] = lrsvInt(p[0]);
        out.bnd_dp_far[i] = lrsvInt(p[1]);
    }
    std::vector<char*> v = tokenizeInPlace(cols[14], ',');
    if (v.size() != 3) {
        fprintf(stderr, "parse candidate %d failed due to var_tokens length %d\n", line, (int)v.size());
        return false;
    }
    for (int i = 0; i < 3; ++i) out.var[i] = strtod(v[(size_t)i], nullptr);
    out.filter = lrsvInt(cols[15]);
    // out may be reused from an earlier row, whose reads would otherwise remain.
    out.reads.clear();
    if (strcmp(cols[16], ".") == 0) return true;
    for (char* item : tokenizeInPlace(cols[16], ',')) {
        // An item has the form name:pos0:pos1:len:svlen, as in "r1:100:250:0:60". A name
        // containing ':' splits into more than five pieces and fails the row.
        std::vector<char*> f = tokenizeInPlace(item, ':');
        if (f.size() != 5) return false;
        SvReadInfo& info = out.reads[f[0]];
        info.pos0 = (uint32_t)lrsvInt(f[1]);
        info.pos1 = (uint32_t)lrsvInt(f[2]);
        info.len = lrsvInt(f[3]);
        info.svlen = lrsvInt(f[4]);
    }
    return true;
}

bool SVCandidate::parse(const std::map<std::string, int>& ids, char* line, int length, SVCandidate& out, int n,
                        bool* unknownContig) {
    if (length <= 0 || line[length - 1] != '\n') {
        fprintf(stderr, "Incomplete line (without EOL) for line %d %s\n", n, line);
        return false;
    }
    while (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    return parse(ids, tokenizeInPlace(line, '\t'), out, n, unknownContig);
}

// Walks both read lists in step, which works because each is ordered by name. A read found in both
// counts only if its recorded details are equal too.
std::vector<std::pair<std::string, SvReadInfo>> sharedSupportingReads(const SVCandidate& a, const SVCandidate& b) {
    std::vector<std::pair<std::string, SvReadInfo>> shared;
    auto i = a.reads.begin();
    auto j = b.reads.begin();
    while (i != a.reads.end() && j != b.reads.end()) {
        if (i->first < j->first) {
            ++i;
        } else if (j->first < i->first) {
            ++j;
        } else {
            if (i->second == j->second) shared.emplace_back(i->first, i->second);
            ++i;
            ++j;
        }
    }
    return shared;
}

Read* MainReadFilter::apply(Read* read) {
    if (!read || !target || !read->name || !target->name) return nullptr;
    // 0x900 joins the SAM bits for secondary (0x100) and supplementary (0x800) records: flag 16
    // passes, flag 2064 (0x810) does not.
    if (strcmp(read->name, target->name) != 0 || (read->flag & 0x900) != 0) return nullptr;
    return read;
}
