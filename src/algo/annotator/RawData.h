// Raw annotation data: the mergeable text forms of annotations that gVCF records carry to joint genotyping.
//
// One object per (site, key): accumulate() parses the raw text of one record and adds it, in the merged
// allele order given by an allele map (entry i: the record's index of merged allele i, -1 when absent);
// format() writes the combined text. Annotators also use the classes to print their own raw output.
//
// Forms: MedianRawData one number (median); SumRawData one number (sum); ASSumRawData<T> per allele `dim`
// values joined by ',' and alleles by '|' ("10,12|3,4"); ASKVRawData<int, int> per allele a histogram of
// value,count pairs ("20,3,30,1|25,2").
// Threading: an object is used by one thread at a time. Errors: malformed text makes accumulate() return
// false, keeping what was added before the failing piece.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"

class Annotator::RawData {
public:
    virtual void reset() = 0;
    virtual bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) = 0;
    // False (nothing written) when nothing was accumulated.
    virtual bool format(std::string& key, std::string& value) = 0;
    virtual ~RawData() = default;
};

class MedianRawData : public Annotator::RawData {
public:
    explicit MedianRawData(const std::string& key) : key(key) {}
    static Annotator::RawData* create(const std::string& key) { return new MedianRawData(key); }
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool format(std::string& key, std::string& value) override;

    std::string key;
    int isInt = -1;  // -1 undetermined, 0 real, 1 integer
    std::vector<double> values;
};

class SumRawData : public Annotator::RawData {
public:
    explicit SumRawData(const std::string& key) : key(key) {}
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool format(std::string& key, std::string& value) override;

    std::string key;
    int isInt = -1;
    double total = 0;
};

template <class T>
class ASSumRawData : public Annotator::RawData {
public:
    ASSumRawData(const std::string& key, int dim) : key(key), dim(dim) {}
    void reset() override { values.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool format(std::string& key, std::string& value) override;

    std::string key;
    int dim;
    std::vector<T> values;  // values[i * dim + k]: component k of merged allele i
};

template <class K, class V>
class ASKVRawData : public Annotator::RawData {
public:
    explicit ASKVRawData(const std::string& key) : key(key) {}
    void reset() override { values.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool format(std::string& key, std::string& value) override;

    std::string key;
    std::vector<std::map<K, V>> values;  // per merged allele: value -> count
};

// Cuts [text, text + length) at sep into (pointer, length) pieces: a trailing separator yields one more,
// empty piece; an empty text yields none.
void splitRawField(const char* text, size_t length, char sep, std::vector<std::pair<const char*, size_t>>& out);
