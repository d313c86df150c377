/*
 * Pins down how a haplotype with a CIGAR becomes a list of events against a reference haplotype,
 * plus the CIGAR, location and result-set types around it. Each event case builds two Hap objects,
 * extracts events through events(), and compares the one string that describe() makes of them. In
 * that string the leading number is the kind of event: 0 substitution, 1 insertion, 2 deletion, 3
 * soft clip. Positions are 0-based and half-open, except in toString() and printEvents() output,
 * which is 1-based and inclusive.
 */
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A haplotype over a caller's string; loc starts at `start` on chr1.
struct Hap : Haplotype {
    // Backs the bases pointer, so a Hap must outlive any use of events that refer to it.
    std::string text;
    Hap(const std::string& s, int start, const std::string& cigarText, bool ref = false) : text(s) {
        bases = text.data();
        length = text.size();
        // The end counts the haplotype's own bases, not the reference span: 12 bases with 4M2I6M
        // at 50 give 50-62, though they cover 10 reference bases.
        loc = {start, start + (int)s.size(), "chr1"};
        isRef = ref;
        size_t i = 0;
        while (i < cigarText.size()) {
            size_t j = i;
            while (isdigit((unsigned char)cigarText[j])) j++;
            // A letter's position in kLetters is its operation code. A count must precede every
            // letter, since stoi throws on an empty string.
            cigar.push_back(Cigar::make(std::stoi(cigarText.substr(i, j - i)),
                                        std::string(Cigar::kLetters).find(cigarText[j])));
            i = j + 1;
        }
    }
};

// Every event ends with a space, so an empty result means no events at all.
std::string describe(const std::vector<Event>& ev) {
    std::string s;
    for (const Event& e : ev)
        s += std::to_string(e.type) + "@" + std::to_string(e.loc.start) + "-" + std::to_string(e.loc.end) + ":" +
             std::string(e.haplotype->bases + e.offset, e.length) + " ";
    return s;
}

// md is the largest distance between two mismatches that still joins them into one substitution.
// The text is built before returning, so temporary haplotypes passed by a caller are still alive
// when their bases are read.
std::string events(const Hap& h, const Hap& ref, int md, bool check = true) {
    std::vector<Event> ev;
    if (check)
        h.getEvents(ref, ev, md);
    else
        h.getEventsWithoutBaseCheck(ref, ev, md);
    return describe(ev);
}

TEST(Cigar, CodesConsumptionAndMerge) {
    Cigar c;
    c.append(3, Cigar::M);
    c.append(2, Cigar::M);
    c.append(1, Cigar::I);
    // A zero length leaves no trace: the output has neither 0D nor a break before 4D.
    c.append(0, Cigar::D);
    c.append(4, Cigar::D);
    c.append(2, Cigar::S);
    EXPECT_EQ(c.toString(), "5M1I4D2S");
    EXPECT_EQ(c.getQueryLength(), 8);
    EXPECT_EQ(c.getReferenceLength(), 9);
    for (uint32_t code = 0; code < 10; code++) {
        const bool q = std::string("MIS=X").find(Cigar::kLetters[code]) != std::string::npos;
        const bool r = std::string("MDN=X").find(Cigar::kLetters[code]) != std::string::npos;
        EXPECT_EQ(Cigar::consumesQuery(code), q) << code;
        EXPECT_EQ(Cigar::consumesReference(code), r) << code;
    }
    EXPECT_EQ(Cigar().toString(), "");
}

TEST(GenomeLoc, PrintsOneBasedAndRefusesNullContig) {
    GenomeLoc loc{99, 100, "chr1"};
    EXPECT_EQ(loc.toString(), "chr1:100-100");
    loc.contigName = nullptr;
    EXPECT_THROW(loc.toString(), RuntimeError);
}

TEST(Haplotype, BaseCodes) {
    EXPECT_EQ(assemblyBaseCode('a'), 0);
    EXPECT_EQ(assemblyBaseCode('T'), 3);
    EXPECT_EQ(assemblyBaseCode('z'), 5);
    EXPECT_EQ(assemblyBaseCode('N'), 4);
    EXPECT_EQ(assemblyBaseCode('\0'), 4);
}

TEST(Haplotype, SubstitutionRunsByMergeDistance) {
    Hap ref("AAACGAAA", 100, "8M", true);
    for (int md : {0, 1, 5}) EXPECT_EQ(events(ref, ref, md), "") << md;
    Hap run("AAATTTAA", 100, "8M");
    EXPECT_EQ(events(run, ref, 0), "0@103-104:T 0@104-105:T 0@105-106:T ");
    EXPECT_EQ(events(run, ref, 1), "0@103-106:TTT ");
    Hap gap("AAATGTAA", 100, "8M");  // mismatches at 3 and 5
    // Mismatches at 3 and 5 are 2 apart, so md 2 joins them and the matching G between them
    // becomes part of the event.
    EXPECT_EQ(events(gap, ref, 2), "0@103-106:TGT ");
    EXPECT_EQ(events(gap, ref, 1), "0@103-104:T 0@105-106:T ");
    Hap last("AAACGAAT", 100, "8M");  // a run open at the end of the operation
    EXPECT_EQ(events(last, ref, 3), "0@107-108:T ");
    Hap shifted("ACGAA", 102, "5M");  // starts inside the reference haplotype
    EXPECT_EQ(events(shifted, ref, 0), "");
}

TEST(Haplotype, IndelsAndClips) {
    Hap ref("ACGTACGTAC", 50, "10M", true);
    // An insertion is anchored on the base before it: T at 53, then the inserted TT.
    EXPECT_EQ(events(Hap("ACGTTTACGTAC", 50, "4M2I6M"), ref, 0), "1@53-54:TTT ");
    EXPECT_EQ(events(Hap("TTACGTACGTAC", 50, "2I10M"), ref, 0), "");  // first operation
    EXPECT_EQ(events(Hap("ACGTACGTACTT", 50, "10M2I"), ref, 0), "");  // last operation
    // The deletion also starts at its anchor, G at 52, and runs to 53 + 2 = 55, while its bases
    // are the anchor alone.
    EXPECT_EQ(events(Hap("ACGCGTAC", 50, "3M2D5M"), ref, 0), "2@52-55:G ");
    EXPECT_EQ(events(Hap("GTACGTAC", 50, "2D8M"), ref, 0), "");       // at reference offset 0
    EXPECT_EQ(events(Hap("AGTACGTAC", 50, "1M1D8M"), ref, 0), "2@50-52:A ");
    // A clip event takes in the aligned base next to it, the first one here and the last one for a
    // trailing clip.
    EXPECT_EQ(events(Hap("TTACGTACGTAC", 50, "2S10M"), ref, 0), "3@50-51:TTA ");
    EXPECT_EQ(events(Hap("ACGTACGTACGG", 50, "10M2S"), ref, 0), "3@59-60:CGG ");
    EXPECT_THROW(events(Hap("ACGTTTACGTAC", 50, "4M2S6M"), ref, 0), RuntimeError);
    EXPECT_THROW(events(Hap("TTACGTACGTAC", 49, "2S10M"), ref, 0), RuntimeError) << "a clip before the start";
    EXPECT_EQ(events(Hap("", 50, ""), ref, 0), "");
}

TEST(Haplotype, BaseCheckSkipsNonNucleotides) {
    Hap ref("ACGTNCGTAC", 50, "10M", true);
    Hap n("ACNTACGTAC", 50, "10M");
    EXPECT_EQ(events(n, ref, 0, false), "0@52-53:N 0@54-55:A ");
    EXPECT_EQ(events(n, ref, 0, true), "");
    Hap ins("ACGANATNCGTAC", 50, "3M3I7M");
    EXPECT_EQ(events(ins, ref, 0, false), "1@52-53:GANA ");
    EXPECT_EQ(events(ins, ref, 0, true), "");
    Hap del("ACGTAC", 50, "3M4D3M");  // deletes TNCG
    // The event's own bases are just G, so the check has to look at the deleted reference bases to
    // find the N.
    EXPECT_EQ(events(del, ref, 0, false), "2@52-57:G ");
    EXPECT_EQ(events(del, ref, 0, true), "");
}

TEST(Haplotype, DescriptionAndEventMap) {
    Hap ref("ACGTACGTAC", 50, "10M", true);
    ref.score = -1.2344;
    EXPECT_EQ(ref.toString(true), "bases=ACGTACGTAC,len=10,GenomeLoc=chr1:51-60,isRef=t,score=-1234*.001,cigar=10M");
    EXPECT_EQ(ref.toString(false), "bases=ACGTACGTAC,len=10,GenomeLoc=chr1:51-60,isRef=t,score=0*.001,cigar=10M");
    Hap alt("ACGTTTACGAAC", 50, "4M2I6M");
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    alt.printEvents(f, ref, false);
    // Closing the stream is what makes buf and len final; the buffer then belongs to the caller,
    // hence the free below.
    fclose(f);
    EXPECT_EQ(std::string(buf, len), alt.toString(false) + ",events=EventMap{chr1:54-54/TTT,chr1:58-58/A,}");
    free(buf);
}

TEST(AssemblyResultSet, DistinctCopiesInHaplotypeOrder) {
    AssemblyResultSet set;
    Hap ref("AC", 10, "2M", true), sameBases("AC", 20, "2M"), aaa("AAA", 0, "3M"), ab("AB", 0, "2M"),
        ref2("GG", 0, "2M", true);
    EXPECT_TRUE(set.add(&ref));
    // Equal bases make a duplicate even when the location and reference flag differ.
    EXPECT_FALSE(set.add(&sameBases));
    EXPECT_TRUE(set.add(&aaa));
    EXPECT_TRUE(set.add(&ab));
    EXPECT_TRUE(set.add(&ref2));
    ASSERT_EQ(set.haplotypes.size(), 4u);
    // A second reference haplotype is stored but does not replace the first as refHaplotype.
    EXPECT_EQ(set.refHaplotype, set.haplotypes[0]);
    EXPECT_EQ(set.refHaplotype->loc.start, 10);
    EXPECT_NE(set.refHaplotype->bases, ref.bases);
    EXPECT_TRUE(set.refHaplotype->ownsBases);
    EXPECT_EQ(set.refHaplotype->bases[2], '\0');
    EXPECT_EQ(set.refHaplotype->cigar.toString(), "2M");
    std::string order;
    for (const Haplotype* h : set.set) order += std::string(h->bases, h->length) + " ";
    // Shorter haplotypes come first and bases decide within a length; plain text order would put
    // AAA in front.
    EXPECT_EQ(order, "AB AC GG AAA ");
    EXPECT_THROW(set.add(nullptr), RuntimeError);
}

}  // namespace
