// LongReadDedup: the grouping of one window (keys, tolerance chains, survivors, cluster keys) and the algo through
// the driver on simulated long reads against a python recount of the groups, with and without UMIs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "algo/dedup/LongReadDedup.h"
#include "algo/umi/UmiContext.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "support/TestSupport.h"
#include "DedupTestUtil.h"

namespace {

using deduptest::Reads;
using testsupport::runCommand;

// Tags a read with CB. The length counts the closing NUL, which a Z tag stores, and init runs
// again after the push so that what the read takes from its record includes the new tag.
BAMRead* withCb(BAMRead* r, const char* cb) {
    bam_aux_push(&r->bam, "CB", 'Z', (int)strlen(cb) + 1, cb);
    r->init(&r->bam);
    return r;
}

// A std::set of pointers is ordered by address, which varies between runs; names give a stable
// value to compare with the expected set.
std::set<std::string> namesOf(const std::set<Read*>& dups) {
    std::set<std::string> n;
    for (Read* r : dups) n.insert(r->name);
    return n;
}

// Each table row is one window marked without a UMI context, so the outcome is read from the dups
// set. Survivors follow the order start, then end, then score, as in the python recount below.
TEST(LongReadDedupMark, GroupsAndSurvivors) {
    struct Case {
        const char* title;
        // Largest gap that links two neighbours, not the width of a group. In the 100/103/106 row
        // the gaps are 3 and 3, so with 4 the reads form one group although its outer starts are 6
        // apart. Their ends agree: 100+50, 103+47 and 106+44 are each 150. With -1, starts 100 and
        // 101 stay apart.
        int tol;
        int end5;
        std::vector<std::tuple<const char*, int, const char*, int, const char*>> reads;  // name, pos, cigar, q, CB
        // Names expected to be marked; the survivor is left out. In the chain row c survives with
        // the lowest qualities, because its start of 106 is the largest and the score is compared
        // last. In the row with 50M and 60M the ends are 150 and 160, 10 apart and beyond the
        // tolerance of 4, so nothing is marked.
        std::set<std::string> dups;
    } cases[] = {
        {"one candidate", 4, 0, {{"a", 100, "50M", 30, ""}}, {}},
        {"higher score survives", 0, 0, {{"a", 100, "50M", 30, ""}, {"b", 100, "50M", 35, ""}}, {"a"}},
        {"chain 100/103/106", 4, 0,
         {{"a", 100, "50M", 40, ""}, {"b", 103, "47M", 40, ""}, {"c", 106, "44M", 20, ""}}, {"a", "b"}},
        {"skips differ", 4, 0, {{"a", 100, "20M100N30M", 30, ""}, {"b", 100, "20M90N30M", 35, ""}}, {}},
        {"one CB only", 4, 0, {{"a", 100, "50M", 30, "AAAC"}, {"b", 100, "50M", 35, ""}}, {}},
        {"same CB", 4, 0, {{"a", 100, "50M", 30, "AAAC"}, {"b", 101, "50M", 35, "AAAC"}}, {"a"}},
        {"ends beyond tolerance", 4, 0, {{"a", 100, "50M", 30, ""}, {"b", 100, "60M", 35, ""}}, {}},
        {"negative tolerance: runs only", -1, 0, {{"a", 100, "50M", 30, ""}, {"b", 101, "50M", 35, ""}}, {}},
    };
    for (const Case& c : cases) {
        Reads rs;
        std::list<Read*> reads;
        for (const auto& [name, pos, cigar, q, cb] : c.reads) {
            BAMRead* r = rs.add(name, 0, 0, pos, cigar, q);
            // Without a CB text no tag is pushed at all, so the read tests a missing barcode and
            // not a blank one.
            if (*cb) withCb(r, cb);
            reads.push_back(r);
        }
        std::set<Read*> dups;
        // The window 0 to 100000 covers the positions used here. std::max keeps the derived
        // tolerance at 0 when tol is negative: -1 gives 0, 4 gives 40.
        markLongReadDups(0, 0, 100000, reads, 0x20B04, c.tol, 10 * std::max(c.tol, 0), c.end5, {0, 1, 0}, dups,
                         nullptr, nullptr, nullptr, 0);
        EXPECT_EQ(namesOf(dups), c.dups) << c.title;
    }
    // Equal keys and scores: the byte-wise smallest name survives, whatever the list's order (a window's list
    // order follows the piece and step layout).
    for (const bool reversed : {false, true}) {
        Reads rs;
        std::list<Read*> reads;
        for (const char* name : {"m_7", "m_7_dupA", "m_7_dupB", "m_70"})
            reads.push_back(rs.add(name, 0, 0, 100, "50M", 30));
        // The expected survivor m_7 is first in the one order and last in the other, so a rule
        // that keeps whichever read comes first or last would fail one of them. m_7 is a prefix of
        // the other names and therefore sorts before them.
        if (reversed) reads.reverse();
        for (const int tol : {0, 4}) {
            std::set<Read*> dups;
            markLongReadDups(0, 0, 100000, reads, 0x20B04, tol, 40, 0, {0, 1, 0}, dups, nullptr, nullptr, nullptr, 0);
            EXPECT_EQ(namesOf(dups), (std::set<std::string>{"m_70", "m_7_dupA", "m_7_dupB"})) << reversed << tol;
        }
    }
    // 5' only: a forward read at 100 and a reverse read whose end is 100.
    Reads rs;
    // The reverse read covers 51 to 51+49 = 100, so its 5' end meets the start of f although the
    // strands differ. Its score is higher, 49*35 = 1715 against 50*30 = 1500, so f is the one
    // marked.
    std::list<Read*> reads{rs.add("f", 0, 0, 100, "50M", 30), rs.add("r", 0x10, 0, 51, "49M", 35)};
    std::set<Read*> dups;
    markLongReadDups(0, 0, 100000, reads, 0x20B04, 4, 40, 1, {0, 1, 0}, dups, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(namesOf(dups), (std::set<std::string>{"f"}));
    // A secondary read is no candidate without UMIs.
    Reads rs2;
    // s would win on score, but its flag 0x100 is in the mask 0x20B04. That leaves p alone in its
    // group, and nothing is marked.
    std::list<Read*> sec{rs2.add("p", 0, 0, 100, "50M", 30), rs2.add("s", 0x100, 0, 100, "50M", 35)};
    // The set still holds f from the call before, which would make the check for an empty set
    // fail.
    dups.clear();
    markLongReadDups(0, 0, 100000, sec, 0x20B04, 4, 40, 0, {0, 1, 0}, dups, nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(dups.empty());
}

// Rebuilds the key by hand, so the field order, the integer width and the text form are pinned: a
// change to one of them changes the expected string.
TEST(LongReadDedupMark, ClusterKeyIsTheReversedCrcText) {
    LongReadInfo r;
    r.library = 1;
    r.start = 100;
    r.end = 2000;
    r.refSkips = {{300, 400}};
    r.mapped = 1;
    unsigned char bytes[4 * 5 + 2];
    // Hash order: library, start, end, then the start and end of the skip, as 32-bit integers in
    // the machine's byte order. Two single bytes follow, 22 bytes in total.
    const int32_t v[5] = {1, 100, 2000, 300, 400};
    memcpy(bytes, v, sizeof v);
    bytes[20] = 0;
    bytes[21] = 1;
    char hex[9];
    // The zero padding keeps the text at eight digits, plus the NUL. A CRC of 0x0012abcd would
    // print as 0012abcd and give the key dcba2100; without padding the zeros at its end would be
    // lost.
    snprintf(hex, sizeof hex, "%08x", (unsigned)crc32(0, bytes, sizeof bytes));
    std::string reversed(hex);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(longReadClusterKey(r), reversed);
}

// With a UMI context and a queue, the results are read from the queued records, through their
// flags and MI tags, and the dups set is not checked.
TEST(LongReadDedupMark, UmiFamiliesPassThroughAndKeepOne) {
    Reads rs;
    std::list<Read*> reads;
    for (const auto& [name, rx, q] : std::vector<std::tuple<const char*, const char*, int>>{
             {"a", "AAAA", 30}, {"b", "AAAA", 35}, {"c", "AAAT", 30}, {"d", "CCGG", 30}}) {
        BAMRead* r = rs.add(name, 0, 0, 100, "50M", q);
        // Length 5 is four bases and the NUL, so the RX texts in the table must have exactly four
        // characters.
        bam_aux_push(&r->bam, "RX", 'Z', 5, rx);
        r->init(&r->bam);
        reads.push_back(r);
    }
    reads.push_back(rs.add("qc", 0x200, 0, 100, "50M"));      // excluded: passes through once
    reads.push_back(rs.add("late", 0x200, 0, 5000, "50M"));   // outside [f, c): not copied by this step
    UmiContext ctx(nullptr);
    // The tag option is set before the consensus callers are initialised; keep this order.
    ctx.setOptions({{"umi_tag", "RX"}});
    ctx.initConsensusCallers();
    std::set<Read*> dups;
    UmiOutputQueue queue;
    // Clearing 0x904 turns the mask into 0x20200: unmapped, secondary and supplementary reads are
    // no longer excluded, while 0x200 still is, which is why qc is passed over. The window ends at
    // 1000, so late at 5000 lies outside it.
    markLongReadDups(0, 0, 1000, reads, 0x20B04 & ~0x904u, 4, 40, 0, {0, 1, 0}, dups, &ctx, &queue, nullptr, 0);
    std::map<std::string, int> flags;
    std::map<std::string, std::string> mi;
    // The loop frees each queued record, so flag and MI are copied into the maps first; the text
    // from bam_aux_string must not be used after bam_destroy.
    for (auto& [b, rg] : queue) {
        flags[bam_get_qname(b)] = b->core.flag;
        if (uint8_t* p = bam_aux_find(b, "MI")) mi[bam_get_qname(b)] = bam_aux_string(p);
        bam_destroy(b);
    }
    // The five names are a, b, c, d and qc; late must be missing. The assertion stops the test
    // here, because operator[] below would quietly insert 0 for an absent name.
    ASSERT_EQ(flags.size(), 5u);
    EXPECT_EQ(flags["qc"], 0x200);
    EXPECT_FALSE(mi.count("qc"));
    // AAAT (1 read) joins AAAA, whose best-scoring read survives.
    EXPECT_EQ(flags["a"] & 0x400, 0x400);
    // b scores 50*35 = 1750 against 1500 for a, so b is kept.
    EXPECT_EQ(flags["b"] & 0x400, 0);
    EXPECT_EQ(flags["c"] & 0x400, 0x400);
    EXPECT_EQ(flags["d"] & 0x400, 0);
    EXPECT_EQ(mi["a"], mi["c"]);
    EXPECT_NE(mi["a"], mi["d"]);
}

// The python recount of the long-read groups: keys, tolerance components (chains), survivors.
const char* kRecount = R"PY(
import sys, subprocess, collections
bam, tol = sys.argv[1], int(sys.argv[2])
fragments = len(sys.argv) > 3  # single-end fragments of Dedup: the 3' end without its clips
recs = []
for line in subprocess.run(['samtools', 'view', bam], capture_output=True, text=True).stdout.splitlines():
    f = line.split('\t')
    flag, pos, cigar = int(f[1]), int(f[3]) - 1, f[5]
    if flag & 0xB04:
        continue
    ops, num = [], ''
    for ch in cigar:
        if ch.isdigit(): num += ch
        else: ops.append((int(num), ch)); num = ''
    lead = 0
    for n, o in ops:
        if o == 'S': lead += n
        elif o != 'H': break
    trail = 0
    for n, o in reversed(ops):
        if o == 'S': trail += n
        elif o != 'H': break
    p, skips = pos, []
    for n, o in ops:
        if o == 'N': skips.append((p, p + n))
        if o in 'MDN=X': p += n
    tags = dict((t[:2], t[5:]) for t in f[11:])
    score = sum(ord(c) - 33 for c in f[10] if 15 <= ord(c) - 33 <= 127)
    key = (tags.get('CB'), tuple(skips))
    recs.append((key, pos - lead, p - trail if fragments else p + trail, score, f[0]))
groups = collections.defaultdict(list)
for r in recs: groups[r[0]].append(r)
dups = set()
for key, rs in groups.items():
    rs.sort(key=lambda r: (r[1], r[2]))
    parent = list(range(len(rs)))
    def find(i):
        while parent[i] != i: parent[i] = parent[parent[i]]; i = parent[i]
        return i
    for i in range(len(rs)):
        for j in range(i + 1, len(rs)):
            if rs[j][1] - rs[i][1] > tol: break
            if abs(rs[j][2] - rs[i][2]) <= tol: parent[find(j)] = find(i)
    comps = collections.defaultdict(list)
    for i, r in enumerate(rs): comps[find(i)].append(r)
    for c in comps.values():
        best = max(c, key=lambda r: (r[1], r[2], r[3]))
        dups.update(r[4] for r in c if r is not best)
for n in sorted(dups): print(n)
)PY";

// Compares two sorted name lists, printing only the names that differ.
void expectSameNames(const std::string& got, const std::string& want, const std::string& what) {
    // Sets make the comparison independent of order and of repeated names. The 200-character limit
    // only shortens the message: it takes effect once a name has been added, so a difference still
    // leaves a string non-empty and fails the check.
    std::istringstream a(got), b(want);
    std::set<std::string> x, y;
    for (std::string n; std::getline(a, n);) x.insert(n);
    for (std::string n; std::getline(b, n);) y.insert(n);
    std::string onlyGot, onlyWant;
    for (const auto& n : x)
        if (!y.count(n) && onlyGot.size() < 200) onlyGot += n + " ";
    for (const auto& n : y)
        if (!x.count(n) && onlyWant.size() < 200) onlyWant += n + " ";
    EXPECT_TRUE(onlyGot.empty() && onlyWant.empty())
        << what << ": marked only by us: " << onlyGot << "; only by the recount: " << onlyWant;
}

class LongReadDedupDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, and this holds for every test of the
        // fixture, ArgumentErrors included.
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("python3")) GTEST_SKIP() << "no samtools";
    }
};

TEST_F(LongReadDedupDriverTest, DuplicatesEqualTheRecount) {
    testsupport::TempDir dir;
    const std::string driver = std::string(TESSARIN_BINARY_DIR) + "/driver";
    const std::string make = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-umi-bam";
    testsupport::writeFile(dir.file("recount.py"), kRecount);
    for (const std::string data : {"plain", "cells"}) {
        const std::string in = dir.file(data + ".bam"), ref = dir.file(data + ".fa");
        // The plain set groups by start and end alone; the extra options add barcodes and introns,
        // so that the CB and skip parts of the key matter too.
        const std::string extra = data == "cells" ? " --cell-barcode 4 --cells 3 --introns 0.3" : "";
        ASSERT_EQ(runCommand(make + " " + in + " --ref " + ref + " --long --long-len 300:900 --molecules 80" +
                             " --contigs 1 --contig-len 20000 --jitter 3 --seed 5" + extra),
                  0);
        // Tolerance 0 joins identical ends only, while 4 exceeds the jitter of 3 given to the
        // generator. Both rounds write the same out.bam, so its checks must finish within the
        // round.
        for (int tol : {0, 4}) {
            const std::string out = dir.file("out.bam");
            ASSERT_EQ(runCommand(driver + " -t 2 -r " + ref + " -i " + in + " --algo LongReadDedup --coord_tol " +
                                 std::to_string(tol) + " " + out + " 2>/dev/null"),
                      0);
            ASSERT_EQ(runCommand("samtools quickcheck " + out), 0);
            std::string got, want, all, input;
            runCommand("samtools view -f 0x400 " + out + " | cut -f1 | sort", &got);
            runCommand("python3 " + dir.file("recount.py") + " " + in + " " + std::to_string(tol), &want);
            expectSameNames(got, want, data + " tol " + std::to_string(tol));
            // Two empty lists would compare as equal, so this makes sure that something was
            // marked.
            EXPECT_GT(got.size(), 0u);
            runCommand("samtools view -c " + out, &all);
            runCommand("samtools view -c " + in, &input);
            // Duplicates are flagged, not removed, so the record count must not change.
            EXPECT_EQ(all, input);
        }
    }
    // UMI mode: one kept read per family, MI on every read.
    const std::string out = dir.file("umi.bam");
    // Reuses plain.bam and plain.fa from the loop above, so this step has to stay after it.
    ASSERT_EQ(runCommand(driver + " -t 2 -r " + dir.file("plain.fa") + " -i " + dir.file("plain.bam") +
                         " --algo LongReadDedup --umi_tag RX " + out + " 2>/dev/null"),
              0);
    std::string families, kept;
    runCommand("samtools view " + out + " | grep -o 'MI:Z:[^\t]*' | sort -u | wc -l", &families);
    // Kept reads are those without 0x400; uniq -d prints an MI value that occurs more than once
    // among them and needs sorted input. The C++ escape puts a real tab into the bracket, which
    // ends the match at the next field.
    runCommand("samtools view -F 0x400 " + out + " | grep -o 'MI:Z:[^\t]*' | sort | uniq -d | wc -l", &kept);
    // Without this, output lacking MI tags would also give a count of 0 below and pass.
    EXPECT_GT(std::stoi(families), 0);
    EXPECT_EQ(std::stoi(kept), 0) << "no family keeps two reads";
}

// Dedup's fragments within coord_tol (RNA mode, single-end reads with jittered starts) against the same recount.
TEST_F(LongReadDedupDriverTest, DedupFragmentsWithinTolerance) {
    testsupport::TempDir dir;
    const std::string driver = std::string(TESSARIN_BINARY_DIR) + "/driver";
    const std::string make = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-umi-bam";
    testsupport::writeFile(dir.file("recount.py"), kRecount);
    const std::string in = dir.file("se.bam"), ref = dir.file("se.fa"), out = dir.file("out.bam");
    ASSERT_EQ(runCommand(make + " " + in + " --ref " + ref +
                         " --single --jitter 4 --molecules 300 --contigs 1 --contig-len 20000 --seed 9"),
              0);
    const std::string base = driver + " -r " + ref + " -i " + in + " ";
    // Dedup reads the score file that LocusCollector writes, so the collector must run first. The
    // tolerance is passed to this step only.
    ASSERT_EQ(runCommand(base + "--algo LocusCollector --rna --single_ended --coord_tol 5 " + dir.file("s.gz") +
                         " 2>/dev/null"),
              0);
    ASSERT_EQ(runCommand(base + "-t 2 --algo Dedup --score_info " + dir.file("s.gz") + " " + out + " 2>/dev/null"), 0);
    std::string got, want;
    runCommand("samtools view -f 0x400 " + out + " | cut -f1 | sort", &got);
    // A third argument, whatever its text, switches the recount to its fragment form of the 3'
    // end; the 5 must equal the collector's coord_tol.
    runCommand("python3 " + dir.file("recount.py") + " " + in + " 5 fragments", &want);
    expectSameNames(got, want, "coord_tol 5");
    EXPECT_GT(got.size(), 0u);
}

TEST_F(LongReadDedupDriverTest, ArgumentErrors) {
    testsupport::TempDir dir;
    const std::string driver = std::string(TESSARIN_BINARY_DIR) + "/driver";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"--algo LongReadDedup", "LongReadDedup: missing output file"},
        {"--algo LongReadDedup a.bam b.bam", "LongReadDedup: extra argument after output"},
        {"--algo LongReadDedup --cell_barcode_counts c.txt a.bam",
         "LongReadDedup: cell_barcode_counts requires positive cell_barcode_len and umi_len"},
        {"--algo LongReadDedup --cell_barcode_len -2 a.bam", "LongReadDedup: cell_barcode_len must not be negative"},
        {"--algo LongReadDedup --coord_tol x a.bam", "coord_tol"},
        {"--algo LongReadDedup --merge m.bam", "LongReadDedup: no partial files for merge"},
        {"--algo LongReadDedup --merge m.bam p1.bam", "LongReadDedup: merge of partial files is not supported"},
    };
    // Running inside the temporary directory keeps err.txt and relative output names there. The
    // redirect truncates err.txt, so each case sees its own messages only. The match is by
    // substring, which lets the coord_tol case check just the option name.
    for (const Case& c : cases) {
        const int rc = runCommand("cd " + dir.path() + " && " + driver + " " + c.args + " 2>err.txt");
        const std::string err = testsupport::readFile(dir.file("err.txt"));
        EXPECT_EQ(rc, 1) << c.args << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
    }
}

}  // namespace
