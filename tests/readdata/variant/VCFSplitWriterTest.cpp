/*
 * Splits VCF records into a main file without samples and one file per sample group, and checks
 * that they can be joined again on the RECID number in INFO. Pieces are written by clones into
 * temporary files, then merged in input order by the main writer, which numbers records from 0
 * across all pieces. One test rejoins the files through their indexes with pysam, compares the
 * result with the input, and looks up a record by its END span. Others pass an overlong header
 * line through a piece, or damage a temporary file and expect the merge to stop.
 */
#include "readdata/variant/VCFSplitWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/io/MemoryIOHandle.h"
#include "base/io/IOHandle.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

// The sample groups in the tests name S0 to S4 by their zero-based place among the sample columns.
const char kSplitHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##INFO=<ID=RECID,Number=1,Type=Integer,Description=\"ID to link records split by sample\">\n"
    "##INFO=<ID=X,Number=1,Type=String,Description=\"Filler\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##contig=<ID=chr1,length=10000000>\n"
    "##contig=<ID=chr2,length=10000000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS0\tS1\tS2\tS3\tS4\n";

// Parses the text through an in-memory handle. The check is an EXPECT because an ASSERT returns
// without a value and cannot be used in a function that returns one.
VCFHeader header() {
    VCFHeader h;
    const std::string text = kSplitHeader;
    MemoryIOHandle in(text);
    EXPECT_TRUE(h.read(&in));
    return h;
}

// The span is zero-based and half-open: POS 101 has start 100 and end 101, and an END of 601 makes
// the end 601. These values go to the index as they are, apart from the text.
struct SplitRec {
    std::string contig;
    uint32_t start, end;
    std::string text;  // with its newline
};

// Records of chr1 and chr2, written in pieces: INFO "." now and then, END spans, and one line far longer than a
// read buffer whose END lies beyond the first 64 KB.
std::vector<std::vector<SplitRec>> makePieces() {
    std::mt19937 rng(3);
    std::vector<std::vector<SplitRec>> pieces;
    for (const char* contig : {"chr1", "chr2"}) {
        uint32_t pos = 100;
        for (int p = 0; p < 4; ++p) {
            pieces.emplace_back();
            for (int i = 0; i < 300; ++i) {
                // At least 1 is added, so no POS repeats within a contig, and pos runs on over the
                // four pieces, which keeps them sorted when merged in turn. That lets later checks
                // find a record by its POS.
                pos += 1 + rng() % 50;
                SplitRec r{contig, pos - 1, pos, ""};
                char line[400];
                const int kind = i == 0 ? 2 : rng() % 6;  // a piece never starts with an END span
                std::string info;
                if (kind == 0) {
                    info = ".";
                } else if (kind == 1) {
                    r.end = pos + 500;
                    info = "DP=7;END=" + std::to_string(r.end);
                } else {
                    info = "DP=" + std::to_string(rng() % 90);
                }
                // Replaces whichever INFO was chosen above, in the second piece of each contig.
                // The long text goes straight into the string; the 400-byte buffer holds just the
                // columns before INFO.
                if (p == 1 && i == 150) {
                    r.end = pos + 2000;
                    info = "X=" + std::string(70000, 'x') + ";END=" + std::to_string(r.end);
                }
                snprintf(line, sizeof line, "%s\t%u\trs%d\tA\tG\t%d\tPASS\t", contig, pos, i, (int)(rng() % 99));
                r.text = std::string(line) + info + "\tGT:DP";
                // The values tell sample and piece apart: sample 3 of record 4 in piece 2 reads
                // 3/1:32. A column put under the wrong sample therefore shows up in the
                // comparison.
                for (int s = 0; s < 5; ++s) r.text += "\t" + std::to_string(s) + "/" + std::to_string(i % 3) + ":" + std::to_string(s * 10 + p);
                r.text += "\n";
                pieces.back().push_back(r);
            }
        }
    }
    return pieces;
}

// One piece written by a clone into a temporary file and split by the main writer's merge.
void writePiece(VCFSplitWriter& w, const std::vector<SplitRec>& recs, const std::string& tmp,
                const std::string& extraLine = "") {
    std::unique_ptr<VCFWriter> c(w.clone());
    c->open(tmp);
    c->beginContig(recs[0].contig.c_str());
    for (size_t i = 0; i < recs.size(); ++i) {
        // The extra line goes in ahead of the middle record and gets no index entry, as entries
        // belong to records alone.
        if (i == recs.size() / 2 && !extraLine.empty()) c->output->write(extraLine.data(), (int64_t)extraLine.size());
        c->output->write(recs[i].text.data(), (int64_t)recs[i].text.size());
        c->addIndexEntry(recs[i].start, recs[i].end);
    }
    GVCFWriter::Result r;
    r.first.reset(recs.front().start);
    r.last.reset(recs.back().start);
    c->endContig(r);
    // Closed and destroyed before the merge, so that the temporary file is complete when the main
    // writer reads it.
    c->close();
    c.reset();
    w.mergeTempFile(&r, tmp);
    remove(tmp.c_str());
}

// Expects every line, the last one too, to end in a newline, which is dropped from the result.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t q = text.find('\n', p);
        out.push_back(text.substr(p, q - p));
        p = q + 1;
    }
    return out;
}

// Keeps empty fields, and a line without tabs is one field: a, tab, tab, b gives three. For the
// last field q is npos, which substr takes as the rest of the line.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
        size_t q = line.find('\t', p);
        out.push_back(line.substr(p, q == std::string::npos ? q : q - p));
        if (q == std::string::npos) break;
        p = q + 1;
    }
    return out;
}

// Reads the files through their indexes with pysam and joins the group lines to the site lines on RECID; prints
// one rejoined line per site record, samples in header order.
const char kRejoin[] = R"PY(
import sys, pysam
main, groups = sys.argv[1], sys.argv[2:]
names = {}
for g in groups:
    names[g] = list(pysam.VariantFile(g).header.samples)
assert list(pysam.VariantFile(main).header.samples) == []
order = sorted({s for g in groups for s in names[g]})
byid = {}
for g in groups:
    t = pysam.TabixFile(g)
    for contig in t.contigs:
        for line in t.fetch(contig):
            f = line.split('\t')
            assert f[2:7] == ['.'] * 5, line[:80]
            rid = f[7][len('RECID='):]
            byid.setdefault(rid, {})['FORMAT'] = f[8]
            for name, col in zip(names[g], f[9:]):
                byid[rid][name] = col
            assert len(f) == 9 + len(names[g]), line[:80]
t = pysam.TabixFile(main)
for contig in t.contigs:
    for line in t.fetch(contig):
        f = line.split('\t')
        info = f[7].split(';', 1)
        rid = info[0][len('RECID='):]
        rest = info[1] if len(info) > 1 else '.'
        g = byid[rid]
        print('\t'.join(f[:7] + [rest, g['FORMAT']] + [g[s] for s in order]) + '\t' + rid)
)PY";

void checkRejoin(thread_coop* pool) {
    TempDir dir;
    const std::string out = dir.file("out.vcf.gz");
    const std::string g1 = dir.file("g1.vcf.gz"), g2 = dir.file("g2.vcf.gz");
    VCFSplitWriter w("Splitter");
    // S1 and S4 are in no group; g1's last sample is followed by others in the input.
    w.open(out, {{g1, {2, 0}}, {g2, {3}}});
    // One entry per input sample up to the highest one in a group, so S4 has none and S1 is -1.
    // The order {2, 0} in the request does not matter: S2 comes after S0 in the input, so S2
    // carries the last-sample bit of group 0.
    EXPECT_EQ(w.sampleGroups, (std::vector<int>{0, -1, 0 | VCFSplitWriter::kLastSampleBit,
                                                1 | VCFSplitWriter::kLastSampleBit}));
    if (pool) {
        EXPECT_EQ(w.setThreadCoop(pool), 1);
    }
    w.writeHeader(header());
    const auto pieces = makePieces();
    for (size_t i = 0; i < pieces.size(); ++i) writePiece(w, pieces[i], dir.file("piece" + std::to_string(i)));
    w.close();

    // The expected rejoined lines: the input without S1 and S4, with the record number at the end.
    std::string want;
    int recid = 0;
    for (const auto& piece : pieces)
        for (const SplitRec& r : piece) {
            std::vector<std::string> f = fields(r.text.substr(0, r.text.size() - 1));
            std::string line;
            // Columns 0 to 8 are the fixed ones and sample n is column 9 + n, so 9, 11 and 12 are
            // S0, S2 and S3.
            for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}) line += f[k] + "\t";
            want += line + std::to_string(recid++) + "\n";
        }
    const std::string script = dir.file("rejoin.py");
    testsupport::writeFile(script, kRejoin);
    std::string got;
    ASSERT_EQ(testsupport::runCommand("/usr/bin/python3 " + script + " " + out + " " + g1 + " " + g2, &got), 0);
    EXPECT_TRUE(got == want) << "rejoined text differs (" << got.size() << " vs " << want.size() << " bytes)";

    // INFO "." becomes the record number alone; the first record is 0.
    std::string text;
    testsupport::runCommand("bgzip -dc " + out + " | grep -v '^#'", &text);
    const std::vector<std::string> mainLines = lines(text);
    ASSERT_EQ(mainLines.size(), (size_t)recid);
    EXPECT_EQ(fields(mainLines[0])[7].substr(0, 8), "RECID=0;");
    bool sawDot = false;
    for (size_t i = 0; i < mainLines.size(); ++i) {
        const std::vector<std::string> f = fields(mainLines[i]);
        ASSERT_EQ(f.size(), 8u) << i;
        if (f[7] == "RECID=" + std::to_string(i)) sawDot = true;
    }
    EXPECT_TRUE(sawDot);

    // Every file is indexed with the records' END spans, the long line's too. Group lines carry no END, so
    // tabix (which re-reads the span from the line) checks the main file, and the group files' own indexes are
    // asked directly.
    const SplitRec& longRec = pieces[1][150];
    // Ten bases short of the long record's END and far past its POS, so the span and not the start
    // has to bring the record up in a query.
    const uint32_t probe = longRec.end - 10;
    std::string hit;
    ASSERT_EQ(testsupport::runCommand("tabix " + out + " chr1:" + std::to_string(probe + 1) + "-" +
                                          std::to_string(probe + 1) + " | cut -f 2",
                                      &hit),
              0);
    EXPECT_NE(hit.find(std::to_string(longRec.start + 1) + "\n"), std::string::npos) << hit;
    for (const std::string& f : {g1, g2}) {
        std::unique_ptr<GenomeIndex> idx(openGenomeIndex(f.c_str(), GenomeIndex::Param()));
        ASSERT_TRUE(idx->load(f.c_str()));
        GenomeIndex::ContigIndex* ci = idx->getContigIndex("chr1");
        ASSERT_NE(ci, nullptr);
        FileChunks chunks;
        ci->query(probe, probe + 1, chunks);
        std::unique_ptr<IOHandle> in(openMaybeBgzf(f.c_str(), "r"));
        bool found = false;
        char* buf = nullptr;
        size_t cap = 0;
        for (const FileChunk& c : chunks) {
            in->seek(c.first, 0);
            // A query returns file ranges that may also hold other records, so lines are read from
            // the start of each range until the record's POS turns up or the range ends. getline
            // reuses one buffer, which is freed after the loop.
            while (!found && in->tell() < c.second && in->getline(&buf, &cap) > 0)
                found = fields(buf)[1] == std::to_string(longRec.start + 1);
        }
        free(buf);
        EXPECT_TRUE(found) << f;
    }
}

TEST(VCFSplitWriter, GroupFilesRejoinOnRecidToTheUnsplitRecords) {
    SKIP_WITHOUT_TOOL("tabix");
    if (testsupport::runCommand("/usr/bin/python3 -c 'import pysam' 2>/dev/null") != 0) GTEST_SKIP() << "no pysam";
    checkRejoin(nullptr);
    // Blocks of every file compressed on a pool, index entries waiting for their blocks.
    thread_coop pool;
    pool.start(3);
    checkRejoin(&pool);
    pool.stop();
}

TEST(VCFSplitWriter, HeaderLinesInsideAPieceGoToTheMainFileWhole) {
    TempDir dir;
    const std::string out = dir.file("out.vcf");
    const std::string g1 = dir.file("g1.vcf");
    VCFSplitWriter w("Splitter");
    w.open(out, {{g1, {1}}});
    w.writeHeader(header());
    const auto pieces = makePieces();
    // Longer than 64 KB and with a tab inside, so a split that cuts at buffer ends, or counts tabs
    // without first looking for the leading #, would break it.
    const std::string longHeader = "##note=" + std::string(200000, 'n') + "\tstill the same line\n";
    writePiece(w, pieces[0], dir.file("piece"), longHeader);
    w.close();
    const std::string mainText = testsupport::readFile(out);
    EXPECT_NE(mainText.find(longHeader), std::string::npos);
    const std::vector<std::string> groupLines = lines(testsupport::readFile(g1));
    size_t records = 0;
    for (const std::string& l : groupLines) {
        if (l[0] == '#') {
            EXPECT_LT(l.size(), 1000u);
            continue;
        }
        const std::vector<std::string> f = fields(l);
        ASSERT_EQ(f.size(), 10u) << l.substr(0, 100);
        // The numbers run without a gap over the header line in the middle, so that line does not
        // use up a record number.
        EXPECT_EQ(f[7], "RECID=" + std::to_string(records));
        ++records;
    }
    EXPECT_EQ(records, pieces[0].size());
    EXPECT_NE(testsupport::readFile(g1).find("\tFORMAT\tS1\n"), std::string::npos);
}

TEST(VCFSplitWriter, DamagedTempFilesStopTheSplit) {
    TempDir dir;
    const auto pieces = makePieces();
    struct Case {
        const char* what;
        std::string details;
    } cases[] = {{"truncated", "Splitter: Failed to read from temp file, truncated"},
                 {"nopos", "Splitter: corrupted temp file, no POS column at record 3"},
                 {"badpos", "Splitter: corrupted temp file, invalid POS column at record 3"}};
    for (const Case& c : cases) {
        VCFSplitWriter w("Splitter");
        w.open(dir.file(std::string(c.what) + ".vcf"), {{dir.file(std::string(c.what) + "_g.vcf"), {0}}});
        w.writeHeader(header());
        std::vector<SplitRec> recs(pieces[0].begin(), pieces[0].begin() + 6);
        const std::string tmp = dir.file("tmp");
        std::unique_ptr<VCFWriter> cl(w.clone());
        cl->open(tmp);
        cl->beginContig("chr1");
        for (size_t i = 0; i < recs.size(); ++i) {
            std::string t = recs[i].text;
            // Records are counted from 0, so the damaged one, i == 3, is record 3 in the message.
            // The nopos case leaves a line without a tab; badpos turns a POS such as 101 into x01.
            if (i == 3 && std::string(c.what) == "nopos") t = "chr1\n";
            if (i == 3 && std::string(c.what) == "badpos") t.replace(t.find('\t') + 1, 1, "x");
            cl->output->write(t.data(), (int64_t)t.size());
            cl->addIndexEntry(recs[i].start, recs[i].end);
        }
        GVCFWriter::Result r;
        r.first.reset(recs.front().start);
        r.last.reset(recs.back().start);
        cl->endContig(r);
        cl->close();
        cl.reset();
        if (std::string(c.what) == "truncated") {
            // Cut after the clone has closed the file, so the index entries and the Result still
            // describe the full text.
            const std::string t = testsupport::readFile(tmp);
            testsupport::writeFile(tmp, t.substr(0, t.size() - 5));
        }
        // Capture ends right after the try block, so a failed check below prints normally. If the
        // merge throws nothing, message stays empty and the first check fails.
        testing::internal::CaptureStderr();
        std::string message;
        try {
            w.mergeTempFile(&r, tmp);
        } catch (const RuntimeError& e) {
            message = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find("Splitter: Error splitting output"), std::string::npos) << c.what << ": " << message;
        EXPECT_NE(err.find(c.details), std::string::npos) << c.what << ": " << err;
        remove(tmp.c_str());
    }
}

}  // namespace
