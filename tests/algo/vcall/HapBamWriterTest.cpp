/*
 * Checks how haplotypes and realigned reads become BAM records, how those records are ordered, and
 * how shard files merge into one indexed BAM. Hand-made reads and haplotypes pass through HapRead
 * or RealignedRead, or through haplotypeRecord and readRecord, and the results are compared field
 * by field. The shard test follows the whole path: push into a shard writer, close it, merge the
 * shards in order into the final writer, close that, and read the file back. Helper reads and
 * haplotypes own the text that their base-class pointers refer to, so they must outlive whatever
 * is built from them.
 */
#include "algo/assembler/CigarUtils.h"
#include "algo/vcall/HapBamWriter.h"
#include "readdata/bam/BAMHandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

// Two contigs, so tid 0 is chr1 and tid 1 is chr2, and one read group whose id the read-back
// records must carry.
const char kHeader[] = "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n"
                       "@RG\tID:grp1\tSM:s1\n";

struct Fixture {
    // Member order matters: rfh is built from this header and spec takes the address of rfh, so
    // each must be declared after the one it uses.
    std::unique_ptr<bam_header_t, void (*)(bam_header_t*)> inHeader{
        bam_header_from_text(kHeader, strlen(kHeader)), bam_header_destroy};
    ReadFileHeader rfh{{"in.bam"}, {inHeader.get()}};
    BamHeaderSpec spec{&rfh};
    Fixture() {
        spec.contigs = rfh.contigs;
        spec.addProgram("hapbam", "test", "");
    }
};

// A read with its own bases, qualities and CIGAR.
struct TestRead : Read {
    // Storage behind the raw pointers of Read. The constructor points name, bases, quals and cigar
    // into these members, so a memberwise copy would still point into the object it came from.
    std::string nameText, seq;
    std::vector<uint8_t> q;
    Cigar c;
    TestRead(const std::string& n, int contig, uint32_t start, const std::string& s, const std::string& cigarText,
             const ReadGroup* group = nullptr)
        : nameText(n), seq(s), q(s.size(), 30), c(parseCigar(cigarText)) {
        name = nameText.c_str();
        bases = seq.c_str();
        quals = q.data();
        len = (int)s.size();
        tid = contig;
        pos = start;
        // Only CIGAR operations that consume the reference count: 5S20M at 100 ends at 120,
        // although the read has 25 bases.
        end = start + c.getReferenceLength();
        mapq = 33;
        cigar = const_cast<uint32_t*>(c.data());
        n_cigar = (int)c.size();
        rg = group;
        mtid = -1;
        mpos = (uint32_t)-1;
    }
};

struct Hap : Haplotype {
    std::string text;
    // refLen is given apart from the text because the two may differ: 2D8M has 8 bases but covers
    // 10 on the reference.
    Hap(const std::string& s, int start, int refLen, const std::string& cigarText) : text(s) {
        bases = text.data();
        length = text.size();
        loc = {start, start + refLen, "chr1"};
        cigar = parseCigar(cigarText);
    }
};

std::string cigarOf(const Read& r) { return cigarToString(r.n_cigar, r.cigar); }

// Gives empty text when the tag is absent or yields no string, so a missing tag shows up as an
// empty field in readBack instead of a null pointer.
std::string tag(const bam1_t* b, const char* t) {
    const uint8_t* p = bam_aux_find(b, t);
    const char* s = p ? bam_aux_string(p) : nullptr;
    return s ? s : "";
}

TEST(HapRead, PseudoReadOfAHaplotype) {
    TestRead templ("t", 1, 500, "ACGT", "4M");
    templ.isize = 300;
    Hap h("ACGTTGCA", 1000, 10, "2D8M");
    // Only the contig is seen to come from the template: its insert size of 300 does not reach the
    // record. The leading 2D moves pos from 1000 to 1002, while mpos keeps the unshifted 1000.
    HapRead r(h, templ);
    EXPECT_STREQ(r.name, "HAPLOTYPE");
    EXPECT_EQ(r.len, 8);
    // Compares pointers: the pseudo read shares the haplotype's bases, so the haplotype has to
    // stay alive while the read is in use.
    EXPECT_EQ(r.bases, h.bases);
    for (int i = 0; i < r.len; i++) EXPECT_EQ(r.quals[i], 40);
    EXPECT_EQ(r.mapq, 60);
    EXPECT_EQ(r.flag, 0x40);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.isize, 0);
    EXPECT_EQ(r.tid, 1);
    EXPECT_EQ(r.pos, 1002u);   // past the leading deletion, which the record leaves out
    EXPECT_EQ(r.mpos, 1000u);
    EXPECT_EQ(r.end, 1010u);
    EXPECT_EQ(cigarOf(r), "8M");
}

TEST(RealignedRead, FromHaplotypeAlignment) {
    TestRead read("r1", 0, 90, "AAAAACCCCCGGGGGTTTTT", "20M");
    ReadClip clip;
    clip.read = &read;
    clip.soff = 5;
    clip.eoff = 15;
    // The CIGAR is relative to position 100. Its leading 2D is dropped and moves the start to 102,
    // and 10M then ends at 112. Only the window's bases, offsets 5 to 15, are kept.
    RealignedRead r(clip, 100, parseCigar("2D10M"), 3, false);
    EXPECT_EQ(r.pos, 102u);
    EXPECT_EQ(r.end, 112u);
    EXPECT_EQ(cigarOf(r), "10M");
    EXPECT_EQ(std::string(r.bases, r.len), "CCCCCGGGGG");
    EXPECT_EQ(r.haplotypeIndex, 3);
    // The constructor also rewrites the clip it was given: it now refers to the new read, with
    // offsets counted from that read's first base, so the clip must not be used after r is gone.
    EXPECT_EQ(clip.read, &r);
    EXPECT_EQ(clip.soff, 0);
    EXPECT_EQ(clip.eoff, 10);
    EXPECT_EQ(clip.sloc, 102u);
    EXPECT_EQ(clip.eloc, 112u);

    ReadClip clip2;
    clip2.read = &read;
    clip2.soff = 0;
    clip2.eoff = 10;
    // With the last argument true, an insertion at the edge of the alignment comes out as a soft
    // clip, since no aligned base lies beyond it.
    RealignedRead ins(clip2, 100, parseCigar("3I7M"), 0, true);
    EXPECT_EQ(cigarOf(ins), "3S7M");
    ReadClip clip3 = clip2;
    // Building ins has already pointed clip2, and so this copy, at ins; the source read is put
    // back for a fresh start.
    clip3.read = &read;
    // Both edge insertions become clips, and only 6M consumes the reference, so the end is 100 + 6
    // = 106.
    RealignedRead both(clip3, 100, parseCigar("2I6M2I"), 0, true);
    EXPECT_EQ(cigarOf(both), "2S6M2S");
    EXPECT_EQ(both.end, 106u);
}

TEST(RealignedRead, ClipWindowAsARead) {
    struct Row {
        const char* cigar;
        uint32_t pos;
        // Half-open offsets into the read's bases. In the first row, offset 2 keeps three of the
        // five clipped bases, so the window starts at 100 - 3 = 97, and its 13 bases all come out
        // as matches up to 110.
        int soff, eoff;
        uint32_t sloc, eloc;
        const char* out;
        uint32_t outPos, outEnd;
    } rows[] = {
        {"5S20M", 100, 2, 15, 97, 110, "13M", 97, 110},        // clipped bases kept by the window
        {"5S20M", 100, 5, 25, 100, 120, "20M", 100, 120},      // clip outside the window
        {"10M2I10M", 0, 5, 17, 5, 15, "5M2I5M", 5, 15},
        {"2H10M3D10M", 50, 0, 20, 50, 73, "10M3D10M", 50, 73},
        {"10M4S", 10, 3, 14, 13, 24, "11M", 13, 24},           // trailing clip inside the window
        {"10M4S", 10, 3, 10, 13, 20, "7M", 13, 20},
    };
    for (const Row& row : rows) {
        // Cuts the bases to what the CIGAR consumes, 25 for 5S20M and 14 for 10M4S; hard clips and
        // deletions take none.
        TestRead read("r", 0, row.pos, std::string(30, 'A').substr(0, parseCigar(row.cigar).getQueryLength()),
                      row.cigar);
        ReadClip clip;
        clip.read = &read;
        clip.soff = row.soff;
        clip.eoff = row.eoff;
        clip.sloc = row.sloc;
        clip.eloc = row.eloc;
        RealignedRead r(clip, false);
        EXPECT_EQ(cigarOf(r), row.out) << row.cigar;
        EXPECT_EQ(r.pos, row.outPos) << row.cigar;
        EXPECT_EQ(r.end, row.outEnd) << row.cigar;
        EXPECT_EQ(r.len, row.eoff - row.soff) << row.cigar;
        // No haplotype alignment was given to this constructor, which is what -1 stands for.
        EXPECT_EQ(r.haplotypeIndex, -1);
    }
    // A window whose start disagrees with the clipped bases it holds.
    TestRead read("r", 0, 100, std::string(25, 'A'), "5S20M");
    // Starting at offset 0, the window takes in all five clipped bases, which puts its start at
    // 100 - 5 = 95. The 96 given here contradicts that, and the constructor raises an error
    // instead of producing a read.
    ReadClip bad;
    bad.read = &read;
    bad.soff = 0;
    bad.eoff = 15;
    bad.sloc = 96;
    bad.eloc = 130;
    EXPECT_EQ(testsupport::errorOf([&] { RealignedRead r(bad, false); }), "clip.eloc < clip.sloc + opl");
}

TEST(HapBamWriter, ReadMappingQuality) {
    // The sign of a NaN in first place changes the result: the positive one gives 0, the negative
    // one gives back the third argument, 33.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        // Log10 likelihoods, one per haplotype. The quality is ten times the gap between the best
        // two: -1.0 and -1.5 give 5, -1.0 and -3.04 give 20. It is capped at 254, which a lone
        // haplotype also gets, and a tie gives 0.
        std::vector<double> lk;
        int expected;
    } rows[] = {
        {{-1.0, -3.04}, 20},   {{-3.0, -1.0, -1.5}, 5},  {{-1.0}, 254},
        {{-1.0, -40.0}, 254},  {{-1.0, -INFINITY}, 254}, {{-INFINITY, -INFINITY}, 0},
        {{nan, -1.0}, 0},      {{-nan, -1.0}, 33},       {{-2.0, -2.0}, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(HapBamWriter::readMappingQuality(r.lk.data(), (int)r.lk.size(), 33), r.expected) << r.lk[0];
}

TEST(HapBamWriter, RecordOrder) {
    auto make = [](int tid, int pos, uint16_t flag, const char* name, uint8_t mapq) {
        bam1_t* b = bam_init();
        bam_build(b, name, (int)strlen(name), flag, tid, pos, pos + 1, mapq, 0, nullptr, -1, -1, 0, 0, nullptr,
                  nullptr, 0, nullptr);
        return b;
    };
    std::vector<bam1_t*> in{make(1, 5, 0, "a", 0),    make(0, 9, 0, "a", 0),  make(0, 5, 0x10, "a", 0),
                            make(0, 5, 0, "b", 0),    make(0, 5, 0, "a", 7),  make(0, 5, 0x40, "a", 0),
                            make(0, 5, 0, "a", 0)};
    // Copies the pointers only; in keeps the original order for the expected list and frees each
    // record once at the end.
    std::vector<bam1_t*> sorted = in;
    std::sort(sorted.begin(), sorted.end(), HapBamWriter::recordLess);
    // Shows the rank of the keys: contig, position, strand, name, flag, mapping quality. Forward
    // "b" precedes reverse "a", so strand outranks name; "a" with flag 0x40 precedes "b", so name
    // outranks flag; and quality 7 with flag 0 precedes flag 0x40 with quality 0.
    std::vector<bam1_t*> expected{in[6], in[4], in[5], in[3], in[2], in[1], in[0]};
    EXPECT_EQ(sorted, expected);
    for (bam1_t* b : in) bam_destroy(b);
}

// Records of one region of a shard: the haplotypes and one read per haplotype.
void addRegion(HapBamWriter& w, const Read& templ, const ReadGroup* rg, uint32_t s, uint32_t e, int tid = 0) {
    // Comes before the region's first push; every record pushed below starts at s or later.
    w.flushBefore((int)s);
    std::string refText(e - s, 'A');
    Hap ref(refText, (int)s, (int)(e - s), std::to_string(e - s) + "M");
    // Built in place without a copy, as C++17 guarantees, so its pointers into its own strings
    // stay valid.
    TestRead t2 = TestRead("t", tid, s, "A", "1M");
    // Both records describe the same haplotype and differ only in the index, which ends up as _H0
    // and _H1 in the tag.
    for (size_t i = 0; i < 2; i++) w.push(HapBamWriter::haplotypeRecord(ref, t2, s, e, i));
    (void)templ;
    for (size_t k = 0; k < 3; k++) {
        TestRead read("read" + std::to_string(s) + "_" + std::to_string(k), tid, s + 5 * (uint32_t)k,
                      std::string(20, 'A'), "20M", rg);
        ReadClip clip;
        clip.read = &read;
        clip.soff = 0;
        clip.eoff = 20;
        clip.sloc = read.pos;
        clip.eloc = read.end;
        RealignedRead rr(clip, s + 5 * (uint32_t)k, parseCigar("20M"), (int)k % 2, true);
        // The gaps are 0, 0.1 and 0.2, so the three reads get mapping qualities 0, 1 and 2, which
        // the read-back text checks.
        const double lk[2] = {-1.0, -1.0 - 0.1 * (double)k};
        w.push(HapBamWriter::readRecord(rr, s, e, k, lk, 2));
    }
}

std::vector<std::string> readBack(const std::string& path) {
    std::unique_ptr<BAMHandle> h(openBamHandle(path.c_str(), nullptr, 0));
    // Starts null and is filled by the first read; the same record is reused for every read and
    // freed once after the loop.
    bam1_t* b = nullptr;
    std::vector<std::string> out;
    while (h->bam_read1(b) > 0)
        out.push_back(std::to_string(b->core.tid) + ":" + std::to_string(b->core.pos) + ":" + bam_get_qname(b) +
                      ":" + tag(b, "ZH") + ":" + tag(b, "ZR") + ":" + tag(b, "RG") + ":" +
                      std::to_string(b->core.qual));
    bam_destroy(b);
    return out;
}

TEST(HapBamWriter, ShardsMergeWithSharedBoundaryRegion) {
    TempDir dir;
    Fixture f;
    const ReadGroup* rg = f.rfh.readGroups[0];
    std::map<std::string, std::string> options{{"bam_compression", "1"}};
    HapBamWriter final(f.rfh, f.spec, options);
    TestRead templ("t", 0, 0, "A", "1M");
    const std::string out = dir.file("out.bam");
    final.open(out.c_str());
    // The value before anything has been merged; -1 would be the contig of an unplaced record.
    EXPECT_EQ(final.lastTid, -2);
    // Shard 1: regions [1000,1200) and the boundary region [1200,1400); shard 2 repeats the boundary region.
    std::vector<std::string> shards;
    for (int k = 0; k < 3; k++) {
        HapBamWriter shard(final);
        EXPECT_TRUE(shard.shardMode);
        EXPECT_EQ(shard.header, final.header);
        shards.push_back(dir.file("shard" + std::to_string(k) + ".bam"));
        shard.open(shards.back().c_str());
        if (k == 0) {
            addRegion(shard, templ, rg, 1000, 1200);
            addRegion(shard, templ, rg, 1200, 1400);
        } else if (k == 1) {
            addRegion(shard, templ, rg, 1200, 1400);
            addRegion(shard, templ, rg, 1400, 1600);
            // Starts at 100 on chr2, below the earlier chr1 regions, so contig has to rank before
            // position when the shards are joined.
            addRegion(shard, templ, rg, 100, 300, 1);
        }  // shard 2 writes nothing
        shard.close();
        EXPECT_EQ(shard.writer, nullptr);
    }
    // Shards are merged in genome order because lastTid and lastEnd carry the end of the last
    // region forward. With 0 and 1400 stored here, the repeated region [1200,1400) of the next
    // shard is left out.
    final.merge(shards[0].c_str());
    EXPECT_EQ(final.lastTid, 0);
    EXPECT_EQ(final.lastEnd, 1400);
    final.merge(shards[1].c_str());
    EXPECT_EQ(final.lastTid, 1);
    EXPECT_EQ(final.lastEnd, 300);
    final.merge(shards[2].c_str());   // no records: nothing changes
    EXPECT_EQ(final.lastTid, 1);
    EXPECT_EQ(final.lastEnd, 300);
    for (const std::string& s : shards) EXPECT_FALSE(std::filesystem::exists(s)) << s;
    final.close();
    EXPECT_TRUE(std::filesystem::exists(out + ".bai"));

    const std::vector<std::string> recs = readBack(out);
    // Five regions were pushed, but the shared one counts once: four regions with two haplotypes
    // and three reads each.
    ASSERT_EQ(recs.size(), 4u * 5u);
    std::set<std::string> unique(recs.begin(), recs.end());
    EXPECT_EQ(unique.size(), recs.size());
    // The two haplotype records of a region have equal sort keys: either may come first.
    EXPECT_EQ(std::min(recs[0], recs[1]), "0:1000:HAPLOTYPE:A1000_1200_H0:::60");
    EXPECT_EQ(std::max(recs[0], recs[1]), "0:1000:HAPLOTYPE:A1000_1200_H1:::60");
    EXPECT_EQ(recs[2], "0:1000:read1000_0:A1000_1200_H0:A1000_1200_H0_R0:grp1:0");
    EXPECT_EQ(recs[3], "0:1005:read1000_1:A1000_1200_H1:A1000_1200_H1_R1:grp1:1");
    // Read 2 of the chr2 region: start 100 + 5 * 2 = 110, haplotype 2 % 2 = 0, quality 2.
    EXPECT_EQ(recs.back(), "1:110:read100_2:A100_300_H0:A100_300_H0_R2:grp1:2");

    if (testsupport::haveTool("samtools")) {
        EXPECT_EQ(testsupport::runCommand("samtools quickcheck " + out), 0);
        std::string a, b;
        testsupport::runCommand("samtools view " + out, &a);
        // Sorting again must leave the text unchanged, which shows that the merged file is already
        // in coordinate order. Header lines are removed because the plain view prints none.
        testsupport::runCommand("samtools sort -O sam " + out + " | grep -v '^@'", &b);
        EXPECT_EQ(a, b);
        std::string hdr;
        testsupport::runCommand("samtools view -H " + out, &hdr);
        EXPECT_NE(hdr.find("@RG\tID:grp1\tSM:s1"), std::string::npos);
        EXPECT_NE(hdr.find("@PG\tID:hapbam"), std::string::npos);
        EXPECT_NE(hdr.find("@HD\tVN:1.5\tSO:coordinate"), std::string::npos);
    }
}

TEST(HapBamWriter, FailuresAreReported) {
    TempDir dir;
    Fixture f;
    HapBamWriter final(f.rfh, f.spec, {});
    const std::string bad = dir.file("missing/out.bam");
    const std::string err = testsupport::errorOf([&] { final.open(bad.c_str()); });
    EXPECT_EQ(err, "Error: Failed to write to " + bad + ": No such file or directory\n");
    // After the failed open there is no writer, so close and merge both raise an error; the same
    // object can still be opened later in this test.
    EXPECT_EQ(testsupport::errorOf([&] { final.close(); }), "writer != nullptr");
    EXPECT_EQ(testsupport::errorOf([&] { final.merge("x"); }), "writer != nullptr");

    // A full device: the failure shows at the latest when the file is finished.
    if (std::filesystem::exists("/dev/full")) {
        HapBamWriter shard(final);
        // Open, all pushes and close run inside one errorOf because the write error may surface in
        // any of them.
        std::string e = testsupport::errorOf([&] {
            shard.open("/dev/full");
            Hap h(std::string(5000, 'C'), 10, 5000, "5000M");
            TestRead templ("t", 0, 0, "A", "1M");
            for (int i = 0; i < 200; i++) shard.push(HapBamWriter::haplotypeRecord(h, templ, 10, 5010, i));
            shard.close();
        });
        EXPECT_EQ(e, "Error: Failed to write to /dev/full: No space left on device\n");
    }

    // A shard without its region tag, and a shard that cannot be read.
    const std::string out = dir.file("out.bam");
    final.open(out.c_str());
    // Finding the prefix at position 0 is a starts-with test; the reason that follows it is not
    // compared.
    EXPECT_EQ(testsupport::errorOf([&] { final.merge(dir.file("none.bam").c_str()); })
                  .rfind("Error: Failed to read " + dir.file("none.bam") + ": ", 0),
              0u);
    HapBamWriter shard(final);
    const std::string s = dir.file("s.bam");
    shard.open(s.c_str());
    TestRead untagged("u", 0, 10, "ACGT", "4M");
    bam1_t* b = bam_init();
    // Converted directly instead of through readRecord, so the record carries no region tag.
    untagged.toBam(b);
    shard.push(b);
    shard.close();
    // Set by hand as if an earlier merge had ended on chr1, the contig of the untagged record.
    final.lastTid = 0;
    EXPECT_EQ(testsupport::errorOf([&] { final.merge(s.c_str()); }), "tagAI");
    EXPECT_TRUE(std::filesystem::exists(s));  // kept: it was not read to its end
    final.close();
}

}  // namespace
