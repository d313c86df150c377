#include "readdata/variant/VCFCache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/io/BGZFHandle.h"
#include "base/io/IOHandle.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFIndexer.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

// ---- records and their spans, as the test expects them ----

struct CacheRec {
    std::string contig;
    int64_t pos;  // 0-based
    int64_t end;  // exclusive
    std::string text;  // without the newline
};

std::string eventText(const VCFCache::Event* e) {
    // The parsed line has zero bytes in place of its first tabs: put them back.
    std::string s(e->line, e->start[VCFCache::Event::END] - 1);
    for (char& c : s)
        if (c == 0) c = '\t';
    return s;
}

std::vector<std::string> texts(const std::vector<const VCFCache::Event*>& ev) {
    std::vector<std::string> out;
    for (const VCFCache::Event* e : ev) out.push_back(eventText(e));
    return out;
}

std::vector<std::string> overlap(const std::vector<CacheRec>& recs, const std::string& contig, int64_t s, int64_t e) {
    std::vector<std::string> out;
    for (const CacheRec& r : recs)
        if (r.contig == contig && r.pos < e && r.end > s) out.push_back(r.text);
    return out;
}

std::vector<std::string> tabixQuery(const std::string& file, const std::string& contig, int64_t s, int64_t e) {
    std::string out;
    const std::string cmd = "tabix " + file + " " + contig + ":" + std::to_string(s + 1) + "-" + std::to_string(e);
    EXPECT_EQ(testsupport::runCommand(cmd, &out), 0) << cmd;
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < out.size()) {
        size_t q = out.find('\n', p);
        lines.push_back(out.substr(p, q - p));
        p = q + 1;
    }
    return lines;
}

const char kCacheHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##contig=<ID=chr1,length=50000000>\n"
    "##contig=<ID=chr2,length=40000000>\n"
    "##contig=<ID=chr3,length=30000000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";

// chr1 dense with long END spans and repeated positions, chr2 absent, chr3 sparse with big gaps.
std::vector<CacheRec> makeRecords(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<CacheRec> recs;
    for (const char* contig : {"chr1", "chr3"}) {
        int64_t pos = 1000;
        const bool dense = contig[3] == '1';
        const int n = dense ? 15000 : 400;
        for (int i = 0; i < n; ++i) {
            if (rng() % 5) pos += dense ? rng() % 60 : rng() % 20000;
            if (!dense && rng() % 50 == 0) pos += 500000;
            CacheRec r;
            r.contig = contig;
            r.pos = pos;
            char line[512];
            const int kind = rng() % 10;
            if (kind == 0) {
                r.end = pos + 1 + rng() % 6000;
                snprintf(line, sizeof line, "%s\t%lld\t.\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=%lld;XEND=5\tGT\t0/1\t0/0",
                         contig, (long long)pos + 1, (long long)r.end);
            } else if (kind == 1) {
                r.end = pos + 1 + rng() % 3000;
                snprintf(line, sizeof line, "%s\t%lld\t.\tG\t<NON_REF>\t.\t.\tEND=%lld\tGT:DP\t0/0:%u\t0/0:3", contig,
                         (long long)pos + 1, (long long)r.end, (unsigned)(rng() % 50));
            } else {
                std::string ref(1 + rng() % 30, 'C');
                r.end = pos + (int64_t)ref.size();
                snprintf(line, sizeof line, "%s\t%lld\trs%d\t%s\tT\t%u\tPASS\tDP=%u;XEND=99999999\tGT:DP\t0/1:4\t1/1:7",
                         contig, (long long)pos + 1, i, ref.c_str(), (unsigned)(rng() % 99), (unsigned)(rng() % 99));
            }
            r.text = line;
            recs.push_back(r);
        }
    }
    return recs;
}

std::string fileText(const std::vector<CacheRec>& recs) {
    std::string s = kCacheHeader;
    for (const CacheRec& r : recs) s += r.text + "\n";
    return s;
}

// Writes the records as .vcf.gz with a tabix index (by tabix), or as plain .vcf with a linear index (ours).
std::string writeIndexed(const TempDir& dir, const std::vector<CacheRec>& recs, bool gz, const char* name = "calls") {
    const std::string plain = dir.file(std::string(name) + ".vcf");
    testsupport::writeFile(plain, fileText(recs));
    if (!gz) {
        VCFIndexer("test").indexVcf(plain.c_str(), nullptr);
        return plain;
    }
    EXPECT_EQ(testsupport::runCommand("bgzip -f " + plain + " && tabix -f -p vcf " + plain + ".gz"), 0);
    return plain + ".gz";
}

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "<no error>";
}

// ---- parsing in place ----

TEST(VCFCacheEvent, NonRefAltFlaggedBesideTheColumnCount) {
    struct Case {
        const char* line;
        bool nonRef;
        int ncols;
    } cases[] = {
        {"chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=200\tGT\t0/0", true, 8},
        {"chr1\t100\t.\tA\t<NON_REF>", true, 3},  // ALT the last column
        {"chr1\t100\t.\tA\tC,<NON_REF>\t.\t.\tDP=3\tGT\t0/1", false, 8},
        {"chr1\t100\t.\tA\t<NON_REF>,C\t.\t.\tDP=3", false, 6},
        {"chr1\t100\t.\tA\t<NON_REF\t.\t.\tEND=200", false, 6},
        {"chr1\t100\t.\tA\t<NON_REFX\t.\t.\tEND=200", false, 6},
        {"chr1\t100\t.\tA\t<*>\t.\t.\tEND=200", false, 6},
        {"chr1\t100\t.\tA", false, 2},  // no ALT column
    };
    for (const Case& c : cases) {
        std::string buf = c.line;
        VCFCache::Event e;
        ASSERT_EQ(VCFCache::Event::parse(e, buf.data()), 0) << c.line;
        EXPECT_EQ(e.nonRefAlt(), c.nonRef) << c.line;
        EXPECT_EQ((int)e.columns(), c.ncols) << c.line;
        EXPECT_TRUE(e.hasColumn(c.ncols - 1)) << c.line;
        EXPECT_FALSE(e.hasColumn(c.ncols)) << c.line;
    }
}

TEST(VCFCacheEvent, ParseColumnsAndSpans) {
    struct Case {
        const char* line;
        int pos, end, ncols;
    } cases[] = {
        {"chr1\t100\trs1\tACG\tA\t50\tPASS\tDP=3\tGT\t0/1\t1/1", 99, 102, 8},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=500;DP=3", 99, 500, 6},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tXEND=500;DP=3", 99, 100, 6},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tDP=3;END=700", 99, 700, 6},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tDP=3;END=50", 99, 100, 6},  // END before POS: REF decides
        {"chr1\t100\t.\tAC", 99, 101, 2},
        {"chr1\t100\t.", 99, 99, 1},
    };
    for (const Case& c : cases) {
        std::string buf = c.line;
        VCFCache::Event e;
        ASSERT_EQ(VCFCache::Event::parse(e, buf.data()), 0) << c.line;
        EXPECT_STREQ(e.chrom(), "chr1");
        EXPECT_EQ(e.pos, c.pos) << c.line;
        EXPECT_EQ(e.end, c.end) << c.line;
        EXPECT_EQ((int)e.columns(), c.ncols) << c.line;
        EXPECT_EQ(e.start[VCFCache::Event::END], strlen(c.line) + 1);
        for (int k = c.ncols; k < 8; ++k) EXPECT_EQ(e.start[k], strlen(c.line) + 1) << c.line << " col " << k;
    }
    std::string full = cases[0].line;
    VCFCache::Event e;
    VCFCache::Event::parse(e, full.data());
    EXPECT_STREQ(e.column(VCFCache::Event::ID), "rs1");
    EXPECT_STREQ(e.column(VCFCache::Event::REF), "ACG");
    EXPECT_EQ(e.columnLength(VCFCache::Event::REF), 3);
    EXPECT_STREQ(e.column(VCFCache::Event::FORMAT), "GT");
    EXPECT_STREQ(e.column(VCFCache::Event::SAMPLE), "0/1\t1/1");  // samples stay one string

    for (const char* bad : {"chr1", "chr1\t", "chr1\tabc\t.", "chr1\t12x\t.", "chr1\t-1\t.", "chr1\t100"}) {
        std::string b = bad;
        EXPECT_EQ(VCFCache::Event::parse(e, b.data()), -1) << bad;
    }
}

// The held events: the reader's own (filled in place, in chunks) and whole arrays taken from reading ahead,
// mixed, keep their order and their addresses while more are added; dropping from the front crosses arrays,
// and an array given up comes back as the spare handed out for the next one.
TEST(VCFCacheEventQueue, OwnAndAdoptedEventsInOrder) {
    VCFCache::EventQueue q;
    int next = 0;
    std::vector<const VCFCache::Event*> where;  // event i's address
    auto own = [&](int n) {
        for (int i = 0; i < n; ++i) {
            VCFCache::Event& e = q.nextSlot();
            e.pos = next;
            e.end = next + 1;
            if (i % 7 == 3) continue;  // a slot not committed is filled again
            q.commitBack();
            where.push_back(&e);
            ++next;
        }
    };
    auto adopt = [&](VCFCache::EventArray& a, int n) {
        a.clear();
        for (int i = 0; i < n; ++i) {
            VCFCache::Event& e = a.emplace_back();
            e.pos = next++;
            e.end = e.pos + 1;
        }
        const VCFCache::Event* first = a.data();
        q.adopt(a);
        for (int i = 0; i < n; ++i) where.push_back(first + i);
    };
    VCFCache::EventArray run;
    own(300);  // several chunks
    adopt(run, 500);
    EXPECT_EQ(run.capacity(), 0u);  // no spare yet
    own(40);   // into the adopted array's room
    adopt(run, 3);
    own(200);
    ASSERT_EQ(q.size(), where.size());
    int base = 0;
    auto check = [&] {
        ASSERT_EQ(q.size(), where.size() - (size_t)base);
        if (q.empty()) return;
        EXPECT_EQ(q.front().pos, base);
        EXPECT_EQ(q.back().pos, next - 1);
        VCFCache::EventQueue::Cursor c = q.locate(0);
        int i = base;
        for (const VCFCache::Event* e = q.next(c); e; e = q.next(c), ++i) {
            ASSERT_EQ(e, where[(size_t)i]);
            ASSERT_EQ(e->pos, i);
        }
        EXPECT_EQ(i, next);
        for (size_t k : {size_t(0), size_t(1), q.size() / 2, q.size() - 1}) {
            VCFCache::EventQueue::Cursor at = q.locate(k);
            EXPECT_EQ(q.next(at)->pos, base + (int)k);
        }
        VCFCache::EventQueue::Cursor past = q.locate(q.size());
        EXPECT_EQ(q.next(past), nullptr);
    };
    check();
    for (int n : {1, 126, 300, 2, 400}) {  // within a chunk, to a chunk's end, across and past the adopted arrays
        q.popFront((size_t)n);
        base += n;
        check();
    }
    // Arrays dropped whole are spares now: the largest (the first adopted) is handed back for the next fill.
    adopt(run, 10);
    EXPECT_GE(run.capacity(), 500u);
    check();
    q.clear();
    base = next;
    check();
    own(5);
    check();
}

// A line of known length is searched 16 bytes at a time: columns of every length around that width, lines that
// end inside or just past a 16-byte stretch, and a zero byte inside a column must split as the byte-by-byte search
// of a line of unknown length does. Each line sits in a buffer of exactly its length and terminator.
TEST(VCFCacheEvent, KnownLengthSplitsAsUnknown) {
    std::mt19937 rng(7);
    auto column = [&](int n) {
        std::string c;
        for (int i = 0; i < n; ++i) c += "ACGT.;=,<>"[rng() % 10];
        return c;
    };
    for (int round = 0; round < 4000; ++round) {
        std::string line = "chr1\t" + std::to_string(1 + rng() % 100000);
        const int columns = 1 + (int)(rng() % 10);  // after POS: ID .. FORMAT, then the samples
        for (int k = 0; k < columns; ++k) line += "\t" + column((int)(rng() % 3 == 0 ? 14 + rng() % 5 : rng() % 40));
        if (round % 7 == 0) line += "\tEND=" + std::to_string(200000 + rng() % 1000);
        if (round % 5 == 0) {
            // A zero byte among the first columns after POS ends the line there, for both searches.
            const size_t first = line.find('\t', 5) + 1;
            const size_t cut = std::min(line.size(), first + rng() % 60);
            const size_t fifthTab = [&] {
                size_t t = first;
                for (int k = 0; k < 5 && t != std::string::npos; ++k) t = line.find('\t', t + 1);
                return t;
            }();
            if (cut < line.size() && (fifthTab == std::string::npos || cut < fifthTab)) line[cut] = 0;
        }
        const size_t n = line.size();
        std::unique_ptr<char[]> known(new char[n + 1]), unknown(new char[n + 1]);
        memcpy(known.get(), line.c_str(), n + 1);
        memcpy(unknown.get(), line.c_str(), n + 1);
        VCFCache::Event a, b;
        const int ra = VCFCache::Event::parse(a, known.get(), (uint32_t)n);
        const int rb = VCFCache::Event::parse(b, unknown.get());
        ASSERT_EQ(ra, rb) << round;
        if (ra < 0) continue;
        EXPECT_EQ(a.pos, b.pos) << round;
        EXPECT_EQ(a.end, b.end) << round;
        for (int k = 0; k <= VCFCache::Event::NCOLS; ++k) EXPECT_EQ(a.start[k], b.start[k]) << round << " col " << k;
        EXPECT_EQ(memcmp(known.get(), unknown.get(), n + 1), 0) << round;
    }
}

std::vector<std::string> walk(VCFFieldIterator it) {
    std::vector<std::string> out;
    for (int i = 1; it.valid(); it.next(), ++i) {
        EXPECT_EQ(it.index, i);
        std::string kv(it.key, (size_t)it.keyLength);
        if (it.value) kv += "=" + std::string(it.value, (size_t)it.valueLength);
        out.push_back(kv);
    }
    return out;
}

TEST(VCFCacheEvent, FieldIterator) {
    std::string line = "1\t5\t.\tA\tC\t.\t.\tDP=3;DB;AF=0.5,0.1\tGT:AD:DP:GQ\t0/1:2,3:5:99\t1/1:0,4\t./.";
    VCFCache::Event e;
    ASSERT_EQ(VCFCache::Event::parse(e, line.data()), 0);
    EXPECT_EQ(walk(VCFFieldIterator(&e, -1)), (std::vector<std::string>{"DP=3", "DB", "AF=0.5,0.1"}));
    EXPECT_EQ(walk(VCFFieldIterator(&e, 0)), (std::vector<std::string>{"GT=0/1", "AD=2,3", "DP=5", "GQ=99"}));
    // Values missing at the end of a sample column are empty.
    EXPECT_EQ(walk(VCFFieldIterator(&e, 1)), (std::vector<std::string>{"GT=1/1", "AD=0,4", "DP=", "GQ="}));
    EXPECT_EQ(walk(VCFFieldIterator(&e, 2)), (std::vector<std::string>{"GT=./.", "AD=", "DP=", "GQ="}));
    VCFFieldIterator none(&e, 3);
    EXPECT_EQ(none.index, -1);

    // Empty entries and keys, '=' inside a value, values that run out before the keys.
    std::string odd = "1\t5\t.\tA\tC\t.\t.\tA=1;;B=x=y;C=;D\tGT:AD::X\t0/1::7:\t1";
    ASSERT_EQ(VCFCache::Event::parse(e, odd.data()), 0);
    EXPECT_EQ(walk(VCFFieldIterator(&e, -1)), (std::vector<std::string>{"A=1", "", "B=x=y", "C=", "D"}));
    EXPECT_EQ(walk(VCFFieldIterator(&e, 0)), (std::vector<std::string>{"GT=0/1", "AD=", "=7", "X="}));
    EXPECT_EQ(walk(VCFFieldIterator(&e, 1)), (std::vector<std::string>{"GT=1", "AD=", "=", "X="}));

    std::string dot = "1\t5\t.\tA\tC\t.\t.\t.";
    ASSERT_EQ(VCFCache::Event::parse(e, dot.data()), 0);
    EXPECT_EQ(walk(VCFFieldIterator(&e, -1)), (std::vector<std::string>{"."}));
    EXPECT_EQ(VCFFieldIterator(&e, 0).index, -1);  // no FORMAT, no samples

    std::string noInfo = "1\t5\t.\tA\tC";
    ASSERT_EQ(VCFCache::Event::parse(e, noInfo.data()), 0);
    EXPECT_EQ(VCFFieldIterator(&e, -1).index, -1);
}

// ---- region walks against tabix ----

// With a pool, the cache's blocks are inflated ahead of it there; with whole, parsed whole by the reader.
void checkWalks(const std::string& file, const std::vector<CacheRec>& recs, unsigned seed, bool withTabix,
                thread_coop* pool = nullptr, bool whole = false) {
    VCFCache cache(file);
    if (pool) ASSERT_EQ(cache.readAhead(pool, 3), 1);
    if (whole) ASSERT_EQ(cache.parseWholeBlocks(), 1);
    std::mt19937 rng(seed);
    int tabixChecks = 0;
    for (const char* contig : {"chr1", "chr2", "chr3"}) {
        cache.setContig(contig);
        const int64_t span = contig[3] == '1' ? 1100000 : 9000000;
        int64_t s = 0;
        for (int step = 0; step < 150 && s < span; ++step) {
            // Short steps read through, long ones seek; now and then the walk goes back.
            const int r = rng() % 10;
            if (r < 5)
                s += rng() % 1500;
            else if (r < 8)
                s += 2000 + rng() % 50000;
            else if (r == 8)
                s = s > 30000 ? s - rng() % 30000 : 0;
            const int64_t e = s + 1 + rng() % 4000;
            cache.load((Locus)s, (Locus)e);
            std::vector<const VCFCache::Event*> ev;
            cache.getEvents((Locus)s, (Locus)e, ev);
            const std::vector<std::string> got = texts(ev);
            ASSERT_EQ(got, overlap(recs, contig, s, e)) << contig << ":" << s << "-" << e << " step " << step;
            if (withTabix && step % 10 == 0) {
                ASSERT_EQ(got, tabixQuery(file, contig, s, e)) << contig << ":" << s << "-" << e;
                ++tabixChecks;
            }
            // A sub-range of the window gives the overlap of that sub-range.
            const int64_t s2 = s + (e - s) / 2;
            ev.clear();
            cache.getEvents((Locus)s2, (Locus)e, ev);
            ASSERT_EQ(texts(ev), overlap(recs, contig, s2, e));
        }
    }
    if (withTabix) {
        EXPECT_GT(tabixChecks, 20);
    }
}

TEST(VCFCache, RegionWalksMatchTabix) {
    SKIP_WITHOUT_TOOL("tabix");
    TempDir dir;
    const std::vector<CacheRec> recs = makeRecords(11);
    const std::string gz = writeIndexed(dir, recs, true);
    checkWalks(gz, recs, 5, true);
    const std::string plain = writeIndexed(dir, recs, false, "plain");
    checkWalks(plain, recs, 6, false);
    thread_coop pool;
    pool.start(2);
    checkWalks(gz, recs, 7, false, &pool);
    checkWalks(gz, recs, 8, false, nullptr, true);
    // A clone parses whole blocks of its own stream.
    VCFCache first(gz);
    std::unique_ptr<VCFCache> clone(first.clone());
    ASSERT_EQ(clone->parseWholeBlocks(), 1);
    clone->setContig("chr2");
    clone->load(0, 9000000);
    std::vector<const VCFCache::Event*> ev;
    clone->getEvents(0, 9000000, ev);
    EXPECT_EQ(texts(ev), overlap(recs, "chr2", 0, 9000000));
}

TEST(VCFCache, ClonesWalkOnTheirOwnThreads) {
    SKIP_WITHOUT_TOOL("tabix");
    TempDir dir;
    const std::vector<CacheRec> recs = makeRecords(12);
    const std::string gz = writeIndexed(dir, recs, true);
    for (uint8_t lazy : {0, 1}) {
        GenomeIndex::Param param;
        param.lazyLoad = lazy;
        VCFCache parent(gz, param);
        std::vector<std::thread> threads;
        std::vector<std::string> failures(4);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                std::unique_ptr<VCFCache> c(parent.clone());
                std::mt19937 rng(100 + t);
                for (int round = 0; round < 3; ++round) {
                    for (const char* contig : {"chr3", "chr1"}) {
                        c->setContig(contig);
                        for (int64_t s = rng() % 5000; s < 900000; s += 500 + rng() % 9000) {
                            const int64_t e = s + 1000;
                            c->load((Locus)s, (Locus)e);
                            std::vector<const VCFCache::Event*> ev;
                            c->getEvents((Locus)s, (Locus)e, ev);
                            if (texts(ev) != overlap(recs, contig, s, e)) {
                                failures[t] = std::string(contig) + ":" + std::to_string(s);
                                return;
                            }
                        }
                    }
                }
                c->setContig(nullptr);
            });
        }
        for (auto& th : threads) th.join();
        for (const std::string& f : failures) EXPECT_EQ(f, "");
    }
}

// Continuing within VCFCACHE_MINSKIP reads on without a seek; a larger gap seeks; going back starts again.
TEST(VCFCache, ReadsThroughShortGapsAndSeeksLongOnes) {
    SKIP_WITHOUT_TOOL("tabix");
    TempDir dir;
    const std::vector<CacheRec> recs = makeRecords(13);
    const std::string gz = writeIndexed(dir, recs, true);
    VCFCache cache(gz);
    cache.setContig("chr1");
    cache.load(100000, 101000);
    const uint64_t seeks = cache.getStats().seeks;
    EXPECT_EQ(seeks, 1u);
    cache.load(101500, 102500);  // right after the loaded end
    EXPECT_EQ(cache.getStats().seeks, seeks);
    cache.load(102500 + VCFCache::minSkip() + 5000, 110000);
    EXPECT_EQ(cache.getStats().seeks, seeks + 1);
    cache.load(50000, 51000);  // backward
    EXPECT_EQ(cache.getStats().seeks, seeks + 2);
    std::vector<const VCFCache::Event*> ev;
    cache.getEvents(50000, 51000, ev);
    EXPECT_EQ(texts(ev), overlap(recs, "chr1", 50000, 51000));
    // The same contig again keeps what is held; an unknown one selects nothing.
    const size_t held = cache.getHeldEvents().size();
    cache.setContig("chr1");
    EXPECT_EQ(cache.getHeldEvents().size(), held);
    cache.setContig("chrUnknown");
    EXPECT_TRUE(cache.getHeldEvents().empty());
    cache.load(0, 100000000);
    EXPECT_TRUE(cache.getHeldEvents().empty());
}

// A window held from its start while ranges are taken ever further into it, as a streaming reader does: the
// blocks before a range are passed over whole, but never one that still holds an event reaching into it.
TEST(VCFCache, RangesFarIntoAHeldWindow) {
    TempDir dir;
    const std::vector<CacheRec> recs = makeRecords(13);
    const std::string plain = writeIndexed(dir, recs, false);
    VCFCache cache(plain);
    cache.setContig("chr1");
    // The events taken from the window stay where they are while it reads on behind them.
    std::vector<const VCFCache::Event*> earlier;
    std::vector<std::string> earlierTexts;
    for (int64_t a = 1000; a < 360000; a += 2500) {
        cache.load(1000, (Locus)(a + 2500));
        ASSERT_EQ(texts(earlier), earlierTexts) << a;
        std::vector<const VCFCache::Event*> ev;
        cache.getEvents((Locus)a, (Locus)(a + 2500), ev);
        ASSERT_EQ(texts(ev), overlap(recs, "chr1", a, a + 2500)) << a;
        earlier.insert(earlier.end(), ev.begin(), ev.end());
        earlierTexts = texts(earlier);
        ev.clear();
        cache.getEvents((Locus)(a + 100), (Locus)(a + 100), ev);
        ASSERT_EQ(texts(ev), overlap(recs, "chr1", a + 100, a + 100)) << a;
    }
}

TEST(VCFCache, WindowEdges) {
    TempDir dir;
    std::vector<CacheRec> recs = {
        {"chr1", 99, 200, "chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=200"},    // ends exactly at 200
        {"chr1", 149, 260, "chr1\t150\t.\tA\t<DEL>\t.\t.\tEND=260"},   // reaches into [200, 300)
        {"chr1", 209, 210, "chr1\t210\t.\tA\tC\t.\t.\t."},
        {"chr1", 299, 300, "chr1\t300\t.\tA\tC\t.\t.\t."},             // at the requested end
        {"chr1", 399, 400, "chr1\t400\t.\tA\tC\t.\t.\t."},
    };
    const std::string plain = writeIndexed(dir, recs, false);
    VCFCache cache(plain);
    cache.setContig("chr1");
    cache.load(200, 300);
    std::vector<const VCFCache::Event*> ev;
    cache.getEvents(200, 300, ev);
    EXPECT_EQ(texts(ev), (std::vector<std::string>{recs[1].text, recs[2].text, recs[3].text}));
    // The one ending at the window start was passed over; the first one at or beyond the end was read and kept.
    EXPECT_EQ(cache.getStats().skipped, 1u);
    ASSERT_FALSE(cache.getHeldEvents().empty());
    EXPECT_EQ(cache.getHeldEvents().back().pos, 399);
    ev.clear();
    cache.load(300, 399);
    cache.getEvents(300, 399, ev);
    EXPECT_TRUE(ev.empty());
    cache.load(300, 400);
    cache.getEvents(300, 400, ev);
    EXPECT_EQ(texts(ev), (std::vector<std::string>{recs[4].text}));
    // Records read on the way to a window and ending before it are passed over, not held.
    VCFCache fresh(plain);
    fresh.setContig("chr1");
    fresh.load(300, 350);
    ASSERT_EQ(fresh.getHeldEvents().size(), 1u);
    EXPECT_EQ(fresh.getHeldEvents().front().pos, 399);
}

// After a seek, the first record at or beyond the requested end is read but not held.
TEST(VCFCache, SeekLandingBeyondTheWindowHoldsNothing) {
    SKIP_WITHOUT_TOOL("tabix");
    TempDir dir;
    // The second record crosses a 128 kb bin border: its chunk comes with every query of the larger bin.
    std::vector<CacheRec> recs = {
        {"chr1", 99, 100, "chr1\t100\t.\tA\tC\t.\t.\t."},
        {"chr1", 261999, 270000, "chr1\t262000\t.\tA\t<DEL>\t.\t.\tEND=270000"},
        {"chr1", 399999, 400000, "chr1\t400000\t.\tA\tC\t.\t.\t."},
    };
    const std::string gz = writeIndexed(dir, recs, true);
    VCFCache cache(gz);
    cache.setContig("chr1");
    cache.load(250000, 260000);
    EXPECT_TRUE(cache.getHeldEvents().empty());
    EXPECT_EQ(cache.getStats().dropped, 1u);
    // The next window still finds it.
    cache.load(265000, 400000);
    std::vector<const VCFCache::Event*> ev;
    cache.getEvents(265000, 400000, ev);
    EXPECT_EQ(texts(ev), (std::vector<std::string>{recs[1].text, recs[2].text}));
}

TEST(VCFCache, LongRecordsGrowTheBlocksUpToTheLimit) {
    TempDir dir;
    std::vector<CacheRec> recs;
    auto add = [&](int pos, size_t infoLen) {
        std::string info = "DP=1;X=" + std::string(infoLen, 'x');
        recs.push_back({"chr1", pos - 1, pos, "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\t" + info});
    };
    add(100, 10);
    add(200, 100000);  // several standard blocks
    add(300, 10);
    add(400, 3 * VCFCache::standardBlockSize());
    const std::string plain = writeIndexed(dir, recs, false);
    VCFCache cache(plain);
    cache.setContig("chr1");
    cache.load(0, 1000);
    std::vector<const VCFCache::Event*> ev;
    cache.getEvents(0, 1000, ev);
    ASSERT_EQ(ev.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(eventText(ev[i]), recs[i].text);
    EXPECT_GE(cache.getStats().maxBlockSize, 2 * (uint64_t)VCFCache::standardBlockSize());

    // A line longer than MAX_VCF_RECORD_SIZE is refused with its own message, also by peekFirstEvent.
    std::vector<CacheRec> huge;
    huge.push_back({"chr1", 9, 10, "chr1\t10\t.\tA\tC\t.\t.\tX=" + std::string(VCFCache::maxRecordSize() + 10, 'y')});
    const std::string hugeFile = writeIndexed(dir, huge, false, "huge");
    VCFCache big(hugeFile);
    big.setContig("chr1");
    const std::string msg = errorOf([&] { big.load(0, 100); });
    EXPECT_NE(msg.find("Cannot handle vcf lines longer than"), std::string::npos) << msg;
    EXPECT_NE(msg.find(hugeFile), std::string::npos);
    VCFHeader h;
    std::vector<char> buf;
    const std::string peekMsg = errorOf([&] { big.peekFirstEvent(h, buf); });
    EXPECT_NE(peekMsg.find("Cannot handle vcf lines longer than"), std::string::npos) << peekMsg;
}

TEST(VCFCache, OpeningErrors) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "Empty vcf file"},
        {"##fileformat=VCFv3.3\n#CHROM\tPOS\n", "Unsupported format v3.3 for vcf file"},
        {"##fileformat=VCFv5.0\n", "Unsupported format v5.0 for vcf file"},
        {"##fileformat=VCF v4.2\n", "Unrecognized format for vcf file"},
        {"##fileformat=\n", "Unrecognized format for vcf file"},
        {"#CHROM\tPOS\tID\n", "Unrecognized format for vcf file"},
        {"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n", "Failed to load index for"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string f = dir.file("e" + std::to_string(i++) + ".vcf");
        testsupport::writeFile(f, c.text);
        const std::string msg = errorOf([&] { VCFCache cache(f); });
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.text << " -> " << msg;
        EXPECT_NE(msg.find(f), std::string::npos) << msg;
    }
    const std::string msg = errorOf([&] { VCFCache cache(dir.file("missing.vcf")); });
    EXPECT_NE(msg.find("Failed to open vcf file"), std::string::npos) << msg;
}

// Damaged data behind a valid index: every fault is a named error, never a short answer.
TEST(VCFCache, DamagedDataFailsWithItsMessage) {
    TempDir dir;
    std::vector<CacheRec> recs = {
        {"chr1", 99, 100, "chr1\t100\t.\tA\tC\t.\t.\t."},
        {"chr1", 199, 200, "chr1\t200\t.\tA\tC\t.\t.\t."},
        {"chr1", 299, 300, "chr1\t300\t.\tA\tC\t.\t.\t."},
        {"chr1", 399, 400, "chr1\t400\t.\tA\tC\t.\t.\t."},
    };
    const std::string f = writeIndexed(dir, recs, false);
    const std::string good = testsupport::readFile(f);
    auto damaged = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        EXPECT_EQ(t.size(), good.size());
        testsupport::writeFile(f, t);
    };
    auto loadTwice = [&] {
        VCFCache c(f);
        c.setContig("chr1");
        c.load(0, 250);
        c.load(260, 1000);
    };
    damaged("chr1\t400", "chr1\t150");  // out of order where reading continues
    EXPECT_NE(errorOf(loadTwice).find("Unsorted vcf file"), std::string::npos) << errorOf(loadTwice);
    // Out of order within one read: a fill that ended at the misplaced record would leave out those behind it.
    damaged("chr1\t300", "chr1\t150");
    auto loadOnce = [&] {
        VCFCache c(f);
        c.setContig("chr1");
        c.load(0, 1000);
    };
    EXPECT_NE(errorOf(loadOnce).find("Unsorted vcf file"), std::string::npos) << errorOf(loadOnce);
    damaged("chr1\t300", "chr1\t3x0");
    EXPECT_NE(errorOf(loadTwice).find("Corrupted vcf file"), std::string::npos);
    damaged("chr1\t300", "chr2\t300");
    EXPECT_NE(errorOf(loadTwice).find("Corrupted index for"), std::string::npos);
    testsupport::writeFile(f, good.substr(0, good.size() - 1) + "x");  // the last line never ends
    EXPECT_NE(errorOf(loadTwice).find("Truncated vcf file"), std::string::npos) << errorOf(loadTwice);
}

// With reading ahead, the lines of each block are parsed by the pool's tasks (or, with parseWholeBlocks, by the
// reader right after it inflates the block): the reader gets the events its own line-by-line parse gives (lines
// cut at block edges, lines longer than a text block and comment lines included), and a damaged file fails at
// its first bad line in file order, whichever block a task parsed first. Stored BGZF blocks keep the index's
// offsets valid when bytes of the same length are replaced.
TEST(VCFCache, LinesParsedAheadAsByTheReader) {
    SKIP_WITHOUT_TOOL("tabix");
    TempDir dir;
    std::vector<CacheRec> recs = makeRecords(21);
    for (size_t i = 700; i < recs.size(); i += 2300) recs[i].text += std::string(VCFCache::standardBlockSize() + i % 7, 'x');
    std::string good = kCacheHeader;
    std::vector<size_t> at;  // where each record's line starts
    for (size_t i = 0; i < recs.size(); ++i) {
        at.push_back(good.size());
        good += recs[i].text + "\n";
        if (i % 1000 == 999) good += "#a comment line\n";
    }
    const std::string f = dir.file("ahead.vcf.gz");
    auto write = [&](const std::string& text) {
        BGZFHandle w(IOHandle::create(f.c_str(), "w"), 0, "w");
        ASSERT_EQ(w.write(text.data(), (int64_t)text.size()), (int64_t)text.size());
        ASSERT_EQ(w.close(), 0);
    };
    write(good);
    ASSERT_EQ(testsupport::runCommand("tabix -f -p vcf " + f), 0);
    thread_coop pool;
    pool.start(3);
    // Each contig in windows of `length` every `step` bases, as a streaming reader moves (gaps shorter than the
    // cache's skip are read through, their records passed over; longer ones are sought): every event's text and
    // span, then the error if any.
    // Modes: 0 line by line, 1 read ahead, 2 whole blocks.
    auto walk = [&](int mode, Locus step = 7000, Locus length = 7000) {
        std::vector<std::string> out;
        VCFCache cache(f);
        if (mode == 1) EXPECT_EQ(cache.readAhead(&pool, 4), 1);
        if (mode == 2) EXPECT_EQ(cache.parseWholeBlocks(), 1);
        const std::string error = errorOf([&] {
            for (const char* contig : {"chr1", "chr3"}) {
                cache.setContig(contig);
                for (Locus s = 0; s < 12000000; s += step) {
                    cache.load(s, s + length);
                    std::vector<const VCFCache::Event*> ev;
                    cache.getEvents(s, s + length, ev);
                    for (const VCFCache::Event* e : ev)
                        out.push_back(eventText(e) + " " + std::to_string(e->pos) + "-" + std::to_string(e->end) +
                                      " " + std::to_string(e->start[VCFCache::Event::NCOLS]) + " " + e->chrom() +
                                      " " + e->column(VCFCache::Event::ALT) + " " + e->column(VCFCache::Event::FORMAT));
                }
            }
        });
        out.push_back(error);
        return out;
    };
    const std::vector<std::string> plain = walk(0);
    ASSERT_EQ(plain.back(), "<no error>");
    size_t n = 0;
    for (const char* contig : {"chr1", "chr3"})
        for (Locus s = 0; s < 12000000; s += 7000) n += overlap(recs, contig, s, s + 7000).size();
    EXPECT_EQ(plain.size(), n + 1);
    EXPECT_EQ(walk(1), plain);
    EXPECT_EQ(walk(2), plain);
    for (const auto& [step, length] : {std::pair<Locus, Locus>{5000, 3500}, {12000, 3000}, {1500, 400}}) {
        const std::vector<std::string> spaced = walk(0, step, length);
        ASSERT_EQ(spaced.back(), "<no error>");
        EXPECT_EQ(walk(1, step, length), spaced) << step << " " << length;
        EXPECT_EQ(walk(2, step, length), spaced) << step << " " << length;
    }

    // Two damaged lines a couple of blocks apart: a CHROM that the index does not hold there (found by the
    // reader) and a POS that is no number (found by the parse), either first.
    ASSERT_EQ(recs[3000].contig, "chr1");
    auto damaged = [&](size_t wrongContig, size_t badPos) {
        std::string t = good;
        t[at[wrongContig] + 3] = '2';
        t[at[badPos] + 5] = 'x';
        write(t);
    };
    damaged(3000, 4800);
    std::string msg = walk(0).back();
    EXPECT_NE(msg.find("Corrupted index for"), std::string::npos) << msg;
    EXPECT_EQ(walk(1).back(), msg);
    EXPECT_EQ(walk(2).back(), msg);
    damaged(4800, 3000);
    msg = walk(0).back();
    EXPECT_NE(msg.find("Corrupted vcf file"), std::string::npos) << msg;
    EXPECT_EQ(walk(1).back(), msg);
    EXPECT_EQ(walk(2).back(), msg);
}

// Lines of a block read ahead whose tabs its parse takes from the block's tab marks, and those it leaves to the
// ordinary parse (odd POS or END, columns past the first 64 bytes, too few columns, a zero byte in the block):
// each reads as without reading ahead, or fails alike, and as with blocks parsed whole by the reader. Each odd
// line sits inside a block of its own, behind blocks the pool inflates ahead; the file is indexed with a line of
// the same length in its place.
TEST(VCFCache, OddLinesParsedAheadAsByTheReader) {
    TempDir dir;
    const std::string ref = "chr1\t6\t.\tA\t<NON_REF>\t.\t.\t";
    const std::vector<std::pair<std::string, bool>> cases = {  // the line, and whether it reads
        {ref + "END=9\tGT:DP\t0/0:3", true},
        {"chr1\t00006\t.\tA\t<NON_REF>\t.\t.\tEND=000000000000009\tGT\t0/0", true},
        {"chr1\t0000000000000000006\t.\tA\t<NON_REF>\t.\t.\tEND=9;DP=2\tGT\t0/0", true},
        {ref + "END=6\tGT\t0/0", true},           // END not past POS: REF's span
        {ref + "END=12x\tGT\t0/0", true},         // not a number
        {ref + "END=\tGT\t0/0", true},
        {ref + "END=2147483648\tGT\t0/0", true},  // past 31 bits
        {ref + "END=9999999999\tGT\t0/0", true},
        {ref + "DP=3;END=9\tGT\t0/0", true},      // END not the first entry
        {ref + "ENDX=9;END=12\tGT\t0/0", true},
        // POS and END of seven or eight digits (the longest read in one word, and the shortest read digit by
        // digit), an END that ends its column or meets ';' or another byte, one whose word runs past the line
        {"chr1\t0000006\t.\tA\t<NON_REF>\t.\t.\tEND=00000009\tGT\t0/0", true},
        {"chr1\t00000006\t.\tA\t<NON_REF>\t.\t.\tEND=0000009;DP=2\tGT\t0/0", true},
        {ref + "END=0000012\tGT\t0/0", true},
        {ref + "END=0000005;DP=2\tGT\t0/0", true},
        {ref + "END=0000012x\tGT\t0/0", true},
        {ref + "END=9\tG\t0", true},
        {"chr1\t6\t" + std::string(60, 'i') + "\tA\t<NON_REF>\t.\t.\tEND=9\tGT\t0/0", true},  // the 9th tab past 64 bytes
        {"chr1\t6\t.\tAC\tA\t.\t.\tDP=3", true},  // no FORMAT
        {"chr1\t6\t.\tA\t<NON_REF>\t.\t.\tEND=9", true},
        {"chr1\t0\t.\tA\t<NON_REF>\t.\t.\t.\tGT\t0/0", false},  // POS 0: after POS 2, out of order
        {ref + std::string("END=9\0Z", 7) + "\tGT\t0/0", true},  // a zero byte ends the line
        {"chr1\t6\t.\tA\t<NON_REF>\t.\t.\tEND=9\tGT\t0/0" + std::string("\0", 1), true},
        // ALTs beside "<NON_REF>" alone: the reference-block flag as the reader sets it
        {"chr1\t6\t.\tA\tC,<NON_REF>\t.\t.\tDP=3\tGT\t0/1", true},
        {"chr1\t6\t.\tA\t<NON_REF>X\t.\t.\tEND=9\tGT\t0/0", true},
        {"chr1\t6\t.\tA\t<NON_REF\t.\t.\tEND=9\tGT\t0/0", true},
        {"chr1\t6\t.\tA\t<NON_REf>\t.\t.\tEND=9\tGT\t0/0", true},
        {"chr1\t2147483648\t.\tA\t<NON_REF>\t.\t.\tEND=9\tGT\t0/0", false},
        {"chr1\t6x\t.\tA\t<NON_REF>\t.\t.\tEND=9\tGT\t0/0", false},
        {"chr1\t\t.\tA\t<NON_REF>\t.\t.\tEND=9\tGT\t0/0", false},
    };
    thread_coop pool;
    pool.start(3);
    const std::string f = dir.file("odd.vcf.gz");
    const std::string filler = "chr1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=2\tGT\t0/0";  // left out of the walks
    for (const auto& [odd, reads] : cases) {
        // The header, three blocks of lines at POS 1, the odd line between two others, lines after it.
        auto write = [&](const std::string& middle) {
            BGZFHandle w(IOHandle::create(f.c_str(), "w"), 0, "w");
            auto put = [&](const std::string& text) {
                ASSERT_EQ(w.write(text.data(), (int64_t)text.size()), (int64_t)text.size());
                ASSERT_EQ(w.flush(), 0);
            };
            put(kCacheHeader);
            std::string before;
            for (int i = 0; i < 40; ++i) before += filler + "\n";
            for (int b = 0; b < 3; ++b) put(before);
            put("chr1\t2\t.\tA\t<NON_REF>\t.\t.\tEND=3\tGT\t0/0\n" + middle + "\nchr1\t20\t.\tC\tT\t9\t.\tDP=4\tGT\t0/1\n");
            for (int b = 0; b < 2; ++b) put("chr1\t50\t.\tA\t<NON_REF>\t.\t.\tEND=60\tGT\t0/0\n");
            ASSERT_EQ(w.close(), 0);
        };
        const std::string stand = "chr1\t6\t.\tA\tC\t.\t.\tX=";
        write(stand + std::string(odd.size() - stand.size(), 'x'));
        VCFIndexer("test").indexVcf(f.c_str(), nullptr);
        write(odd);
        auto walk = [&](int mode) {  // as above
            std::vector<std::string> out;
            VCFCache cache(f);
            if (mode == 1) EXPECT_EQ(cache.readAhead(&pool, 4), 1);
            if (mode == 2) EXPECT_EQ(cache.parseWholeBlocks(), 1);
            out.push_back(errorOf([&] {
                cache.setContig("chr1");
                for (Locus s = 0; s < 100; s += 10) {
                    cache.load(s, s + 10);
                    std::vector<const VCFCache::Event*> ev;
                    cache.getEvents(s, s + 10, ev);
                    for (const VCFCache::Event* e : ev) {
                        if (eventText(e) == filler) continue;
                        std::string t = eventText(e) + " " + std::to_string(e->pos) + "-" + std::to_string(e->end);
                        for (uint32_t k : e->start) t += " " + std::to_string(k);
                        out.push_back(t + " " + e->chrom() + " " + e->column(VCFCache::Event::REF));
                    }
                }
            }));
            return out;
        };
        const std::vector<std::string> plain = walk(0);
        EXPECT_EQ(plain.back() == "<no error>", reads) << odd << ": " << plain.back();
        if (!reads)
            EXPECT_TRUE(plain.back().find("Corrupted vcf file") != std::string::npos ||
                        plain.back().find("Unsorted vcf file") != std::string::npos)
                << plain.back();
        for (int round = 0; round < 3; ++round) EXPECT_EQ(walk(1), plain) << odd;
        EXPECT_EQ(walk(2), plain) << odd;
    }
}

TEST(VCFCache, HeaderFirstEventAndContigs) {
    SKIP_WITHOUT_TOOL("tabix");
    TempDir dir;
    std::vector<CacheRec> recs = makeRecords(14);
    recs.push_back({"chrX", 10, 11, "chrX\t11\t.\tA\tC\t.\t.\t."});  // a contig the header does not declare
    const std::string gz = writeIndexed(dir, recs, true);
    VCFCache cache(gz);
    cache.setContig("chr1");
    cache.load(5000, 6000);
    VCFHeader header;
    std::vector<char> buf;
    const VCFCache::Event* first = cache.peekFirstEvent(header, buf);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(eventText(first), recs[0].text);
    EXPECT_EQ(header.samples, (std::vector<std::string>{"S1", "S2"}));
    // The stream position was restored: the walk goes on.
    cache.load(6000, 7000);
    std::vector<const VCFCache::Event*> ev;
    cache.getEvents(6000, 7000, ev);
    EXPECT_EQ(texts(ev), overlap(recs, "chr1", 6000, 7000));

    // Tabix carries no lengths: they come from the header.
    const std::vector<Contig>& contigs = cache.getContigs();
    ASSERT_EQ(contigs.size(), 3u);
    EXPECT_STREQ(contigs[0].name, "chr1");
    EXPECT_EQ(contigs[0].length, 50000000u);
    EXPECT_EQ(contigs[1].length, 30000000u);  // chr3 (chr2 has no records)
    EXPECT_EQ(contigs[2].length, 0u);         // chrX: not in the header

    std::vector<Contig> ref = {Contig("chr1", 0, 50000000), Contig("chr2", 0, 40000000), Contig("chr3", 0, 30000000),
                               Contig("chrX", 0, 1000)};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cache.checkContigs(ref, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ref[1].length = 123;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cache.checkContigs(ref, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contig chr2 has a different size in the vcf file " + gz + " than in the reference\n");
    ref[1].length = 40000000;

    // Contigs missing from the reference: failures when strict; records there are never dropped silently.
    std::vector<Contig> small = {Contig("chr1", 0, 50000000), Contig("chr2", 0, 40000000)};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cache.checkContigs(small, true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Contig chr3 from the vcf file " + gz + " is not present in the reference\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Contig chrX from the vcf file " + gz + " is not present in the reference\n"),
              std::string::npos)
        << err;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cache.checkContigs(small, false));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: 2 contigs with records in the vcf file " + gz + " are not present in the reference"),
              std::string::npos)
        << err;

    std::vector<Contig> other = {Contig("1", 0, 10)};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cache.checkContigs(std::vector<Contig>{Contig("1", 0, 10), Contig("chr1", 0, 1)}, false) == false);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    cache.checkContigs(other, false);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: Contigs in the vcf file " + gz + " do not match any contigs in the reference\n"),
              std::string::npos)
        << err;
}

TEST(VCFCache, BlockSizeOfItsOwn) {
    TempDir dir;
    std::vector<CacheRec> recs = makeRecords(15);
    recs.resize(3000);
    const std::string plain = writeIndexed(dir, recs, false);
    VCFCache cache(plain);
    cache.setCacheBlockSize(VCFCache::standardBlockSize() / 2);  // not larger: the standard size stays
    cache.setCacheBlockSize(VCFCache::standardBlockSize() + 1);  // the next power of two above it
    cache.setContig("chr1");
    cache.load(0, 200000);
    std::vector<const VCFCache::Event*> ev;
    cache.getEvents(0, 200000, ev);
    EXPECT_EQ(texts(ev), overlap(recs, "chr1", 0, 200000));
    EXPECT_EQ(cache.getStats().maxBlockSize, 2 * (uint64_t)VCFCache::standardBlockSize());
}

// ---- the VCF conformance corpus ----

TEST(VCFCache, ConformanceCorpus) {
    SKIP_WITHOUT_SHARED(shared);
    SKIP_WITHOUT_TOOL("tabix");
    const std::string root = shared + "/testdata/hts-specs/vcf";
    TempDir dir;
    int passed = 0, failedChecked = 0;
    for (const char* version : {"4.1", "4.2", "4.3"}) {
        for (const char* kind : {"passed", "failed"}) {
            const std::string folder = root + "/" + version + "/" + kind;
            std::string list;
            testsupport::runCommand("ls " + folder, &list);
            size_t p = 0;
            while (p < list.size()) {
                size_t q = list.find('\n', p);
                const std::string name = list.substr(p, q - p);
                p = q + 1;
                if (name.size() < 5 || name.substr(name.size() - 4) != ".vcf") continue;
                const std::string gz = dir.file(std::string(version) + "_" + name + ".gz");
                const bool indexed =
                    testsupport::runCommand("bgzip -c " + folder + "/" + name + " > " + gz + " && tabix -f -p vcf " + gz +
                                            " 2>/dev/null") == 0;
                std::string problem;
                size_t records = 0;
                try {
                    VCFCache cache(gz);
                    VCFHeader header;
                    if (!cache.readHeader(header)) throw RuntimeError("header not read");
                    std::vector<char> buf;
                    cache.peekFirstEvent(header, buf);
                    // One tabix run answers every contig (the headers list up to a few dozen): its records
                    // are sorted into the contigs by their first column.
                    std::string query = std::string("tabix ") + gz;
                    std::map<std::string, std::vector<std::string>> wanted;
                    for (const Contig& c : cache.getContigs())
                        if (wanted.emplace(c.name, std::vector<std::string>()).second)
                            query += " '" + std::string(c.name) + "'";
                    std::string out;
                    if (!wanted.empty()) testsupport::runCommand(query, &out);
                    for (size_t a = 0; a < out.size();) {
                        size_t b = out.find('\n', a);
                        const std::string line = out.substr(a, b - a);
                        auto bucket = wanted.find(line.substr(0, line.find('\t')));
                        if (bucket != wanted.end()) bucket->second.push_back(line);
                        a = b + 1;
                    }
                    for (const Contig& c : cache.getContigs()) {
                        cache.setContig(c.name);
                        cache.load(0, 0x7fffffff);
                        std::vector<const VCFCache::Event*> ev;
                        cache.getEvents(0, 0x7fffffff, ev);
                        const std::vector<std::string>& want = wanted[c.name];
                        if (texts(ev) != want) throw RuntimeError("records differ from tabix on " + std::string(c.name));
                        records += ev.size();
                    }
                } catch (const RuntimeError& e) {
                    problem = e.what();
                }
                if (std::string(kind) == "passed") {
                    // A valid file whose contig blocks are not contiguous has no index: it cannot be read by
                    // region, and says so.
                    if (indexed) {
                        EXPECT_EQ(problem, "") << version << "/" << name;
                    } else {
                        EXPECT_NE(problem.find("Failed to load index for " + gz), std::string::npos) << problem;
                    }
                    ++passed;
                    continue;
                }
                // Invalid files: those whose fault lies in what a region reader relies on (the format line,
                // POS, order, the column header) must fail with a message naming the file; the others
                // (typing of INFO and FORMAT values, meta lines) are not a region reader's to judge and load.
                const bool structural = name.find("fileformat") != std::string::npos ||
                                        name.find("body_pos") != std::string::npos ||
                                        name.find("unsorted") != std::string::npos ||
                                        name.find("contiguous") != std::string::npos ||
                                        name.find("failed_header_000") != std::string::npos;
                if (structural) {
                    ++failedChecked;
                    EXPECT_NE(problem, "") << version << "/" << name;
                    if (!problem.empty() && problem.find("header not read") == std::string::npos) {
                        EXPECT_NE(problem.find(gz), std::string::npos) << name << ": " << problem;
                    }
                } else if (!problem.empty() && problem != "header not read") {
                    EXPECT_NE(problem.find(gz), std::string::npos) << name << ": " << problem;
                }
                (void)records;
            }
        }
    }
    EXPECT_EQ(passed, 75);
    EXPECT_GT(failedChecked, 20);
}

}  // namespace

// ---- settings from the environment (read once per process: checked in a child run of this test binary) ----

namespace {

TEST(VCFCacheSettingsChild, SmallBlocksAndLimit) {
    if (!getenv("VCFCACHE_TEST_CHILD")) GTEST_SKIP() << "run by VCFCacheSettings.ReadFromTheEnvironment";
    EXPECT_EQ(VCFCache::maxRecordSize(), 64u * 1024);
    EXPECT_EQ(VCFCache::standardBlockSize(), 1024u);
    EXPECT_EQ(VCFCache::minSkip(), 10u);
    const std::string dir = getenv("VCFCACHE_TEST_CHILD");
    std::vector<CacheRec> recs;
    for (int i = 0; i < 200; ++i) {
        const int pos = 100 + i * 7;
        const size_t fill = i == 50 ? 40000 : 20;  // one line far beyond a standard block, within the limit
        recs.push_back({"chr1", pos - 1, pos,
                        "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\tX=" + std::string(fill, 'z')});
    }
    const std::string plain = dir + "/child.vcf";
    testsupport::writeFile(plain, fileText(recs));
    VCFIndexer("test").indexVcf(plain.c_str(), nullptr);
    VCFCache cache(plain);
    std::thread t([&] {
        std::unique_ptr<VCFCache> c(cache.clone());
        c->setContig("chr1");
        for (int64_t s = 0; s < 1600; s += 30) {
            c->load((Locus)s, (Locus)(s + 30));
            std::vector<const VCFCache::Event*> ev;
            c->getEvents((Locus)s, (Locus)(s + 30), ev);
            EXPECT_EQ(texts(ev), overlap(recs, "chr1", s, s + 30));
        }
    });
    t.join();
    recs[60].text += std::string(70000, 'q');  // beyond the limit
    const std::string big = dir + "/big.vcf";
    testsupport::writeFile(big, fileText(recs));
    VCFIndexer("test").indexVcf(big.c_str(), nullptr);
    VCFCache tooLong(big);
    tooLong.setContig("chr1");
    EXPECT_NE(errorOf([&] { tooLong.load(0, 2000); }).find("Cannot handle vcf lines longer than"), std::string::npos);
}

TEST(VCFCacheSettings, ReadFromTheEnvironment) {
    TempDir dir;
    const std::string cmd = "VCFCACHE_TEST_CHILD=" + dir.path() +
                            " MAX_VCF_RECORD_SIZE=64k VCFCACHE_BLOCKSIZE=1K VCFCACHE_MINSKIP=10 VCFCACHE_DUMPSTAT=1 " +
                            std::string(TESSARIN_BINARY_DIR) +
                            "/tests/test_readdata_variant --gtest_filter=VCFCacheSettingsChild.* 2>&1";
    std::string out;
    EXPECT_EQ(testsupport::runCommand(cmd, &out), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    // Each cache that is not a clone prints its statistics, the clone's counts included.
    EXPECT_NE(out.find("records/skipped/dropped/fetched"), std::string::npos) << out;
    EXPECT_NE(out.find("cbs/cbn/cbz " + dir.path() + "/child.vcf\n"), std::string::npos) << out;
}

}  // namespace
