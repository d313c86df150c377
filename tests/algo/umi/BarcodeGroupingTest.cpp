// UMI barcode grouping: the string store and barcode lists, the tag formats and exact grouping, packing and item
// distances, the graph helpers, singleton/directional/segment/minimizer matching and the engine's entry.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <set>

#include "algo/umi/BarcodeGrouping.h"
#include "base/thread_coop.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Reads with an RX tag (none for a null value), paired or not.
struct TaggedReads {
    // Declared ahead of owned, so it is destroyed after the reads that were built with a pointer
    // to it.
    bamtest::HeaderPtr header = bamtest::makeHeader();
    std::vector<std::unique_ptr<BAMRead>> owned;
    // Numbers the reads in order of creation, from r0. Tests that expect a name in an error or a
    // log line rely on this count.
    int serial = 0;

    // The returned pointer stays good while this object lives: owned may reallocate as it grows,
    // but that moves the unique_ptrs and not the reads they hold.
    BAMRead* add(const char* rx, uint16_t flag = 0) {
        const std::string name = "r" + std::to_string(serial++);
        auto rec = bamtest::makeRecord(name.c_str(), flag, 0, 100, "4M", "ACGT");
        // The length counts the terminating zero, which is stored as part of a text (Z) tag.
        if (rx) bam_aux_push(rec.get(), "RX", 'Z', (int)strlen(rx) + 1, rx);
        owned.emplace_back(new BAMRead(rec.get(), header.get(), 0));
        return owned.back().get();
    }
    // count reads (or pairs) carrying rx, appended to the cluster.
    void fill(SingleReadCluster& c, const char* rx, int count) {
        for (int i = 0; i < count; ++i) c.reads.push_back(add(rx));
    }
    void fill(PairedReadCluster& c, const char* rx, int count) {
        // 0x41 is paired plus first in pair, 0x81 paired plus second. The two add calls are
        // arguments of one call and may run in either order, so a test must not rely on which mate
        // gets the lower name number.
        for (int i = 0; i < count; ++i) c.pairs.emplace_back(add(rx, 0x41), add(rx, 0x81));
    }
};

// A matching model on plain tags.
struct Model : BarcodeECCModelByMatch {
    explicit Model(int maxDistance = 1, int indel = 0, int mode = 0)
        : BarcodeECCModelByMatch("RX", maxDistance, indel, mode) {
        // Sets plain tags by hand, which stands in for detectTagFormat; reset() comes after it, so
        // the distance settings are made with the format already in place.
        format = 0;
        reset();
    }
};

// Family sizes by barcode text, from an output array.
template <class Array>
std::map<std::string, size_t> familySizes(const Array& out) {
    // Sizes are assigned, not added up: if two families had the same text, the later would replace
    // the earlier. Untagged reads come under the empty text.
    std::map<std::string, size_t> sizes;
    for (const auto& c : out) {
        if constexpr (std::is_same_v<Array, PairedReadClusterArray>)
            sizes[c.text] = c.pairs.size();
        else
            sizes[c.text] = c.reads.size();
    }
    return sizes;
}

// Items over barcodes and counts, packed, as the engine builds them.
struct ItemSet {
    // Items hold pointers into lists and texts. A deque's push_back leaves its existing elements
    // where they are, so those pointers survive further adds; a vector would move the elements
    // when it grows.
    std::deque<std::vector<BAMRead*>> lists;
    std::deque<GroupItemSingle> items;
    std::deque<std::string> texts;
    SmallStringStore store{65536};
    TaggedReads reads;

    // Makes real reads for the barcode, so that the count agrees with the list that a merge will
    // move. The item is not packed yet.
    GroupItemSingle* add(const std::string& barcode, int count) {
        texts.push_back(barcode);
        lists.emplace_back();
        for (int i = 0; i < count; ++i) lists.back().push_back(reads.add(barcode.c_str()));
        items.emplace_back();
        GroupItemSingle& it = items.back();
        it.count = (uint32_t)count;
        it.initialCount = count;
        // Points into the string held by texts, not into the caller's argument, which may be a
        // temporary.
        it.barcode = texts.back().c_str();
        it.barcodeLength = (int64_t)barcode.size();
        it.reads = &lists.back();
        return &it;
    }
    // Packs the whole range, so it belongs after the last add; an item added later would have no
    // packed form for the distance code.
    void pack(int width = 8) { packItems(items, 0, items.size(), store, nullptr, width); }
    // Pointers in order of insertion. Sorting the result reorders only the pointers and leaves
    // items as it was.
    std::deque<GroupItemSingle*> pointers() {
        std::deque<GroupItemSingle*> p;
        for (auto& it : items) p.push_back(&it);
        return p;
    }
    // Items that were merged away stay in the result with count 0, so a test can tell a moved
    // barcode from one that was not there.
    std::map<std::string, uint32_t> counts() const {
        std::map<std::string, uint32_t> m;
        for (const auto& it : items) m[std::string(it.barcode, (size_t)it.barcodeLength)] = it.count;
        return m;
    }
};

// The standard fixes the output of mt19937 for a given seed, so a test with a constant seed gets
// the same barcodes on every run.
std::string randomBarcode(std::mt19937& rng, int len) {
    static const char kBases[] = "ACGT";
    std::string s((size_t)len, 'A');
    for (char& c : s) c = kBases[rng() % 4];
    return s;
}

// ---- the string store and barcode lists -----------------------------------------------------------------------

TEST(SmallStringStore, GiveBackOnlyWithinTheCurrentBlockAndAbsorbKeepsTexts) {
    SmallStringStore a(16), b(16);
    char* first = a.store("ABCDEFGH", 8);
    // Of the 16 bytes 8 are taken; giving back 4 puts the next write at offset 4, so WXYZ lands on
    // top of EFGH.
    a.giveBack(4);
    char* second = a.store("WXYZ", 4);
    EXPECT_EQ(second, first + 4) << "the given-back bytes are reused";
    // 8 bytes are in use at this point, and 8 + 10 = 18 does not fit in 16.
    a.store("0123456789", 10);  // a new block: giving back more than it holds does nothing
    a.giveBack(12);
    char* third = a.store("!", 1);
    EXPECT_EQ(a.blockCount(), 2u);
    EXPECT_EQ(third[0], '!');
    // The length 5 takes in the terminating zero, which the string comparison after the absorb
    // needs. The pointer must still be good then, so the block itself has to change owner.
    char* kept = b.store("kept", 5);
    a.absorb(b);
    EXPECT_EQ(b.blockCount(), 0u);
    EXPECT_EQ(a.blockCount(), 3u);
    EXPECT_STREQ(kept, "kept");
    char* after = a.store("?", 1);
    EXPECT_EQ(after, third + 1) << "absorb leaves this store's current block in place";
    a.clear();
    EXPECT_EQ(a.blockCount(), 0u);
}

TEST(TagStat, HashTakesHighBytesAsNegative) {
    const char high[] = {(char)0xC3, (char)0xA9, 0};
    // As signed chars the bytes are 0xC3 = -61 and 0xA9 = -87, so the hash is -61 x 131 - 87 =
    // -8078, wrapped to 64 bits. Read as unsigned they would give 195 x 131 + 169 = 25714 and thus
    // other table positions.
    EXPECT_EQ(TagStat::hash(high), (uint64_t)(int64_t)(-61) * 131u + (uint64_t)(int64_t)(-87));
}

TEST(BarcodeSuperlist, LoadsPlainAndGzipAlikeAndRefusesBadLengths) {
    TempDir dir;
    const std::string text = "#comment of any length\nAAAA\nCCCC\nAAAA\nAAAA\nGGGG";  // last line without newline
    writeFile(dir.file("plain.txt"), text);
    {
        // The same bytes as the plain file, so a difference in the result can come only from the
        // decompression path.
        gzFile gz = gzopen(dir.file("list.gz").c_str(), "wb");
        gzwrite(gz, text.data(), (unsigned)text.size());
        gzclose(gz);
    }
    for (const char* name : {"plain.txt", "list.gz"}) {
        TagStat stat;
        ASSERT_TRUE(loadBarcodeSuperlist(dir.file(name).c_str(), stat, 4)) << name;
        EXPECT_EQ(stat.size(), 3u) << name;
        ASSERT_TRUE(stat.find("AAAA"));
        // The mapped value counts how often the line occurs: AAAA stands in the list three times,
        // while size() counts it once.
        EXPECT_EQ(stat.find("AAAA")->second, 3);
        EXPECT_TRUE(stat.find("GGGG")) << "a last line without newline is taken whole";
    }
    struct Bad {
        const char* content;
    } bad[] = {{"AAAA\r\nCCCC\n"}, {"AAAA\n\nCCCC\n"}, {"AAAAA\n"}};
    // Against an expected length of 4, the first content fails because the carriage return counts
    // as a fifth character, the second on its empty line, and the third on a fifth base.
    for (const Bad& b : bad) {
        writeFile(dir.file("bad.txt"), b.content);
        TagStat stat;
        EXPECT_FALSE(loadBarcodeSuperlist(dir.file("bad.txt").c_str(), stat, 4)) << b.content;
    }
    TagStat stat;
    EXPECT_FALSE(loadBarcodeSuperlist(dir.file("missing.txt").c_str(), stat, 4));
}

// ---- tag formats and exact grouping ---------------------------------------------------------------------------

TEST(BarcodeECCModel, DetectsTheFormatFromTheFirstTaggedRead) {
    struct Case {
        const char* value;
        int format;  // -2: the invalid-tag error
    } cases[] = {{"AAAA-1", 1}, {"AAAA-0", 1}, {"ACGT-3", -2}, {"-1", -2}, {"ACGT-", 0}, {"ACGT-x", 0}, {"ACGT", 0}};
    for (const Case& c : cases) {
        TaggedReads rs;
        // The untagged r0 has to be skipped, and r1 decides. TTTT comes last as a check: if it
        // were consulted, the suffixed cases could come out as format 0.
        std::list<Read*> reads{rs.add(nullptr), rs.add(c.value), rs.add("TTTT")};
        BarcodeECCModelBase model("RX");
        if (c.format == -2) {
            const std::string err = testsupport::errorOf([&] { model.detectTagFormat(reads, "Dedup"); });
            EXPECT_NE(err.find(std::string("Dedup: Invalid RX tag value ") + c.value + " in read r1"), std::string::npos)
                << err;
        } else {
            model.detectTagFormat(reads, "Dedup");
            EXPECT_EQ(model.tagFormat(), c.format) << c.value;
        }
    }
    TaggedReads rs;
    std::list<Read*> untagged{rs.add(nullptr)};
    // Built without a format, so this model still has the settings from before detection; the
    // untagged list must leave it waiting, and only the tagged one may set them.
    BarcodeECCModelByMatch model("RX", 2, 1, 0);
    EXPECT_EQ(model.distance.compositionBound, 1) << "before any detection";
    EXPECT_EQ(model.distance.maximum, 0);
    model.detectTagFormat(untagged, "Dedup");
    EXPECT_EQ(model.tagFormat(), -1) << "no tagged read: detection waits";
    std::list<Read*> tagged{rs.add("AC")};
    model.detectTagFormat(tagged, "Dedup");
    EXPECT_EQ(model.distance.compositionBound, 2) << "detection resets the distance settings";
    EXPECT_EQ(model.distance.maximum, 1);
    EXPECT_EQ(model.distance.dangling, 1);
}

TEST(BarcodeECCModel, ExactGroupingPutsUntaggedFirstAndNamesFamilies) {
    // An empty source name has its own rule: the family is then called AAC, without a dangling
    // dash, where it would otherwise be AAC-SRC.
    for (const char* source : {"SRC", ""}) {
        TaggedReads rs;
        SingleReadCluster c;
        c.id = 7;
        c.name = source;
        c.pos = 1234;
        rs.fill(c, "AAC", 2);
        rs.fill(c, "AAG", 1);
        rs.fill(c, nullptr, 1);
        BarcodeECCModelBase model("RX");
        model.format = 0;
        SingleReadClusterArray out;
        model.groupSingle(c, out, nullptr, nullptr);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].text, "");
        EXPECT_EQ(out[0].name, source);
        EXPECT_EQ(out[0].reads.size(), 1u);
        // Only the place of the untagged family is fixed here. The order of AAC and AAG comes from
        // the hash table, so they are looked up by text.
        const auto sizes = familySizes(out);
        EXPECT_EQ(sizes.at("AAC"), 2u);
        EXPECT_EQ(sizes.at("AAG"), 1u);
        for (const auto& f : out) {
            EXPECT_EQ(f.id, 7);
            EXPECT_EQ(f.pos, 1234);
            if (!f.text.empty()) EXPECT_EQ(f.name, *source ? f.text + "-" + source : f.text);
        }
    }
}

TEST(BarcodeECCModel, StrandSuffixesShareOneKey) {
    TaggedReads rs;
    PairedReadCluster c;
    // Without the last two characters both values leave AAAA, so 2 + 1 pairs meet in one family.
    rs.fill(c, "AAAA-1", 2);
    rs.fill(c, "AAAA-2", 1);
    rs.fill(c, "1", 1);  // too short for a suffix: untagged
    BarcodeECCModelBase model("RX");
    model.format = 1;
    PairedReadClusterArray out;
    model.groupPaired(c, out, nullptr, nullptr);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pairs.size(), 1u);
    EXPECT_EQ(out[1].text, "AAAA");
    EXPECT_EQ(out[1].pairs.size(), 3u);
    // Every pair tagged with one key: one family of all pairs in their order, named like the table's.
    PairedReadCluster one;
    // The source's name and span start are set to values that can be recognised, to show that this
    // case carries them over as well.
    one.name = "SRC";
    one.spanStart = 5;
    rs.fill(one, "ACGT-0", 2);
    rs.fill(one, "ACGT-1", 1);
    out.clear();
    model.groupPaired(one, out, nullptr, nullptr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "ACGT");
    EXPECT_EQ(out[0].name, "ACGT-SRC");
    EXPECT_EQ(out[0].spanStart, 5);
    EXPECT_TRUE(out[0].pairs == one.pairs);
    // Unnamed, the same family without its text and name.
    model.namedFamilies = false;
    out.clear();
    model.groupPaired(one, out, nullptr, nullptr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "");
    EXPECT_EQ(out[0].name, "");
    EXPECT_EQ(out[0].spanStart, 5);
    EXPECT_TRUE(out[0].pairs == one.pairs);
}

// Rewrites a barcode that starts with N into a fixed one (a hook whose keys are copies).
struct RewritingModel : BarcodeECCModelBase {
    RewritingModel() : BarcodeECCModelBase("RX") {}
    // The replacement is a literal and not part of the read's tag, and its length differs too:
    // NCCCCCCC has eight letters, GATTACA seven. Code that takes the key's length from the raw
    // value would get it wrong.
    const char* correct(const char* value) const override { return value[0] == 'N' ? "GATTACA" : value; }
};

// The keys of texts in the order a BarcodeReadTable filled in turn lists them.
std::vector<std::string> tableOrderOf(const std::vector<std::string>& texts) {
    // The reference for the order: a real table, filled one key at a time. Repeats only append to
    // an existing entry, so the order depends on the first appearances.
    BarcodeReadTable<int> table;
    for (const std::string& t : texts) table[BarcodeKey{t.data(), (uint32_t)t.size()}].push_back(0);
    std::vector<std::string> order;
    for (const auto& e : table) order.push_back(e.first.str());
    return order;
}

TEST(BarcodeECCModel, FamilyOrderIsTheTableOrder) {
    std::mt19937 rng(5);
    // Sizes across the table's growth steps, and past what is learnt of it first (so that more is learnt).
    for (size_t n : {0, 1, 2, 3, 4, 5, 7, 12, 13, 29, 30, 31, 59, 97, 200, 1000, 4097, 9000, 40000}) {
        std::vector<std::string> texts;
        // Lengths run from 4 to 12. Short ones can collide by chance, which is why the distinct
        // keys are worked out below and not assumed to be n.
        for (size_t i = 0; i < n; ++i) texts.push_back(randomBarcode(rng, 4 + (int)(rng() % 9)));
        // Repeats, as a cluster's reads carry them: only first appearances insert.
        for (size_t i = 0; i < n / 3; ++i) texts.push_back(texts[rng() % n]);
        std::vector<std::string> distinct;
        std::vector<size_t> hashes;
        std::set<std::string> seen;
        for (const std::string& t : texts)
            if (seen.insert(t).second) {
                // distinct and hashes grow together, so an index into one is valid for the other;
                // both follow the order of first appearance, as the table's insertions do.
                distinct.push_back(t);
                hashes.push_back(BarcodeKeyHash()(BarcodeKey{t.data(), (uint32_t)t.size()}));
            }
        std::vector<uint32_t> order;
        // Works from the hashes alone and returns indexes into them, which are turned back into
        // texts through distinct. With n = 0 it must give an empty order.
        barcodeTableOrder(hashes.data(), hashes.size(), order);
        std::vector<std::string> got;
        for (uint32_t k : order) got.push_back(distinct[k]);
        EXPECT_EQ(got, tableOrderOf(texts)) << n << " keys";
    }
}

TEST(BarcodeECCModel, LargeClusterSplitOnThePoolGivesTheSameFamilies) {
    thread_coop pool;
    pool.start(3);
    std::mt19937 rng(11);
    std::vector<std::string> barcodes;
    // More families than one task emits twice over: they are emitted by runs on the pool, in the table's order.
    for (int i = 0; i < 6000; ++i) barcodes.push_back(randomBarcode(rng, 8));
    barcodes.push_back("NCCCCCCC");
    // Families of every size, untagged reads and too-short suffixed values among them, in random order.
    std::vector<int> picks;
    // Each 97th pick is -1, an untagged read; the others draw from 6001 barcodes, about five reads
    // per barcode.
    for (int i = 0; i < 30000; ++i) picks.push_back(i % 97 == 0 ? -1 : (int)(rng() % barcodes.size()));
    for (int format : {0, 1}) {
        TaggedReads rs;
        PairedReadCluster pairs;
        SingleReadCluster singles;
        pairs.name = singles.name = "SRC";
        for (int pick : picks) {
            std::string rx = pick < 0 ? "" : barcodes[(size_t)pick] + (format ? "-" + std::to_string(pick % 2) : "");
            // Index 6000, the barcode starting with N, is a multiple of 50 as well. With suffixes
            // it therefore becomes the short value, and the rewritten family appears only with
            // plain tags.
            if (format && pick >= 0 && pick % 50 == 0) rx = "1";
            rs.fill(pairs, pick < 0 ? nullptr : rx.c_str(), 1);
            // The single reads carry the same values in the same order as the pairs, so both
            // groupings face the same families.
            singles.reads.push_back(rs.add(pick < 0 ? nullptr : rx.c_str()));
        }
        // A rewriting model makes the pool path cope with keys that do not point into the reads.
        RewritingModel model;
        model.format = format;
        PairedReadClusterArray pairsAlone, pairsOnPool;
        SingleReadClusterArray singlesAlone, singlesOnPool;
        model.groupPaired(pairs, pairsAlone, nullptr, nullptr);
        model.groupPaired(pairs, pairsOnPool, nullptr, &pool);
        model.groupSingle(singles, singlesAlone, nullptr, nullptr);
        model.groupSingle(singles, singlesOnPool, nullptr, &pool);
        // Guards the test itself: with fewer families the emission in several runs might not be
        // reached, and the comparison would prove little.
        ASSERT_GT(pairsAlone.size(), 4096u);
        ASSERT_EQ(pairsOnPool.size(), pairsAlone.size());
        for (size_t i = 0; i < pairsAlone.size(); ++i) {
            EXPECT_EQ(pairsOnPool[i].text, pairsAlone[i].text) << "format " << format << " family " << i;
            EXPECT_EQ(pairsOnPool[i].name, pairsAlone[i].name);
            // Compares read pointers in sequence, so the pool has to keep the order of the pairs
            // within a family and not merely the same members.
            EXPECT_TRUE(pairsOnPool[i].pairs == pairsAlone[i].pairs) << "family " << i;
        }
        ASSERT_EQ(singlesOnPool.size(), singlesAlone.size());
        for (size_t i = 0; i < singlesAlone.size(); ++i) {
            EXPECT_EQ(singlesOnPool[i].text, singlesAlone[i].text) << "format " << format << " family " << i;
            EXPECT_TRUE(singlesOnPool[i].reads == singlesAlone[i].reads) << "family " << i;
        }
        EXPECT_EQ(pairsAlone[0].text, "");  // the untagged reads first
        // Then the families in the order of a table filled with their keys.
        std::vector<std::string> keys, emitted;
        for (int pick : picks) {
            // Leaves out the values that were grouped as untagged, since these have no key in the
            // table. The test for a negative pick comes first.
            if (pick < 0 || (format && pick % 50 == 0)) continue;
            // Only plain values go through the rewriting hook.
            keys.push_back(format == 0 && barcodes[(size_t)pick][0] == 'N' ? "GATTACA" : barcodes[(size_t)pick]);
        }
        // Starts at 1 because family 0 holds the untagged reads, which stand ahead of the table's
        // order.
        for (size_t i = 1; i < pairsAlone.size(); ++i) emitted.push_back(pairsAlone[i].text);
        EXPECT_EQ(emitted, tableOrderOf(keys)) << "format " << format;
        if (format == 0) EXPECT_EQ(familySizes(pairsAlone).count("GATTACA"), 1u);
        // Unnamed, alone and on the pool: the same families, ids and spans, without texts and names (the untagged
        // reads first keep the source's name).
        model.namedFamilies = false;
        // A null pool takes the unsplit path. Both runs are held against the named families from
        // above, so turning names off may change nothing but the text and name.
        for (thread_coop* on : {(thread_coop*)nullptr, &pool}) {
            PairedReadClusterArray unnamedPairs;
            SingleReadClusterArray unnamedSingles;
            model.groupPaired(pairs, unnamedPairs, nullptr, on);
            model.groupSingle(singles, unnamedSingles, nullptr, on);
            ASSERT_EQ(unnamedPairs.size(), pairsAlone.size());
            for (size_t i = 0; i < pairsAlone.size(); ++i) {
                EXPECT_TRUE(unnamedPairs[i].pairs == pairsAlone[i].pairs) << "format " << format << " family " << i;
                EXPECT_EQ(unnamedPairs[i].id, pairsAlone[i].id);
                EXPECT_EQ(unnamedPairs[i].spanStart, pairsAlone[i].spanStart);
                EXPECT_EQ(unnamedPairs[i].text, "");
                EXPECT_EQ(unnamedPairs[i].name, i == 0 ? "SRC" : "");
            }
            ASSERT_EQ(unnamedSingles.size(), singlesAlone.size());
            for (size_t i = 0; i < singlesAlone.size(); ++i) {
                EXPECT_TRUE(unnamedSingles[i].reads == singlesAlone[i].reads) << "format " << format << " family " << i;
                EXPECT_EQ(unnamedSingles[i].pos, singlesAlone[i].pos);
                EXPECT_EQ(unnamedSingles[i].name, i == 0 ? "SRC" : "");
            }
        }
    }
    pool.stop();
}

// ---- packing, distance, merging -------------------------------------------------------------------------------

TEST(GroupItems, PackingBytesAndLengths) {
    ItemSet s;
    s.add("ACGTN", 1);
    s.pack(8);
    const GroupItemSingle& it = s.items[0];
    // Bases take two bits each, and storage is rounded up to whole segments. A segment of 8 bases
    // is 2 bytes, so 5 bases still fill 2.
    ASSERT_EQ(it.packedLength, 2);
    // The first base sits in the lowest bits, with A 0, C 1, G 2 and T 3: 0 + (1 << 2) + (2 << 4)
    // + (3 << 6) = 228 = 0xE4.
    EXPECT_EQ(it.packed[0], 0xE4);
    // N packs as 0, the same code as A and the same as the padding, so packed bytes alone cannot
    // tell these apart; hasN and the composition keep that knowledge.
    EXPECT_EQ(it.packed[1], 0x00);
    EXPECT_EQ(it.hasN, 1);
    EXPECT_EQ(it.composition.counts[4], 1);
    struct Case {
        int length, width, bytes;
    } cases[] = {{9, 8, 4}, {9, 16, 4}, {41, 16, 12}, {64, 32, 16}, {8, 8, 2}};
    // Bytes are the segments, rounded up, times a quarter of the width: 41 bases at width 16 need
    // 3 segments of 4 bytes, 12 in all, and 9 bases at width 8 need 2 segments of 2.
    for (const Case& c : cases) {
        ItemSet t;
        t.add(std::string((size_t)c.length, 'C'), 1);
        t.pack(c.width);
        EXPECT_EQ(t.items[0].packedLength, c.bytes) << c.length << "/" << c.width;
    }
    // Pins both sides of each step, where an off-by-one in the limits would show.
    EXPECT_EQ(segmentWidth(40), 8);
    EXPECT_EQ(segmentWidth(41), 16);
    EXPECT_EQ(segmentWidth(48), 16);
    EXPECT_EQ(segmentWidth(49), 32);
}

TEST(GroupItems, DistancePackedOrByTheModel) {
    struct Case {
        const char* a;
        const char* b;
        int indel;
        int expected;
    } cases[] = {
        {"ACGT", "ACGA", 0, 1},
        {"ACGN", "ACGA", 0, 1},      // N packs as A: the model's distance counts it
        {"AAAACCCCGGGGTTTTAAAACCCC", "AAAACCCCGGGGTTTTAAAACCCA", 0, 1},
        {"AAAA", "CCCC", 1, 2},      // composition differs by 8 > 2: W + 1 without an alignment
        {"ACGTAC", "AGTAC", 1, 1},   // one deletion
        {"ACGTA", "ACGT", 1, 0},     // a trailing base may dangle
        {"ACGT", "ACG", 0, BarcodeDistance::kFar},
    };
    // The 24-base pair spans three segments and differs only in its last base, so every segment
    // has to be compared. With no indel allowed, barcodes of unequal length cannot be set against
    // each other base by base and give kFar.
    for (const Case& c : cases) {
        ItemSet s;
        s.add(c.a, 1);
        s.add(c.b, 1);
        s.pack(8);
        Model model(1, c.indel);
        EXPECT_EQ(itemDistance(model, s.items[0], s.items[1]), c.expected) << c.a << " " << c.b;
    }
}

TEST(GroupItems, MergeLogsAndChainsResolve) {
    ItemSet s;
    GroupItemSingle* a = s.add("AAAT", 1);
    GroupItemSingle* b = s.add("AAAA", 2);
    GroupItemSingle* c = s.add("TAAA", 3);
    MatchLog log;
    // Taken before the merge, which empties b.
    BAMRead* moved = b->firstRead();
    mergeInto(*b, *c, 1, &log, 3, true);
    ASSERT_EQ(log.size(), 1u);
    // The log keeps the sizes from before the merge, 2 and 3, although the target ends with 5.
    // There is one entry for the source item, not one for each read moved.
    EXPECT_EQ(log[0].targetCount, 3);
    EXPECT_EQ(log[0].read, moved);
    EXPECT_STREQ(log[0].text, "r1 tag match AAAA (size 2) --> TAAA (size 3) ed 1 out of 3\n");
    EXPECT_EQ(b->count, 0u);
    EXPECT_EQ(c->count, 5u);

    ItemSet t;
    a = t.add("AAAT", 1);
    b = t.add("AAAA", 2);
    c = t.add("TAAA", 3);
    CorrectMap<GroupItemSingle> map;
    // Recorded in the wrong order on purpose. Applying a first makes b 3, and then c 3 + 3 = 6;
    // moving b first would leave c at 5 and strand a's read on b.
    map.record(b, c, 1);
    map.record(a, b, 1);
    map.apply(nullptr, 3, false);
    EXPECT_EQ(c->count, 6u) << "the smaller source moves first";
    EXPECT_EQ(a->count + b->count, 0u);

    // The recording rule: a nearer target wins; on equal distance the target later in ascending order.
    map.clear();
    // Followed through: b at 2 is taken, c at 2 replaces it because c sorts later, b at 1 wins by
    // being nearer, and c at 1 replaces it again on the tie.
    map.record(a, b, 2);
    map.record(a, c, 2);
    EXPECT_EQ(map[a].first, c);
    map.record(a, b, 1);
    EXPECT_EQ(map[a].first, b);
    map.record(a, c, 1);
    EXPECT_EQ(map[a].first, c);
}

// ---- graphs ---------------------------------------------------------------------------------------------------

TEST(BarcodeGraphs, ComponentsAndReachability) {
    std::vector<std::vector<int>> g;
    // Node 2 has no edge but lies within the range of ids, so it forms a group of its own. The
    // empty call after this has to clear what g still holds.
    EXPECT_EQ(groupConnectedComponents({{0, 1}, {3, 4}}, g), 3);
    EXPECT_EQ(g, (std::vector<std::vector<int>>{{0, 1}, {2}, {3, 4}}));
    EXPECT_EQ(groupConnectedComponents({}, g), 0);
    EXPECT_TRUE(g.empty());

    struct Case {
        // In a pair the second node reaches the first. A node that is in no pair's first place is
        // a root, and the groups come out from the highest root down. Two nodes that point at each
        // other leave no root, which gives -1.
        std::deque<std::pair<int, int>> edges;
        // Decides about nodes without edges: for the edge {2, 0} node 1 is listed as its own group
        // when this is false and left out when it is true.
        bool dropSingles;
        int result;
        std::vector<std::vector<int>> groups;
    } cases[] = {
        {{{1, 0}, {2, 0}}, true, 1, {{0, 1, 2}}},
        {{{1, 0}, {3, 2}, {4, 2}}, true, 2, {{2, 3, 4}, {0, 1}}},
        {{{1, 0}, {3, 2}}, false, 2, {{2, 3}, {0, 1}}},
        {{{1, 0}, {0, 1}}, true, -1, {}},
        {{{5, 0}, {5, 3}, {1, 0}}, true, 2, {{3, 5}, {0, 5, 1}}},  // 5 is listed in both
        {{{2, 0}}, false, 2, {{1}, {0, 2}}},
        {{{2, 0}}, true, 1, {{0, 2}}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<int>> groups;
        EXPECT_EQ(groupByReachability(c.edges, groups, c.dropSingles), c.result);
        EXPECT_EQ(groups, c.groups) << c.edges.size() << " edges, result " << c.result;
    }

    TaggedReads rs;
    std::vector<Read*> reads;
    for (const char* seq : {"ACGT", "ACGA", "TTTT"}) {
        auto rec = bamtest::makeRecord("n", 0, 0, 1, "4M", seq);
        rs.owned.emplace_back(new BAMRead(rec.get(), rs.header.get(), 0));
        reads.push_back(rs.owned.back().get());
    }
    std::vector<std::set<int>> sets;
    // Neighbours are listed in one direction only: read 0 names 1, but the set of read 1 stays
    // empty. TTTT is three bases from ACGT and beyond the limit.
    neighbourSetsSingle(reads, 1, sets);
    EXPECT_EQ(sets, (std::vector<std::set<int>>{{1}, {}, {}}));
    // A pair repeats one read as both mates, so the two pairs differ by one base per mate, two in
    // all, which the limit of 2 still admits.
    std::vector<std::pair<Read*, Read*>> pairs{{reads[0], reads[0]}, {reads[1], reads[1]}};
    sets.clear();
    neighbourSetsPaired(pairs, 2, sets);
    EXPECT_EQ(sets, (std::vector<std::set<int>>{{1}, {}}));
}

// ---- subgroup matching ----------------------------------------------------------------------------------------

TEST(SubgroupMatching, SingletonAndDirectionalCases) {
    struct Case {
        std::vector<std::pair<std::string, int>> items;
        // Mode 0 moves singletons and mode -2 leaves two lone singletons apart. Modes 1 and 11
        // want a target of at least 2 x source - 1 reads: for a source of 3 that is 5, so 4 reads
        // are too few and 5 are enough. Along the chain, 10 takes in 3 and 1 and ends at 14.
        int mode;
        std::map<std::string, uint32_t> after;
    } cases[] = {
        {{{"AAAT", 1}, {"AACT", 1}, {"AAAA", 5}}, 0, {{"AAAT", 0}, {"AACT", 1}, {"AAAA", 6}}},
        {{{"AAAT", 1}, {"AATT", 1}}, 0, {{"AAAT", 0}, {"AATT", 2}}},
        {{{"AAAT", 1}, {"AATT", 1}}, -2, {{"AAAT", 1}, {"AATT", 1}}},
        {{{"AAAT", 2}, {"AAAA", 5}}, 0, {{"AAAT", 2}, {"AAAA", 5}}},  // no singleton run
        {{{"AAAA", 10}, {"AAAT", 3}, {"AATT", 1}}, 1, {{"AAAA", 14}, {"AAAT", 0}, {"AATT", 0}}},
        {{{"AAAA", 4}, {"AAAT", 3}}, 1, {{"AAAA", 4}, {"AAAT", 3}}},
        {{{"AAAA", 5}, {"AAAT", 3}}, 11, {{"AAAA", 8}, {"AAAT", 0}}},
    };
    for (const Case& c : cases) {
        ItemSet s;
        for (const auto& [bc, n] : c.items) s.add(bc, n);
        // Comes after all items are added and before the matching, which compares packed barcodes.
        s.pack();
        Model model(1, 0, c.mode);
        groupAllItems(model, s.items, nullptr, nullptr);
        EXPECT_EQ(s.counts(), c.after) << "mode " << c.mode << ", first " << c.items[0].first;
    }
    // Directional corrections are recorded against the root, at the distance to it.
    ItemSet s;
    GroupItemSingle* root = s.add("AAAA", 10);
    GroupItemSingle* mid = s.add("AAAT", 3);
    GroupItemSingle* leaf = s.add("AATT", 1);
    s.pack();
    Model model(1, 0, 1);
    auto sub = s.pointers();
    CorrectMap<GroupItemSingle> map;
    matchSubgroup(model, sub, nullptr, nullptr, &map);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[mid], std::make_pair(root, 1));
    // The leaf is one base from mid but two from the root. The recorded 2 exceeds the model's
    // limit of 1, since that limit applies to a single step and not to the whole chain.
    EXPECT_EQ(map[leaf], std::make_pair(root, 2));
}

TEST(SubgroupMatching, DirectionalSearchBounds) {
    ItemSet s;
    s.add("AAAA", 1);  // 0
    s.add("AAAT", 3);  // 1
    s.add("AAAC", 4);  // 2
    s.add("CAAA", 9);  // 3
    s.add("GAAA", 9);  // 4: top of the list
    s.pack();
    Model model(1, 0, 1);
    auto sub = s.pointers();
    // The search needs ascending order: it scans upwards for a target, and the pairs it returns
    // are positions in this sorted list.
    std::sort(sub.begin(), sub.end(), [](auto* a, auto* b) { return groupAscending(*a, *b); });
    std::deque<std::pair<int, int>> pairs;
    // The other items find nothing either: AAAC (4) needs 7 reads, which both 9s have, but they
    // are two bases away; CAAA (9) needs 17 and GAAA has 9.
    findDirectionalPairs(model, sub, 0, (int)sub.size(), pairs, nullptr);
    // AAAA: CAAA and GAAA are both 1 away; the one nearer the top wins. AAAT (3) is 1 from AAAC, but 4 reads
    // are below 2 x 3 - 1 and end its scan. The top item never links.
    EXPECT_EQ(pairs, (std::deque<std::pair<int, int>>{{0, 4}}));
    std::deque<std::pair<int, int>> split;
    std::mutex lock;
    // The ranges are 0-2, 2-4 and 4-5. A range limits only which items look for a target, not
    // where they may find it: item 0 still has to reach item 4.
    for (int from = 0; from < 5; from += 2) findDirectionalPairs(model, sub, from, std::min(5, from + 2), split, &lock);
    EXPECT_EQ(split, pairs);
}

TEST(SubgroupMatching, PoolSplitsGiveTheUnsplitResult) {
    thread_coop pool;
    pool.start(3);
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, int>> spec;
    std::set<std::string> seen;
    while (spec.size() < 700) {
        std::string bc = randomBarcode(rng, 6);
        // Barcodes must be distinct, since the sizes are later stored by text; 700 of the 4096
        // possible ones are used.
        if (!seen.insert(bc).second) continue;
        // About two thirds are singletons and the rest have 2 to 9 reads, so both the singleton
        // and the directional modes have something to merge.
        spec.emplace_back(bc, rng() % 3 ? 1 : 2 + (int)(rng() % 8));
    }
    for (int mode : {0, -2, 1, 10, 11, 90, 91}) {
        std::map<std::string, uint32_t> reference;
        for (int variant = 0; variant < 2; ++variant) {
            ItemSet s;
            for (const auto& [bc, n] : spec) s.add(bc, n);
            Model model(1, 0, mode);
            // Barcodes of six bases need a small sketch: a barcode shorter than k + w yields no
            // minimizers, and here that sum is 5.
            model.tuning.minimizerK = 3;
            model.tuning.minimizerW = 2;
            if (variant == 1) {
                // Lowers the sizes at which work is split, so that even small groups go through
                // the pool.
                model.tuning.coopGroupSize = 2;
                model.tuning.coopStepSize = 1;
                model.tuning.segmentStepSize = 1;
            }
            SingleReadCluster c;
            // The item set only supplies tagged reads here. The engine builds its own items from
            // the cluster, so there is no call to pack.
            for (auto& l : s.lists) c.reads.insert(c.reads.end(), l.begin(), l.end());
            SingleReadClusterArray out;
            MatchLog log;
            model.groupSingle(c, out, &log, variant ? &pool : nullptr);
            std::map<std::string, uint32_t> sizes;
            size_t total = 0;
            for (const auto& f : out) {
                sizes[f.text] = (uint32_t)f.reads.size();
                total += f.reads.size();
            }
            // No read may be lost or listed twice, whatever was merged. The comparison of sizes
            // alone would miss a fault shared by both variants.
            EXPECT_EQ(total, c.reads.size());
            if (variant == 0)
                reference = sizes;
            else
                EXPECT_EQ(sizes, reference) << "mode " << mode;
            if (mode % 10 == 0 || mode == -2) EXPECT_LT(out.size(), spec.size()) << "mode " << mode << " merged nothing";
        }
    }
    pool.stop();
}

// ---- segments and minimizers ----------------------------------------------------------------------------------

TEST(SegmentMatching, MergesAcrossTheSecondSegment) {
    ItemSet s;
    // Split at 8, the first two barcodes share AAAAAAAG and differ by one base in what follows.
    // The third shares CCCT with the second, but eight bases of its first segment differ.
    s.add("AAAAAAAGCCCC", 5);
    s.add("AAAAAAAGCCCT", 1);
    s.add("TTTTTTTTCCCT", 1);  // differs in the first segment by more than one base: never in its run
    s.pack(8);
    Model model(1, 0, 10);
    MatchLog log;
    // The last two arguments are the barcode length and the segment width; the width has to be the
    // one used for packing.
    groupBySegments(model, s.items, &log, nullptr, 12, 8);
    const auto counts = s.counts();
    EXPECT_EQ(counts.at("AAAAAAAGCCCC"), 6u);
    EXPECT_EQ(counts.at("AAAAAAAGCCCT"), 0u);
    EXPECT_EQ(counts.at("TTTTTTTTCCCT"), 1u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].distance, 1);
}

TEST(MinimizerMatching, SketchWindows) {
    std::vector<std::pair<uint64_t, int32_t>> mm;
    // 19 bases against k + w = 20: not even one window fits.
    computeMinimizers("ACGTACGTACGTACGTACG", 19, 15, 5, mm);
    EXPECT_TRUE(mm.empty()) << "shorter than k + w";
    computeMinimizers("", 0, 15, 5, mm);
    EXPECT_TRUE(mm.empty());
    const std::string bc = "ACGTTGCAACGTAGCTAGCA";
    computeMinimizers(bc.c_str(), 20, 15, 5, mm);
    // 20 bases hold 20 - 15 - 5 + 1 = 1 window, hence a single entry.
    ASSERT_EQ(mm.size(), 1u);
    // The smallest hash of the k-mers at 0..4 (the one at 5, which ends the barcode, is in no window).
    uint64_t best = UINT64_MAX;
    int at = -1;
    for (int i = 0; i < 5; ++i) {
        uint64_t v = 0;
        // The first base ends up in the highest bits here, the reverse of the packed barcodes,
        // where it takes the lowest.
        for (int j = 0; j < 15; ++j) v = v << 2 | (uint64_t)(bc[(size_t)(i + j)] == 'C' ? 1 : bc[(size_t)(i + j)] == 'G' ? 2 : bc[(size_t)(i + j)] == 'T' ? 3 : 0);
        const uint64_t h = wangHash64(v);
        // On equal hashes the later position is taken.
        if (h <= best) {
            best = h;
            at = i;
        }
    }
    EXPECT_EQ(mm[0], std::make_pair(best, at));
    // Pins the hash function to a fixed value. The check above uses the same function on both
    // sides and would not notice a change in it.
    EXPECT_EQ(wangHash64(0), 0x77cfa1eef01bca90ull);
    // N codes as A.
    std::vector<std::pair<uint64_t, int32_t>> a, n;
    computeMinimizers("AAAAAAAAAAAAAAAAAAAAAAAA", 24, 15, 5, a);
    computeMinimizers("AAAAANAAAAAAAAAAAAAAAAAA", 24, 15, 5, n);
    EXPECT_EQ(a, n);
    // At most one entry per window, and 24 bases have 5 windows.
    EXPECT_LE(a.size(), 24u - 15 - 5 + 1);
}

TEST(MinimizerMatching, ParentRules) {
    const std::string base = "ACGTTGCAACGTAGCTAGCAGGTC";
    std::string oneOff = base;
    // Position 22 is the last but one, so k-mers that end before it are the same in both barcodes
    // and give the index something to match on. The T there becomes A, which makes base the
    // greater text.
    oneOff[22] = 'A';
    struct Case {
        int mode;
        // Mode 90 merges a lone child but not one of 2 reads. Mode 91 goes by 2 x child - 1: a
        // child of 3 needs a parent of 5, so 4 is refused.
        int parentCount, childCount;
        bool merged;
    } cases[] = {{90, 1, 1, true}, {90, 5, 2, false}, {91, 5, 3, true}, {91, 4, 3, false}};
    for (const Case& c : cases) {
        ItemSet s;
        // Equal counts: the greater barcode (base) is the parent.
        const bool equalCounts = c.parentCount == c.childCount;
        // The child is item 0 in each case, which is what the check below looks at.
        s.add(equalCounts ? oneOff : base, c.childCount);
        s.add(equalCounts ? base : oneOff, c.parentCount);
        s.pack(8);
        Model model(1, 0, c.mode);
        correctByMinimizerIndex(model, s.items, nullptr, nullptr);
        EXPECT_EQ(s.items[0].count == 0, c.merged) << c.mode << " " << c.parentCount << "/" << c.childCount;
    }
}

// ---- the engine -----------------------------------------------------------------------------------------------

TEST(GroupingEngine, DefaultSettingsMergeASingletonPair) {
    TaggedReads rs;
    PairedReadCluster pc;
    pc.name = "P";
    rs.fill(pc, "AAAA", 5);
    rs.fill(pc, "AAAT", 1);
    Model model;
    PairedReadClusterArray out;
    MatchLog log;
    model.groupPaired(pc, out, &log, nullptr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "AAAA");
    EXPECT_EQ(out[0].name, "AAAA-P");
    EXPECT_EQ(out[0].pairs.size(), 6u);
    // One pair moves, but both of its mates are logged, first mate before second. They belong to
    // pair 5, the single AAAT.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].distance, 1);
    EXPECT_EQ(log[0].read, pc.pairs[5].first);
    EXPECT_EQ(log[1].read, pc.pairs[5].second);

    SingleReadCluster sc;
    rs.fill(sc, "AAAA", 5);
    rs.fill(sc, "AAAT", 1);
    // Untagged reads take no part in matching: they stay a family of 2 ahead of the merged 5 + 1.
    rs.fill(sc, nullptr, 2);
    SingleReadClusterArray sout;
    log.clear();
    model.groupSingle(sc, sout, &log, nullptr);
    ASSERT_EQ(sout.size(), 2u);
    EXPECT_EQ(sout[0].reads.size(), 2u);
    EXPECT_EQ(sout[1].reads.size(), 6u);
    // A single read that moves gives one entry, where the pair gave two.
    EXPECT_EQ(log.size(), 1u);

    SingleReadClusterArray empty;
    // An empty cluster gives no family at all, not an empty untagged one.
    model.groupSingle(SingleReadCluster(), empty, nullptr, nullptr);
    EXPECT_TRUE(empty.empty());
}

TEST(GroupingEngine, BarcodeLengthLimit) {
    TaggedReads rs;
    Model model;
    // The last length allowed and the first refused.
    for (int len : {64, 65})
        for (bool oneBarcode : {false, true}) {
            SingleReadCluster c;
            rs.fill(c, std::string((size_t)len, 'A').c_str(), 2);
            // With one barcode there is nothing to match, yet the limit has to hold there too, so
            // both shapes of cluster are tried.
            if (!oneBarcode) rs.fill(c, std::string((size_t)len, 'C').c_str(), 1);
            SingleReadClusterArray out;
            const std::string err = testsupport::errorOf([&] { model.groupSingle(c, out, nullptr, nullptr); });
            EXPECT_EQ(err, len == 64 ? "" : "Cannot support barcode length more than 64bp") << len;
            // At 64 the two barcodes differ in every base and stay apart, hence 2 families. After
            // the error the output must still be empty, without a partial result.
            EXPECT_EQ(out.size(), len == 64 ? (oneBarcode ? 1u : 2u) : 0u) << len << " " << oneBarcode;
        }
}

}  // namespace
