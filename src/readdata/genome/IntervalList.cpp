/*
 * Turns interval files and region texts into per-contig target lists, then reshapes and exports
 * them. load picks a line parser from the first telling line, gathers targets and contig lengths
 * in local containers, and moves them into the members through add only after the whole file has
 * parsed. The reshaping methods edit targets_ in place, so their order matters: pad with a
 * negative n can leave inverted intervals, which fixInverted collapses and mergeOverlaps drops.
 * splitLong belongs after mergeOverlaps, since its pieces touch and merging would join them again.
 * toMap and getTargetMap copy the result out.
 */
#include "readdata/genome/IntervalList.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/io/IOHandle.h"

namespace {

typedef IntervalList::Target Target;

constexpr uint32_t kMaxPos = 0xffffffffu;

// Accepts decimal digits only, so a sign, a blank or an empty text fails, and out is written only
// on success. The limit is tested after each digit, which keeps v far below 64-bit overflow
// however long the text is: 4294967295 passes, 4294967296 does not.
bool parseU32(std::string_view s, uint32_t& out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
        if (v > kMaxPos) return false;
    }
    out = uint32_t(v);
    return true;
}

// Keeps empty fields so that column numbers stay right: "a\t\tb" gives "a", "" and "b". The views
// point into line and are valid only as long as its text.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> f;
    size_t p = 0;
    for (;;) {
        size_t tab = line.find('\t', p);
        f.push_back(line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p));
        if (tab == std::string_view::npos) return f;
        p = tab + 1;
    }
}

// A run of blanks counts as one separator and blanks at either end add no field, so unlike
// splitTabs this never returns an empty field.
std::vector<std::string_view> splitBlanks(std::string_view line) {
    std::vector<std::string_view> f;
    size_t p = 0;
    while (p < line.size()) {
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        size_t q = p;
        while (q < line.size() && line[q] != ' ' && line[q] != '\t') ++q;
        if (q > p) f.push_back(line.substr(p, q - p));
        p = q;
    }
    return f;
}

// BED columns: tabs, or runs of blanks in files written without tabs.
std::vector<std::string_view> bedFields(std::string_view line) {
    std::vector<std::string_view> f = splitTabs(line);
    return f.size() >= 3 ? f : splitBlanks(line);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Reads line[0], so the line must not be empty; load strips line ends and skips empty lines before
// any parser sees them.
bool isBedHeader(std::string_view line) {
    return line[0] == '#' || startsWith(line, "track") || startsWith(line, "browser");
}

// Tells BED from region text by two numeric columns after the name: "chr1 100 200" is BED, while
// "chr1:100-200" is a single field and so is region text.
bool looksLikeBed(std::string_view line) {
    std::vector<std::string_view> f = bedFields(line);
    uint32_t a, b;
    return f.size() >= 3 && parseU32(f[1], a) && parseU32(f[2], b);
}

// Value of key=value inside a text such as "ID=chr1,length=100" (key preceded by the start, ',' or ';').
std::string_view findField(std::string_view text, std::string_view key, std::string_view separators) {
    size_t p = 0;
    while (p < text.size()) {
        size_t end = text.find_first_of(separators, p);
        std::string_view item = text.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
        // The key must start the item and be followed by '=', so looking for "END" does not stop
        // at "CIEND=5" or "ENDX=5". The size test comes first because item[key.size()] must exist.
        if (item.size() > key.size() && startsWith(item, key) && item[key.size()] == '=') return item.substr(key.size() + 1);
        if (end == std::string_view::npos) break;
        p = end + 1;
    }
    return std::string_view();
}

// The contig name is interned and the target name copied because both views point into a line
// buffer that the next read overwrites.
Target makeTarget(std::string_view contig, uint32_t start, uint32_t end, char strand, std::string_view name) {
    Target t;
    t.contig = internContigName(contig);
    t.start = start;
    t.end = end;
    t.strand = strand;
    t.name = std::string(name);
    return t;
}

// A '.' (no strand) is stored as '+', so a target's strand is '+' or '-'. On false, strand keeps
// its value.
bool parseStrand(std::string_view s, char& strand) {
    if (s == "+" || s == "-" || s == ".") {
        strand = s[0] == '.' ? '+' : s[0];
        return true;
    }
    return false;
}

// One line of each kind into targets (and recorded lengths). False for a bad line.
bool picardLine(std::string_view line, std::vector<Target>& out, std::map<std::string, uint32_t>& lengths) {
    if (line[0] == '@') {
        // Header lines other than @SQ are accepted and ignored. An @SQ line must carry both a name
        // and a readable length, or the whole load fails.
        if (!startsWith(line, "@SQ\t")) return true;
        std::string_view name, len;
        for (std::string_view f : splitTabs(line)) {
            if (startsWith(f, "SN:")) name = f.substr(3);
            if (startsWith(f, "LN:")) len = f.substr(3);
        }
        uint32_t n;
        if (name.empty() || !parseU32(len, n)) return false;
        lengths[std::string(name)] = n;
        return true;
    }
    std::vector<std::string_view> f = splitTabs(line);
    uint32_t start, end;
    char strand = '+';
    // Start is 1-based here, so 0 is refused; it would wrap around at the start - 1 below.
    if (f.size() < 3 || f[0].empty() || !parseU32(f[1], start) || start == 0 || !parseU32(f[2], end)) return false;
    if (f.size() >= 4 && !parseStrand(f[3], strand)) return false;
    // A 1-based inclusive end equals a 0-based exclusive one, so only start shifts: 101 to 200
    // becomes [100, 200), still 100 bases. Start after end is not refused here; such an interval
    // stays until fixInverted or mergeOverlaps handles it.
    out.push_back(makeTarget(f[0], start - 1, end, strand, f.size() >= 5 ? f[4] : std::string_view()));
    return true;
}

// BED positions are already 0-based and half-open, so they are stored as read. The name comes from
// column 4 and the strand from column 6; a line too short for them gets an empty name and '+'.
bool bedLine(std::string_view line, std::vector<Target>& out) {
    if (isBedHeader(line)) return true;
    std::vector<std::string_view> f = bedFields(line);
    uint32_t start, end;
    char strand = '+';
    if (f.size() < 3 || f[0].empty() || !parseU32(f[1], start) || !parseU32(f[2], end)) return false;
    if (f.size() >= 6 && !parseStrand(f[5], strand)) return false;
    out.push_back(makeTarget(f[0], start, end, strand, f.size() >= 4 ? f[3] : std::string_view()));
    return true;
}

bool vcfLine(std::string_view line, std::vector<Target>& out, std::map<std::string, uint32_t>& lengths) {
    if (line[0] == '#') {
        if (startsWith(line, "##contig=<") && line.back() == '>') {
            // Drops the 10 characters of "##contig=<" and the closing '>'. The test for '>' above
            // ensures at least 11 characters, so the subtraction cannot wrap.
            std::string_view body = line.substr(10, line.size() - 11);
            std::string_view id = findField(body, "ID", ","), len = findField(body, "length", ",");
            uint32_t n;
            // The length is optional in a contig header, so a line without a readable one is
            // passed over rather than failing the load.
            if (!id.empty() && parseU32(len, n)) lengths[std::string(id)] = n;
        }
        return true;
    }
    std::vector<std::string_view> f = splitTabs(line);
    uint32_t pos, end;
    if (f.size() < 4 || f[0].empty() || !parseU32(f[1], pos) || pos == 0 || f[3].empty()) return false;
    // Without an END field the interval covers the reference allele: position 100 with "ACG" gives
    // [99, 102). The sum is kept in 64 bits and clamped when stored.
    uint64_t stop = uint64_t(pos) - 1 + f[3].size();
    if (f.size() >= 8) {
        std::string_view e = findField(f[7], "END", ";");
        if (!e.empty()) {
            if (!parseU32(e, end)) return false;
            // END is 1-based and inclusive, which is the exclusive 0-based end as it stands:
            // position 100 with END=150 gives [99, 150).
            stop = end;
        }
    }
    out.push_back(makeTarget(f[0], pos - 1, uint32_t(std::min<uint64_t>(stop, kMaxPos)), '+', std::string_view()));
    return true;
}

bool textLine(std::string_view line, std::vector<Target>& out) {
    if (line[0] == '#') return true;
    // RegionSpec::parse writes into its text, so each item is cut from a private copy and the
    // caller's line stays intact for the error message.
    std::string items(line);
    size_t p = 0;
    for (;;) {
        size_t comma = items.find(',', p);
        std::string item = items.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        size_t lead = item.find_first_not_of(" \t");
        item.erase(0, lead == std::string::npos ? item.size() : lead);
        RegionSpec r;
        // Blanks around an item were trimmed, so one still inside makes the line bad. An empty
        // item, as in "chr1,,chr2" or after a trailing comma, is refused by parse.
        if (item.find_first_of(" \t") != std::string::npos || !RegionSpec::parse(r, item.data())) return false;
        // r.contig points into item, so the target, with its interned name, must be built before
        // item goes out of scope.
        out.push_back(makeTarget(r.contig, r.start, r.end, '+', std::string_view()));
        if (comma == std::string::npos) return true;
        p = comma + 1;
    }
}

// Each text is used as a printf format with the path as its only argument, so it must hold exactly
// one %s.
const char* kindFailure(int kind) {
    switch (kind) {
    case IntervalList::KIND_PICARD: return "Failed to load Picard style interval list %s\n";
    case IntervalList::KIND_BED: return "Failed to load BED file %s\n";
    case IntervalList::KIND_VCF: return "Failed to load VCF file %s as interval list\n";
    default: return "Failed to load intervals from file %s\n";
    }
}

}  // namespace

bool IntervalList::load(const char* path) {
    IOHandle* in = openMaybeBgzf(path, "r");
    if (!in) {
        fprintf(stderr, "Failed to open file %s: %s\n", path, strerror(errno));
        return false;
    }
    // Everything is collected here first, so a failure at any line leaves the list as it was.
    std::vector<Target> found;
    std::map<std::string, uint32_t> lengths;
    // Zero means undecided. Once a line sets the kind, it holds for the rest of the file.
    int kind = 0;
    // Lines read before the kind is known (BED headers, blank lines), replayed once it is.
    std::vector<std::pair<int, std::string>> pending;
    char* buf = nullptr;
    size_t cap = 0;
    int lineNo = 0;
    bool ok = true;
    // Strips line ends, skips empty lines and passes the rest to the parser of the current kind;
    // kind must be set by then, since 0 would fall through to region text.
    auto handle = [&](int number, std::string_view line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) return true;
        bool good = false;
        switch (kind) {
        case KIND_PICARD: good = picardLine(line, found, lengths); break;
        case KIND_BED: good = bedLine(line, found); break;
        case KIND_VCF: good = vcfLine(line, found, lengths); break;
        default: good = textLine(line, found); break;
        }
        if (!good) {
            std::string shown(line.substr(0, 200));
            fprintf(stderr, "Invalid line %d of interval file %s: %s\n", number, path, shown.c_str());
        }
        return good;
    };
    for (;;) {
        int64_t n = in->getline(&buf, &cap);
        if (n < 0) {
            fprintf(stderr, "Failed to read file at line %d: %s\n", lineNo + 1, in->strerror());
            ok = false;
            break;
        }
        if (n == 0) break;
        ++lineNo;
        std::string_view line(buf, size_t(n));
        if (kind == 0) {
            std::string_view body = line;
            while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
            if (body.empty()) continue;
            if (startsWith(body, "##fileformat=VCF") || startsWith(body, "#CHROM")) {
                kind = KIND_VCF;
            } else if (body[0] == '@') {
                kind = KIND_PICARD;
            } else if (isBedHeader(body)) {
                // A '#', "track" or "browser" line alone does not settle the kind. It is copied
                // because buf is reused by the next getline, and its number is kept for error
                // messages.
                pending.emplace_back(lineNo, std::string(body));
                continue;
            } else {
                kind = looksLikeBed(body) ? KIND_BED : KIND_TEXT;
                // Headers only make sense for BED; region text takes '#' lines as comments.
                for (auto& [number, text] : pending) {
                    if (!(ok = handle(number, text))) break;
                }
                pending.clear();
                if (!ok) break;
            }
        }
        // The line that settled the kind is itself handled here, after any replayed ones, so lines
        // are parsed in file order.
        if (!(ok = handle(lineNo, line))) break;
    }
    free(buf);
    delete in;
    if (kind == 0) kind = pending.empty() ? KIND_TEXT : KIND_BED;  // nothing but headers: an empty list
    if (!ok) {
        fprintf(stderr, kindFailure(kind), path);
        return false;
    }
    for (const Target& t : found) add(t);
    // emplace keeps a length recorded by an earlier load. Within one file the last line for a
    // contig wins, since the parsers assign.
    for (const auto& [name, length] : lengths) lengths_.emplace(name, length);
    kind_ |= kind;
    loaded_ += found.size();
    return true;
}

// On a bad item the regions parsed before it are still added and counted, and the kind bit is set
// either way. Regions arrive grouped by contig, so only the order within a contig follows the
// text.
bool IntervalList::addIntervalStrings(const char* text) {
    RegionMap regions;
    bool ok = parseIntervalList(text, regions);
    for (const auto& [name, list] : regions) {
        for (const RegionSpec& r : list) {
            add(makeTarget(name, r.start, r.end, '+', std::string_view()));
            ++loaded_;
        }
    }
    kind_ |= KIND_TEXT;
    return ok;
}

void IntervalList::add(const Target& t) { targets_[t.contig].push_back(t); }

// Goes on after a mismatch so that every differing contig is printed. The result 1 rests on
// comparing counts, so each name should appear once in contigs; a list without intervals also
// gives 1.
int IntervalList::matchContigs(const std::vector<Contig>& contigs) const {
    bool differs = false;
    size_t known = 0;
    for (const Contig& c : contigs) {
        if (!c.name) continue;
        auto len = lengths_.find(c.name);
        if (len != lengths_.end() && len->second != c.length) {
            fprintf(stderr, "Contig %s from the interval list has an unexpected size %u != %u\n", c.name, len->second,
                    c.length);
            differs = true;
        }
        if (targets_.count(c.name)) ++known;
    }
    if (differs) return -1;
    return known == targets_.size() ? 1 : 0;
}

void IntervalList::pad(int n) {
    for (auto& [name, list] : targets_) {
        for (Target& t : list) {
            // Empty and inverted intervals are left alone, so widening cannot turn them into real
            // ones.
            if (t.start >= t.end) continue;
            if (n >= 0) {
                t.start = t.start > uint32_t(n) ? t.start - uint32_t(n) : 0;
                t.end = uint32_t(std::min<uint64_t>(uint64_t(t.end) + uint32_t(n), kMaxPos));
            } else {
                // Negated in 64 bits because the smallest int has no positive counterpart in 32.
                // Narrowing past the middle inverts the interval: [100, 110) with n = -8 becomes
                // [108, 102), which fixInverted sets to [105, 105).
                uint32_t m = uint32_t(-int64_t(n));
                t.start = uint32_t(std::min<uint64_t>(uint64_t(t.start) + m, kMaxPos));
                t.end = t.end > m ? t.end - m : 0;
            }
        }
    }
}

void IntervalList::mergeOverlaps() {
    for (auto it = targets_.begin(); it != targets_.end();) {
        std::vector<Target>& list = it->second;
        // Empty and inverted intervals go first; otherwise one could be kept or merged as if it
        // covered bases.
        list.erase(std::remove_if(list.begin(), list.end(), [](const Target& t) { return t.start >= t.end; }),
                   list.end());
        std::stable_sort(list.begin(), list.end(), [](const Target& a, const Target& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        // w counts the merged intervals at the front of the list, and list[w - 1] is the one still
        // growing. [10, 20), [20, 30) and [25, 28) become [10, 30): touching ones join, and max
        // stops a contained interval from shortening the result. The merged interval keeps the
        // name and strand of its first member.
        size_t w = 0;
        for (size_t r = 0; r < list.size(); ++r) {
            if (w > 0 && list[r].start <= list[w - 1].end) {
                list[w - 1].end = std::max(list[w - 1].end, list[r].end);
            } else {
                if (w != r) list[w] = std::move(list[r]);
                ++w;
            }
        }
        list.resize(w);
        // Contigs left without intervals are removed, because empty() and matchContigs count map
        // entries rather than intervals.
        it = list.empty() ? targets_.erase(it) : std::next(it);
    }
}

void IntervalList::fixInverted() {
    for (auto& [name, list] : targets_) {
        for (Target& t : list) {
            // The sum is taken in 64 bits because two 32-bit positions can overflow. The result is
            // an empty interval, which pad skips and mergeOverlaps removes.
            if (t.start > t.end) t.start = t.end = uint32_t((uint64_t(t.start) + t.end) / 2);
        }
    }
}

void IntervalList::splitLong(uint32_t n) {
    if (n == 0) return;
    for (auto& [name, list] : targets_) {
        std::vector<Target> out;
        out.reserve(list.size());
        for (Target& t : list) {
            uint64_t len = t.end > t.start ? t.end - t.start : 0;
            // Compared in 64 bits because 2 * n can exceed 32. Anything shorter, including empty
            // and inverted intervals, passes through whole and keeps its name.
            if (len < 2 * uint64_t(n)) {
                out.push_back(std::move(t));
                continue;
            }
            uint64_t pieces = len / n;
            for (uint64_t i = 0; i < pieces; ++i) {
                Target p = t;
                // Both bounds come from the whole length, so each piece starts where the last one
                // ended and the rounding is spread out. With len = 10 and n = 3 there are 3
                // pieces, cut at 0, 3, 6 and 10.
                p.start = uint32_t(t.start + len * i / pieces);
                p.end = uint32_t(t.start + len * (i + 1) / pieces);
                p.name = t.name + "_" + std::to_string(i + 1);
                out.push_back(std::move(p));
            }
        }
        list = std::move(out);
    }
}

void IntervalList::toMap(RegionMap& map) const {
    for (const auto& [name, list] : targets_) {
        // Appends to regions already in the map for this contig, so the result may need sorting
        // and merging by removeEmptyContigs.
        std::vector<RegionSpec>& regions = map[name];
        for (const Target& t : list) {
            RegionSpec r;
            r.contig = t.contig;
            r.start = t.start;
            r.end = t.end;
            regions.push_back(r);
        }
    }
}

bool IntervalList::getTargetMap(std::map<std::string, std::vector<Target>>& map) const {
    // A list with nothing loaded has kind 0 and is refused too, as is one where a text or VCF
    // source was mixed in. On success an existing entry for a contig is replaced, not extended.
    if (kind_ == 0 || (kind_ & ~(KIND_BED | KIND_PICARD)) != 0) return false;
    for (const auto& [name, list] : targets_) map[name] = list;
    return true;
}

// Works on the caller's map only, with the same sort and merge rule as mergeOverlaps; empty
// regions are skipped during the merge instead of being erased beforehand.
int IntervalList::removeEmptyContigs(RegionMap& map) {
    int count = 0;
    for (auto it = map.begin(); it != map.end();) {
        std::vector<RegionSpec>& list = it->second;
        std::stable_sort(list.begin(), list.end(), [](const RegionSpec& a, const RegionSpec& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        size_t w = 0;
        for (size_t r = 0; r < list.size(); ++r) {
            if (list[r].start >= list[r].end) continue;
            if (w > 0 && list[r].start <= list[w - 1].end)
                list[w - 1].end = std::max(list[w - 1].end, list[r].end);
            else
                list[w++] = list[r];
        }
        list.resize(w);
        count += int(w);
        it = list.empty() ? map.erase(it) : std::next(it);
    }
    return count;
}

// The pointer leads into targets_, so it must not be kept across calls that add, merge or split
// intervals.
const std::vector<IntervalList::Target>* IntervalList::get(const char* contig) const {
    auto it = targets_.find(contig);
    return it == targets_.end() ? nullptr : &it->second;
}

size_t IntervalList::size() const {
    size_t n = 0;
    for (const auto& [name, list] : targets_) n += list.size();
    return n;
}
