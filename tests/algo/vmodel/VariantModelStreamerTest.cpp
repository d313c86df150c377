/*
 * Runs VariantModelStreamer over a small VCF with a scorer that echoes the records it owns, and
 * compares the output with a list built alongside the input. The streamer hands each scorer a
 * window and its events; the scorer keeps those starting in the window and returns their lines,
 * which end up in the writer's file. A record claimed by two windows would appear twice and one
 * claimed by none would be absent, so one string comparison checks ownership and order together.
 * The same input is run with and without a thread pool and with a large and a tiny block.
 */
#include "algo/vmodel/VariantModelStreamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/io/IOHandle.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

// Writes, for each record that starts in its window, the record's CHROM, POS and ID columns and the window's
// start, so that a test sees which window wrote which record.
class EchoScorer : public VariantModelStreamer::Scorer {
public:
    explicit EchoScorer(bool clamp) : clamp(clamp) {}
    void score(const std::string& contig, uint32_t start, uint32_t end,
               const std::vector<const VCFCache::Event*>& events, ScoredLines& lines) override {
        for (const VCFCache::Event* e : events) {
            // POS 0 gives a 0-based position of -1, which no unsigned window start can reach.
            // Clamping it to 0 lets the window starting at 0 own the record, while the printed POS
            // stays 0.
            const int64_t at = clamp && e->pos < 0 ? 0 : e->pos;
            if (at < (int64_t)start || at >= (int64_t)end) continue;
            lines.text += contig + "\t" + std::to_string(e->pos + 1) + "\t" + e->column(VCFCache::Event::ID) + "\n";
            // Each line is closed with its record's unclamped position and end, after its text has
            // been added.
            lines.endLine(e->pos, e->end);
        }
    }
    bool clamp;
};

}  // namespace

// Every record taken is written once, in input order, whatever the threads and block size; POS 0 counts as 0
// with clampStart; the records `admit` refuses are neither written nor seen as context.
TEST(VariantModelStreamer, WritesEachTakenRecordOnceInInputOrder) {
    TempDir dir;
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=100000>\n"
                       "##contig=<ID=chr3,length=100000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string expected;
    // Builds the input and the expected output in one pass, so both have the same order; a refused
    // record goes into the input only.
    auto add = [&](const std::string& contig, int pos, const std::string& id, bool taken) {
        const std::string line = contig + "\t" + std::to_string(pos) + "\t" + id + "\tA\tC\t.\t.\t.\n";
        text += line;
        if (taken) expected += contig + "\t" + std::to_string(pos) + "\t" + id + "\n";
    };
    add("chr1", 0, "telomere", true);
    for (int i = 0; i < 40; ++i) add("chr1", 1 + i * 1700, "a" + std::to_string(i), i % 7 != 3);
    // Two records at one position must both come out, in input order.
    add("chr1", 68001, "same1", true);
    add("chr1", 68001, "same2", true);
    add("chr3", 5, "away", false);  // a contig refused whole
    for (int i = 0; i < 5; ++i) add("chr2", 100 + i * 30000, "b" + std::to_string(i), true);
    testsupport::writeFile(dir.file("in.vcf"), text);

    for (const int threads : {0, 3}) {
        // Many records are longer in total than 64 bytes, so the small size forces the input to be
        // taken in many blocks, while 1 MiB holds all of it.
        for (const size_t block : {size_t(1) << 20, size_t(64)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, block " + std::to_string(block));
            std::unique_ptr<thread_coop> pool;
            if (threads) {
                pool.reset(new thread_coop());
                pool->start(threads);
            }
            std::unique_ptr<IOHandle> in(IOHandle::create(dir.file("in.vcf").c_str(), "r"));
            ASSERT_TRUE(in);
            VCFHeader header;
            // The header is consumed from the same handle that run receives later, so it has to be
            // read first.
            ASSERT_TRUE(header.read(in.get()));
            VCFWriter writer("test", VCFWriter::defaultParam());
            writer.open(dir.file("out.vcf"));
            writer.writeHeader(header);
            std::vector<std::unique_ptr<EchoScorer>> scorers;
            std::vector<VariantModelStreamer::Scorer*> table;
            // One scorer for each thread, and still one when there is no pool.
            for (int i = 0; i < std::max(1, threads); ++i) {
                scorers.emplace_back(new EchoScorer(true));
                table.push_back(scorers.back().get());
            }
            VariantModelStreamer streamer("test");
            streamer.admit = [](const std::string& contig, const VCFCache::Event& e) {
                const std::string id = e.column(VCFCache::Event::ID);
                // The contig test must come first: "away" on chr3 also begins with 'a', and
                // std::stoi would throw on "way". The ids a3, a10, a17, a24, a31 and a38 are
                // refused, matching the i % 7 != 3 used for the expected text.
                return contig != "chr3" && !(id.size() > 1 && id[0] == 'a' && std::stoi(id.substr(1)) % 7 == 3);
            };
            VariantModelStreamer::Settings settings;
            settings.context = 0;
            settings.clampStart = true;
            settings.slots = 4;
            settings.blockSize = block;
            streamer.run(in.get(), &writer, pool.get(), table, settings);
            writer.close();
            std::string out;
            testsupport::runCommand("grep -v '^#' " + dir.file("out.vcf"), &out);
            EXPECT_EQ(out, expected);
        }
    }
}
