/*
 * Loads a tab-separated transcript table and answers which transcripts or genes have an exon in a
 * range. load checks each row, keeps those with a usable coding region and links them by pointer
 * from their gene and their contig. The queries only follow those pointers, so stored transcripts
 * and genes must stay at their addresses once added. findTranscripts scans one contig's list, and
 * collectOverlaps reduces its result to genes.
 */
#include "readdata/genome/TranscriptTable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/StringUtil.h"

namespace {

// Text that does not start with a number gives 0, and anything after the digits is ignored.
int32_t toInt(const std::string& text) {
    return static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
}

// A list that ends in a comma, such as "100,200,", yields an extra 0 for the empty last piece; cut
// removes it afterwards.
std::vector<int32_t> toIntList(const std::string& text) {
    std::vector<int32_t> values;
    for (const std::string& piece : splitKeepEmpty(text, ',')) values.push_back(toInt(piece));
    return values;
}

bool statCode(const std::string& word, int32_t& code) {
    // The code is the word's index, and load compares it with 2, so the order of the words
    // matters: "incmpl" and "cmpl" are the ones accepted for a kept transcript.
    static const char* const words[] = {"none", "unk", "incmpl", "cmpl"};
    for (int i = 0; i < 4; ++i) {
        if (word == words[i]) {
            code = i;
            return true;
        }
    }
    return false;
}

void cut(std::vector<int32_t>& values, int32_t count) {
    if (count >= 0 && values.size() > static_cast<size_t>(count)) values.resize(count);
}

}  // namespace

bool Transcript::overlapsExon(int32_t start, int32_t end) const {
    // Tests the whole transcript first to avoid walking exons needlessly. A range inside an intron
    // passes this test but fails the loop: with exons [100, 200) and [300, 400), the range [220,
    // 280) gives false.
    if (!(start < txEnd && txStart < end) || exonCount <= 0) return false;
    size_t n = std::min(exonStarts.size(), exonEnds.size());
    for (size_t i = 0; i < n; ++i) {
        if (start < exonEnds[i] && exonStarts[i] < end) return true;
    }
    return false;
}

// Stops at the first bad row and returns false; rows stored before it stay in the table.
bool RefSeqTable::load(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno));
        return false;
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    bool ok = true;
    while ((n = getline(&buffer, &capacity, f)) > 0) {
        if (buffer[0] == '#') continue;
        std::string line(buffer, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::vector<std::string> fields = splitKeepEmpty(line, '\t');
        // Column index 15, the exon frames, is the highest one read below.
        if (fields.size() < 16) {
            fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                    path.c_str());
            ok = false;
            break;
        }
        Transcript t;
        t.bin = toInt(fields[0]);
        t.name = fields[1];
        t.chrom = fields[2];
        t.strand = fields[3] == "+" ? -1 : 1;
        t.txStart = toInt(fields[4]);
        t.txEnd = toInt(fields[5]);
        t.cdsStart = toInt(fields[6]);
        t.cdsEnd = toInt(fields[7]);
        t.exonCount = toInt(fields[8]);
        t.exonStarts = toIntList(fields[9]);
        t.exonEnds = toIntList(fields[10]);
        cut(t.exonStarts, t.exonCount);
        cut(t.exonEnds, t.exonCount);
        t.score = toInt(fields[11]);
        if (!statCode(fields[13], t.cdsStartStat) || !statCode(fields[14], t.cdsEndStat)) {
            fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(), path.c_str());
            ok = false;
            break;
        }
        t.exonFrames = toIntList(fields[15]);
        cut(t.exonFrames, t.exonCount);
        // A negative exonCount becomes a size no list can have, so the row is rejected by the
        // comparison that follows.
        size_t count = t.exonCount < 0 ? SIZE_MAX : static_cast<size_t>(t.exonCount);
        if (t.exonStarts.size() != count || t.exonEnds.size() != count || t.exonFrames.size() != count) {
            fprintf(stderr,
                    "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
                    line.c_str(), path.c_str());
            ok = false;
            break;
        }
        // Skips transcripts whose coding start or end status is "none" or "unk", or whose coding
        // region is empty. This comes after the checks, so a malformed row fails the load even if
        // it would be skipped, and before the gene lookup, so a gene appears only with a kept
        // transcript.
        if (t.cdsStartStat < 2 || t.cdsEndStat < 2 || t.cdsStart == t.cdsEnd) continue;
        Gene& gene = byGene[fields[12]];
        // A negative id marks an entry just created by the lookup. Its id becomes its position in
        // genes, so ids run from 0 in order of first appearance.
        if (gene.id < 0) {
            gene.id = static_cast<int32_t>(genes.size());
            gene.name = fields[12];
            genes.push_back(&gene);
        }
        // The address of the gene's id serves as the gene's identity; collectOverlaps compares
        // these pointers to spot repeats.
        t.gene = &gene.id;
        transcripts_.push_back(std::move(t));
        // t has been moved from, so the stored copy is used from here on, and its address goes
        // into both indexes.
        const Transcript* kept = &transcripts_.back();
        gene.transcripts.push_back(kept);
        byContig[kept->chrom].push_back(kept);
        ++totalTranscripts;
        totalExons += kept->exonCount;
    }
    free(buffer);
    fclose(f);
    return ok;
}

bool RefSeqTable::findTranscripts(const std::string& contig, int32_t start, int32_t end,
                                  std::vector<const Transcript*>& list) const {
    list.clear();
    auto it = byContig.find(contig);
    if (it == byContig.end()) return false;
    // A linear scan in file order; the contig's transcripts are not assumed to be sorted.
    for (const Transcript* t : it->second) {
        if (t->overlapsExon(start, end)) list.push_back(t);
    }
    return !list.empty();
}

bool RefSeqTable::collectOverlaps(const std::string& contig, int32_t start, int32_t end,
                                  std::vector<const int32_t*>& list, bool allowRepeats) const {
    list.clear();
    std::vector<const Transcript*> found;
    findTranscripts(contig, start, end, found);
    std::unordered_set<const int32_t*> seen;
    for (const Transcript* t : found) {
        // Genes come in the order of their first overlapping transcript. With three matches from
        // two genes the list has two entries, or three with allowRepeats, one per transcript.
        if (seen.insert(t->gene).second || allowRepeats) list.push_back(t->gene);
    }
    return !list.empty();
}
