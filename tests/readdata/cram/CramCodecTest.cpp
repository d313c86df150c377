// The pieces of the CRAM codec on their own: integers, rANS, block methods, data-series codecs, .crai entries,
// the SAM header structure, the descriptor's texts and the handle's options.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/CramIndexHelper.h"
#include "readdata/cram/SamHeaderInfo.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_compress.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/rANS_static.h"
#include "readdata/reads/BamRecord.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

// Packs the values back to back as ITF8, one to five bytes apiece, which is how codec parameters
// and integer series are spelled below: {2, 3} gives the bytes 02 03 and {300} takes two bytes.
std::vector<uint8_t> itf8(std::initializer_list<int32_t> values) {
    std::vector<uint8_t> out;
    for (int32_t v : values) {
        uint8_t b[5];
        const int n = itf8_put(b, v);
        out.insert(out.end(), b, b + n);
    }
    return out;
}

// A slice whose blocks are the given core bits and external blocks, for driving decoders.
struct SliceOf {
    CramSlice slice;
    // Borrowed: the same block is the first entry of slice.block, and it is freed through that
    // list.
    CramBlock* core;
    explicit SliceOf(const std::vector<uint8_t>& coreBytes,
                     const std::vector<std::pair<int, std::vector<uint8_t>>>& external = {}) {
        core = block(CORE, 0, coreBytes);
        slice.block.push_back(core);
        for (const auto& [id, bytes] : external) slice.block.push_back(block(EXTERNAL, id, bytes));
    }
    // The blocks are freed here and the list is then emptied, so the slice's own destruction meets
    // no pointer to a freed block.
    ~SliceOf() {
        for (CramBlock* b : slice.block) cram_free_block(b);
        slice.block.clear();
    }
    static CramBlock* block(int type, int id, const std::vector<uint8_t>& bytes) {
        CramBlock* b = cram_new_block(type, id);
        b->append(bytes.data(), bytes.size());
        // The bytes are stored uncompressed, so both sizes are the same number; they are set by
        // hand after the append.
        b->uncomp_size = b->comp_size = int32_t(bytes.size());
        // Puts the position on the first byte, so that a decoder starts at the front of the data
        // and not where the append left off.
        b->byte = 0;
        return b;
    }
};

// The parameter bytes are mostly a temporary that ends with the calling statement, while the codec
// is used long after it. The codec must therefore take what it needs during this call and keep no
// pointer into params. A refused parameter block shows as a null result.
std::unique_ptr<CramCodec> decoder(int id, const std::vector<uint8_t>& params, int kind, int version = 0x300) {
    return std::unique_ptr<CramCodec>(cram_codec_new_decoder(id, params.data(), int(params.size()), kind, version));
}

// Inflates a whole file into memory, piece by piece, until gzread has nothing more to give. A gzip
// file with no content yields an empty string, which the check of an empty .crai relies on.
std::string gunzipFile(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    std::string out;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    gzclose(f);
    return out;
}

}  // namespace

TEST(CramInteger, Itf8SizesAndRoundTrip) {
    // The values sit on both sides of the limits at 7, 14, 21 and 28 payload bits: 127 still fits
    // one byte and 128 needs two. A negative value has its top bits set, so it takes the full five
    // bytes.
    const std::vector<std::pair<int32_t, int>> cases = {{127, 1},       {128, 2},       {16383, 2}, {16384, 3},
                                                        {2097151, 3},   {2097152, 4},   {268435455, 4},
                                                        {268435456, 5}, {-1, 5},        {-2, 5},    {INT32_MIN, 5}};
    for (auto [v, size] : cases) {
        uint8_t b[5];
        EXPECT_EQ(itf8_put(b, v), size) << v;
        int32_t back;
        EXPECT_EQ(itf8_get(b, size_t(size), &back), size) << v;
        EXPECT_EQ(back, v);
        // One byte less than the encoding needs must give -1 and not a partial value; for the
        // one-byte case this is a read from zero bytes.
        EXPECT_EQ(itf8_get(b, size_t(size) - 1, &back), -1) << "truncated " << v;
    }
    // In the five-byte form the first byte carries four flag bits and the top four bits of the
    // value, and the last byte holds only the low four bits. So -1 ends in 0f, not ff, and -2 ends
    // in 0e.
    const uint8_t minus1[5] = {0xff, 0xff, 0xff, 0xff, 0x0f}, minus2[5] = {0xff, 0xff, 0xff, 0xff, 0x0e};
    // Nine bytes, because the LTF8 values further down can need that many; -1 and INT64_MAX do.
    uint8_t b[9];
    itf8_put(b, -1);
    EXPECT_EQ(memcmp(b, minus1, 5), 0);
    itf8_put(b, -2);
    EXPECT_EQ(memcmp(b, minus2, 5), 0);
    for (int64_t v : {int64_t(0), int64_t(127), int64_t(1) << 20, int64_t(1) << 40, int64_t(-1), INT64_MAX}) {
        const int n = ltf8_put(b, v);
        EXPECT_EQ(n, ltf8_size(v));
        int64_t back;
        EXPECT_EQ(ltf8_get(b, size_t(n), &back), n);
        EXPECT_EQ(back, v);
    }
}

TEST(CramRans, RoundTripsAndTables) {
    std::mt19937 rng(5);
    for (int order : {0, 1}) {
        // The small lengths give every remainder modulo four, since the codec spreads its input
        // over four interleaved states and must handle the bytes left over.
        for (size_t n : {1, 3, 4, 5, 6, 7, 8, 1000, 70000}) {
            std::vector<uint8_t> in(n);
            for (uint8_t& c : in) c = uint8_t("ACGTN"[rng() % (n > 100 ? 5 : 3)]);
            std::vector<uint8_t> z, back;
            ASSERT_TRUE(rans_compress(in.data(), in.size(), order, z));
            // Order 1 needs at least one byte for each of the four states, so inputs of 1 and 3
            // bytes are coded with order 0 although order 1 was asked for. The first output byte
            // records the order really used.
            EXPECT_EQ(z[0], (order == 1 && n >= 4) ? 1 : 0) << n;
            ASSERT_TRUE(rans_uncompress(z.data(), z.size(), back)) << order << " " << n;
            EXPECT_EQ(back, in) << order << " " << n;
        }
    }
    // One repeated value codes with frequency 4095: symbol, two-byte frequency, terminator.
    std::vector<uint8_t> same(100, 'x'), z;
    ASSERT_TRUE(rans_compress_O0(same.data(), same.size(), z));
    // Nine bytes come before the table: the order byte, then the compressed and the raw length,
    // four little-endian bytes each. The first symbol is thus at index 9.
    EXPECT_EQ(z[9], 'x');
    // The top bit of the first byte only marks a two-byte frequency and is masked off: 8f ff gives
    // 0x0f * 256 + 0xff = 4095.
    EXPECT_EQ(((z[10] & 0x7f) << 8) | z[11], 4095);
    EXPECT_EQ(z[12], 0);

    // Damaged streams fail: the order byte, the stored length, a table past the scale.
    std::vector<uint8_t> out;
    std::vector<uint8_t> bad = z;
    bad[0] = 2;
    EXPECT_FALSE(rans_uncompress(bad.data(), bad.size(), out));
    bad = z;
    // Changes the stored compressed length by one, so it no longer agrees with the number of bytes
    // passed in.
    bad[1] ^= 1;
    EXPECT_FALSE(rans_uncompress(bad.data(), bad.size(), out));
    bad = z;
    // Without its marker bit 0x90 is 0x10, and 0x10 * 256 + 0 = 4096, one more than the 4095
    // written for a single symbol.
    bad[10] = 0x90;   // 4096 in an order-0 table
    bad[11] = 0x00;
    EXPECT_FALSE(rans_uncompress(bad.data(), bad.size(), out));
    // Starts with the bare nine-byte header and grows to one byte short of the whole stream. The
    // length field is rewritten for each cut; otherwise the length check would refuse the stream
    // first and the table and state reads would go untested.
    for (size_t cut = 9; cut < z.size(); ++cut) {
        std::vector<uint8_t> t(z.begin(), z.begin() + long(cut));
        t[1] = uint8_t(cut - 9);   // consistent length, truncated data
        t[2] = t[3] = t[4] = 0;
        EXPECT_FALSE(rans_uncompress(t.data(), t.size(), out)) << cut;
    }
}

// The conformance vectors of the rANS 4x8 codec decode to the first column of their gzip originals.
TEST(CramRans, ConformanceVectors) {
    SKIP_WITHOUT_SHARED(shared);
    const std::string dir = shared + "/testdata/hts-specs/cram/codecs";
    int checked = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/rans4x8")) {
        // The name without its last extension finds the original, so streams that differ only in
        // that extension are compared with the same gzip file.
        const std::string name = e.path().stem().string();
        const std::string text = gunzipFile(dir + "/gzip/" + name + ".gz");
        std::string expect;
        size_t p = 0;
        while (p < text.size()) {
            size_t nl = text.find('\n', p);
            // A last line without a newline runs to the end of the text; p then passes the end and
            // the loop stops.
            if (nl == std::string::npos) nl = text.size();
            const std::string line = text.substr(p, nl - p);
            // With no blank in the line the search gives npos and substr keeps the whole line. The
            // columns are joined without newlines, as the streams hold none.
            expect += line.substr(0, line.find_first_of(" \t"));
            p = nl + 1;
        }
        const std::string data = testsupport::readFile(e.path().string());
        std::vector<uint8_t> out;
        ASSERT_TRUE(rans_uncompress(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out)) << name;
        EXPECT_EQ(std::string(out.begin(), out.end()), expect) << e.path();
        ++checked;
    }
    // Without this an empty directory would pass, as the loop would check nothing.
    EXPECT_GE(checked, 8);
}

TEST(CramBlock, UncompressEveryMethodAndRefuseOthers) {
    std::string text;
    // The index i * 7 % 4 runs 0, 3, 2, 1, so the text repeats ATGC and both methods shrink it
    // well.
    for (int i = 0; i < 2000; ++i) text += "ACGT"[i * 7 % 4];
    std::vector<uint8_t> gz;
    ASSERT_TRUE(cram_gzip_compress(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 5, Z_FILTERED, gz));
    std::vector<uint8_t> rz;
    ASSERT_TRUE(rans_compress(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 1, rz));
    for (auto [method, bytes] : std::vector<std::pair<int, std::vector<uint8_t>>>{{GZIP, gz}, {RANS, rz}}) {
        CramBlock b;
        b.append(bytes.data(), bytes.size());
        b.method = method;
        b.comp_size = int32_t(bytes.size());
        // The expected raw size has to be set before the call: the block's declared size is
        // checked against what the stream yields.
        b.uncomp_size = int32_t(text.size());
        ASSERT_EQ(cram_uncompress_block(&b), 0) << method;
        // On success the block holds the plain bytes and says so; a method left unchanged would
        // have later code decompress them again.
        EXPECT_EQ(b.method, RAW);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.size()), text);
        // A declared size one byte off either way, or a stream cut short, fails and leaves the block as it was.
        for (auto [sizeDelta, cut] : std::vector<std::pair<int, size_t>>{{1, 0}, {-1, 0}, {0, 6}}) {
            CramBlock c;
            // For gzip the six bytes cut off lie within the eight-byte trailer, so the deflate
            // data is complete and it is the unfinished end of the stream that must be noticed.
            c.append(bytes.data(), bytes.size() - cut);
            c.method = method;
            c.comp_size = int32_t(bytes.size() - cut);
            c.uncomp_size = int32_t(text.size()) + sizeDelta;
            EXPECT_EQ(cram_uncompress_block(&c), -1) << method << " " << sizeDelta << " " << cut;
            // The method changes only on success, so a failed block is still marked as compressed.
            EXPECT_EQ(c.method, method);
        }
    }
    CramBlock other;
    other.append("abc", 3);
    other.method = 5;   // a CRAM 3.1 method
    other.comp_size = 3;
    other.uncomp_size = 10;
    EXPECT_EQ(cram_uncompress_block(&other), -1);
}

// Huffman parameters are a count and the symbols, then a count and the code lengths: 3, 9 5 7, 3,
// 1 2 2. The codes themselves are not stored. They follow from the lengths, shorter first and
// smaller symbol first among equals, which is why 5 gets 10 and 7 gets 11.
TEST(CramCodecs, Huffman) {
    // The codes 9: 0, 5: 10, 7: 11 (lengths 2, 2, 1 for 5, 7, 9).
    auto h = decoder(E_HUFFMAN, itf8({3, 9, 5, 7, 3, 1, 2, 2}), VALUE_INT);
    ASSERT_NE(h, nullptr);
    SliceOf s({0b01011000});   // 0 10 11 0 then padding
    int32_t v[4];
    int n = 4;
    ASSERT_EQ(h->decode(&s.slice, s.core, v, &n), 0);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{9, 5, 7, 9}));
    // Two padding bits are left after the first four values. They would decode as two more 9s, but
    // four values are asked for, so the call fails. The count is set again because it is passed by
    // pointer.
    n = 4;
    EXPECT_EQ(h->decode(&s.slice, s.core, v, &n), -1) << "runs out of bits";

    // One symbol of length 0 reads no bits; of length 1 it is refused.
    auto one = decoder(E_HUFFMAN, itf8({1, 42, 1, 0}), VALUE_BYTE);
    ASSERT_NE(one, nullptr);
    // The core block has no bytes at all, so any attempt to read a bit would fail the decode.
    SliceOf empty({});
    uint8_t bytes[3];
    n = 3;
    EXPECT_EQ(one->decode(&empty.slice, empty.core, bytes, &n), 0);
    // The last of the three elements is looked at, to show that the value was repeated for the
    // whole count.
    EXPECT_EQ(bytes[2], 42);
    // Both refusals print their reason to stderr and return null, so one capture spans the two
    // calls and both messages are searched for in it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(decoder(E_HUFFMAN, itf8({1, 42, 1, 1}), VALUE_INT), nullptr);
    EXPECT_EQ(decoder(12, {}, VALUE_INT), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Malformed huffman header stream"), std::string::npos);
    EXPECT_NE(err.find("Unimplemented codec of type (unknown)"), std::string::npos);
}

// Decoders of three kinds share one call, but the count means different things. For integers it
// says how many values are wanted, while for byte arrays it returns the length of the one string
// read.
TEST(CramCodecs, BetaExternalAndByteArrays) {
    // BETA offset 2, 3 bits: the values -2..5.
    auto beta = decoder(E_BETA, itf8({2, 3}), VALUE_INT);
    ASSERT_NE(beta, nullptr);
    // BETA reads a fixed number of bits and subtracts the offset: 000 is 0 - 2 = -2 and 111 is 7 -
    // 2 = 5. The third value crosses the byte boundary, one bit from the first byte's successor
    // group included in the same read.
    SliceOf s({0b00011111, 0b11000000});   // 000 111 111 1.. : 0-2, 7-2, 7-2
    int32_t v[3];
    int n = 3;
    ASSERT_EQ(beta->decode(&s.slice, s.core, v, &n), 0);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{-2, 5, 5}));

    // EXTERNAL: a missing block fails unless nothing is asked for; ITF8 values stop at the block's end.
    auto ext = decoder(E_EXTERNAL, itf8({7}), VALUE_INT);
    // Only a core block exists here, so content id 7 cannot be found.
    SliceOf none({});
    n = 0;
    EXPECT_EQ(ext->decode(&none.slice, none.core, v, &n), 0);
    n = 1;
    EXPECT_EQ(ext->decode(&none.slice, none.core, v, &n), -1);
    // The two values take 2 + 5 = 7 bytes, which is the whole block; the next read of a single
    // value has to fail.
    SliceOf withBlock({}, {{7, itf8({300, -1})}});
    n = 2;
    ASSERT_EQ(ext->decode(&withBlock.slice, withBlock.core, v, &n), 0);
    EXPECT_EQ(v[0], 300);
    EXPECT_EQ(v[1], -1);
    n = 1;
    EXPECT_EQ(ext->decode(&withBlock.slice, withBlock.core, v, &n), -1);

    // BYTE_ARRAY_STOP with stop 0 on 61 62 00 63 00: "ab", "c", then nothing.
    auto stop = decoder(E_BYTE_ARRAY_STOP, {0, 11}, VALUE_BYTES);
    // The decoder's parameters were the stop byte 0 and then content id 11, so it looks for its
    // strings in this block.
    SliceOf names({}, {{11, {0x61, 0x62, 0x00, 0x63, 0x00}}});
    char buf[8];
    n = 0;
    ASSERT_EQ(stop->decode(&names.slice, names.core, buf, &n, 8), 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "ab");
    // The count still holds 2 from the first string and comes back as 1, so the decoder sets it
    // and does not add to it. The stop byte is consumed but not counted or returned.
    ASSERT_EQ(stop->decode(&names.slice, names.core, buf, &n, 8), 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "c");
    EXPECT_EQ(stop->decode(&names.slice, names.core, buf, &n, 8), -1);
    // A string longer than the room given is refused.
    SliceOf longName({}, {{11, {'a', 'b', 'c', 'd', 0}}});
    // The last argument is the room in the buffer: four characters do not fit in 3, and the
    // decoder must refuse before writing past it.
    EXPECT_EQ(stop->decode(&longName.slice, longName.core, buf, &n, 3), -1);

    // BYTE_ARRAY_LEN: lengths from EXTERNAL 42, bytes from EXTERNAL 37.
    std::vector<uint8_t> p = {1, 1, 42, 1, 1, 37};
    // The parameters are two nested codecs, one for lengths and one for bytes, each written as
    // codec id, parameter size and parameters: 1, 1, 42 is EXTERNAL with one parameter byte,
    // content id 42.
    auto bal = decoder(E_BYTE_ARRAY_LEN, p, VALUE_BYTES);
    ASSERT_NE(bal, nullptr);
    int second = 0;
    // The length codec's block is the return value and the byte codec's block comes back through
    // the pointer, so a caller sees both blocks the array depends on.
    EXPECT_EQ(cram_codec_block_ids(bal.get(), &second), 42);
    EXPECT_EQ(second, 37);
    SliceOf arrays({}, {{42, {3}}, {37, {'x', 'y', 'z'}}});
    n = 0;
    ASSERT_EQ(bal->decode(&arrays.slice, arrays.core, buf, &n, 8), 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "xyz");
}

TEST(CramIndexEntries, CraiLinesQueriesAndChunks) {
    // The fields of a line are the reference, the 1-based start, the span, the container's file
    // offset, the slice's offset within the container and the slice's size.
    const std::string text =
        "0\t1\t4000\t900000\t120\t4880\n0\t4001\t3000\t900000\t5000\t700\n"
        "-1\t0\t0\t950000\t100\t300\n-1\t0\t0\t960000\t100\t300\n";
    CramIndexEntry* idx = nullptr;
    int n = 0;
    ASSERT_EQ(cram_index_parse(&idx, &n, text), 0);
    ASSERT_EQ(n, 2);
    // References are stored one place up, so entry 0 holds the unmapped lines (reference -1) and
    // entry 1 holds reference 0.
    ASSERT_EQ(idx[1].nslice, 2);
    // Both lines name the container at 900000, so the slices are numbered 0 and 1 within it.
    EXPECT_EQ(idx[1].e[0].slice_no, 0);
    EXPECT_EQ(idx[1].e[1].slice_no, 1);
    std::vector<std::pair<uint64_t, uint64_t>> v;
    // A chunk boundary packs the container's file offset into the upper bits and the slice number
    // into the low 16, in the manner of a BAM virtual offset.
    const uint64_t base = uint64_t(900000) << 16;
    EXPECT_EQ(cramIndexQueryChunks(idx, n, 0, 0, 6000, cram_index_query(idx, n, 0, 1, nullptr), v), 1);
    // The range 0 to 6000 touches both slices. The end is exclusive, so base + 2 stands just after
    // slice 1.
    EXPECT_EQ(v[0], std::make_pair(base, base + 2));
    // The interval is 0-based but the lookup takes a 1-based position, hence 4500 and 4501. Slice
    // 0 ends at 4000, so only slice 1 is returned.
    EXPECT_EQ(cramIndexQueryChunks(idx, n, 0, 4500, 4600, cram_index_query(idx, n, 0, 4501, nullptr), v), 1);
    EXPECT_EQ(v[0], std::make_pair(base + 1, base + 2));
    // The last slice covers 4001 to 7000, so nothing reaches 8000 and no chunk is returned.
    EXPECT_EQ(cramIndexQueryChunks(idx, n, 0, 8000, 9000, cram_index_query(idx, n, 0, 8001, nullptr), v), 0);
    EXPECT_EQ(cram_index_query(idx, n, 5, 1, nullptr), nullptr);
    // The unmapped slices: one chunk from the first to the end of the file.
    EXPECT_EQ(cramIndexQueryChunks(idx, n, -1, -1, -1, cram_index_query(idx, n, -1, 0, nullptr), v), 1);
    EXPECT_EQ(v[0], std::make_pair(uint64_t(950000) << 16, UINT64_MAX));
    cram_index_free(idx, n);

    // Lines of a reference that comes back after another's replace its earlier ones.
    idx = nullptr;
    ASSERT_EQ(cram_index_parse(&idx, &n, "1\t1\t10\t100\t0\t10\n2\t1\t10\t200\t0\t10\n1\t50\t10\t300\t0\t10\n"), 0);
    // Entry 2 is reference 1. Its line at offset 100 is dropped when the reference returns after
    // reference 2, and only the one at 300 remains.
    ASSERT_EQ(idx[2].nslice, 1);
    EXPECT_EQ(idx[2].e[0].offset, 300);
    cram_index_free(idx, n);
}

// The writers' index builder: .crai lines as given (start made 1-based), a .bai of CRAM virtual offsets that
// answers with the slices' chunks (lines of one multi-reference slice included), and the index names.
TEST(CramIndexEntries, HelperWritesCraiAndBai) {
    TempDir tmp;
    const std::string cram = tmp.file("x.cram");
    // Starts are 0-based here and one higher in the .crai, so 4000 is written as 4001 and the
    // unmapped entry's -1 becomes 0.
    const std::vector<IndexEntry> entries = {{0, 0, 4000, 900000, 120, 4880},
                                             {0, 4000, 3000, 900000, 5000, 700},
                                             {1, 10, 50, 990000, 100, 400},   // one multi-reference slice:
                                             {2, 5, 20, 990000, 100, 400},    // two lines, one offset
                                             {-1, -1, 0, 995000, 100, 300}};
    // The suffix of the index name selects the format, so the same entries are sent through both
    // paths.
    for (const char* name : {".crai", ".bai"}) {
        CramIndexHelper h(cram, 3, (cram + name).c_str());
        for (const IndexEntry& e : entries) h.add(e);
        // Merging a BAM index into this helper is refused with an exception, and the helper must
        // still finish properly with the entries it already has.
        EXPECT_THROW(h.merge_one(BamIndex(), nullptr), RuntimeError);
        h.finish();
    }
    EXPECT_EQ(gunzipFile(cram + ".crai"),
              "0\t1\t4000\t900000\t120\t4880\n0\t4001\t3000\t900000\t5000\t700\n1\t11\t50\t990000\t100\t400\n"
              "2\t6\t20\t990000\t100\t400\n-1\t0\t0\t995000\t100\t300\n");
    BamIndex bai;
    bai.load(cram + ".bai");
    const uint64_t a = uint64_t(900000) << 16, b = uint64_t(990000) << 16;
    struct Q {
        int tid, beg, end;
        uint64_t first, last;
    };
    // A chunk ends where the next line's slice begins; lines sharing one slice still get that slice.
    const uint64_t u = uint64_t(995000) << 16;
    // Reference 1's line is followed by one with the same offset, so ending the chunk there would
    // leave it empty; it ends at b + 1 instead. Reference 2's line is followed by the slice at
    // 995000 and ends at u.
    for (const Q& q : {Q{0, 0, 6000, a, b}, Q{0, 4500, 4600, a, b}, Q{1, 0, 100, b, b + 1}, Q{2, 0, 100, b, u}}) {
        std::vector<BamChunk> chunks;
        ASSERT_GT(bai.query(q.tid, q.beg, q.end, chunks), 0) << q.tid;
        // Only an upper bound is checked for the start, since an index query may begin earlier
        // than the first matching slice but must not begin after it.
        EXPECT_LE(chunks.front().first, q.first) << q.tid;
        EXPECT_EQ(chunks.back().second, q.last) << q.tid;
    }
    // A .bai converted from the .crai answers alike.
    convertCraiToBai(cram + ".crai", tmp.file("conv.bai"), 3);
    // Byte equality holds the two routes to a .bai together: a change to one has to be made in the
    // other as well.
    EXPECT_EQ(testsupport::readFile(tmp.file("conv.bai")), testsupport::readFile(cram + ".bai"));

    // An empty name writes no index; a name with neither suffix is refused; an empty index is still written.
    const std::string other = tmp.file("y.cram");
    CramIndexHelper("", 1, "").finish();
    EXPECT_THROW(CramIndexHelper(other, 1, "y.idx"), InvalidArgument);
    CramIndexHelper(other, 1, (other + ".crai").c_str()).finish();
    EXPECT_EQ(gunzipFile(other + ".crai"), "");
    EXPECT_FALSE(std::filesystem::exists(other + ".bai"));
}

// Series statistics: where values are counted, taking values back, and the codec they choose.
TEST(CramStats, CountsAndCodecChoice) {
    struct Case {
        int total, distinct, codec;
    };
    // The cases sit on both sides of the limits. Up to 256 values use bit codes, BETA from 200
    // distinct values and HUFFMAN below that; 257 values go to EXTERNAL. A single distinct value
    // stays with HUFFMAN even at 300, because it then costs no bits.
    for (const Case& c : {Case{300, 1, E_HUFFMAN}, Case{257, 2, E_EXTERNAL}, Case{256, 200, E_BETA},
                          Case{256, 199, E_HUFFMAN}, Case{0, 0, E_HUFFMAN}}) {
        // With 200 distinct values the numbers put in run from 1000 to 1000 + 199 * 7 = 2393 and
        // cross 1024. In the case of no values the loop does not run, so the remainder by zero is
        // not evaluated.
        std::unique_ptr<cram_stats, void (*)(cram_stats*)> st(cram_stats_new(), cram_stats_destroy);
        // Distinct values on both sides of the array's range.
        for (int i = 0; i < c.total; ++i) cram_stats_put(st.get(), 1000 + (i % c.distinct) * 7);
        EXPECT_EQ(cram_stats_encoding(nullptr, st.get()), c.codec) << c.total << " " << c.distinct;
        // The number of distinct values is filled in by the encoding choice above, not while
        // values are being put.
        EXPECT_EQ(st->nvals, c.distinct);
    }
    cram_stats st;
    // Counts for 0 to 1023 are kept in the array and anything else, negative values included, in
    // the map. The list takes both ends of the array and their nearest neighbours outside it.
    for (int v : {-5, 2000, 0, 1023, 1024, 2000}) cram_stats_put(&st, v);
    EXPECT_EQ(st.freqs[0], 1);
    EXPECT_EQ(st.freqs[1023], 1);
    ASSERT_TRUE(st.map);
    EXPECT_EQ(*st.map, (std::map<int32_t, int32_t>{{-5, 1}, {1024, 1}, {2000, 2}}));
    testing::internal::CaptureStderr();
    cram_stats_del(&st, 5000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to remove val 5000 from cram_stats\n");
    // Taking back a value that was not counted only prints a message; the total of six is
    // unchanged.
    EXPECT_EQ(st.nsamp, 6);
    cram_stats_del(&st, 2000);
    cram_stats_del(&st, 2000);
    // When its count reaches zero the value leaves the map altogether, so it cannot be seen as a
    // distinct value with no occurrences.
    EXPECT_EQ(st.map->count(2000), 0u);
    EXPECT_EQ(st.nsamp, 4);
}

// Encoders: the parameter bytes each stores, the bits it writes, and decoders built from those bytes reading
// the values back.
TEST(CramCodecs, EncodersStoreAndRoundTrip) {
    // Stores a codec's description in a fresh block and returns the bytes after the two-character
    // prefix. The count that store returns includes the prefix, as it must equal the block's
    // position.
    auto stored = [](CramCodec* c, int version = 0x300) {
        std::unique_ptr<CramBlock> b(cram_new_block(0, 0));
        const int n = c->store(b.get(), "XX", version);
        EXPECT_EQ(n, int(b->byte));
        return std::vector<uint8_t>(b->data + 2, b->data + b->byte);   // past the prefix
    };
    using Bytes = std::vector<uint8_t>;
    // The encoders take their parameters through an untyped pointer, so the layout depends on the
    // codec: a content id for EXTERNAL, stop byte and content id for BYTE_ARRAY_STOP, lowest and
    // highest value for BETA.
    const int32_t ext11 = 11, ext42 = 42, ext37 = 37, stop11[2] = {0, 11}, beta[2] = {-2, 5}, beta33[2] = {3, 3};
    std::unique_ptr<CramCodec> e(cram_codec_new_encoder(E_EXTERNAL, nullptr, VALUE_INT, &ext11, 0x300));
    // Codec id 1, one byte of parameters, content id 11.
    EXPECT_EQ(stored(e.get()), (Bytes{0x01, 0x01, 0x0B}));
    e.reset(cram_codec_new_encoder(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTES, stop11, 0x300));
    EXPECT_EQ(stored(e.get()), (Bytes{0x05, 0x02, 0x00, 0x0B}));
    // Before version 2 the content id is four little-endian bytes and not ITF8, so the parameter
    // size grows from 2 to 5.
    EXPECT_EQ(stored(e.get(), 0x100), (Bytes{0x05, 0x05, 0x00, 0x0B, 0x00, 0x00, 0x00}));
    CramByteArrayLenParams bal{E_EXTERNAL, &ext42, E_EXTERNAL, &ext37};
    e.reset(cram_codec_new_encoder(E_BYTE_ARRAY_LEN, nullptr, VALUE_BYTES, &bal, 0x300));
    EXPECT_EQ(stored(e.get()), (Bytes{0x04, 0x06, 0x01, 0x01, 0x2A, 0x01, 0x01, 0x25}));

    // BETA: -2..5 is offset 2 in 3 bits; 3..3 writes nothing.
    std::unique_ptr<CramBlock> core(cram_new_block(CORE, 0));
    e.reset(cram_codec_new_encoder(E_BETA, nullptr, VALUE_INT, beta, 0x300));
    // The eight values from -2 to 5 need 3 bits, and the offset 2 is what makes the lowest one
    // zero.
    EXPECT_EQ(stored(e.get()), (Bytes{0x06, 0x02, 0x02, 0x03}));
    // An encoder writes bits to whatever block out points at, so this has to be set before encode.
    // The block is not the codec's own: it outlives the reset below and the next encoder carries
    // on at the same bit.
    e->out = core.get();
    const int32_t betaIn[3] = {-2, 5, 0};
    ASSERT_EQ(e->encode(nullptr, betaIn, 3), 0);
    e.reset(cram_codec_new_encoder(E_BETA, nullptr, VALUE_INT, beta33, 0x300));
    e->out = core.get();
    ASSERT_EQ(e->encode(nullptr, betaIn, 1), 0);
    // -2, 5 and 0 are written as 000, 111 and 010. These nine bits fill one byte and start the
    // next, and the 3..3 encoder has added none.
    EXPECT_EQ(core->byte, 1u);   // 9 bits so far
    EXPECT_EQ(core->data[0], 0x1D);   // 000 111 01, then 0

    // HUFFMAN from counts: 5, 7 and 9 ten times each give 9: 0, 5: 10, 7: 11.
    cram_stats st;
    for (int i = 0; i < 10; ++i)
        for (int v : {5, 7, 9}) cram_stats_put(&st, v);
    // Building the codes needs the number of distinct values, so the encoding choice has to run on
    // the statistics before this constructor can succeed.
    EXPECT_EQ(cram_codec_new_encoder(E_HUFFMAN, &st, VALUE_INT, nullptr, 0x300), nullptr);   // nvals not yet set
    cram_stats_encoding(nullptr, &st);
    e.reset(cram_codec_new_encoder(E_HUFFMAN, &st, VALUE_INT, nullptr, 0x300));
    const Bytes huff = stored(e.get());
    // With equal counts 5 and 7 are joined first and 9 is added last, which leaves 9 with the
    // one-bit code. The symbols are stored in order of code length, then value.
    EXPECT_EQ(huff, (Bytes{0x03, 0x08, 0x03, 0x09, 0x05, 0x07, 0x03, 0x01, 0x02, 0x02}));
    std::unique_ptr<CramBlock> bits(cram_new_block(CORE, 0));
    e->out = bits.get();
    const int32_t in[5] = {9, 5, 7, 7, 9};
    ASSERT_EQ(e->encode(nullptr, in, 5), 0);
    // The value 6 was not counted and so has no code. The encoder must report that, and the byte
    // checked below shows the failed call left the written bits as they were.
    const int32_t missing = 6;
    EXPECT_EQ(e->encode(nullptr, &missing, 1), -1);
    EXPECT_EQ(bits->data[0], 0x5E);   // 0 10 11 11 0
    // The bit position is 7 at a byte boundary; any other position means one more, partly filled
    // byte. The eight bits here give byte 1 and bit 7, so the size is 1.
    bits->uncomp_size = int32_t(bits->byte + (bits->bit != 7));
    SliceOf slice(Bytes(bits->data, bits->data + bits->uncomp_size));
    // Skips the codec id and the parameter size, because a decoder is given the parameters alone.
    auto d = decoder(E_HUFFMAN, Bytes(huff.begin() + 2, huff.end()), VALUE_INT);
    ASSERT_TRUE(d);
    int32_t back[5];
    int n = 5;
    ASSERT_EQ(d->decode(&slice.slice, slice.core, back, &n), 0);
    EXPECT_EQ(std::vector<int32_t>(back, back + 5), std::vector<int32_t>(in, in + 5));

    // One value: length 0, no bits written.
    cram_stats one;
    cram_stats_put(&one, 100);
    cram_stats_encoding(nullptr, &one);
    e.reset(cram_codec_new_encoder(E_HUFFMAN, &one, VALUE_INT, nullptr, 0x300));
    EXPECT_EQ(stored(e.get()), (Bytes{0x03, 0x04, 0x01, 0x64, 0x01, 0x00}));
    std::unique_ptr<CramBlock> none(cram_new_block(CORE, 0));
    e->out = none.get();
    const int32_t hundred = 100;
    ASSERT_EQ(e->encode(nullptr, &hundred, 1), 0);
    EXPECT_EQ(none->byte, 0u);
    // Bits are filled from the highest down, so position 7 in byte 0 is that of an untouched
    // block.
    EXPECT_EQ(none->bit, 7);
}

// The integer series read 256 records at a time only when no other series or tag reads their blocks.
TEST(CramCodecs, BatchedSeriesNeedBlocksOfTheirOwn) {
    // The result is a plain pointer that the caller places in the header, so a codec has to be
    // freed by hand before its slot is given another.
    auto external = [](int id, int kind = VALUE_INT) {
        return cram_codec_new_decoder(E_EXTERNAL, itf8({id}).data(), int(itf8({id}).size()), kind, 0x300);
    };
    CramCompressionHeader h;
    h.codecs[DS_BF] = external(1);
    h.codecs[DS_RL] = external(2);
    h.codecs[DS_AP] = external(3);
    h.codecs[DS_MQ] = external(4);
    EXPECT_TRUE(cram_batch_series_unshared(&h));
    cram_codec_free(h.codecs[DS_MQ]);
    h.codecs[DS_MQ] = external(2);   // MQ in RL's block
    EXPECT_FALSE(cram_batch_series_unshared(&h));
    cram_codec_free(h.codecs[DS_MQ]);
    // Emptying the slot removes the clash between MQ and RL, so the refusal that follows can only
    // come from the tag.
    h.codecs[DS_MQ] = nullptr;
    CramMapEntry tag;
    tag.codec_ptr = external(3, VALUE_BYTES_BLOCK);   // a tag in AP's block
    h.tag_encoding_map.push_back(tag);
    EXPECT_FALSE(cram_batch_series_unshared(&h));
}

// Block compression: every method reads back, a compressed block is left alone, an empty set or level 0 keeps
// the block raw, and the metrics' trial cycle (one deciding block, 49 remembered, then two trials).
TEST(CramBlock, CompressionMethodsAndTrials) {
    std::string text;
    std::mt19937 rng(4);
    // Three draws in four give A outright and the rest pick any of the four letters. The text is
    // skewed enough for even the plain entropy coders to halve it.
    for (int i = 0; i < 20000; ++i) text += "ACGT"[rng() % 4 == 0 ? rng() % 4 : 0];
    auto rawBlock = [&] {
        CramBlock* b = cram_new_block(EXTERNAL, 7);
        b->append(text.data(), text.size());
        b->uncomp_size = b->comp_size = int32_t(text.size());
        return std::unique_ptr<CramBlock>(b);
    };
    auto readBack = [&](CramBlock* b) {
        ASSERT_EQ(cram_uncompress_block(b), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->size()), text);
    };
    CramFd fd;
    // set is the flag naming the allowed methods, stored the number written into the block, and
    // name the text of the verbose message.
    struct Case {
        int set, stored;
        const char* name;
    };
    // The run-length variant is a deflate strategy and is stored as ordinary gzip, method 1. Both
    // rANS orders share method 4, as the stream's own first byte tells them apart.
    for (const Case& c : {Case{CRAM_GZIP, 1, "GZIP"}, Case{CRAM_GZIP_RLE, 1, "GZIP"}, Case{CRAM_BZIP2, 2, "BZIP2"},
                          Case{CRAM_LZMA, 3, "LZMA"}, Case{CRAM_RANS0, 4, "RANS"}, Case{CRAM_RANS1, 4, "RANS1"}}) {
        auto b = rawBlock();
        // New metrics for each method, so a choice remembered from the case before cannot steer
        // this one.
        CramMetrics m;
        fd.verbose = 1;
        testing::internal::CaptureStderr();
        ASSERT_EQ(cram_compress_block(&fd, b.get(), &m, c.set, 5), 0) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Compressed block ID 7 from 20000 to " + std::to_string(b->comp_size) + " by method " + c.name + "\n");
        fd.verbose = 0;
        EXPECT_EQ(b->method, c.stored) << c.name;
        EXPECT_LT(b->comp_size, 10000) << c.name;
        const std::vector<uint8_t> once(b->data, b->data + b->comp_size);
        // The block is already marked with a method, so a second call must return success and
        // change nothing; compressing it again would make it unreadable.
        ASSERT_EQ(cram_compress_block(&fd, b.get(), &m, c.set, 5), 0);
        EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + b->comp_size), once);
        readBack(b.get());
    }
    for (const auto& [set, level] : {std::pair<int, int>{0, 5}, {CRAM_GZIP, 0}}) {
        auto b = rawBlock();
        ASSERT_EQ(cram_compress_block(&fd, b.get(), nullptr, set, level), 0);
        EXPECT_EQ(b->method, RAW);
        EXPECT_EQ(b->comp_size, b->uncomp_size);
        // The checksum runs over the block's header bytes first and then its data, and it is
        // needed for a raw block just as for a compressed one.
        EXPECT_EQ(b->crc32, crc32(crc32(0, b->hdr, uInt(b->hdr_len)), b->data, uInt(b->uncomp_size)));
    }
    // The cycle: the first block decides, 49 use the choice, the 51st and 52nd are trials again.
    CramMetrics m;
    const int all = CRAM_GZIP | CRAM_BZIP2 | CRAM_RANS0 | CRAM_RANS1;
    for (int i = 1; i <= 52; ++i) {
        auto b = rawBlock();
        ASSERT_EQ(cram_compress_block(&fd, b.get(), &m, all, 5), 0);
        if (i == 1) EXPECT_NE(m.method, 0);
        EXPECT_EQ(m.trial, i <= 50 ? 0 : i == 51 ? 1 : 0) << i;
        // Block 1 sets the countdown to 50, block 2 leaves 49 and block 50 leaves 1. Block 51
        // starts it at 50 again with one more trial due, and block 52 uses that trial up without
        // lowering the countdown.
        EXPECT_EQ(m.next_trial, i == 1 ? 50 : i <= 50 ? 51 - i : 50) << i;
        readBack(b.get());
    }
}

// A block too large to try whole is tried on a sample: the winner compresses the whole block (it reads back and
// equals that method's own output) and the trial sizes stand for the whole block.
TEST(CramBlock, LargeBlockTrialsOnASample) {
    // Two inputs with clear and opposite winners: words drawn from a list of 60, which gzip finds
    // again as matches, and independent letters that are a seven times in eight, where there is
    // little to match and rANS does better.
    std::mt19937 rng(9);
    std::vector<std::string> words(60);
    for (std::string& w : words)
        for (int i = 3 + int(rng() % 6); i > 0; --i) w += char('A' + rng() % 26);
    std::string repeats, skewed;
    while (repeats.size() < 600000) repeats += words[rng() % words.size()] + ' ';
    for (int i = 0; i < 600000; ++i) skewed += char(rng() % 8 ? 'a' : 'a' + 1 + rng() % 15);
    struct Case {
        const std::string* data;
        int method;   // the one that must win
    };
    CramFd fd;
    for (const Case& c : {Case{&repeats, 1}, Case{&skewed, 4}}) {
        const auto* raw = reinterpret_cast<const uint8_t*>(c.data->data());
        std::vector<uint8_t> gz, rz;
        // The level and strategy must be those the block compressor uses, because its output is
        // compared with this byte for byte.
        ASSERT_TRUE(cram_gzip_compress(raw, c.data->size(), 5, Z_FILTERED, gz));
        ASSERT_TRUE(rans_compress(raw, c.data->size(), 0, rz));
        std::unique_ptr<CramBlock> b(cram_new_block(EXTERNAL, 12));
        b->append(c.data->data(), c.data->size());
        b->uncomp_size = b->comp_size = int32_t(c.data->size());
        CramMetrics m;
        ASSERT_EQ(cram_compress_block(&fd, b.get(), &m, CRAM_GZIP | CRAM_RANS0, 5), 0);
        EXPECT_EQ(b->method, c.method);
        EXPECT_EQ(m.method, c.method);
        const std::vector<uint8_t>& own = c.method == 1 ? gz : rz;
        // Equality with the full compression shows that the sample only picks the method and that
        // its own output does not end up in the block.
        EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + b->comp_size), own);
        // Entry 1 is the gzip size and entry 2 the order-0 rANS size. They are scaled up from the
        // sample, so they are held to a tenth of the true size and not to equality.
        EXPECT_NEAR(m.sz[1], double(gz.size()), 0.1 * double(gz.size()));
        EXPECT_NEAR(m.sz[2], double(rz.size()), 0.1 * double(rz.size()));
        ASSERT_EQ(cram_uncompress_block(b.get()), 0);
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(b->data), b->size()) == *c.data);
    }
}

// Run-length gzip is left out of a trial it cannot win: the size it counts then lies between the winner's and its
// own real output's. Where it does win (long runs) it is chosen as before.
TEST(CramBlock, RunLengthTrialLeftOutWhenItCannotWin) {
    std::mt19937 rng(5);
    std::vector<std::string> words(40);
    for (std::string& w : words)
        for (int i = 4 + int(rng() % 5); i > 0; --i) w += char('a' + rng() % 26);
    std::string text, runs;
    while (text.size() < 50000) text += words[rng() % words.size()] + ' ';
    while (runs.size() < 50000) runs += std::string(20 + rng() % 200, char('A' + rng() % 4));
    CramFd fd;
    // The second number is the zlib strategy expected to win: 1 is Z_FILTERED and 3 is Z_RLE.
    for (const auto& [data, strat] : {std::pair<const std::string*, int>{&text, 1}, {&runs, 3}}) {
        const auto* raw = reinterpret_cast<const uint8_t*>(data->data());
        std::vector<uint8_t> rle;
        // Compressed at level 1, as the trial does it, so its size can be compared directly with
        // the one the metrics count.
        ASSERT_TRUE(cram_gzip_compress(raw, data->size(), 1, Z_RLE, rle));
        std::unique_ptr<CramBlock> b(cram_new_block(EXTERNAL, 20));
        b->append(data->data(), data->size());
        b->uncomp_size = b->comp_size = int32_t(data->size());
        CramMetrics m;
        ASSERT_EQ(cram_compress_block(&fd, b.get(), &m, CRAM_GZIP | CRAM_GZIP_RLE | CRAM_RANS0, 5), 0);
        // Both gzip variants are stored as method 1, so the method alone cannot tell which of them
        // won; the strategy does.
        EXPECT_EQ(m.method, 1);
        EXPECT_EQ(m.strat, strat);
        if (strat == 3) {
            EXPECT_EQ(m.sz[0], int32_t(rle.size()));
        } else {
            EXPECT_LT(m.sz[0], int32_t(rle.size()));   // the bound, not a compression
            // The substitute size must still be larger than the winner's, or the variant that was
            // left out could be chosen without having been run.
            EXPECT_GT(m.sz[0], m.sz[1]);
        }
        ASSERT_EQ(cram_uncompress_block(b.get()), 0);
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(b->data), b->size()) == *data);
    }
}

// The @HD line is deliberately not first in the input, to show that parsing accepts this order and
// rebuilding moves it to the front.
TEST(CramHeader, ParseRebuildAndFaults) {
    std::unique_ptr<SamHeaderInfo, void (*)(SamHeaderInfo*)> h(
        samheader_parse("@SQ\tSN:c1\tLN:100\n@RG\tID:r1\tSM:s\n@HD\tVN:1.6\n@PG\tID:a\tPN:a\n@PG\tID:b\tPP:a\n"
                        "@CO\tfree text: here\n"),
        samheader_free);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nref(), 1);
    EXPECT_EQ(h->ref[0].len, 100);
    EXPECT_EQ(samheader_ref_id(h.get(), "c1"), 0);
    ASSERT_NE(samheader_find_rg(h.get(), "r1"), nullptr);
    // Program b names a as its predecessor, so only b, at index 1, ends a chain. A program added
    // later is linked to it.
    EXPECT_EQ(h->pg_end, std::vector<int>{1});
    // The id a is taken, so a number is appended to make it unique.
    EXPECT_STREQ(samheader_unique_pg_id(h.get(), "a"), "a.1");
    SamHeaderInfoLine* sq = samheader_find(h.get(), "SQ", "SN", "c1");
    ASSERT_NE(sq, nullptr);
    samheader_update_line(h.get(), sq, {{"M5", "abc"}});
    // The update changes the parsed line; the text is produced again from the parsed lines here,
    // before it is compared.
    samheader_rebuild(h.get());
    EXPECT_EQ(std::string(samheader_text(h.get())),
              "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:100\tM5:abc\n@RG\tID:r1\tSM:s\n@PG\tID:a\tPN:a\n@PG\tID:b\tPP:a\n"
              "@CO\tfree text: here\n");
    samheader_add_pg(h.get(), "tool", {{"VN", "1"}});
    // PN is filled in from the name and PP from the end of the chain, b; only VN was given by the
    // caller.
    EXPECT_NE(h->text.find("@PG\tID:tool\tPN:tool\tPP:b\tVN:1\n"), std::string::npos);

    struct Bad {
        const char* text;
        const char* message;
    };
    for (const Bad& b : {Bad{"@SQ\tSN:a\tLN:1\nSQ\tSN:b\n", "Header line does not start with '@' at line 2"},
                         Bad{"@S1\tSN:a\n", "Header line does not have a two character key at line 1"},
                         Bad{"@SQ SN:a\n", "Missing tab at line 1"},
                         Bad{"@SQ\tSNa\n", "Malformed key:value pair at line 1"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(samheader_parse(b.text), nullptr) << b.text;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(b.message), std::string::npos) << b.text;
    }
}

TEST(CramDescriptor, TextsOptionsAndShortFiles) {
    TempDir tmp;
    const std::string shortFile = tmp.file("short.cram");
    // The magic is right, but the file is shorter than the 26 bytes of a file definition, so
    // neither the check nor the open may accept it.
    testsupport::writeFile(shortFile, "CRAM\3\0abc");
    EXPECT_FALSE(cramfd_is_cram(shortFile.c_str()));
    EXPECT_EQ(cramfd_open(shortFile.c_str(), "r"), nullptr);

    CramFd fd;
    struct Case {
        int flags, err;
        char mode;
        const char* text;
    };
    // A stored errno takes precedence over the text for the flag, as the two cases with flag 4
    // show. With no flag set the mode decides between the read and the write message.
    for (const Case& c : {Case{4, 0, 'r', "corrupted or truncated file"}, Case{4, ENOENT, 'r', strerror(ENOENT)},
                          Case{2, 0, 'r', "corrupted or invalid header"}, Case{32, 0, 'r', "missing reference"},
                          Case{0, 0, 'r', "cram read error"}, Case{0, 0, 'w', "cram write error"}}) {
        fd.err_flags = c.flags;
        fd.err = c.err;
        fd.mode = c.mode;
        EXPECT_STREQ(cramfd_strerror(&fd), c.text);
    }
    EXPECT_EQ(cramfd_set_option_by_name(&fd, "bases_per_container", 1), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cramfd_set_option_by_name(&fd, "version", "3.1"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unknown version string"), std::string::npos);
    EXPECT_EQ(cramfd_set_option_by_name(&fd, "version", "2.1"), 0);
    // The major version is in the high byte and the minor in the low one, so 2.1 is 0x201 and can
    // be compared as a number.
    EXPECT_EQ(fd.version, 0x201);
    // Block method rANS came with CRAM 3.0, so choosing 2.1 has to switch it off or the file would
    // not be readable as 2.1.
    EXPECT_EQ(fd.use_rans, 0);
}

// The read options of a CRAM input: unknown keys listed in order after the help, values read as numbers.
TEST(CramHandle, ReadOptions) {
    SKIP_WITHOUT_SHARED(shared);
    const std::string cram = shared + "/testdata/hts-specs/cram/3.0/passed/0400_mapped.cram";
    CRAMImpl h(cram.c_str());
    ASSERT_EQ(h.open("r"), 0);
    testing::internal::CaptureStderr();
    // Both unknown keys are passed in one call, since the exception must name them together and
    // sorted: bar before foo, although foo is given first.
    const std::string err = testsupport::errorOf([&] { h.setOptions({{"foo", "1"}, {"bar", "2"}}); });
    const std::string help = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cram_read_options: Unknown option keys: bar, foo"), std::string::npos) << err;
    EXPECT_NE(help.find("decode_md:   1/0 (default: 1)"), std::string::npos) << help;
    EXPECT_TRUE(h.setOptions({{"decode_md", "0"}, {"bam_compression", "3"}, {"ignore_md5", ""}}));
    EXPECT_EQ(h.descriptor()->decode_md, 0);
    EXPECT_EQ(h.descriptor()->ignore_md5, 1);
    // The size of the end-of-file container of version 3.0, the version of this input.
    EXPECT_EQ(h.eofMarkerSize(), 38);
    EXPECT_STREQ(h.indexSuffix(), ".crai");
    EXPECT_FALSE(h.isBam());
    // Before the first record the position is the first container's, slice 0.
    EXPECT_EQ(h.tell() & 0xffff, 0);
}

// A header written by the layout writers reads back; the file ends with the end-of-file container of its
// version and reads as a file without records.
TEST(CramLayout, HeaderAndEofRoundTrip) {
    TempDir tmp;
    const std::string text = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:1000\n@RG\tID:g\tSM:s\n";
    for (const char* version : {"3.0", "2.1"}) {
        const std::string path = tmp.file(std::string("h") + version + ".cram");
        CramFd* w = cramfd_open(path.c_str(), "w");
        ASSERT_NE(w, nullptr);
        // The version has to be set before the header is written, because it decides the file
        // definition and the block layout that follow.
        ASSERT_EQ(cramfd_set_option_by_name(w, "version", version), 0);
        ASSERT_EQ(cram_write_sam_header_text(w, text), 0);
        // The end-of-file container is only expected once the file is closed, so the bytes are
        // read back after this.
        ASSERT_EQ(cramfd_close(w), 0);
        const std::string bytes = testsupport::readFile(path);
        const bool v3 = version[0] == '3';
        const size_t eof = v3 ? sizeof kCramEof3 : sizeof kCramEof2;
        // The file definition takes 26 bytes: 4 of magic, 2 of version and 20 of file id. More
        // than that and the end marker means a header container lies between them.
        ASSERT_GT(bytes.size(), 26 + eof);
        EXPECT_EQ(bytes.compare(0, 4, "CRAM"), 0);
        EXPECT_EQ(bytes[4], v3 ? 3 : 2);
        EXPECT_EQ(memcmp(bytes.data() + bytes.size() - eof, v3 ? kCramEof3 : kCramEof2, eof), 0) << version;
        // The file id: the first 20 bytes of the path.
        EXPECT_EQ(bytes.substr(6, 20), path.substr(0, 20));

        CramFd* r = cramfd_open(path.c_str(), "r");
        ASSERT_NE(r, nullptr) << version;
        EXPECT_EQ(std::string(samheader_text(cramfd_header(r))), text);
        // The reference list is filled from the @SQ lines of the header text, with no reference
        // file involved.
        ASSERT_EQ(r->refs.size(), 1u);
        EXPECT_EQ(r->refs[0].length, 1000);
        bam1_t* b = nullptr;
        EXPECT_LT(cramfd_read_record(r, b), 0);
        // A negative return alone could also mean damage. No error flags together with
        // last_was_eof shows that the reader stopped at the end-of-file container.
        EXPECT_EQ(cramfd_error_flags(r), 0) << version;
        EXPECT_TRUE(r->last_was_eof);
        bam_destroy(b);
        cramfd_close(r);

        // A flipped byte of the 3.0 header block fails its CRC32 unless asked to pass.
        if (v3) {
            std::string bad = bytes;
            // Byte 60 lies beyond the 26-byte file definition, in the header container. Only 3.0
            // files are tried, as blocks carry no CRC32 in 2.1.
            bad[60] ^= 1;
            testsupport::writeFile(path, bad);
            testing::internal::CaptureStderr();
            EXPECT_EQ(cramfd_open(path.c_str(), "r"), nullptr);
            EXPECT_NE(testing::internal::GetCapturedStderr().find("CRC32 failure"), std::string::npos);
        }
    }
}
