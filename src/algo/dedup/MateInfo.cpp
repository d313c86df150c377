// Score-file lines and the mate information read back from them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/dedup/DedupImpl.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/reads/Read.h"

int nameHash(const char* name) {
    uint32_t h = 0;
    for (const char* p = name; *p; ++p) h = h * 131u + (uint32_t)(int32_t)(signed char)*p;
    return (int)h;
}

bool MateInfoByVcf::KeyLess::operator()(const Key& a, const Key& b) const {
    if (a.pos != b.pos) return a.pos < b.pos;
    if (a.nameKey != b.nameKey) return a.nameKey < b.nameKey;
    return strcmp(a.name, b.name) < 0;
}

MateInfoByVcf::Chunk::~Chunk() {
    for (char* b : blocks) free(b);
}

MateInfoByVcf::~MateInfoByVcf() { clear(); }

void MateInfoByVcf::clear() {
    map_.clear();
    for (char* b : names_) free(b);
    names_.clear();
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

uint32_t cigarCode(char c) {
    static const char letters[] = "MIDNSHP=XB";
    const char* hit = c ? strchr(letters, c) : nullptr;
    return hit ? (uint32_t)(hit - letters) : 0xffffffffu;
}

// Copies a name with its zero byte into the chunk's blocks; a name longer than a block gets a block of its own.
const char* storeName(MateInfoByVcf::Chunk& chunk, const char* name, size_t len) {
    const size_t need = len + 1;
    if (chunk.blocks.empty() || chunk.blockUsed + need > chunk.blockSize) {
        // A block holds at most 1 MiB of names, and no more than the rest of the chunk can need (small windows
        // must not pay for a whole block).
        const size_t size = std::max(need, std::min(MateInfoByVcf::kNameBlock, chunk.nameBytesLeft));
        char* block = (char*)malloc(size);
        if (!block) throw std::bad_alloc();
        chunk.blocks.push_back(block);
        chunk.blockSize = size;
        chunk.blockUsed = 0;
    }
    char* dst = chunk.blocks.back() + chunk.blockUsed;
    memcpy(dst, name, len);
    dst[len] = 0;
    chunk.blockUsed += need;
    chunk.nameBytesLeft -= std::min(chunk.nameBytesLeft, need);
    return dst;
}

}  // namespace

bool MateInfoByVcf::parseInfo(const char* info, Chunk& chunk, MateInfo& out, const char*& name) {
    const char* p = info;
    if (!readField(p, out.pos5) || !readField(p, out.score) || !readField(p, out.flags) ||
        !readField(p, out.ordinal))
        return false;
    const char* semi = strchr(p, ';');
    if (!semi) return false;
    out.cigar.clear();
    uint32_t len = 0;
    bool digits = false;
    for (; p < semi; ++p) {
        if (*p >= '0' && *p <= '9') {
            len = len * 10 + (uint32_t)(*p - '0');
            digits = true;
            continue;
        }
        const uint32_t code = cigarCode(*p);
        out.cigar.push_back(code == 0xffffffffu ? code : (len << 4 | code));
        len = 0;
        digits = false;
    }
    (void)digits;
    out.end = 0;
    name = storeName(chunk, semi + 1, strlen(semi + 1));
    return true;
}

void MateInfoByVcf::parseEvents(Chunk& chunk, const std::vector<const VCFCache::Event*>& events, size_t from,
                                size_t to) {
    chunk.nameBytesLeft = 0;
    for (size_t i = from; i < to; ++i)
        if (events[i]->hasColumn(VCFCache::Event::INFO))
            chunk.nameBytesLeft += (size_t)events[i]->columnLength(VCFCache::Event::INFO) + 1;
    for (size_t i = from; i < to; ++i) {
        const VCFCache::Event* e = events[i];
        const char* info = e->hasColumn(VCFCache::Event::INFO) ? e->column(VCFCache::Event::INFO) : "";
        MateInfo rec;
        const char* name = nullptr;
        if (!parseInfo(info, chunk, rec, name)) {
            chunk.error = true;
            return;
        }
        Key key;
        key.pos = (uint32_t)e->pos;
        key.nameKey = (int)(2u * (uint32_t)nameHash(name) + ((rec.flags & 0x40) ? 0u : 1u));
        key.name = name;
        chunk.records.emplace_back(key, std::move(rec));
    }
}

void MateInfoByVcf::load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool) {
    static TimerStats* const loadTimer = getTimer("MateInfoByVcf::load");
    static TimerStats* const parseTimer = getTimer("MateInfoByVcf::parse_events");
    static TimerStats* const buildTimer = getTimer("MateInfoByVcf::buildInfoMap");
    ScopedTimer timed(loadTimer);
    clear();
    const size_t n = events.size();
    const size_t nChunks = n == 0 ? 1 : (n - 1) / kChunkEvents + 1;
    std::vector<std::unique_ptr<Chunk>> chunks(nChunks);
    for (auto& c : chunks) c.reset(new Chunk);
    {
        ScopedTimer parse(parseTimer);
        if (pool && nChunks > 1) {
            std::vector<std::future<void>> futures;
            for (size_t k = 0; k < nChunks; ++k) {
                Chunk* c = chunks[k].get();
                const size_t from = k * kChunkEvents, to = std::min(n, from + kChunkEvents);
                futures.push_back(pool->submit([c, &events, from, to]() { parseEvents(*c, events, from, to); }));
            }
            for (auto& f : futures) {
                pool->run(0);
                f.wait();
            }
            for (auto& f : futures) f.get();
        } else {
            for (size_t k = 0; k < nChunks; ++k)
                parseEvents(*chunks[k], events, k * kChunkEvents, std::min(n, (k + 1) * kChunkEvents));
        }
    }
    {
        ScopedTimer build(buildTimer);
        for (auto& c : chunks) {
            if (c->error) corrupt_ = true;
            for (auto& rec : c->records) map_.emplace(rec.first, std::move(rec.second));
            for (char* b : c->blocks) names_.push_back(b);
            c->blocks.clear();
        }
    }
    if (corrupt_) throw RuntimeError("Dedup: score info fie is in incorrect format or corrupted");
}

MateInfo* MateInfoByVcf::lookup(const Read* read) {
    if (map_.empty() || !read->name) return nullptr;
    Key key;
    key.pos = read->pos;
    key.nameKey = (int)(2u * (uint32_t)nameHash(read->name) + ((read->flag & 0x40) ? 1u : 0u));
    key.name = read->name;
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

bool mateExpectedNear(const DedupOptions& opt, const Read* read) {
    const int64_t dist = std::llabs((int64_t)(int32_t)read->pos - (int64_t)(int32_t)read->mpos);
    return (read->tid == read->mtid || read->tid < 0 || read->mtid < 0) && dist < opt.pair_start_dist_thr;
}

std::pair<MateInfo*, bool> lookupMateInfo(const DedupOptions& opt, MateInfoBase* source, const Read* read) {
    if (mateExpectedNear(opt, read)) return {nullptr, false};
    MateInfo* rec = source ? source->lookup(read) : nullptr;
    if (rec && rec->end == 0) {
        uint32_t rlen = 0;
        for (uint32_t c : rec->cigar)
            if (c != 0xffffffffu && cigar_consumes_ref(cigar_op(c))) rlen += cigar_oplen(c);
        rec->end = (int)(read->mpos + (rlen ? rlen : 1));
    }
    return {rec, true};
}

size_t formatScoreLine(std::string& line, const Read* read, int pos5, uint32_t score, int order) {
    const char* mateName = read->mateContigName();
    const std::string cigar = read->cigarString();
    char head[160];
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
