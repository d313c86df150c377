/*
 * Turns the option text into exclude and include sets, then settles each read by looking its name
 * up in them. Exclusion is tested first, so a name listed on both sides counts as excluded.
 * Parsing collects new sets in local lists and hands them to the filter at the end, after errors
 * as well as after success, so that the destructor frees them. From then on apply only reads the
 * sets.
 */
#include "readdata/filters/ReadNameFilter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/filters/StringSet.h"

namespace {

// 10 MiB. The filter opens its sets in mode "r", where StringMdbSet::open passes no map size to
// LMDB, so this value does not limit the file.
constexpr size_t kDbMapSize = 10485760;
constexpr uint32_t kDuplicateFlag = 0x400;

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    // The length test comes first, as the subtraction would wrap for a text shorter than the
    // suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

ReadNameFilter::~ReadNameFilter() {
    // A clone holds the same pointers as its source; deleting them here as well would free each
    // set twice.
    if (shared) return;
    for (auto* s : includeSets) delete s;
    for (auto* s : excludeSets) delete s;
}

void ReadNameFilter::usage(const char*) {}

bool ReadNameFilter::parseOptions(const char* options) {
    if (!options) return true;
    std::vector<std::string> groups;
    splitString(options, ";", groups);
    // Index 0: exclude, 1: include. One in-memory set per direction takes every inline name and text list.
    std::vector<StringSetBase*> fresh[2];
    StringHashSet* memory[2] = {nullptr, nullptr};
    bool error = false;
    auto memorySet = [&](int dir) {
        if (!memory[dir]) {
            memory[dir] = new StringHashSet;
            fresh[dir].push_back(memory[dir]);
        }
        return memory[dir];
    };
    auto adopt = [&] {
        includeSets.insert(includeSets.end(), fresh[1].begin(), fresh[1].end());
        excludeSets.insert(excludeSets.end(), fresh[0].begin(), fresh[0].end());
    };
    try {
        for (const auto& group : groups) {
            std::map<std::string, std::string> kv;
            splitToMap(group.c_str(), ",", "=", kv);
            int dir = 1;
            // The direction is settled before any name is stored. The map yields its keys sorted,
            // so in a group with both keys include is read after exclude and decides.
            for (const auto& [key, value] : kv) {
                if (key == "include" || key == "exclude") {
                    bool b = false;
                    if (parseBool(value.c_str(), &b) != 0) {
                        fputs(formatError("%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str()),
                              stderr);
                        error = true;
                    } else {
                        // include=true and exclude=false give 1; include=false and exclude=true
                        // give 0.
                        dir = (key == "include") == b ? 1 : 0;
                    }
                } else if (key == "mark_dup") {
                    duplicateMark = kDuplicateFlag;
                }
            }
            for (const auto& [key, value] : kv) {
                if (key == "include" || key == "exclude" || key == "mark_dup") continue;
                if (key != "read_name" && key != "read_name_file") {
                    fputs(formatError("%s: Unknown option %s\n", name.c_str(), key.c_str()), stderr);
                    error = true;
                    continue;
                }
                std::vector<std::string> items;
                splitString(value.c_str(), "|", items);
                if (items.empty()) {
                    fputs(formatError("%s: Empty %s param\n", name.c_str(), key.c_str()), stderr);
                    error = true;
                    continue;
                }
                if (key == "read_name") {
                    StringHashSet* set = memorySet(dir);
                    for (const auto& n : items) set->add(n.c_str());
                    continue;
                }
                for (const auto& path : items) {
                    // The suffix alone decides. Each database stays a set of its own, while text
                    // lists merge into the one set in memory.
                    if (endsWith(path, ".db")) {
                        fresh[dir].push_back(new StringMdbSet(path, "r", kDbMapSize));
                        continue;
                    }
                    if (!memorySet(dir)->loadFile(path.c_str())) {
                        // Saved at once, as the calls that build the message may change errno.
                        int e = errno;
                        fputs(formatError("%s: Failed to open file %s, %s\n", name.c_str(), path.c_str(), strerror(e)),
                              stderr);
                        error = true;
                        // Skips the remaining paths of this list only; later keys and groups are
                        // still parsed, so one run can report several errors.
                        break;
                    }
                }
            }
        }
    } catch (...) {
        adopt();   // deleted with the filter
        throw;
    }
    adopt();
    return !error;
}

Read* ReadNameFilter::apply(Read* read) {
    if (!read) return nullptr;
    const char* n = read->name ? read->name : "";
    for (const auto* s : excludeSets) {
        if (!s->contains(n)) continue;
        if (!duplicateMark) return nullptr;
        // A BAM read is flagged in place; other kinds are converted to a BAM record first, and the
        // flagged copy takes over the input and read group.
        if (auto* br = dynamic_cast<BAMRead*>(read)) {
            br->bam.core.flag |= (uint16_t)duplicateMark;
            br->init(&br->bam);
            return br;
        }
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> tmp(bam_init(), bam_destroy);
        read->toBam(tmp.get());
        tmp->core.flag |= (uint16_t)duplicateMark;
        auto* flagged = new BAMRead(tmp.get(), read->header, 0);
        flagged->input = read->input;
        if (read->rg) flagged->setReadGroup(read->rg);
        return flagged;
    }
    // A read marked above has already returned, so include lists do not apply to it. Without
    // include sets all remaining reads pass; otherwise a match in one set is enough.
    if (includeSets.empty()) return read;
    for (const auto* s : includeSets)
        if (s->contains(n)) return read;
    return nullptr;
}

namespace {
TemplateReadFilterBuilder<ReadNameFilter> readNameFilterBuilder("ReadNameFilter", kInternalFilterGroup);
}  // namespace
