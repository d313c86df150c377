/*
 * Tags mapped reads with the gene they overlap most, or with the name of a stretch of the contig
 * when no single gene wins. load() turns the GTF rows of one type into an index sorted by contig,
 * start and end, and records the longest row per contig. For each read, apply() cuts the alignment
 * into blocks, lookup() adds up the overlapping bases per gene, and the totals decide the GN tag.
 * parseOptions has to run before init, which needs the reference because its contig numbers key
 * the index.
 */
#include "readdata/filters/GeneAssign.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/io/IOHandle.h"
#include "base/StringUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"

namespace {

using RecordPtr = std::unique_ptr<bam1_t, void (*)(bam1_t*)>;

// The attributes of column 9 that a gene record keeps; false when a piece has no key/value space.
bool parseAttributes(const std::string& field, std::string& geneId, std::string& geneType, std::string& geneName) {
    // Each piece is a key, a space and a value, quoted or not. For a piece reading gene_name "ABC"
    // after one leading blank, the key starts at 1, the space is at 10, and the value runs from 12
    // up to the closing quote at 15. Other keys are skipped, and a repeated key keeps its last
    // value.
    std::vector<std::string> pieces;
    splitString(field.c_str(), ";", pieces);
    for (const auto& piece : pieces) {
        size_t at = 0;
        while (at < piece.size() && isspace((unsigned char)piece[at])) ++at;
        size_t space = piece.find(' ', at);
        if (space == std::string::npos) return false;
        std::string key = piece.substr(at, space - at);
        size_t vstart = space + 1;
        if (vstart < piece.size() && piece[vstart] == '"') ++vstart;
        size_t vend = piece.find('"', vstart);
        // An unquoted value runs to the end of the piece.
        if (vend == std::string::npos) vend = piece.size();
        std::string value = piece.substr(vstart, vend - vstart);
        if (key == "gene_id") geneId = value;
        else if (key == "gene_type") geneType = value;
        else if (key == "gene_name") geneName = value;
    }
    return true;
}

void putTag(bam1_t* b, const char tag[2], const std::string& text) {
    if (bam_aux_put(b, tag, 'Z', (int)text.size() + 1, text.c_str()) < 0) throw std::bad_alloc();
}

}  // namespace

// ---- AssignGene -----------------------------------------------------------------------------------------------

AssignGene::~AssignGene() {
    // A clone holds the same Gene pointers as its original, so only the original frees them and it
    // has to outlive its clones.
    if (shared) return;
    for (auto* g : genes) delete g;
}

AssignGene* AssignGene::clone() const {
    auto* copy = new AssignGene(*this);
    copy->shared = true;
    return copy;
}

namespace {

// Each key here also needs its branch in parseOptions; a numeric key missing from this set would
// store 0.
const std::set<std::string> kNumberKeys = {"min_mapq", "ref_interval", "split_on_N", "debug"};

}  // namespace

bool AssignGene::parseOptions(const char* options) {
    if (!options) return true;
    std::map<std::string, std::string> kv;
    splitToMap(options, ",", "=", kv);
    for (const auto& [key, value] : kv) {
        // Keys that take numbers go through the checked parser: text that is not one is refused.
        int32_t n = 0;
        if (kNumberKeys.count(key)) {
            long v = 0;
            if (!parseIntOption(name, key, value, INT32_MIN, INT32_MAX, &v)) return false;
            n = (int32_t)v;
        }
        if (key == "gtf") gtf = value;
        else if (key == "type") type = value;
        else if (key == "min_mapq") min_mapq = n;
        else if (key == "ref_interval") ref_interval = n;
        else if (key == "split_on_N") split_on_N = n;
        else if (key == "debug") debug = n;
    }
    if (gtf.empty()) {
        fprintf(stderr, "%s: requires gtf\n", name.c_str());
        return false;
    }
    return true;
}

bool AssignGene::init(const ReadFileHeader*, FAHandle* reference, thread_coop*) {
    if (!reference) {
        fprintf(stderr, "%s: requires reference\n", name.c_str());
        return false;
    }
    return load(reference);
}

bool AssignGene::load(const FAHandle* reference) {
    std::unique_ptr<IOHandle> in(IOHandle::create(gtf.c_str(), "r"));
    if (!in) {
        // Saved before the printing calls can change errno.
        int e = errno;
        fprintf(stderr, "Failed to open file %s: %s\n", gtf.c_str(), strerror(e));
        return false;
    }
    ContigMap contigIndex;
    contigs.clear();
    reference->getContigs(contigs, contigIndex);
    maxLength.assign(contigs.size(), 0);
    std::unordered_map<std::string, Gene*> byId;
    // Seeding from genes already held lets a repeated gene_id reuse its Gene instead of creating a
    // second one.
    for (auto* g : genes) byId.emplace(g->gene_id, g);

    char* buf = nullptr;
    size_t cap = 0;
    bool ok = true;
    for (;;) {
        int64_t n = in->getline(&buf, &cap, '\n');
        if (n < 0) {
            fprintf(stderr, "Failed to open file %s: %s\n", gtf.c_str(), in->strerror());
            ok = false;
            break;
        }
        if (n == 0) break;
        std::string line(buf, (size_t)n);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line[0] == '#') continue;
        std::vector<std::string> f = splitKeepEmpty(line, '\t');
        if (f.size() != 9) {
            fprintf(stderr, "Unknown line in %s: %s\n", gtf.c_str(), line.c_str());
            ok = false;
            break;
        }
        // Tested before the contig and the attributes, so rows of other types may name contigs the
        // reference lacks without failing the load.
        if (f[2] != type) continue;
        auto c = contigIndex.find(f[0]);
        if (f[0].empty() || c == contigIndex.end()) {
            fprintf(stderr, "gtf %s is not consistent with reference %s\n", gtf.c_str(), reference->path().c_str());
            ok = false;
            break;
        }
        const int32_t tid = c->second;
        // GTF positions are 1-based with the end included; the index uses 0-based starts and
        // excluded ends. A row 101 to 200 becomes 100 to 200, which is 100 bases.
        const uint32_t start = (uint32_t)(strtol(f[3].c_str(), nullptr, 10) - 1);
        const uint32_t end = (uint32_t)strtol(f[4].c_str(), nullptr, 10);
        std::string geneId, geneType, geneName;
        if (!parseAttributes(f[8], geneId, geneType, geneName)) {
            fprintf(stderr, "Unknown line in %s: %s\n", gtf.c_str(), line.c_str());
            ok = false;
            break;
        }
        if (geneId.empty()) {
            fprintf(stderr, "Incorrect line in %s: %s\n", gtf.c_str(), line.c_str());
            ok = false;
            break;
        }
        // The first row of a gene_id fixes the gene's contig, start, type and name; later rows
        // only add intervals that point to the same Gene.
        Gene*& gene = byId[geneId];
        if (!gene) {
            gene = new Gene;
            // The ordinal is the gene's position in genes. lookup() keys its totals by it and
            // apply() indexes genes with it, so the vector must not be reordered.
            gene->ordinal = (int)genes.size();
            gene->contig = contigs[(size_t)tid].name;
            gene->start = start;
            gene->gene_id = geneId;
            gene->gene_type = geneType;
            gene->gene_name = geneName;
            genes.push_back(gene);
        }
        // A row whose start is not below its end counts as length 0, which avoids unsigned
        // wrap-around. The longest length per contig tells lookup() how far back to search.
        int32_t len = start < end ? (int32_t)std::min<uint32_t>(end - start, INT32_MAX) : 0;
        if (len > maxLength[(size_t)tid]) maxLength[(size_t)tid] = len;
        // One key holds one gene, so a later row with the same contig, start and end replaces the
        // earlier one.
        index[Key(tid, start, end)] = gene;
    }
    free(buf);
    in->close();
    return ok;
}

std::string AssignGene::regionName(int32_t tid, uint32_t s, uint32_t e) const {
    // A read placed on a contig the reference lacks has no stretch to name either.
    if (tid < 0 || (size_t)tid >= contigs.size() || ref_interval <= 0) return "NA";
    // The midpoint of the range is rounded down and up to multiples of ref_interval. With 1000, s
    // 1200 and e 1301 give midpoint 1250 and a name ending in _1000_2000.
    const uint32_t m = (e + s - 1) / 2;
    const uint32_t r = (uint32_t)ref_interval;
    const char* contig = contigs[(size_t)tid].name;
    // The 32 extra bytes cover two underscores, two numbers of up to 10 digits and the NUL, 23 in
    // total.
    std::string out(strlen(contig) + 32, '\0');
    int n = snprintf(out.data(), out.size(), "%s_%u_%u", contig, r * (m / r), r * ((r + m - 1) / r));
    out.resize((size_t)std::max(n, 0));
    return out;
}

void AssignGene::lookup(int32_t tid, uint32_t b, uint32_t e, std::map<int, int64_t>& totals) const {
    if (tid < 0 || (size_t)tid >= maxLength.size() || index.empty()) return;
    // An interval that starts more than the contig's longest length before b has ended by b. With
    // b 5000 and a longest length of 1200, the search begins at 3800. The signed arithmetic keeps
    // it from wrapping below 0.
    const uint32_t from = (uint32_t)std::max<int64_t>(0, (int64_t)b - maxLength[(size_t)tid]);
    auto it = index.lower_bound(Key(tid, from, e));
    if (it != index.begin()) --it;
    for (; it != index.end(); ++it) {
        const auto& [c, start, end] = it->first;
        // The step back can land on an earlier contig.
        if (c < tid) continue;
        // Entries are sorted by start within a contig, so none after this one can overlap the
        // block.
        if (c > tid || start >= e) break;
        // A block 100 to 200 and an interval 150 to 300 share 50 bases. Totals add up over blocks
        // and over a gene's rows.
        if (b < end) totals[it->second->ordinal] += (int64_t)std::min(e, end) - std::max(start, b);
    }
}

bam1_t* AssignGene::apply(bam1_t* b) {
    // Flag bit 4 marks an unmapped read, which has no position to look up and gets no tag.
    if (b->core.flag & 4) return b;
    const int32_t tid = b->core.tid;
    const uint32_t pos = (uint32_t)b->core.pos;
    if (b->core.qual < min_mapq) {
        putTag(b, "GN", regionName(tid, pos, bam_end_pos(b)));
        return b;
    }
    std::map<int, int64_t> totals;
    uint32_t p = pos, blockStart = p;
    const uint32_t* cigar = bam_get_cigar(b);
    for (int i = 0; i < b->core.n_cigar; ++i) {
        const uint32_t op = cigar_op(cigar[i]), len = cigar_oplen(cigar[i]);
        // Insertions and clips do not move along the reference. Deletions do, and they stay inside
        // the block.
        if (!cigar_consumes_ref(op)) continue;
        // With split_on_N, 50M1000N50M at position 100 gives the blocks 100 to 150 and 1150 to
        // 1200, so genes lying inside the intron gain nothing. Without it there is one block, 100
        // to 1200.
        if (split_on_N && op == BAM_CREF_SKIP) {
            lookup(tid, blockStart, p, totals);
            p += len;
            blockStart = p;
        } else {
            p += len;
        }
    }
    // The last block has no skip after it to close it; it is empty when the CIGAR ends in a skip.
    if (p > blockStart) lookup(tid, blockStart, p, totals);

    int best = -1, second = -1;
    int64_t bestTotal = -1, secondTotal = -1;
    for (const auto& [ordinal, total] : totals) {
        if (total > bestTotal) {
            second = best;
            secondTotal = bestTotal;
            best = ordinal;
            bestTotal = total;
        } else if (total > secondTotal) {
            // An equal total lands here and not above, so a tie leaves bestTotal equal to
            // secondTotal.
            second = ordinal;
            secondTotal = total;
        }
    }
    if (debug && second >= 0)
        fprintf(stderr, "overlap: %s %s %d %s %d\n", bam_get_qname(b), genes[(size_t)best]->gene_name.c_str(),
                (int)bestTotal, genes[(size_t)second]->gene_name.c_str(), (int)secondTotal);
    // The strict comparison refuses ties: totals of 80 and 80 give a region name, 80 and 79 the
    // first gene. A lone gene wins because secondTotal is still -1.
    if (best >= 0 && bestTotal > secondTotal) putTag(b, "GN", genes[(size_t)best]->gene_name);
    else putTag(b, "GN", regionName(tid, blockStart, p));
    return b;
}

Read* AssignGene::apply(Read* read) {
    if (!read) return nullptr;
    if (read->flag & 4) return read;
    if (auto* br = dynamic_cast<BAMRead*>(read)) {
        // The result can be ignored, since this overload returns its own argument on each path and
        // drops no read.
        apply(&br->bam);
        br->init(&br->bam);
        return br;
    }
    // Other read types are tagged in a temporary record and come back as a new BAMRead; the
    // caller's read is not deleted here.
    RecordPtr tmp(bam_init(), bam_destroy);
    read->toBam(tmp.get());
    apply(tmp.get());
    auto* tagged = new BAMRead(tmp.get(), read->header, 0);
    tagged->input = read->input;
    if (read->rg) tagged->setReadGroup(read->rg);
    return tagged;
}

// ---- AssignGeneReadTransform ----------------------------------------------------------------------------------

AssignGeneReadTransform::AssignGeneReadTransform(const char* name) : ClonableReadFilter(name), gene(new AssignGene(name)) {}

// For a clone this leaves the Gene objects alone; for the original it frees them.
AssignGeneReadTransform::~AssignGeneReadTransform() { delete gene; }

void AssignGeneReadTransform::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,gtf=STRING\n", name);
    fprintf(stderr, "\n");
}

namespace {
// Constructing this static object registers the filter under its name before main runs.
TemplateReadFilterBuilder<AssignGeneReadTransform> assignGeneBuilder("AssignGeneReadTransform", kInternalFilterGroup);
}  // namespace
