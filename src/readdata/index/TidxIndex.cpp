/*
 * Loads and saves the ".idx" file that accompanies a data file: a header with the data file's size
 * and time, a list of properties, then one record per indexed contig. header.type decides which of
 * two contig index classes is created, both when indexing and when loading. The contig dictionary
 * travels as properties with a "DICT:" prefix: load registers contigs from them before it reads
 * the records, and save rebuilds them from the current contigs. The field order in save and load
 * must stay the same.
 */
#include "readdata/index/TidxIndex.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/io/IOHandle.h"
#include "readdata/index/LinearBinIndex.h"

using namespace index_io;

namespace {

const char kDictPrefix[] = "DICT:";
constexpr size_t kDictPrefixLength = sizeof kDictPrefix - 1;
// Marks a header that carries a separate list of contig names and lengths in place of properties;
// load converts it.
constexpr int32_t kOldDictionaryFlag = 0x8000;

// VCF_INDEX_TYPE, read at the first construction in the process and remembered. Threads constructing the first
// indexes at the same time may each read it; they all store the same value.
int32_t environmentIndexType() {
    // 0 stands for "not read yet", so it cannot serve as an index type.
    static std::atomic<int32_t> remembered{0};
    if (remembered.load(std::memory_order_relaxed) == 0) {
        int32_t type = LinearIndex::kLinearType;
        if (const char* text = getenv("VCF_INDEX_TYPE")) {
            char* end;
            long v = strtol(text, &end, 10);
            // Text that does not begin with a number, or names neither type, leaves the linear
            // type in force.
            if (end != text && (v == LinearIndex::kLinearType || v == LinearIndex::kTreeType)) type = (int32_t)v;
        }
        remembered.store(type, std::memory_order_relaxed);
    }
    return remembered.load(std::memory_order_relaxed);
}

// Size and modification time (seconds) of the data file, -1 when unavailable.
void dataFileStat(const char* path, int64_t& size, int64_t& mtime) {
    size = -1;
    mtime = -1;
    std::unique_ptr<IOHandle> h(IOHandle::create(path, "q"));
    if (!h) return;
    size = h->size();
    mtime = h->mtime();
}

// A key shorter than the prefix compares as different, so no length check is needed.
bool isDictKey(const std::string& key) { return key.compare(0, kDictPrefixLength, kDictPrefix) == 0; }

}  // namespace

// wideBins widens the linear bins 16 times, and noOptimize passes a threshold of 0 to the optimize
// step in save.
LinearIndex::LinearIndex(const Param& param)
    : GenomeIndex(param),
      binWidth(param.wideBins ? 128000 : 8000),
      threshold(param.noOptimize ? 0.0 : 100.0) {
    header.type = environmentIndexType();
}

// Copies contigs, header and settings, but no contig indexes.
GenomeIndex* LinearIndex::clone() const {
    LinearIndex* copy = new LinearIndex(Param());
    copy->setContigs(contigs);
    copy->header = header;
    copy->binWidth = binWidth;
    if (header.type == kLinearType) {
        // A contig index carries its own bin width, which can differ from this object's setting
        // after a load. The first linear one found decides; contigs without an index give a null
        // cast and are passed over.
        for (const auto& entry : contigMap) {
            if (const LinearChrIndex* ci = dynamic_cast<const LinearChrIndex*>(entry.second)) {
                copy->binWidth = ci->binWidth;
                break;
            }
        }
    }
    copy->threshold = threshold;
    return copy;
}

// The class follows header.type, so the type must be settled before the first contig index is
// made. save casts the map's entries to ChrIndex without a check and depends on this.
GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name) {
    if (header.type == kLinearType) return new LinearChrIndex(name, binWidth);
    return new IntervalTreeChrIndex(name);
}

bool LinearIndex::load(const char* path) {
    std::string idxPath = std::string(path) + ".idx";
    const char* ip = idxPath.c_str();
    std::unique_ptr<IOHandle> in(IOHandle::create(ip, "r"));
    if (!in) {
        fprintf(stderr, "Failed to open index file %s: %s\n", ip, strerror(errno));
        return false;
    }
    Header h;
    for (int32_t* field : {&h.magic, &h.type}) {
        if (!readInt32(in.get(), *field)) {
            fprintf(stderr, "Failed to load header from index file %s: %s\n", ip, streamError(in.get()));
            return false;
        }
        // The magic number is tested right after it is read, before the type. A foreign file is
        // thus reported as "not an index file", while one too short for a field is reported as a
        // read failure.
        if (h.magic != kMagic || (field == &h.type && h.type != kLinearType && h.type != kTreeType)) {
            fprintf(stderr, "File %s is not an index file\n", ip);
            return false;
        }
    }
    bool ok = readInt32(in.get(), h.version) && readString(in.get(), h.path) && readInt64(in.get(), h.fileSize) &&
              readInt64(in.get(), h.timestamp) && readString(in.get(), h.md5) && readInt32(in.get(), h.flags);
    // A contig "chr1" of length 1000 in the old list becomes the property "DICT:chr1" = "1000",
    // the same form that save produces.
    if (ok && h.version < 3 && (h.flags & kOldDictionaryFlag)) {
        int32_t n;
        ok = readInt32(in.get(), n) && n >= 0;
        // Entries are added as they are read, so an overlarge count ends at the first short read
        // without a large allocation.
        for (int32_t i = 0; ok && i < n; i++) {
            std::string name;
            int32_t length;
            ok = readString(in.get(), name) && readInt32(in.get(), length);
            if (ok) {
                char text[16];
                snprintf(text, sizeof text, "%d", length);
                h.properties.emplace_back(kDictPrefix + name, text);
            }
        }
        // The dictionary now has property form, so the header is changed to describe it that way.
        h.flags &= ~kOldDictionaryFlag;
        h.version = 3;
    } else if (ok && h.version >= 3) {
        int32_t n;
        ok = readInt32(in.get(), n) && n >= 0;
        for (int32_t i = 0; ok && i < n; i++) {
            std::string key, value;
            ok = readString(in.get(), key) && readString(in.get(), value);
            if (ok) h.properties.emplace_back(std::move(key), std::move(value));
        }
    }
    // What was read stays in the index, also when the header turns out short.
    header = h;
    if (!ok) {
        fprintf(stderr, "Failed to load header from index file %s: %s\n", ip, streamError(in.get()));
        return false;
    }

    int64_t size, mtime;
    dataFileStat(path, size, mtime);
    // A different size fails the load, whereas a data file newer than the index gives just a
    // warning. Either test is skipped when one of its two values is unknown.
    if (size >= 0 && header.fileSize != kUnknown && header.fileSize != size) {
        fprintf(stderr, "File size mismatch in index header %s\n", ip);
        return false;
    }
    // The header holds milliseconds and mtime is in seconds: a data file time of 1700 is compared
    // as 1700000.
    if (mtime >= 0 && header.timestamp != kUnknown && header.timestamp < mtime * 1000) {
        fprintf(stderr, "Warning: outdated index file %s\n", ip);
    }

    // Makes contigs known that have no record of their own. Their entries stay null, which is why
    // the code below and save test for it.
    for (const auto& p : header.properties) {
        if (isDictKey(p.first)) contigEntry(p.first.substr(kDictPrefixLength));
    }

    int32_t n;
    ok = readInt32(in.get(), n) && n >= 0;
    const char* why = nullptr;
    for (int32_t i = 0; ok && i < n; i++) {
        // Owns the record until it is stored, so a short read or a duplicate contig frees it on
        // the way out. The name comes from the file, hence the nullptr passed to the constructors.
        std::unique_ptr<ChrIndex> ci;
        if (header.type == kLinearType) {
            ci.reset(new LinearChrIndex(nullptr, binWidth));
        } else {
            ci.reset(new IntervalTreeChrIndex(nullptr));
        }
        ok = ci->read(in.get());
        if (!ok) break;
        ContigIndex*& entry = contigEntry(ci->name);
        if (entry) {
            why = "duplicate contig record";
            ok = false;
            break;
        }
        entry = ci.release();
    }
    if (!ok) {
        fprintf(stderr, "Failed to load indices from index file %s: %s\n", ip, why ? why : streamError(in.get()));
        return false;
    }
    recordCount = 0;
    for (const auto& entry : contigMap) {
        if (entry.second) recordCount += entry.second->count;
    }
    in->close();
    return true;
}

// Must run when the data file has its final size: the size stored here is compared by load, and a
// later change makes the index unusable.
bool LinearIndex::save(const char* path) {
    int64_t size, mtime;
    dataFileStat(OutputFiles::currentPath(path).c_str(), size, mtime);
    header.path = path;
    header.fileSize = size >= 0 ? size : kUnknown;
    header.timestamp = mtime >= 0 ? mtime * 1000 : kUnknown;
    header.flags = 0;

    std::vector<std::pair<std::string, std::string>> properties;
    // Old dictionary entries are dropped and written anew from contigs, which prevents duplicates
    // and keeps the lengths current. Other properties are moved over unchanged and come first.
    for (auto& p : header.properties) {
        if (!isDictKey(p.first)) properties.push_back(std::move(p));
    }
    for (const Contig& c : contigs) {
        char text[16];
        snprintf(text, sizeof text, "%u", c.length);
        properties.emplace_back(kDictPrefix + std::string(c.name), text);
    }
    header.properties.swap(properties);

    // Changes the contig indexes in place, so it has to come before the records are written.
    for (auto& entry : contigMap) {
        if (entry.second) static_cast<ChrIndex*>(entry.second)->optimize(threshold);
    }

    std::string idxPath = std::string(path) + ".idx";
    const char* ip = idxPath.c_str();
    std::unique_ptr<IOHandle> out(IOHandle::create(ip, "w"));
    if (!out) {
        fprintf(stderr, "Failed to create index file %s: %s\n", ip, strerror(errno));
        return false;
    }
    IOHandle* o = out.get();
    bool ok = writeInt32(o, header.magic) && writeInt32(o, header.type) && writeInt32(o, header.version) &&
              writeString(o, header.path) && writeInt64(o, header.fileSize) && writeInt64(o, header.timestamp) &&
              writeString(o, header.md5) && writeInt32(o, header.flags) &&
              writeInt32(o, (int32_t)header.properties.size());
    for (size_t i = 0; ok && i < header.properties.size(); i++) {
        ok = writeString(o, header.properties[i].first) && writeString(o, header.properties[i].second);
    }
    if (!ok) {
        // The error text is fetched before close, which could replace it.
        fprintf(stderr, "Failed to save header to index file %s: %s\n", ip, o->strerror());
        o->close();
        return false;
    }

    // The number of records precedes them in the file, so they are gathered first. They follow the
    // order of contigs, and contigs without an index get no record.
    std::vector<const ChrIndex*> records;
    for (const Contig& c : contigs) {
        auto it = contigMap.find(c.name);
        if (it != contigMap.end() && it->second) records.push_back(static_cast<const ChrIndex*>(it->second));
    }
    ok = writeInt32(o, (int32_t)records.size());
    for (size_t i = 0; ok && i < records.size(); i++) ok = records[i]->write(o);
    if (!ok) {
        fprintf(stderr, "Failed to save indices to index file %s: %s\n", ip, o->strerror());
        o->close();
        return false;
    }
    // A failure that shows up only at close still makes the save fail.
    if (o->close() < 0) {
        fputs(formatError("Failed to close file %s: %s\n", ip, o->strerror()), stderr);
        return false;
    }
    return true;
}
