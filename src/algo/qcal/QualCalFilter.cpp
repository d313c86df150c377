/*
 * Rewrites the base and indel qualities of reads from a recalibration table, or puts back the
 * qualities kept in the OQ field. parseOptions() loads a table and adds it to a registry shared by
 * the process, init() maps the header's read groups to registry slots, and apply() then looks up
 * each read's group and changes the read only if the slot is its own. All filters must therefore
 * be parsed before the first init(), and init() must precede the first read. From then on the
 * registry is only read.
 */
#include "algo/qcal/QualCalFilter.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "algo/qcal/ReadQualCal.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace qcal {

namespace {

// The tables of all QualCalFilters of the process, in creation order, and the read-group map built by the first
// init. Written on the main thread before any read is read; read-only afterwards.
struct TableRegistry {
    std::vector<ReadQualCal*> tables;  // null for a use_oq filter
    // Runs parallel to tables: the same index gives a table and the options of the filter that
    // registered it.
    std::vector<int> tableOptions;
    std::vector<ReadQualCal::RGEntry> readGroupMap;  // by read-group index of the merged header
    bool initialised = false;
    bool initResult = true;

    ~TableRegistry() { clear(); }
    // Deletes the tables, but filters keep plain pointers to them, so no filter created earlier
    // may be applied after this.
    void clear() {
        for (ReadQualCal* t : tables) delete t;
        tables.clear();
        tableOptions.clear();
        readGroupMap.clear();
        initialised = false;
        initResult = true;
    }
    // The returned slot becomes the filter's tableNumber. Slots are only appended, so the number
    // stays valid until clear().
    int add(ReadQualCal* t, int options) {
        tables.push_back(t);
        tableOptions.push_back(options);
        return (int)tables.size() - 1;
    }
};
TableRegistry& qualCalTables() {
    static TableRegistry registry;
    return registry;
}
// Forces the registry into existence during static initialisation instead of at the first use.
const bool kRegistryBuilt = (qualCalTables(), true);

// Returns null for each case in which a read is to be left alone: no read group, an index outside
// the map, or a group that no table claims. Before init() the map is empty, so the answer is null
// as well.
const ReadQualCal::RGEntry* entryOf(const ReadGroup* rg) {
    if (!rg || rg->index < 0) return nullptr;
    const auto& map = qualCalTables().readGroupMap;
    if ((size_t)rg->index >= map.size()) return nullptr;
    const ReadQualCal::RGEntry& e = map[(size_t)rg->index];
    return e.table < 0 ? nullptr : &e;
}

// A Z field holding one character per base: absent, of length n, or not.
enum class Field { Absent, Good, Bad };
// A field that is not of a string type counts as Bad, like one of the wrong length. For a read
// without bases an empty string is Good.
Field checkField(const bam1_t* b, const char tag[2], int n) {
    const uint8_t* p = bam_aux_find(b, tag);
    if (!p) return Field::Absent;
    const char* s = bam_aux_string(p);
    return s && strlen(s) == (size_t)n ? Field::Good : Field::Bad;
}

// The result points into the record's own data, so it becomes stale when fields are added or
// removed. The caller must already know that the field exists.
char* fieldText(bam1_t* b, const char tag[2]) { return (char*)bam_aux_string(bam_aux_find(b, tag)); }

// Always throws; a name other than BI or BD is reported as OQ.
void lengthError(const char* which, const Read& r) {
    if (!strcmp(which, "BI"))
        throw RuntimeError(formatError("Read %s has BI length not consistent with seq length\n", r.name));
    if (!strcmp(which, "BD"))
        throw RuntimeError(formatError("Read %s has BD length not consistent with seq length\n", r.name));
    throw RuntimeError(formatError("Read %s has OQ length not consistent with seq length\n", r.name));
}

}  // namespace

void QualCalFilter::resetTableRegistry() { qualCalTables().clear(); }

void QualCalFilter::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr,
            "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
            "rounding_down=true/false,keep_oq=true/false\n",
            name);
    fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
    fprintf(stderr, "\n");
}

// Works in passes over a sorted map, so the order in which the user wrote the options is lost.
// Plain switches come first, then those that depend on use_oq, and last the settings of the table
// itself. Null text is accepted and registers nothing. A false return leaves nothing in the
// registry.
bool QualCalFilter::parseOptions(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> kv;
    splitToMap(text, ",", "=", kv);
    const char* nm = name.c_str();
    bool error = false;
    std::string tablePath;
    bool haveTable = false;
    // Sets or clears bits for a boolean option; inverted serves options whose flag means the
    // opposite. indel=false gives b != inverted, so NO_INDEL is set, while indel=true clears it. A
    // bad value is only noted, so that further errors are reported in the same run.
    auto setBits = [&](const std::string& key, const std::string& value, int bits, bool inverted) {
        bool b = false;
        if (parseBool(value.c_str(), &b) != 0) {
            fprintf(stderr, "%s: Unknown %s val %s\n", nm, key.c_str(), value.c_str());
            error = true;
            return;
        }
        if (b != inverted) options |= bits;
        else options &= ~bits;
    };
    for (const auto& [key, value] : kv) {
        if (key == "table") {
            tablePath = value;
            haveTable = true;
        } else if (key == "indel") {
            setBits(key, value, NO_INDEL, true);
        } else if (key == "keep_oq") {
            setBits(key, value, KEEP_OQ, false);
        } else if (key == "use_oq") {
            // use_oq=true also turns on both removals, giving 4 + 8 + 16 = 28. A later
            // remove_oq=false takes 16 away and leaves 12.
            setBits(key, value, USE_OQ | REMOVE_BI_BD | REMOVE_OQ, false);
        } else if (key == "prior" || key == "min_qual" || key == "levels" || key == "rounding_down" ||
                   key == "remove_bi_bd" || key == "remove_oq") {
            // later passes
        } else {
            fprintf(stderr, "%s: Unknown param %s\n", nm, key.c_str());
            error = true;
        }
    }
    // Needs a pass of its own: in key order remove_bi_bd and remove_oq come before use_oq, whose
    // handling would overwrite their bits.
    for (const auto& [key, value] : kv) {
        if (key != "remove_bi_bd" && key != "remove_oq") continue;
        if (!(options & USE_OQ)) {
            fprintf(stderr, "%s: %s should be used with use_oq=true\n", nm, key.c_str());
            error = true;
        }
        setBits(key, value, key == "remove_bi_bd" ? REMOVE_BI_BD : REMOVE_OQ, false);
    }
    if (!haveTable) {
        if (!(options & USE_OQ)) {
            fprintf(stderr, "%s: missing param table\n", nm);
            return false;
        }
        if (error) return false;
        // The null entry takes up a slot, so that tables and tableOptions stay in step and this
        // filter has a number too.
        tableNumber = qualCalTables().add(nullptr, options);
        return true;
    }
    if (options & USE_OQ) {
        fprintf(stderr, "%s: table and use_oq cannot be used together\n", nm);
        return false;
    }
    if (error) return false;

    // Owned here until registration, so each failing return below also frees the table.
    std::unique_ptr<ReadQualCal> t(new ReadQualCal(tablePath, false));
    for (const auto& [key, value] : kv) {
        if (key == "prior") {
            errno = 0;
            char* end = nullptr;
            float v = strtof(value.c_str(), &end);
            // The whole text must be a number: trailing characters, values out of range,
            // infinities and NaN are refused. errno is cleared beforehand because strtof() does
            // not reset it on success.
            if (value.empty() || *end || errno == ERANGE || !std::isfinite(v)) {
                fprintf(stderr, "%s: Unknown %s val %s\n", nm, key.c_str(), value.c_str());
                return false;
            }
            t->args.prior = v;
        } else if (key == "min_qual") {
            errno = 0;
            char* end = nullptr;
            long v = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
                fprintf(stderr, "%s: Unknown %s val %s\n", nm, key.c_str(), value.c_str());
                return false;
            }
            t->args.min_qual = (int32_t)v;
        } else if (key == "levels") {
            std::vector<std::string> pieces;
            splitString(value.c_str(), "/", pieces);
            std::vector<int> levels;
            for (const std::string& p : pieces) {
                char* end = nullptr;
                long v = strtol(p.c_str(), &end, 10);
                // Tested first to give negative levels a message of their own. For "2/20/30" the
                // result is {2, 20, 30}. An empty piece is parsed as 0 and caught by the next
                // test, and a number too large for long is clamped and fails the upper limit.
                if (v < 0) {
                    fprintf(stderr, "%s: Negative level %s\n", nm, p.c_str());
                    return false;
                }
                // 93 is the highest quality that can be written as a printable character with
                // offset 33, since 93 + 33 = 126.
                if (p.empty() || *end || v > 93) {
                    fprintf(stderr, "%s: Invalid level %s\n", nm, p.c_str());
                    return false;
                }
                levels.push_back((int)v);
            }
            t->setStaticQuantization(levels);
        } else if (key == "rounding_down") {
            bool b = false;
            if (parseBool(value.c_str(), &b) != 0) {
                fprintf(stderr, "%s: Unknown %s val %s\n", nm, key.c_str(), value.c_str());
                return false;
            }
            t->roundingDown = b;
        }
    }
    // A table that cannot be loaded is a bad option value: its message, then the caller's "invalid" report.
    try {
        // Runs after the loop so that all settings are in place, whatever their key order.
        t->init(true);
    } catch (const InvalidArgument& e) {
        fprintf(stderr, "%s\n", e.what());
        return false;
    }
    // Ownership passes to the registry; the filter and its copies keep only the pointer.
    table = t.release();
    tableNumber = qualCalTables().add(table, options);
    return true;
}

// The first call does the work for every registered filter, and later calls return at once. A
// header that is null or has no read groups gives an empty map, so table filters pass all reads
// through.
bool QualCalFilter::init(const ReadFileHeader* header, FAHandle*, thread_coop* coop) {
    TableRegistry& reg = qualCalTables();
    if (reg.initialised) return true;
    reg.initialised = true;
    const size_t groups = header ? header->readGroups.size() : 0;
    reg.readGroupMap.assign(groups, {});
    int conflicts = 0, applicable = 0;
    for (size_t g = 0; g < groups; ++g) {
        const ReadGroup* rg = header->readGroups[g];
        // Groups without an id or a platform keep the default entry, and their reads are not
        // recalibrated.
        if (!rg->id || !rg->pl) continue;
        ReadQualCal::RGEntry& entry = reg.readGroupMap[g];
        for (size_t t = 0; t < reg.tables.size(); ++t) {
            ReadQualCal* table = reg.tables[t];
            // The platform is left out here so that a table claims a group by its id alone. The
            // platform is checked below, where a mismatch gets its own warning instead of looking
            // like an unlisted group.
            if (!table || table->getReadGroupIndex(rg->id, nullptr) < 0) continue;
            // The search goes on after a conflict, so one run reports every read group claimed
            // twice before it fails.
            if (entry.table >= 0) {
                fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", rg->id);
                ++conflicts;
            }
            entry.table = (int32_t)t;
        }
        if (entry.table < 0) continue;
        int32_t index = reg.tables[(size_t)entry.table]->getReadGroupIndex(rg->id, rg->pl);
        if (index < 0) {
            fprintf(stderr, "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n",
                    rg->id, rg->pl);
            // Back to the default entry, which entryOf() treats as no table.
            entry = {};
        } else {
            entry.index = index;
            ++applicable;
        }
    }
    if (conflicts) {
        fputs(errorFormat("Conflicting QualCal tables\n"), stderr);
        reg.initResult = false;
        return false;
    }
    bool anyTable = false;
    // Done only once the mapping is free of conflicts, so a failing run does not pay for it. Null
    // slots belong to use_oq filters.
    for (ReadQualCal* t : reg.tables)
        if (t) {
            t->delayed_init(coop);
            anyTable = true;
        }
    // Only a warning: the run continues with unchanged qualities.
    if (!applicable && anyTable)
        fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
    return true;
}

// Reports the bytes that rewriting may add to a record. The options are those of the table that
// owns the read group, not those of this filter. Fields already present cost nothing, as their
// text is overwritten in place or kept.
size_t QualCalFilter::extraBytes(const ReadGroup* rg, const bam1_t* b, size_t) const {
    const ReadQualCal::RGEntry* e = entryOf(rg);
    if (!e) return 0;
    const int opts = qualCalTables().tableOptions[(size_t)e->table];
    // A string field takes two bytes for the tag, one for the type and one for the closing zero
    // besides its text. A read of 100 bases needs 104 bytes per field, or 312 if BI, BD and OQ are
    // all missing.
    const size_t per = (size_t)std::max(b->core.l_qseq, 0) + 4;
    size_t sum = 0;
    if (!(opts & NO_INDEL)) {
        if (!bam_aux_find(b, "BI")) sum += per;
        if (!bam_aux_find(b, "BD")) sum += per;
    }
    if ((opts & KEEP_OQ) && !bam_aux_find(b, "OQ")) sum += per;
    return sum;
}

// Changes the record in place, either restoring qualities from OQ or applying the table. moved
// tells the caller that the data buffer has a new address, which makes pointers into the old one
// stale.
void QualCalFilter::rewrite(Read& read, bam1_t* b, bool* moved) {
    *moved = false;
    const int n = b->core.l_qseq;
    if (options & USE_OQ) {
        Field oq = checkField(b, "OQ", n);
        if (oq == Field::Bad) lengthError("OQ", read);
        // A read without OQ keeps its current qualities, though BI and BD may still be removed
        // below.
        if (oq == Field::Good) {
            const char* s = fieldText(b, "OQ");
            uint8_t* q = bam_get_qual(b);
            // OQ text has an offset of 33, so 'I' (73) becomes 40. The copy comes before the
            // removal because s points into the field being removed.
            for (int i = 0; i < n; ++i) q[i] = (uint8_t)((unsigned char)s[i] - 33);
            if (options & REMOVE_OQ) bam_aux_remove(b, bam_aux_find(b, "OQ"));
        }
        if (options & REMOVE_BI_BD) {
            // Each field is looked up right before its removal, since removing one shifts the data
            // behind it.
            if (uint8_t* p = bam_aux_find(b, "BI")) bam_aux_remove(b, p);
            if (uint8_t* p = bam_aux_find(b, "BD")) bam_aux_remove(b, p);
        }
        return;
    }
    const ReadQualCal::RGEntry* entry = entryOf(read.rg);
    // With several table filters in a chain, only the one whose slot owns the read group does the
    // work.
    if (!entry || entry->table != tableNumber) return;
    // Every check comes before the first change.
    bool addBI = false, addBD = false, addOQ = false;
    if (!(options & NO_INDEL)) {
        Field bi = checkField(b, "BI", n), bd = checkField(b, "BD", n);
        if (bi == Field::Bad) lengthError("BI", read);
        if (bd == Field::Bad) lengthError("BD", read);
        addBI = bi == Field::Absent;
        addBD = bd == Field::Absent;
    }
    if (options & KEEP_OQ) {
        Field oq = checkField(b, "OQ", n);
        if (oq == Field::Bad) lengthError("OQ", read);
        addOQ = oq == Field::Absent;
    }
    const size_t per = (size_t)n + 4;
    // Besides the added fields, n bytes are kept for the decoded bases at the end of the buffer.
    // With 300 bytes of data, 100 bases and three new fields, that is 300 + 100 + 312 = 712.
    const size_t needed = (size_t)b->data_len + (size_t)n + (addBI ? per : 0) + (addBD ? per : 0) + (addOQ ? per : 0);
    bool grew = false;
    if ((size_t)b->m_data < needed) {
        // m_data is a signed 32-bit field, so a larger size could not be recorded.
        if (needed > 0x7fffffff) throw std::bad_alloc();
        uint8_t* old = b->data;
        auto* d = (uint8_t*)realloc(b->data, needed);
        if (!d) throw std::bad_alloc();
        b->data = d;
        b->m_data = (int32_t)needed;
        grew = true;
        *moved = d != old;
    }
    // per-thread scratch for the added fields' text, so that rewriting allocates nothing per read
    thread_local std::string text, oq;
    // Filler that gives new fields their full length; recalibrateRead() is later handed pointers
    // to this text. The pushes pass n + 1 to include the closing zero.
    if (addBI || addBD) text.assign((size_t)n, 'N');
    if (addBI && bam_aux_push(b, "BI", 'Z', n + 1, text.c_str()) < 0) throw std::bad_alloc();
    if (addBD && bam_aux_push(b, "BD", 'Z', n + 1, text.c_str()) < 0) throw std::bad_alloc();
    // Has to come before recalibrateRead(), which is given the quality array to work on. An OQ
    // already present is kept, so the oldest saved qualities survive. Quality 30 is stored as '?'
    // (63).
    if (addOQ) {
        oq.assign((size_t)n, '\0');
        const uint8_t* q = bam_get_qual(b);
        for (int i = 0; i < n; ++i) oq[(size_t)i] = (char)(q[i] + 33);
        if (bam_aux_push(b, "OQ", 'Z', n + 1, oq.c_str()) < 0) throw std::bad_alloc();
    }
    // The decoded bases live at the end of the buffer: a grown buffer needs them decoded again.
    if (auto* br = dynamic_cast<BAMRead*>(&read); br && &br->bam == b) {
        if (*moved) br->init(b);
        else if (grew) br->clearCache();
        else br->clearCache();
    }
    // Looked up only now, because the pushes and the reallocation would have made earlier pointers
    // stale.
    char* bi = (options & NO_INDEL) ? nullptr : fieldText(b, "BI");
    char* bd = (options & NO_INDEL) ? nullptr : fieldText(b, "BD");
    table->recalibrateRead(read, bam_get_qual(b), bi, bd, *entry);
}

// Returns the same object when nothing applies or when the read is already a BAMRead, which is
// edited in place. Other kinds of read are converted, and the caller gets a new BAMRead instead of
// the object it passed in. Reads without a read group pass unchanged, even with use_oq.
Read* QualCalFilter::apply(Read* read) {
    if (!read || !read->rg) return read;
    if (!(options & USE_OQ)) {
        if (!table) return read;
        // Repeats the ownership test of rewrite() so that a read belonging to another table is not
        // converted for nothing.
        const ReadQualCal::RGEntry* entry = entryOf(read->rg);
        if (!entry || entry->table != tableNumber) return read;
    }
    if (auto* br = dynamic_cast<BAMRead*>(read)) {
        bool moved = false;
        rewrite(*read, &br->bam, &moved);
        // The use_oq path of rewrite() returns before its own cache handling, so the read's cached
        // data has to be refreshed here.
        if (moved) br->init(&br->bam);
        else br->clearCache();
        return read;
    }
    bam1_t* b = bam_init();
    // Destroys the temporary record on normal return and also when rewrite() throws over a field
    // of the wrong length.
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> guard(b, bam_destroy);
    read->toBam(b);
    bool moved = false;
    rewrite(*read, b, &moved);
    auto* out = new BAMRead(b, read->header, 0);
    // The group is carried over as a pointer from the original read, so a later filter finds the
    // same registry entry.
    out->setReadGroup(read->rg);
    return out;
}

namespace {
TemplateReadFilterBuilder<QualCalFilter> qualCalFilterBuilder("QualCalFilter", "QualCalFilter");
}  // namespace

}  // namespace qcal
