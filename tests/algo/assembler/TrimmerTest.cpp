/*
 * Checks region arithmetic, CIGAR cutting and whole trims on small haplotypes whose results can be
 * counted by hand. Each input is built from a sequence, a start and a CIGAR string, and events are
 * either written out by the test or derived from the haplotype list by the code under test. Inputs
 * stay owned by the test, while trimmed haplotypes come back as raw pointers that the test must
 * delete. GenomeLoc intervals are zero-based and half-open, but toString prints a one-based start,
 * so [80, 121) reads as 81-121.
 */
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Trimmer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <cstring>
#include <string>
#include <vector>

// Forwards to the six-argument Trimmer::trimCigar without touching the arguments. It stays outside
// the unnamed namespace, because a type declared in there could not be named from another source
// file or header.
struct TrimmerTestAccess {
    static void trimCigar(const Cigar& c, int a, int b, Cigar& out, int& s, int& e) {
        Trimmer::trimCigar(c, a, b, out, s, e);
    }
};

namespace {

// Haplotype that keeps its own bases alive. refLen is the span on the reference, not the sequence
// length: 20M4D16M has 36 bases but spans 40. Do not copy or move one, since bases would still
// point into the source object's string.
struct Hap : Haplotype {
    std::string text;
    Hap(const std::string& s, int start, int refLen, const std::string& cigarText, bool ref = false) : text(s) {
        // Must point into the member, not into the parameter s, which may be gone once the
        // constructor returns.
        bases = text.data();
        length = text.size();
        loc = {start, start + refLen, "chr1"};
        isRef = ref;
        cigar = parseCigar(cigarText);
    }
};

std::unique_ptr<Hap> refHap(const std::string& s, int start = 0) {
    return std::make_unique<Hap>(s, start, (int)s.size(), std::to_string(s.size()) + "M", true);
}

// Leaves the haplotype null for tests that need only a type and a span. The event stores just the
// pointer, so a haplotype passed here has to outlive it.
Event event(int type, int start, int end, const Haplotype* h = nullptr, int offset = 0, int length = 0) {
    Event e;
    e.type = type;
    e.loc = {start, end, "chr1"};
    e.haplotype = h;
    e.offset = offset;
    e.length = length;
    return e;
}

// Frees the haplotypes a trim returned, also when an ASSERT leaves the test early. Put only
// trimmer results in here: the input haplotypes have other owners and would be deleted twice.
struct Output {
    std::vector<Haplotype*> haps;
    ~Output() {
        for (Haplotype* h : haps) delete h;
    }
};

// Renders each haplotype as bases@start-end:cigar, with R added for the reference and a space
// after every entry, so one string comparison covers content, flags and order. The start here is
// the raw zero-based value, unlike in GenomeLoc::toString.
std::string describe(const std::vector<Haplotype*>& haps) {
    std::string s;
    for (const Haplotype* h : haps)
        s += std::string(h->bases, h->length) + "@" + std::to_string(h->loc.start) + "-" +
             std::to_string(h->loc.end) + ":" + h->cigar.toString() + (h->isRef ? "R" : "") + " ";
    return s;
}

TEST(Trimmer, SnpPaddingAndBareEventSpan) {
    const std::string refText(300, 'A');
    auto ref = refHap(refText);
    const GenomeLoc active{50, 200, "chr1"};
    const std::vector<Event> events{event(Event::SUBSTITUTION, 100, 101)};
    Trimmer t;
    t.snpPadding = 20;
    t.indelPadding = 50;
    t.maxExtension = 25;
    GenomeLoc trimmed, extended, hapRegion;
    t.computeRegions(active, 100, *ref, {}, events, trimmed, extended, hapRegion);
    // The substitution covers [100, 101), and 20 on each side gives [80, 121).
    EXPECT_EQ(trimmed.toString(), "chr1:81-121");
    EXPECT_EQ(extended.toString(), "chr1:81-121");  // L and R are the trimmed ends: no extension
    EXPECT_EQ(hapRegion.toString(), "chr1:81-121");
    t.bareEventSpan = true;
    t.computeRegions(active, 100, *ref, {}, events, trimmed, extended, hapRegion);
    // With bareEventSpan set, the trimmed region is the event alone, [100, 101), and the padding
    // shows up only in the extended region.
    EXPECT_EQ(trimmed.toString(), "chr1:101-101");
    EXPECT_EQ(extended.toString(), "chr1:81-121");  // x = 20 both sides
    t.computeRegions(active, 5, *ref, {}, events, trimmed, extended, hapRegion);
    // The region padding of 5 is smaller than the SNP padding of 20, so the reach is [95, 106).
    EXPECT_EQ(extended.toString(), "chr1:96-106");  // capped by regionPadding
    // A non-substitution event switches to indelPadding; maxExtension and the reference bound the reach.
    const std::vector<Event> withIndel{event(Event::SUBSTITUTION, 100, 101), event(Event::DELETION, 120, 122)};
    t.bareEventSpan = false;
    t.computeRegions(active, 100, *ref, {}, withIndel, trimmed, extended, hapRegion);
    // Both events together span [100, 122), and 50 on each side gives [50, 172).
    EXPECT_EQ(trimmed.toString(), "chr1:51-172");
    EXPECT_EQ(extended.toString(), "chr1:51-172");
}

TEST(Trimmer, RepeatPadding) {
    Trimmer t;
    // Kept below both expected repeat results, 15 and 11, so that a fallback to the plain padding
    // cannot pass for a repeat.
    t.indelPadding = 7;
    t.repeatExtraPadding = 3;
    auto ref = refHap("GATATATATATC");
    const std::string alt = "GAT";
    Hap altHolder(alt, 0, 1, "3M");
    // Insertion of AT after the leading G: 10 repeat bases follow in the reference, the allele carries 2 more.
    EXPECT_EQ(t.repeatPadding(event(Event::INSERTION, 0, 1, &altHolder, 0, 3), *ref), 12 + 3);
    // Deletion of TA at [2, 5) anchored on A: period 2, ref allele ATA.
    Hap delHolder("A", 0, 1, "1M");
    // From position 2 the reference reads TA four times, which is 8 bases, and repeatExtraPadding
    // adds 3.
    EXPECT_EQ(t.repeatPadding(event(Event::DELETION, 1, 4, &delHolder, 0, 1), *ref), 8 + 3);
    // An insertion that does not repeat the flank gets the plain indel padding.
    auto plain = refHap("GCCCCGATTTT");
    Hap insHolder("GTA", 0, 1, "3M");
    // The inserted TA does not match the AT that follows the G at position 5, so neither a repeat
    // length nor the extra 3 is added.
    EXPECT_EQ(t.repeatPadding(event(Event::INSERTION, 5, 6, &insHolder, 0, 3), *plain), 7);
}

TEST(Trimmer, ExpandAroundIndelsMovesEnds) {
    auto ref = refHap(std::string(300, 'C'));
    const std::vector<Event> events{event(Event::DELETION, 100, 103)};
    GenomeLoc g{101, 103, "chr1"};
    // The first flag moves g itself as well as the returned region, so a caller that still needs
    // the old bounds must copy them first.
    const GenomeLoc region = g.extendOverIndels(true, false, *ref, {}, events);
    EXPECT_EQ(g.start, 98);
    EXPECT_EQ(g.end, 105);
    EXPECT_EQ(region.start, 98);
    EXPECT_EQ(region.end, 105);
    GenomeLoc untouched{101, 103, "chr1"};
    // With both flags off the start stays at 101 although the same deletion is passed in.
    EXPECT_EQ(untouched.extendOverIndels(false, false, *ref, {}, events).start, 101);
}

TEST(Trimmer, WidenByDeletions) {
    // Reference 40 C/G bases; a haplotype deleting 4 bases at [20, 24).
    std::string refText;
    // The index runs 0, 3, 2, 1, so the text repeats ATGC. Deleting four bases removes one whole
    // period, which means that only the CIGAR tells where the deletion lies.
    for (int i = 0; i < 40; i++) refText += "ACGT"[i * 7 % 4];
    auto ref = refHap(refText);
    Hap del(refText.substr(0, 20) + refText.substr(24), 0, 40, "20M4D16M");
    std::vector<Haplotype*> haps{ref.get(), &del};
    GenomeLoc g{18, 26, "chr1"};
    // The event list is empty, so the deletion has to be found through the haplotypes.
    const GenomeLoc region = g.extendOverIndels(false, true, *ref, haps, {});
    // Unlike the first flag, the second leaves g alone and widens only the result, by 5 on each
    // side: 18 - 5 = 13 and 26 + 5 = 31.
    EXPECT_EQ(g.start, 18);
    // The deletion event is anchored, [19, 24): 5 positions inside the region.
    EXPECT_EQ(region.start, 13);
    EXPECT_EQ(region.end, 31);
}

TEST(Trimmer, SixArgumentTrimCigar) {
    struct Row {
        const char* cigar;
        // Half-open cut in reference positions, counted from the start of the alignment.
        int a, b;
        const char* out;
        // Half-open range of haplotype bases that the cut keeps, with soft clips counted. For
        // 3M4D5M cut to 2-9, one base before the deletion and two after it remain, so the range is
        // 2-5. A cut starting inside the deletion, at 4, begins at base 3, because deleted
        // positions use up no bases.
        int alnStart, alnEnd;
    } rows[] = {
        {"10M", 2, 6, "4M", 2, 6},
        {"3M2I5M", 1, 8, "2M2I5M", 1, 10},
        {"3M2I5M", 3, 8, "2I5M", 5, 10},      // insertion at the cut start is kept (and dropped later)
        {"3M2I5M", 0, 3, "3M", 0, 3},         // insertion exactly at the end is not
        {"3M4D5M", 2, 9, "1M4D2M", 2, 5},
        {"3M4D5M", 4, 9, "3D2M", 3, 5},
        {"2S6M3S", 0, 6, "2S6M3S", 0, 11},    // clips kept at the haplotype ends
        {"2S6M3S", 1, 6, "5M3S", 3, 11},
        {"2S6M3S", 1, 4, "3M", 3, 6},
        {"4=1X5=", 3, 7, "1=1X2=", 3, 7},
    };
    for (const Row& r : rows) {
        Cigar out;
        int s, e;
        TrimmerTestAccess::trimCigar(parseCigar(r.cigar), r.a, r.b, out, s, e);
        EXPECT_EQ(out.toString(), r.out) << r.cigar << " " << r.a << "-" << r.b;
        EXPECT_EQ(s, r.alnStart) << r.cigar << " " << r.a << "-" << r.b;
        EXPECT_EQ(e, r.alnEnd) << r.cigar << " " << r.a << "-" << r.b;
    }
    Cigar out;
    int s, e;
    EXPECT_THROW(
        {
            try {
                TrimmerTestAccess::trimCigar(parseCigar("3M2N3M"), 1, 7, out, s, e);
            } catch (const RuntimeError& err) {
                // The message is checked here and the exception thrown on, so that EXPECT_THROW
                // can still check its type.
                EXPECT_STREQ(err.what(), "0");
                throw;
            }
        },
        RuntimeError);
    out.clear();
    try {
        TrimmerTestAccess::trimCigar(Cigar(), 0, 3, out, s, e);
        // Reached only when the call returns normally; without it a missing exception would go
        // unnoticed.
        ADD_FAILURE() << "empty CIGAR accepted";
    } catch (const RuntimeError& err) {
        EXPECT_STREQ(err.what(), "alnStart >= 0 && alnEnd >= 0");
    }
}

TEST(Trimmer, CutsDedupsAndDropsHaplotypes) {
    //                 0123456789012345678901234567890
    const std::string R = "ACGTACGTTGCAACGTTAGCCATGGACTTA";
    auto ref = refHap(R);
    // Two haplotypes that differ only outside [10, 20): equal after the cut.
    std::string a = R, b = R;
    a[3] = 'T';
    b[25] = 'C';
    // Both get the same change inside the region, so their cuts equal each other but not the
    // reference cut.
    a[14] = b[14] = 'A';
    Hap ha(a, 0, 30, "30M"), hb(b, 0, 30, "30M");
    // A deletion of [9, 12): its cut starts inside the deletion and is dropped.
    Hap hd(R.substr(0, 9) + R.substr(12), 0, 30, "9M3D18M");
    // Starts after the region: dropped without a message.
    Hap far(R.substr(22), 22, 8, "8M");
    std::vector<Haplotype*> haps{ref.get(), &ha, &hb, &hd, &far};
    Output out;
    Trimmer::trimHaplotypes(GenomeLoc{10, 20, "chr1"}, haps, out.haps);
    // Five inputs give two results. The reference goes in first and comes out second, so the
    // output order is part of what is checked.
    EXPECT_EQ(describe(out.haps), R.substr(10, 4) + "A" + R.substr(15, 5) + "@10-20:10M " + R.substr(10, 10) +
                                      "@10-20:10MR ");
    for (Haplotype* h : out.haps) {
        EXPECT_TRUE(h->ownsBases);
        // The base buffer needs length + 1 bytes, as a zero must follow the last base.
        EXPECT_EQ(h->bases[h->length], 0);
    }
}

TEST(Trimmer, TrimWithoutEventsCutsNothing) {
    auto ref = refHap("ACGTACGTAC");
    std::vector<Haplotype*> haps{ref.get()};
    // Marker values that no trim of chr1 would give, used to show that the regions are left
    // untouched when there are no events. Callers cannot rely on them being set in that case.
    GenomeLoc trimmed{1, 2, "x"}, extended{3, 4, "x"};
    Output out;
    Trimmer t;
    t.trim(GenomeLoc{0, 10, "chr1"}, 5, *ref, haps, {}, trimmed, extended, out.haps, nullptr);
    EXPECT_TRUE(out.haps.empty());
    EXPECT_EQ(trimmed.start, 1);
    EXPECT_EQ(extended.start, 3);
    t.trimToEventSpan(GenomeLoc{0, 10, "chr1"}, *ref, haps, {}, trimmed, extended, out.haps, nullptr);
    EXPECT_TRUE(out.haps.empty());
    EXPECT_EQ(trimmed.start, 1);
}

// Random haplotypes with SNPs and indels: the trimmed region covers every event inside the active region, the
// haplotype region holds the extended one, and padding past the reference keeps every haplotype whole.
TEST(Trimmer, RandomHaplotypesKeepEventsAndUntouchedSets) {
    // Fixed seed, and raw generator output instead of a standard distribution, so every platform
    // sees the same haplotypes.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 200; iter++) {
        std::string R;
        for (int i = 0; i < 120; i++) R += "ACGT"[rng() % 4];
        auto ref = refHap(R, 1000);
        std::vector<std::unique_ptr<Hap>> owned;
        std::vector<Haplotype*> haps{ref.get()};
        for (int k = 0; k < 3; k++) {
            // Lies in 20 to 99, so a deletion of 3 still leaves at least 117 - 99 = 18 matching
            // bases behind it.
            const int pos = 20 + (int)(rng() % 80);
            std::string h = R;
            std::string cig;
            switch (rng() % 3) {
            case 0:
                // Always picks a base other than the present one, so the SNP is real.
                h[pos] = h[pos] == 'A' ? 'C' : 'A';
                cig = "120M";
                break;
            case 1:
                h.insert(pos, "GG");
                cig = std::to_string(pos) + "M2I" + std::to_string(120 - pos) + "M";
                break;
            default:
                h.erase(pos, 3);
                cig = std::to_string(pos) + "M3D" + std::to_string(117 - pos) + "M";
            }
            owned.push_back(std::make_unique<Hap>(h, 1000, 120, cig));
            haps.push_back(owned.back().get());
        }
        std::vector<Event> all;
        for (Haplotype* h : haps) h->getEvents(*ref, all, 0);
        Trimmer t;
        t.indelPadding = 10;
        t.snpPadding = 5;
        t.maxExtension = 30;
        // Together with the next setting this runs through all four combinations of the two flags
        // every six iterations.
        t.expandAroundIndels = iter % 2;
        t.widenByDeletions = iter % 3 == 0;
        const GenomeLoc active{1030, 1090, "chr1"};
        GenomeLoc trimmed, extended;
        Output out;
        t.trim(active, 20, *ref, haps, {}, trimmed, extended, out.haps, nullptr);
        for (const Event& e : all) {
            if (e.loc.start >= active.end || e.loc.end <= active.start) continue;
            // An event may stick out of the active region, and only the part inside must be
            // covered. One at [1028, 1032) requires a start of at most 1030, not 1028.
            EXPECT_LE(trimmed.start, std::max(e.loc.start, active.start));
            EXPECT_GE(trimmed.end, std::min(e.loc.end, active.end));
        }
        EXPECT_LE(extended.start, trimmed.start);
        EXPECT_GE(extended.end, trimmed.end);
        for (Haplotype* h : out.haps) {
            EXPECT_LE(h->loc.start, extended.start);
            EXPECT_GE(h->loc.end, extended.end);
            // The cut CIGAR must still account for exactly the bases and the reference span that
            // remain.
            EXPECT_EQ(h->cigar.getQueryLength(), (int)h->length);
            EXPECT_EQ(h->cigar.getReferenceLength(), h->loc.end - h->loc.start);
        }
        // Padding that reaches past the reference on both sides: every haplotype comes out unchanged.
        Trimmer wide;
        wide.maxExtension = wide.snpPadding = wide.indelPadding = 500;
        Output whole;
        wide.trim(GenomeLoc{1000, 1120, "chr1"}, 500, *ref, haps, {}, trimmed, extended, whole.haps, nullptr);
        // Random haplotypes may coincide, and the trim merges those with equal bases, so the
        // expected number is that of distinct sequences.
        std::set<std::string> distinct;
        for (Haplotype* h : haps) distinct.insert(std::string(h->bases, h->length));
        ASSERT_EQ(whole.haps.size(), distinct.size()) << iter;
        for (Haplotype* w : whole.haps) {
            bool found = false;
            // Equal bases can come with different CIGARs, so a result may match any one of the
            // inputs, but in bases, CIGAR and span at once.
            for (Haplotype* h : haps)
                found |= h->length == w->length && !memcmp(h->bases, w->bases, h->length) && h->cigar == w->cigar &&
                         h->loc.start == w->loc.start && h->loc.end == w->loc.end;
            EXPECT_TRUE(found) << iter;
        }
    }
}

TEST(Trimmer, DebugListing) {
    const std::string R = "ACGTACGTTGCAACGTTAGCCATGGACTTA";
    auto ref = refHap(R);
    std::string a = R;
    a[15] = 'A';
    Hap ha(a, 0, 30, "30M");
    std::vector<Haplotype*> haps{ref.get(), &ha};
    Trimmer t;
    t.snpPadding = 3;
    t.maxExtension = 10;
    char* text = nullptr;
    size_t size = 0;
    // The text and size are dependable only after the stream is flushed or closed, and the buffer
    // must be released with free.
    FILE* f = open_memstream(&text, &size);
    GenomeLoc trimmed, extended;
    Output out;
    // The SNP at 15 with padding 3 gives [12, 19), printed as 13-19, which is also the 7 bases
    // from 12 looked up below.
    t.trim(GenomeLoc{5, 25, "chr1"}, 0, *ref, haps, {}, trimmed, extended, out.haps, f);
    fclose(f);
    const std::string s(text, size);
    free(text);
    EXPECT_EQ(s.substr(0, s.find("refHaplotype")),
              "after trim :\nactive region chr1:13-19\nextended active region chr1:13-19\n"
              "haplotype region chr1:13-19\n");
    EXPECT_NE(s.find("refHaplotype : bases=" + R.substr(12, 7)), std::string::npos);
    EXPECT_NE(s.find("\n1 : bases="), std::string::npos);
}

}  // namespace
