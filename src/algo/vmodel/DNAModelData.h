// DNAModelData: the germline variant model's view of a VCF record and its feature rows.
//
// A VCF record becomes one `Record` (parseRecord): the genotype, at most two chosen alternate alleles, the INFO
// and FORMAT values at those alleles, values recomputed for gVCF records (MQ, QD, SOR, FS) and the ratios derived
// from them. Missing values are -999 and take part in the arithmetic like any number. A batch of records of one
// contig then gets its neighbour values (addNeighborFeatures), each record its categorical codes (encodeRecord),
// and fullRow() gives the 82 values of the feature table, from which each model takes its columns. A record with
// two chosen alleles may be mirrored (the pair swapped) so that a model sees both orders.
//
// Errors: a value that is present but not a number throws std::invalid_argument / std::out_of_range ("stod",
// "stol", "stoi"); the caller's batch ends with it. configure() throws InvalidArgument for a feature name that
// the table lacks.
// Threading: after configure() the object is only read; records belong to one thread each.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class VariantContext;
class VariantGetter;
class VCFHeader;

// The first value of the INFO key as a double; -999 when the key is absent or has no value.
double getInfoDouble(const VariantContext& ctx, const std::string& key);
// The value at index of the sample's FORMAT key, as a 32-bit integer; fallback when absent.
int32_t getFormatInt(const VariantContext& ctx, const std::string& sample, const std::string& key, size_t index,
                     int32_t fallback);
// The hypergeometric probability of the 2x2 table (a, b; c, d) with its margins.
double fisherTableProbability(int a, int b, int c, int d);

class DNAModelData {
public:
    static constexpr int kFeatureCount = 82;
    static constexpr int kMissing = -999;

    struct Record {
        int32_t dbPresent = 0;
        int32_t label = -1;
        int32_t type = -1;  // 0 SNP, 1 INDEL, -1 not modelled
        int32_t ploidy = 0;
        uint32_t pos = 0;
        int32_t altCount = 0;
        int32_t alt1 = 0, alt2 = 0;
        double qual = 0;
        double mqRankSum = kMissing, fs = kMissing, mq = kMissing, sor = kMissing;
        int32_t dp = kMissing, mq0 = kMissing;
        double qd = kMissing, nbq = kMissing;
        int32_t gq = kMissing, sampleDp = kMissing, udp = kMissing;
        bool db = false, gvcf = false;
        double readPosEndDist = kMissing, entropy = kMissing;
        std::string ac, mleaf, ref, alt, ru, refAlt, acMleaf;
        int32_t ad0 = 0, ad1 = 0, ad2 = 0;
        int32_t pl0 = kMissing, pl1 = kMissing, pl2 = kMissing, pl3 = kMissing, pl4 = kMissing, pl5 = kMissing;
        double pl1R = 0, pl2R = 0, pl3R = 0, pl4R = 0, pl5R = 0;
        double plDiff = 0, plDiffOverDp = 0, dpDiffRatio = 0, ad1R = 0, ad2R = 0, adDiffDp = 0;
        double pl12DiffR = 0, pl12DiffDp = 0, pl23DiffDp = 0, pl13DiffDp = 0;
        int32_t ad12Diff = 0;
        double mqByNbq = 0, mqrsByDp = 0, udpR = 0, gqByDp = 0, pl34DiffR = 0, pl35DiffR = 0;
        int32_t pl01Diff = 0, pl02Diff = 0, udpDiff = 0;
        double mqPrevDiffR = 0, mqAfterDiffR = 0, posDistMean = 0, mqDiffMean = 0, qualPrevDiffR = 0,
               qualAfterDiffR = 0;
        int32_t nb20 = 0, nb100 = 0, nb200 = 0, nb1000 = 0;
        // Windows 100, 200 and 1000.
        double nbQualMean[3] = {}, nbMqMean[3] = {}, nbNbqMean[3] = {}, nbGqMean[3] = {},
               nbReadPosEndDistMean[3] = {}, nbAdDiffDpMean[3] = {};
        int32_t ruLength = 0;
        double ruAR = 0, ruCR = 0, ruGR = 0, ruTR = 0;
        int32_t rpa0 = 0, rpa1 = 0, rpa2 = 0, rpa1D = 0, rpa2D = 0;
        int32_t acCode = 0, dbCode = 0, refCode = 0, altCode = 0, acMleafCode = 0, refAltCode = 0, ruCode = 0;
        double gc = kMissing;
    };

    // Codes of a category list: a category's first position; a value outside the list gets the list's size.
    template <typename T>
    class Encoder {
    public:
        explicit Encoder(const std::vector<T>& categories);
        virtual ~Encoder() = default;
        int32_t encode(const T& value) const;
        const std::vector<T>& categories() const { return list; }

    private:
        std::vector<T> list;
        std::map<T, int32_t> codes;
    };

    struct Column {
        const std::string* name;
        int32_t index;
        bool categorical;
    };

    uint64_t modelVersion = 0;
    int32_t mirrorMode = 0;
    std::vector<std::string> featureNames;
    std::map<std::string, int32_t> featureIndex;
    std::vector<Column> snpColumns, indelColumns;

    DNAModelData();

    // Sets the version and the mirror mode ("mirror" of params, else 2 above version 20220111, else 0) and
    // builds both column lists.
    void configure(uint64_t version, const std::map<std::string, std::string>& params,
                   const std::vector<std::string>& snpNames, const std::vector<std::string>& indelNames);

    // Fills every field that needs no neighbour from one VCF record; out must have empty strings. The sample
    // is the header's first.
    static void parseRecord(const VariantGetter& record, const VCFHeader& header, Record& out);
    static void setDbPresent(std::vector<Record>& records, int32_t flag);
    // Neighbour differences, counts and window means of a batch of one contig in position order.
    static void addNeighborFeatures(std::vector<Record>& records);
    // Categorical codes (and the repeat-unit composition of an INDEL record).
    void encodeRecord(Record& record) const;
    // The 82 values of the feature table.
    static void fullRow(const Record& record, double* row);
    // The model input of an encoded record: its row at the columns of its type's model.
    void modelInput(const Record& record, std::vector<double>& out) const;
    const std::vector<Column>& columns(const Record& record) const {
        return record.type == 0 ? snpColumns : indelColumns;
    }
    // Swaps the two chosen alleles when the mirror mode admits the record; false (unchanged) otherwise.
    bool mirrorRecord(Record& record) const;

    static const std::vector<std::string>& defaultSnpFeatures();
    static const std::vector<std::string>& defaultIndelFeatures();
    static bool isCategorical(const std::string& name);

    // Encoders in the order of the feature table's categorical columns.
    struct Encoders {
        Encoder<std::string> ac, ref, alt, third;  // third: REF_ALT_inter (SNP) or RU (INDEL)
        Encoder<bool> db;
        Encoder<std::string> acMleaf;              // SNP only
    };
    const Encoders& snpEncoders() const { return snp; }
    const Encoders& indelEncoders() const { return indel; }

private:
    Encoders snp, indel;
};
