// Score-file lines and the mate information read back from them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/dedup/DedupImpl.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/reads/Read.h"

// Turns a read's details into a score line filed at its mate's position, and later gives that
// record back when the mate asks for it. The load step parses the events in chunks, on a thread
// pool if there is one, then builds one open-addressed table over all chunks in the calling
// thread. A lookup probes that table by position, name and the opposite first-in-pair bit. Records
// live in the chunks and their names in each chunk's own buffer, so returned pointers hold only
// until the next load or clear.
int nameHash(const char* name) {
    uint32_t h = 0;
    // The signed char cast gives bytes above 127 the same hash whether plain char is signed or
    // not. "ab" gives 97 * 131 + 98 = 12805.
    for (const char* p = name; *p; ++p) h = h * 131u + (uint32_t)(int32_t)(signed char)*p;
    return (int)h;
}

MateInfoByVcf::~MateInfoByVcf() { clear(); }

void MateInfoByVcf::clear() {
    // The chunks keep their room for the next load.
    for (size_t k = 0; k < chunkCount_; ++k) chunks_[k].count = 0;
    chunkCount_ = 0;
    // The slots still hold old indexes here; a size of 0 makes lookup return before it reads them.
    size_ = 0;
    corrupt_ = false;
}

namespace {

// Reads one integer ended by ';' from p; false when the text ends first.
bool readField(const char*& p, int& out) {
    bool negative = false;
    int v = 0;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    for (; *p != ';'; ++p) {
        if (!*p) return false;
        v = v * 10 + (*p - '0');
    }
    ++p;
    out = negative ? -v : v;
    return true;
}

// The index in the string is the BAM operation code, so 'M' is 0 and 'D' is 2. The null check
// matters because strchr would match the string's own terminator.
uint32_t cigarCode(char c) {
    static const char letters[] = "MIDNSHP=XB";
    const char* hit = c ? strchr(letters, c) : nullptr;
    return hit ? (uint32_t)(hit - letters) : 0xffffffffu;
}

}  // namespace

namespace mateinfo {

bool sameKey(const MateInfoByVcf::Key& a, const MateInfoByVcf::Key& b) {
    return a.pos == b.pos && a.nameKey == b.nameKey && strcmp(a.name, b.name) == 0;
}

// The first slot of a key in a table of mask + 1 slots (a power of two).
size_t keySlot(uint32_t pos, int nameKey, size_t mask) {
    const uint64_t h = ((uint64_t)pos << 32 | (uint32_t)nameKey) * 0x9e3779b97f4a7c15ull;
    return (size_t)(h >> 32) & mask;
}

}  // namespace mateinfo

// Expects the layout formatScoreLine writes: four integers, cigar, name. The name is all that
// follows the fifth ';', so it may contain ';' itself. It points into info and must be copied if
// it is to outlive that text.
bool MateInfoByVcf::parseInfo(const char* info, MateInfo& out, const char*& name, size_t& nameLength) {
    const char* p = info;
    if (!readField(p, out.pos5) || !readField(p, out.score) || !readField(p, out.flags) ||
        !readField(p, out.ordinal))
        return false;
    const char* semi = strchr(p, ';');
    if (!semi) return false;
    // Entries are reused between loads, so the old cigar has to go first.
    out.cigar.clear();
    uint32_t len = 0;
    for (; p < semi; ++p) {
        if (*p >= '0' && *p <= '9') {
            len = len * 10 + (uint32_t)(*p - '0');
            continue;
        }
        const uint32_t code = cigarCode(*p);
        // The length sits above the four code bits: "50M" becomes 50 << 4 | 0 = 800. An unknown
        // letter is kept as 0xffffffff, which lookupMateInfo skips.
        out.cigar.push_back(code == 0xffffffffu ? code : (len << 4 | code));
        len = 0;
    }
    // Zero means not yet worked out; lookupMateInfo fills it in on first use.
    out.end = 0;
    name = semi + 1;
    nameLength = strlen(name);
    return true;
}

// Fills one chunk from events [from, to) and touches no other chunk, which lets several run at
// once. The first bad line, or an event without INFO, sets the error flag and stops the chunk.
void MateInfoByVcf::parseEvents(Chunk& chunk, const std::vector<const VCFCache::Event*>& events, size_t from,
                                size_t to) {
    chunk.count = 0;
    chunk.error = false;
    // The names' room is set before any is stored: the records point into it.
    size_t nameBytes = 0;
    for (size_t i = from; i < to; ++i)
        if (events[i]->hasColumn(VCFCache::Event::INFO))
            nameBytes += (size_t)events[i]->columnLength(VCFCache::Event::INFO) + 1;
    // The room grows with the stretches and goes back to their size after a deep one.
    if (chunk.names.size() < nameBytes) {
        chunk.names.resize(nameBytes);
    } else if (chunk.names.size() > 4 * nameBytes + 65536) {
        chunk.names.resize(nameBytes);
        chunk.names.shrink_to_fit();
    }
    if (chunk.entries.size() < to - from) {
        chunk.entries.resize(to - from);
    } else if (chunk.entries.size() > 4 * (to - from) + 1024) {
        chunk.entries.resize(to - from);
        chunk.entries.shrink_to_fit();
    }
    char* store = chunk.names.data();
    for (size_t i = from; i < to; ++i) {
        const VCFCache::Event* e = events[i];
        const char* info = e->hasColumn(VCFCache::Event::INFO) ? e->column(VCFCache::Event::INFO) : "";
        Entry& entry = chunk.entries[chunk.count];
        const char* name = nullptr;
        size_t nameLength = 0;
        if (!parseInfo(info, entry.info, name, nameLength)) {
            chunk.error = true;
            return;
        }
        memcpy(store, name, nameLength);
        store[nameLength] = 0;
        entry.key.pos = (uint32_t)e->pos;
        // The low bit tells the two reads of a pair apart, as they share a name. With a name hash
        // of 12805, a record with flag 0x40 gets 25610 and one without gets 25611.
        entry.key.nameKey = (int)(2u * (uint32_t)nameHash(store) + ((entry.info.flags & 0x40) ? 0u : 1u));
        entry.key.name = store;
        store += nameLength + 1;
        ++chunk.count;
    }
}

void MateInfoByVcf::buildTable() {
    size_t n = 0;
    for (size_t k = 0; k < chunkCount_; ++k) n += chunks_[k].count;
    // At least twice as many slots as records, so a probe always meets an empty slot and ends. 100
    // records give 256 slots.
    size_t want = 16;
    while (want < 2 * n) want *= 2;
    // A table grown for a deep stretch shrinks again once the stretches are small.
    if (slots_.size() < want || slots_.size() > 8 * want) {
        slots_.assign(want, 0);
    } else {
        std::fill(slots_.begin(), slots_.end(), 0);
    }
    const size_t mask = slots_.size() - 1;
    for (size_t k = 0; k < chunkCount_; ++k) {
        const Chunk& c = chunks_[k];
        for (size_t i = 0; i < c.count; ++i) {
            const Key& key = c.entries[i].key;
            size_t s = mateinfo::keySlot(key.pos, key.nameKey, mask);
            bool seen = false;
            for (; slots_[s]; s = (s + 1) & mask) {
                const uint32_t at = slots_[s] - 1;
                if (mateinfo::sameKey(chunks_[at / kChunkEvents].entries[at % kChunkEvents].key, key)) {
                    seen = true;
                    break;
                }
            }
            if (seen) continue;
            // Slots hold the record's index plus one, because 0 marks an empty slot. Division and
            // remainder by kChunkEvents turn the index back into chunk and entry. Of records with
            // equal keys, the first in event order stays.
            slots_[s] = (uint32_t)(1 + k * kChunkEvents + i);
            ++size_;
        }
    }
}

void MateInfoByVcf::load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool) {
    static TimerStats* const loadTimer = getTimer("MateInfoByVcf::load");
    static TimerStats* const parseTimer = getTimer("MateInfoByVcf::parse_events");
    static TimerStats* const buildTimer = getTimer("MateInfoByVcf::buildInfoMap");
    ScopedTimer timed(loadTimer);
    clear();
    const size_t n = events.size();
    // Rounds up, and keeps one empty chunk when there are no events.
    const size_t nChunks = n == 0 ? 1 : (n - 1) / kChunkEvents + 1;
    // Must come before the tasks are submitted, since they hold pointers to the chunks and a
    // resize could move them.
    if (chunks_.size() < nChunks) chunks_.resize(nChunks);
    chunkCount_ = nChunks;
    {
        ScopedTimer parse(parseTimer);
        if (pool && nChunks > 1) {
            std::vector<std::future<void>> futures;
            for (size_t k = 0; k < nChunks; ++k) {
                Chunk* c = &chunks_[k];
                const size_t from = k * kChunkEvents, to = std::min(n, from + kChunkEvents);
                futures.push_back(pool->submit([c, &events, from, to]() { parseEvents(*c, events, from, to); }));
            }
            // Every task is waited for before any get(), which may rethrow: the tasks still use
            // the events and chunks by reference.
            for (auto& f : futures) {
                pool->run(0);
                f.wait();
            }
            for (auto& f : futures) f.get();
        } else {
            for (size_t k = 0; k < nChunks; ++k)
                parseEvents(chunks_[k], events, k * kChunkEvents, std::min(n, (k + 1) * kChunkEvents));
        }
    }
    {
        ScopedTimer build(buildTimer);
        for (size_t k = 0; k < nChunks; ++k)
            if (chunks_[k].error) corrupt_ = true;
        buildTable();
    }
    // After a deep stretch the chunks it alone needed go.
    if (chunks_.size() > nChunks + 1) chunks_.resize(nChunks + 1);
    if (corrupt_) throw RuntimeError("Dedup: score info fie is in incorrect format or corrupted");
}

MateInfo* MateInfoByVcf::lookup(const Read* read) {
    if (size_ == 0 || !read->name) return nullptr;
    Key key;
    key.pos = read->pos;
    // The bit is the reverse of the one set in parseEvents, so a read finds its mate's record and
    // not its own. A read with flag 0x40 asks for an odd key, which belongs to a record without
    // it.
    key.nameKey = (int)(2u * (uint32_t)nameHash(read->name) + ((read->flag & 0x40) ? 1u : 0u));
    key.name = read->name;
    const size_t mask = slots_.size() - 1;
    for (size_t s = mateinfo::keySlot(key.pos, key.nameKey, mask); slots_[s]; s = (s + 1) & mask) {
        const uint32_t at = slots_[s] - 1;
        Entry& e = chunks_[at / kChunkEvents].entries[at % kChunkEvents];
        if (mateinfo::sameKey(e.key, key)) return &e.info;
    }
    return nullptr;
}

bool mateExpectedNear(const DedupOptions& opt, const Read* read) {
    // The signed casts turn an unset position stored as 0xffffffff into -1, and 64 bits keep the
    // difference from overflowing.
    const int64_t dist = std::llabs((int64_t)(int32_t)read->pos - (int64_t)(int32_t)read->mpos);
    return (read->tid == read->mtid || read->tid < 0 || read->mtid < 0) && dist < opt.pair_start_dist_thr;
}

// The bool tells whether a record was called for: {nullptr, false} means the mate is near enough
// to need none, {nullptr, true} that it is far but no record was found.
std::pair<MateInfo*, bool> lookupMateInfo(const DedupOptions& opt, MateInfoBase* source, const Read* read) {
    if (mateExpectedNear(opt, read)) return {nullptr, false};
    MateInfo* rec = source ? source->lookup(read) : nullptr;
    if (rec && rec->end == 0) {
        uint32_t rlen = 0;
        for (uint32_t c : rec->cigar)
            if (c != 0xffffffffu && cigar_consumes_ref(cigar_op(c))) rlen += cigar_oplen(c);
        // The end is exclusive, counted from the mate's start: mpos 100 with 5S50M2D45M covers 97
        // reference bases and gives 197. A cigar that covers none counts as one base, so the end
        // lies past the start.
        rec->end = (int)(read->mpos + (rlen ? rlen : 1));
    }
    return {rec, true};
}

// The contig and position columns are the mate's, while the INFO values are this read's own; that
// is what lets the mate find them at its own position. The position is written 1-based, so mpos
// 999 becomes 1000.
size_t formatScoreLine(std::string& line, const Read* read, int pos5, uint32_t score, int order) {
    const char* mateName = read->mateContigName();
    const std::string cigar = read->cigarString();
    char head[160];
    // Only numbers of bounded width go through the fixed buffer; the cigar and name can be any
    // length and are appended to the string instead.
    const int n = snprintf(head, sizeof head, "\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;", read->mpos + 1, pos5, (int)score,
                           (int)read->extFlag(), order);
    line.assign(mateName ? mateName : "");
    line.append(head, (size_t)n);
    line += cigar;
    line += ';';
    line += read->name ? read->name : "";
    line += '\n';
    return line.size();
}
