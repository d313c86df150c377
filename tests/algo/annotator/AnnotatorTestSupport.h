// Hand-made reads and sites for the annotator tests.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/VariantContext.h"

namespace annotest {

// Reads whose storage lives in the fixture.
class ReadStore {
public:
    // Groups 0 to 3 exist before a read is added, and each carries its own index as sampleIndex,
    // so the `sample` argument of add must lie in 0..3.
    ReadStore() {
        for (int i = 0; i < 4; ++i) {
            groups.emplace_back();
            groups.back().sampleIndex = i;
        }
    }
    // A read of `bases` aligned at pos with one match block, or with the given CIGAR (op letters and lengths).
    Read* add(uint32_t pos, const std::string& bases, int qual = 30, int mapq = 60, int sample = 0, uint16_t flag = 0,
              const std::string& cigar = "") {
        // Bases, qualities and CIGAR each get their own heap block, because Read keeps raw
        // pointers into them. Moving the unique_ptr into its vector later leaves the block where
        // it is, so those pointers survive growth of the vectors.
        auto seq = std::make_unique<std::string>(bases);
        auto q = std::make_unique<std::vector<uint8_t>>(bases.size(), (uint8_t)qual);
        auto c = std::make_unique<std::vector<uint32_t>>();
        uint32_t refLen = 0;
        if (cigar.empty()) {
            // BAM packing: length in the upper 28 bits, operation in the low 4.
            c->push_back((uint32_t)bases.size() << 4 | BAM_CMATCH);
            refLen = (uint32_t)bases.size();
        } else {
            size_t i = 0;
            while (i < cigar.size()) {
                uint32_t n = 0;
                while (isdigit((unsigned char)cigar[i])) n = n * 10 + (uint32_t)(cigar[i++] - '0');
                char op = cigar[i++];
                uint32_t code = op == 'M' ? BAM_CMATCH : op == 'I' ? BAM_CINS : op == 'D' ? BAM_CDEL : BAM_CSOFT_CLIP;
                c->push_back(n << 4 | code);
                if (op == 'M' || op == 'D') refLen += n;
            }
        }
        auto r = std::make_unique<Read>();
        r->name = "r";
        r->bases = seq->c_str();
        r->quals = q->data();
        r->len = (int)bases.size();
        r->mapq = (uint8_t)mapq;
        r->flag = flag;
        r->pos = pos;
        // The end is exclusive: 20 matched bases at 90 cover 90 to 109 and end at 110.
        r->end = pos + refLen;
        r->cigar = c->data();
        r->n_cigar = (int)c->size();
        r->rg = &groups[(size_t)sample];
        // The plain pointer is taken before ownership moves into `reads`; it stays valid as long
        // as the store, and callers use it to set further fields such as isize.
        Read* out = r.get();
        seqs.push_back(std::move(seq));
        quals.push_back(std::move(q));
        cigars.push_back(std::move(c));
        reads.push_back(std::move(r));
        // The pileup keeps the order of the add calls, so a test that adds reads out of position
        // order has to sort it.
        pileup.push_back(out);
        ReadClip clip;
        clip.read = out;
        // The clip spans the whole read, so a soft clip in the CIGAR does not shorten soff..eoff.
        clip.soff = 0;
        clip.eoff = out->len;
        clip.sloc = out->pos;
        clip.eloc = out->end;
        clips.push_back(clip);
        return out;
    }

    // A deque, since growing it at the back does not move the groups that reads point to through
    // rg.
    std::deque<ReadGroup> groups;
    std::vector<std::unique_ptr<std::string>> seqs;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> quals;
    std::vector<std::unique_ptr<std::vector<uint32_t>>> cigars;
    std::vector<std::unique_ptr<Read>> reads;
    std::list<Read*> pileup;
    std::vector<ReadClip> clips;
};

// A site: REF, ALTs and per-sample likelihoods, with the context pointing into it.
struct Site {
    std::string refText;
    std::vector<std::string> altTexts;
    Allele ref;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<std::string> samples;
    std::vector<int> sampleIds, sampleIndex;
    std::vector<char> window;
    AlleleCountResult counts;
    AnnotationContext ctx;

    // The texts are copied into members first so that the alleles are built from characters that
    // live as long as the site. ctx holds addresses of this object's own members, so a copied or
    // moved Site would still point at the old one; build it in place.
    Site(const std::string& r, const std::vector<std::string>& a, int nSamples = 1) : refText(r), altTexts(a) {
        ref = Allele(refText.c_str(), (int)refText.size(), 1);
        for (const std::string& t : altTexts) alts.emplace_back(t.c_str(), (int)t.size());
        for (int s = 0; s < nSamples; ++s) {
            samples.push_back("S" + std::to_string(s));
            sampleIds.push_back(s);
            sampleIndex.push_back(s);
        }
        gls.resize((size_t)nSamples);
        ctx.contig = "chr1";
        // Zero-based: the record text shows this site as 101.
        ctx.pos = 100;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 50;
        ctx.likelihoods = &gls;
        ctx.alleleCounts = &counts;
        ctx.samples = &samples;
        ctx.sampleIds = &sampleIds;
        ctx.sampleIndex = &sampleIndex;
        ctx.refBases = &window;
        ctx.alleleTypes = ref.variantTypeMask(alts);
    }
    void drop(size_t alt) {
        // Length 0 marks the allele as dropped while it keeps its slot, so allele numbers and the
        // order of the likelihoods stay as they were. The type mask is derived from the alleles
        // and has to be computed again.
        alts[alt].length = 0;
        ctx.alleleTypes = ref.variantTypeMask(alts);
    }
    void setWindow(uint32_t start, const std::string& bases) {
        window.assign(bases.begin(), bases.end());
        ctx.refStart = start;
        // The window is half-open, [refStart, refEnd).
        ctx.refEnd = start + (uint32_t)bases.size();
    }
    void setGL(int s, int ploidy, const std::vector<double>& l) {
        gls[(size_t)s].ploidy = ploidy;
        // One value per genotype over all alleles, dropped ones included: a diploid site needs 3
        // values for two alleles, 6 for three and 10 for four.
        gls[(size_t)s].log10Likelihoods = l;
    }
};

inline std::string text(const VariantContext& rec, const std::vector<std::string>& samples) {
    std::string line;
    rec.toText(line, samples);
    return line;
}

inline std::string info(const VariantContext& rec, const std::string& key) {
    auto it = rec.info.find(key);
    // The marker keeps a missing key apart from a key whose value is an empty string.
    if (it == rec.info.end()) return "<absent>";
    std::string out;
    for (size_t i = 0; i < it->second.size(); ++i) out += (i ? "," : "") + it->second[i];
    return out;
}

inline std::string fmt(const VariantContext& rec, const std::string& sample, const std::string& key) {
    const auto& v = rec.getFormat(sample, key);
    // Here a key without values reads the same as a missing one.
    if (v.empty()) return "<absent>";
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
}

}  // namespace annotest
