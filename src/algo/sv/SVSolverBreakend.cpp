// SVSolver: the breakend model, the IUPAC complement, loading the breakend map, the tandem-repeat filter and the
// CIGAR-based reference offset.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "algo/sv/SVSolver.h"
#include "base/Timer.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFHeader.h"

namespace {

// "=ACMGRSVTWYHKDBN" by 4-bit code; the complement of code c is the code with its bits reversed.
const char kSolverNt16[] = "=ACMGRSVTWYHKDBN";

// Filled once, so a lookup is a single array read. Reversing the four bits swaps A (1) with T (8)
// and C (2) with G (4), and holds for the ambiguity codes too: R is 5 (0101), which reverses to 10
// (1010), Y.
struct SolverComplementTable {
    char table[256];
    SolverComplementTable() {
        for (char& c : table) c = 'N';
        for (int code = 0; code < 16; ++code) {
            const int rev = ((code & 1) << 3) | ((code & 2) << 1) | ((code & 4) >> 1) | ((code & 8) >> 3);
            const char from = kSolverNt16[code];
            table[(unsigned char)from] = kSolverNt16[rev];
            table[(unsigned char)(from | 0x20)] = kSolverNt16[rev];
        }
        table[(unsigned char)'='] = '=';
    }
};

const SolverComplementTable kSolverComplement;

// The text is copied because strtoll needs a terminated string, which a view into a longer field
// is not. Text without a leading number, such as ".", gives 0.
int64_t solverLeadingInt(std::string_view text) {
    std::string s(text);
    return strtoll(s.c_str(), nullptr, 10);
}

bool solverConsumesQuery(char op) { return op == 'M' || op == 'I' || op == 'S' || op == '=' || op == 'X'; }
bool solverConsumesReference(char op) { return op == 'M' || op == 'D' || op == 'N' || op == '=' || op == 'X'; }

// The CIGAR text as (length, operation) pairs; parsing stops at the first malformed operation.
std::vector<std::pair<int64_t, char>> solverCigarOperations(const std::string& text) {
    std::vector<std::pair<int64_t, char>> ops;
    size_t i = 0;
    while (i < text.size()) {
        int64_t n = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Beyond 2^40 further digits are read but no longer added, so an absurdly long number
            // cannot overflow n.
            if (n < ((int64_t)1 << 40)) n = n * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        // A number without a letter, a letter without a number and an unknown letter each end the
        // parse, keeping the operations read so far; "*" therefore gives an empty list.
        if (!digits || i >= text.size() || !strchr("MIDNSHP=XB", text[i])) break;
        ops.emplace_back(n, text[i++]);
    }
    return ops;
}

}  // namespace

char SVSolver::complementBase(char c) { return kSolverComplement.table[(unsigned char)c]; }

std::string SVSolver::reverseComplement(const std::string& s) {
    std::string out(s.size(), 'N');
    for (size_t i = 0; i < s.size(); ++i) out[i] = complementBase(s[s.size() - 1 - i]);
    return out;
}

bool SVSolver::isSingleBreakend(const char* item, size_t length) {
    return length >= 2 && (item[0] == '.' || item[length - 1] == '.');
}

// Chromosomes compare as text, so chr10 comes before chr2. Haplotype, ALT text and support take no
// part, so two breakends with the same place and allele are one key to the map.
bool SVSolver::Breakend::operator<(const Breakend& o) const {
    const int c = chrom.compare(o.chrom);
    if (c != 0) return c < 0;
    if (pos != o.pos) return pos < o.pos;
    if (end != o.end) return end < o.end;
    return allele < o.allele;
}

// Walks the CIGAR away from the junction: forwards for orient 0, backwards for orient 1. The
// operation at the junction end is passed over without using up any of n, so fewer than two
// operations give 0. With 5S30M2D40M, orient 0 and n = 32, 30M leaves 2 bases, 2D adds 2 and 40M
// supplies the last 2, giving 34; the mirrored CIGAR with orient 1 gives -34.
int32_t SVSolver::Breakend::refShift(int32_t n) const {
    if (n <= 0) return 0;
    const auto ops = solverCigarOperations(cigar);
    if (ops.size() < 2) return 0;
    int64_t left = n, sum = 0;
    const size_t count = ops.size();
    for (size_t k = 1; k < count; ++k) {
        const auto& [len, op] = ops[orient == 0 ? k : count - 1 - k];
        if (solverConsumesQuery(op)) {
            if (len > left) {
                if (solverConsumesReference(op)) sum += left;
                return (int32_t)(orient == 1 ? -sum : sum);
            }
            left -= len;
        }
        if (solverConsumesReference(op)) sum += len;
    }
    return (int32_t)(orient == 1 ? -sum : sum);
}

// Finds only a repeat that begins at s[0], which for a haplotype is its junction end. With the
// defaults a unit of 1 needs 20 equal bases and a unit of 3 needs 7 copies, since 6 copies make
// 18. A copy count or unit size of zero or less turns the filter off.
bool SVSolver::isTandemRepeat(const char* s, size_t n) const {
    if (min_repeat_copies <= 0 || (int64_t)n < min_repeat_copies || max_repeat_unit <= 0) return false;
    const int64_t units = std::min((int64_t)n / min_repeat_copies, max_repeat_unit);
    for (int64_t u = 1; u <= units; ++u) {
        const int64_t limit = std::min((int64_t)n, std::max(min_repeat_len, u * min_repeat_copies));
        int64_t copies = 1;
        for (int64_t offset = u; offset < limit; offset += u) {
            // The last piece may be cut short by the end of the sequence; it still counts as a
            // copy when its bases agree.
            const int64_t len = std::min(u, (int64_t)n - offset);
            if (memcmp(s, s + offset, (size_t)len) != 0) break;
            ++copies;
        }
        if (copies >= min_repeat_copies && copies * u >= min_repeat_len) return true;
    }
    return false;
}

// Reads each contig in windows of 1000, or in one window when its length is unknown. Within a
// record the ALT items come first, because their inserted bases are needed to build the haplotypes
// from BNDHAP.
void SVSolver::load() {
    using E = VCFCache::Event;
    ScopedTimer timer(getTimer("svsolver_load"));
    VCFCache cache(input);
    VCFHeader header;
    cache.readHeader(header);
    const int samples = (int)header.samples.size();
    const std::vector<Contig> contigs = cache.getContigs();
    std::vector<const E*> events;
    std::vector<Breakend> found;
    std::vector<std::string_view> items;
    for (const Contig& c : contigs) {
        cache.setContig(c.name);
        const Locus first = (Locus)std::max(c.start, 0);
        const Locus last = c.length ? first + c.length : (Locus)INT32_MAX;
        const Locus step = c.length ? 1000 : last - first;
        for (Locus ws = first; ws < last; ws = ws + std::min(step, last - ws)) {
            const Locus we = ws + std::min(step, last - ws);
            cache.load(ws, we);
            events.clear();
            cache.getEvents(ws, we, events);
            for (const E* ev : events) {
                // A record belongs to the window that holds its start, so one reaching over a
                // window border is not taken twice.
                if ((Locus)ev->pos < ws || (Locus)ev->pos >= we || !ev->hasColumn(E::ALT)) continue;
                found.clear();
                std::string_view alt(ev->column(E::ALT), (size_t)std::max(ev->columnLength(E::ALT), 0));
                if (alt == ".") continue;
                int32_t allele = 0;
                // Ordinary ALT items are counted too, so that allele matches the entry numbers of
                // BNDHAP and AD: in "T,G." the breakend is allele 1.
                for (size_t from = 0;; ++allele) {
                    const size_t comma = alt.find(',', from);
                    const std::string_view item =
                        alt.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
                    if (isSingleBreakend(item.data(), item.size())) {
                        Breakend b;
                        b.chrom = ev->chrom();
                        b.pos = (uint32_t)ev->pos;
                        b.end = (uint32_t)ev->end;
                        b.alt = std::string(item);
                        b.allele = allele;
                        b.orient = item[0] == '.' ? 0 : 1;
                        found.push_back(std::move(b));
                    }
                    if (comma == std::string_view::npos) break;
                    from = comma + 1;
                }
                if (found.empty()) continue;
                auto byAllele = [&](int32_t a) -> Breakend* {
                    for (Breakend& b : found)
                        if (b.allele == a) return &b;
                    return nullptr;
                };
                for (VCFFieldIterator it(ev, -1); it.valid(); it.next()) {
                    if (std::string_view(it.key, (size_t)it.keyLength) != "BNDHAP" || !it.value) continue;
                    std::string_view value(it.value, (size_t)it.valueLength);
                    int32_t entry = 0;
                    for (size_t from = 0;; ++entry) {
                        const size_t comma = value.find(',', from);
                        std::string_view text = value.substr(
                            from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
                        if (text == ".") text = {};  // the missing value: no haplotype string
                        if (Breakend* b = byAllele(entry)) {
                            const size_t bar = text.find('|');
                            std::string seq(text.substr(0, bar));
                            b->cigar = bar == std::string_view::npos ? std::string() : std::string(text.substr(bar + 1));
                            // Drops the dot and the anchor base: "GACT." and ".ACTG" both give
                            // "ACT", the 3 bases that insertLength counts.
                            const std::string inserted = b->alt.substr(1, b->alt.size() - 2);
                            // Either way the haplotype starts at the junction, as solveChunk
                            // expects. For orient 1, TTGC with inserted ACT is turned from TTGCACT
                            // into AGTGCAA: three inserted bases, then the reference side.
                            b->hap = b->orient == 0 ? inserted + seq : reverseComplement(seq + inserted);
                        }
                        if (comma == std::string_view::npos) break;
                        from = comma + 1;
                    }
                }
                for (int s = 0; s < samples; ++s)
                    for (VCFFieldIterator it(ev, s); it.valid(); it.next()) {
                        if (std::string_view(it.key, (size_t)it.keyLength) != "AD") continue;
                        std::string_view value(it.value, (size_t)it.valueLength);
                        // AD begins with the REF depth, so counting from -1 passes over it: in
                        // 10,0,7 the 7 goes to allele 1.
                        int32_t j = -1;
                        for (size_t from = 0;; ++j) {
                            const size_t comma = value.find(',', from);
                            std::string_view text = value.substr(
                                from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
                            if (j >= 0)
                                if (Breakend* b = byAllele(j)) b->support += (int32_t)solverLeadingInt(text);
                            if (comma == std::string_view::npos) break;
                            from = comma + 1;
                        }
                    }
                for (Breakend& b : found) {
                    if (isTandemRepeat(b.hap.data(), b.hap.size())) continue;
                    // solveChunk cuts a seed of up to min_match bases from each haplotype and
                    // asserts that it fits, so shorter ones must stay out of the map.
                    if ((uint64_t)b.hap.size() < (uint64_t)min_match) continue;
                    if (b.support < (int32_t)min_support) continue;
                    // Null means no mate yet. When an equal key comes again, emplace keeps the
                    // breakend already there.
                    breakends.emplace(std::move(b), nullptr);
                }
            }
        }
    }
}
