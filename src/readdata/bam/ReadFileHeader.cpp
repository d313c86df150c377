#include "readdata/bam/ReadFileHeader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>

#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "base/Logger.h"

const char kTessarinPackageVersion[] = "tessarin-genomics-202308";

namespace {

Logger logger("ReadFileHeader");

// A BAM header may not hold more than this much text or this many contigs (both are signed 32-bit in the file).
constexpr uint32_t kMaxInt32 = 0x7fffffffu;

template <class T>
T* checkedAlloc(size_t n) {
    T* p = static_cast<T*>(calloc(n ? n : 1, sizeof(T)));
    if (!p) throw std::bad_alloc();
    return p;
}

char* dupText(const char* text, size_t len) {
    char* p = checkedAlloc<char>(len + 1);
    if (len) memcpy(p, text, len);
    p[len] = 0;
    return p;
}

bool isTagChar(char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

// Splits header text into lines, dropping line ends (and a '\r' before them) and empty lines.
std::vector<std::string> headerLines(const char* text, size_t len) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < len) {
        const char* nl = static_cast<const char*>(memchr(text + start, '\n', len - start));
        size_t end = nl ? size_t(nl - text) : len;
        size_t stop = end;
        if (stop > start && text[stop - 1] == '\r') --stop;
        // Binary headers may be padded with NULs.
        while (stop > start && text[stop - 1] == 0) --stop;
        if (stop > start) lines.emplace_back(text + start, stop - start);
        start = end + 1;
    }
    return lines;
}

std::string sanitizeField(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

void appendU32(std::string& out, uint32_t v) {
    char b[4];
    memcpy(b, &v, 4);
    out.append(b, 4);
}

// Reads exactly n bytes; false at a short read.
bool readFully(IOHandle* in, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n) {
        int64_t got = in->read(p, int64_t(n));
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

[[noreturn]] void headerReadError(IOHandle* in, const char* path, const char* what) {
    const char* reason = what;
    if (!reason) reason = in->error() ? in->strerror() : "truncated file";
    throw RuntimeError(formatError("Failed to read the BAM header of %s: %s\n", path ? path : "", reason));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

void bam_header_free(bam_header_t* h) {
    if (!h) return;
    if (h->target_name) {
        for (int32_t i = 0; i < h->n_targets; ++i) free(h->target_name[i]);
        free(h->target_name);
    }
    free(h->target_len);
    free(h->text);
    h->target_name = nullptr;
    h->target_len = nullptr;
    h->text = nullptr;
    h->n_targets = 0;
    h->l_text = 0;
}

bam_header_t* bam_header_from_text(const char* text, size_t len) {
    if (len > kMaxInt32) throw RuntimeError(formatError("SAM header text too long (%zu bytes)\n", len));
    std::vector<std::pair<std::string, uint32_t>> targets;
    std::set<std::string> names;
    SamHeaderLine line;
    for (const std::string& s : headerLines(text, len)) {
        if (s.compare(0, 3, "@SQ") != 0 || (s.size() > 3 && s[3] != '\t')) continue;
        if (!parseSamHeaderLine(s, line))
            throw RuntimeError(formatError("Malformed header line \"%s\"\n", s.c_str()));
        const std::string* sn = line.find("SN");
        const std::string* ln = line.find("LN");
        if (!sn || sn->empty()) throw RuntimeError(formatError("Header line without SN: \"%s\"\n", s.c_str()));
        char* end = nullptr;
        errno = 0;
        unsigned long long v = ln ? strtoull(ln->c_str(), &end, 10) : 0;
        if (!ln || ln->empty() || *end || errno || v == 0 || v > kMaxInt32 || (*ln)[0] == '-')
            throw RuntimeError(formatError("Invalid contig length in header line \"%s\"\n", s.c_str()));
        targets.emplace_back(*sn, uint32_t(v));
        if (!names.insert(*sn).second)
            throw RuntimeError(formatError("Duplicate contig %s in header\n", sn->c_str()));
    }
    bam_header_t* h = checkedAlloc<bam_header_t>(1);
    h->n_targets = int32_t(targets.size());
    h->target_name = checkedAlloc<char*>(targets.size());
    h->target_len = checkedAlloc<uint32_t>(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        h->target_name[i] = dupText(targets[i].first.data(), targets[i].first.size());
        h->target_len[i] = targets[i].second;
    }
    h->l_text = uint32_t(len);
    h->text = dupText(text, len);
    return h;
}

bam_header_t* bam_header_dup(const bam_header_t* src) {
    bam_header_t* h = checkedAlloc<bam_header_t>(1);
    h->n_targets = src->n_targets;
    h->target_name = checkedAlloc<char*>(size_t(src->n_targets));
    h->target_len = checkedAlloc<uint32_t>(size_t(src->n_targets));
    for (int32_t i = 0; i < src->n_targets; ++i) {
        h->target_name[i] = dupText(src->target_name[i], strlen(src->target_name[i]));
        h->target_len[i] = src->target_len[i];
    }
    h->l_text = src->l_text;
    h->text = dupText(src->text ? src->text : "", src->text ? src->l_text : 0);
    return h;
}

bam_header_t* bam_header_read(IOHandle* in, const char* path) {
    char magic[4];
    if (!readFully(in, magic, 4)) headerReadError(in, path, nullptr);
    if (memcmp(magic, "BAM\1", 4) != 0) headerReadError(in, path, "not a BAM file (bad magic)");
    uint32_t ltext;
    if (!readFully(in, &ltext, 4)) headerReadError(in, path, nullptr);
    if (ltext > kMaxInt32) headerReadError(in, path, "invalid header text length");
    std::unique_ptr<bam_header_t, void (*)(bam_header_t*)> h(checkedAlloc<bam_header_t>(1), bam_header_destroy);
    // Read the text in pieces, so that a corrupt length cannot claim memory before the data is there.
    std::string text;
    while (text.size() < ltext) {
        size_t piece = std::min<size_t>(ltext - text.size(), size_t(1) << 20);
        size_t at = text.size();
        text.resize(at + piece);
        if (!readFully(in, &text[at], piece)) headerReadError(in, path, nullptr);
    }
    h->text = dupText(text.data(), text.size());
    h->l_text = ltext;
    uint32_t nref;
    if (!readFully(in, &nref, 4)) headerReadError(in, path, nullptr);
    if (nref > kMaxInt32) headerReadError(in, path, "invalid number of contigs");
    // Grow the tables as contigs arrive, so that a corrupt count cannot claim memory up front.
    std::vector<char*> names;
    std::vector<uint32_t> lens;
    auto freeNames = [&]() {
        for (char* n : names) free(n);
    };
    try {
        for (uint32_t i = 0; i < nref; ++i) {
            uint32_t lname;
            if (!readFully(in, &lname, 4)) headerReadError(in, path, nullptr);
            if (lname == 0 || lname > 1u << 20) headerReadError(in, path, "invalid contig name length");
            char* name = checkedAlloc<char>(lname + 1);
            names.push_back(name);
            if (!readFully(in, name, lname)) headerReadError(in, path, nullptr);
            if (name[lname - 1] != 0 || strlen(name) != lname - 1)
                headerReadError(in, path, "contig name not NUL-terminated");
            uint32_t lref;
            if (!readFully(in, &lref, 4)) headerReadError(in, path, nullptr);
            if (lref > kMaxInt32) headerReadError(in, path, "invalid contig length");
            lens.push_back(lref);
        }
    } catch (...) {
        freeNames();
        throw;
    }
    h->n_targets = int32_t(nref);
    h->target_name = checkedAlloc<char*>(nref);
    h->target_len = checkedAlloc<uint32_t>(nref);
    for (uint32_t i = 0; i < nref; ++i) {
        h->target_name[i] = names[i];
        h->target_len[i] = lens[i];
    }
    return h.release();
}

std::string bam_header_encode(const bam_header_t* h) {
    std::string out("BAM\1", 4);
    appendU32(out, h->l_text);
    if (h->l_text) out.append(h->text, h->l_text);
    appendU32(out, uint32_t(h->n_targets));
    for (int32_t i = 0; i < h->n_targets; ++i) {
        size_t n = strlen(h->target_name[i]) + 1;
        appendU32(out, uint32_t(n));
        out.append(h->target_name[i], n);
        appendU32(out, h->target_len[i]);
    }
    return out;
}

int bam_header_write(IOHandle* out, const bam_header_t* h) {
    std::string bytes = bam_header_encode(h);
    return out->write(bytes.data(), int64_t(bytes.size())) == int64_t(bytes.size()) ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------------------------

const std::string* SamHeaderLine::find(const char* tag) const {
    for (const auto& t : tags)
        if (t.first == tag) return &t.second;
    return nullptr;
}

std::string SamHeaderLine::text() const {
    std::string out = "@" + type;
    for (const auto& t : tags) {
        out += '\t';
        if (!t.first.empty()) out += t.first + ":";
        out += t.second;
    }
    return out;
}

bool parseSamHeaderLine(const std::string& line, SamHeaderLine& out) {
    out.type.clear();
    out.tags.clear();
    if (line.size() < 3 || line[0] != '@' || !isTagChar(line[1], true) || !isTagChar(line[2], true)) return false;
    out.type = line.substr(1, 2);
    if (line.size() == 3) return true;
    if (line[3] != '\t') return false;
    if (out.type == "CO") {
        out.tags.emplace_back("", line.substr(4));
        return true;
    }
    size_t pos = 4;
    while (true) {
        size_t tab = line.find('\t', pos);
        std::string field = line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
        if (field.size() < 3 || !isTagChar(field[0], true) || !isTagChar(field[1], false) || field[2] != ':')
            return false;
        std::string tag = field.substr(0, 2);
        if (out.find(tag.c_str())) return false;   // a tag may appear once per line
        out.tags.emplace_back(tag, field.substr(3));
        if (tab == std::string::npos) break;
        pos = tab + 1;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------

const char* ReadGroup::tag(const char* key) const {
    const std::string* v = fields_.find(key);
    return v ? v->c_str() : nullptr;
}

ReadGroupModifier::ReadGroupModifier(const char* value, int inputIndex) : input(inputIndex) {
    option = value ? value : "";
    if (option.empty()) throw InvalidArgument(formatError("%s: Empty option", "replace_rg"));
    std::string text = option;
    if (text.compare(0, 3, "@RG") != 0) {
        size_t eq = text.find('=');
        if (eq == std::string::npos || eq == 0 || text.compare(eq + 1, 3, "@RG") != 0)
            throw InvalidArgument(formatError("%s: Invalid option \"%s\"", "replace_rg", option.c_str()));
        oldId = text.substr(0, eq);
        text = text.substr(eq + 1);
    }
    // Shell users write the separators as "\t".
    std::string unescaped;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 't') {
            unescaped += '\t';
            ++i;
        } else {
            unescaped += text[i];
        }
    }
    SamHeaderLine parsed;
    if (!parseSamHeaderLine(unescaped, parsed) || parsed.type != "RG")
        throw InvalidArgument(formatError("%s: Invalid option \"%s\"", "replace_rg", option.c_str()));
    const std::string* id = parsed.find("ID");
    if (!id || id->empty()) throw InvalidArgument(formatError("no ID for readgroup %s", option.c_str()));
    newId = *id;
    line = parsed.text();
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// What one input contributes before merging.
struct InputGroups {
    std::vector<SamHeaderLine> rg;                 // after rewriting
    std::map<std::string, std::string> aliases;    // RG id in the reads -> id of the line in rg
    bool all = false;                              // every read (tagged or not) goes to rg[0]
    std::vector<SamHeaderLine> pg;
};

void applyModifier(InputGroups& g, const ReadGroupModifier& m, const std::string& path) {
    SamHeaderLine line;
    parseSamHeaderLine(m.line, line);
    if (m.oldId.empty()) {
        g.aliases.clear();
        for (const SamHeaderLine& old : g.rg) g.aliases[*old.find("ID")] = m.newId;
        g.rg.assign(1, line);
        g.all = true;
        return;
    }
    for (auto& [from, to] : g.aliases)
        if (to == m.oldId) to = m.newId;
    bool found = false;
    for (size_t i = 0; i < g.rg.size(); ++i) {
        if (*g.rg[i].find("ID") == m.oldId) {
            g.rg[i] = line;
            found = true;
        }
    }
    if (!found) {
        logger.warn("replace_rg: read group %s is not in the header of %s; adding %s", m.oldId.c_str(),
                    path.c_str(), m.newId.c_str());
        g.rg.push_back(line);
    }
    g.aliases[m.oldId] = m.newId;
    // Two lines of one ID may remain when the new ID was already present: keep the first.
    std::set<std::string> seen;
    std::vector<SamHeaderLine> unique;
    for (SamHeaderLine& l : g.rg)
        if (seen.insert(*l.find("ID")).second) unique.push_back(std::move(l));
    g.rg.swap(unique);
}

}  // namespace

ReadFileHeader::ReadFileHeader(const std::vector<std::string>& paths, const std::vector<const bam_header_t*>& headers,
                               const std::vector<ReadGroupModifier*>& modifiers) {
    if (paths.size() != headers.size()) throw InvalidArgument("ReadFileHeader: one path per header is needed");
    size_t n = headers.size();
    std::vector<InputGroups> groups(n);
    inputs.resize(n);

    // Contigs: each input's own list, merged so that every input's order is kept.
    for (size_t i = 0; i < n; ++i) {
        const bam_header_t* h = headers[i];
        Input& in = inputs[i];
        in.path = paths[i];
        auto table = std::make_shared<std::vector<Contig>>();
        table->reserve(size_t(h->n_targets));
        for (int32_t t = 0; t < h->n_targets; ++t) table->emplace_back(h->target_name[t], 0, h->target_len[t]);
        in.contigs = table;
        in.tidMap.assign(table->size(), -1);
        size_t insertAt = 0;   // just after the merged position of this input's previous contig
        for (size_t t = 0; t < table->size(); ++t) {
            const Contig& c = (*table)[t];
            auto it = contigMap.find(c.name);
            if (it != contigMap.end()) {
                if (size_t(it->second) + 1 > insertAt) insertAt = size_t(it->second) + 1;
                continue;
            }
            if (insertAt == contigs.size()) {
                contigMap.emplace(c.name, int(contigs.size()));
                contigs.push_back(c);
            } else {
                contigs.insert(contigs.begin() + long(insertAt), c);
                for (size_t k = insertAt; k < contigs.size(); ++k) contigMap[contigs[k].name] = int(k);
            }
            ++insertAt;
        }
    }
    for (Input& in : inputs)
        for (size_t t = 0; t < in.contigs->size(); ++t) in.tidMap[t] = contigMap.at((*in.contigs)[t].name);

    // Read-group and program lines of each input, then the rewrites asked for.
    for (size_t i = 0; i < n; ++i) {
        const bam_header_t* h = headers[i];
        SamHeaderLine line;
        for (const std::string& s : headerLines(h->text ? h->text : "", h->text ? h->l_text : 0)) {
            bool isRG = s.compare(0, 4, "@RG\t") == 0, isPG = s.compare(0, 4, "@PG\t") == 0;
            if (!isRG && !isPG) continue;
            if (!parseSamHeaderLine(s, line) || !line.find("ID")) {
                logger.warn("Skipping malformed header line in %s: %s", paths[i].c_str(), s.c_str());
                continue;
            }
            if (isRG) {
                bool dup = false;
                for (const SamHeaderLine& l : groups[i].rg) dup = dup || *l.find("ID") == *line.find("ID");
                if (dup) {
                    logger.warn("Duplicate read group %s in %s; the first is used", line.find("ID")->c_str(),
                                paths[i].c_str());
                    continue;
                }
                groups[i].rg.push_back(line);
            } else {
                groups[i].pg.push_back(line);
            }
        }
        for (const SamHeaderLine& l : groups[i].rg) groups[i].aliases[*l.find("ID")] = *l.find("ID");
    }
    for (const ReadGroupModifier* m : modifiers) {
        if (!m || m->input < 0 || size_t(m->input) >= n) continue;
        applyModifier(groups[size_t(m->input)], *m, paths[size_t(m->input)]);
    }

    bool missing = false;
    for (size_t i = 0; i < n; ++i) {
        if (groups[i].rg.empty()) {
            fprintf(stderr, "Input BAM file %s has no read group\n", paths[i].c_str());
            missing = true;
        }
    }
    if (missing) throw RuntimeError(formatError("Invalid input BAM files"));

    // Read groups: one record per ID over all inputs.
    std::map<std::string, std::shared_ptr<ReadGroup>> byId;
    std::map<std::string, size_t> firstInput;
    std::map<std::string, std::shared_ptr<const std::string>> sampleByName;
    for (size_t i = 0; i < n; ++i) {
        for (const SamHeaderLine& l : groups[i].rg) {
            const std::string& id = *l.find("ID");
            const std::string* sm = l.find("SM");
            auto it = byId.find(id);
            if (it != byId.end()) {
                // Reads of both inputs will carry this one record: the tags that decide how reads are grouped
                // (sample, library, platform, unit) must agree. Other tags may differ, with a warning.
                for (const char* key : {"SM", "LB", "PL", "PU"}) {
                    const char* known = it->second->tag(key);
                    const std::string* mine = l.find(key);
                    bool same = (!known && !mine) || (known && mine && *mine == known);
                    if (!same)
                        throw RuntimeError(formatError("Read group %s has different %s tags in %s and %s\n", id.c_str(),
                                                       key, paths[firstInput[id]].c_str(), paths[i].c_str()));
                }
                if (it->second->line != l.text())
                    logger.warn("Read group %s differs between %s and %s; the first definition is used", id.c_str(),
                                paths[firstInput[id]].c_str(), paths[i].c_str());
                continue;
            }
            auto g = std::make_shared<ReadGroup>();
            g->fields_ = l;
            g->line = l.text();
            g->id = g->fields_.find("ID")->c_str();
            g->pl = g->tag("PL");
            g->cn = g->tag("CN");
            g->lb = g->tag("LB");
            g->pu = g->tag("PU");
            if (sm) {
                auto s = sampleByName.find(*sm);
                if (s == sampleByName.end()) {
                    auto text = std::make_shared<const std::string>(*sm);
                    s = sampleByName.emplace(*sm, text).first;
                    sampleTexts_.push_back(text);
                    samples.push_back(text->c_str());
                }
                g->sampleText_ = s->second;
                g->sample = g->sm = s->second->c_str();
                for (size_t k = 0; k < samples.size(); ++k)
                    if (samples[k] == g->sample) g->sampleIndex = int32_t(k);
            }
            g->contigTable_ = inputs[i].contigs;
            g->contigs = g->contigTable_.get();
            g->index = int(owned_.size());
            owned_.push_back(g);
            readGroups.push_back(g.get());
            rgLines.push_back(g->line);
            byId.emplace(id, g);
            firstInput[id] = i;
        }
        for (const auto& [from, to] : groups[i].aliases) inputs[i].groups[from] = byId.at(to).get();
        if (groups[i].all) inputs[i].allGroups = byId.at(*groups[i].rg[0].find("ID")).get();
    }

    // Program lines: identical lines are kept once; an ID that another input used for a different program is
    // renamed, and the chain references of its input follow the rename.
    std::map<std::string, std::string> pgById;   // ID -> line text
    for (size_t i = 0; i < n; ++i) {
        std::map<std::string, std::string> renamed;
        for (const SamHeaderLine& l : groups[i].pg) {
            const std::string& id = *l.find("ID");
            auto it = pgById.find(id);
            if (it == pgById.end() || it->second == l.text()) continue;
            std::string fresh;
            for (int k = 1;; ++k) {
                fresh = id + "_" + std::to_string(k);
                if (!pgById.count(fresh)) break;
            }
            renamed[id] = fresh;
            pgById[fresh] = "";   // reserve
        }
        for (SamHeaderLine l : groups[i].pg) {
            for (auto& [tag, value] : l.tags) {
                if (tag != "ID" && tag != "PP") continue;
                auto r = renamed.find(value);
                if (r != renamed.end()) value = r->second;
            }
            std::string text = l.text();
            std::string id = *l.find("ID");
            auto it = pgById.find(id);
            if (it != pgById.end() && it->second == text) continue;
            if (it != pgById.end() && !it->second.empty()) {
                // One input repeating an ID: the later line gets a fresh one.
                std::string fresh;
                for (int k = 1; pgById.count(fresh = id + "_" + std::to_string(k)); ++k) {
                }
                for (auto& [tag, value] : l.tags)
                    if (tag == "ID") value = fresh;
                id = fresh;
                text = l.text();
            }
            pgById[id] = text;
            pgLines.push_back(text);
        }
    }
}

int ReadFileHeader::contigIndex(const char* name) const {
    if (!name) return -1;
    auto it = contigMap.find(name);
    return it == contigMap.end() ? -1 : it->second;
}

const char* ReadFileHeader::contigName(int index) const {
    if (index < 0 || size_t(index) >= contigs.size()) return nullptr;
    return contigs[size_t(index)].name;
}

const ReadGroup* ReadFileHeader::findReadGroup(int input, const char* id) const {
    if (input < 0 || size_t(input) >= inputs.size()) return nullptr;
    const Input& in = inputs[size_t(input)];
    if (in.allGroups) return in.allGroups;
    if (!id) return nullptr;
    auto it = in.groups.find(std::string_view(id));
    return it == in.groups.end() ? nullptr : it->second;
}

const ReadGroup* ReadFileHeader::findReadGroup(const char* id) const {
    if (!id) return nullptr;
    for (const ReadGroup* g : readGroups)
        if (strcmp(g->id, id) == 0) return g;
    return nullptr;
}

bool ReadFileHeader::orderContigsAs(const std::vector<Contig>& reference) {
    std::map<std::string_view, size_t> refIndex;
    for (size_t k = 0; k < reference.size(); ++k) refIndex.emplace(reference[k].name, k);
    std::vector<Contig> ordered = contigs;
    std::stable_sort(ordered.begin(), ordered.end(), [&](const Contig& a, const Contig& b) {
        auto x = refIndex.find(a.name), y = refIndex.find(b.name);
        const size_t i = x == refIndex.end() ? reference.size() : x->second;
        const size_t j = y == refIndex.end() ? reference.size() : y->second;
        return i < j;
    });
    bool same = true;
    for (size_t k = 0; k < ordered.size() && same; ++k) same = strcmp(ordered[k].name, contigs[k].name) == 0;
    if (same) return false;
    contigs = std::move(ordered);
    contigMap.clear();
    for (size_t k = 0; k < contigs.size(); ++k) contigMap[contigs[k].name] = int(k);
    for (Input& in : inputs)
        for (size_t t = 0; t < in.contigs->size(); ++t) in.tidMap[t] = contigMap.at((*in.contigs)[t].name);
    return true;
}

int ReadFileHeader::checkContigOrder(const ReadFileHeader& header, const std::vector<Contig>& reference,
                                     int strict) {
    std::map<std::string, int> refIndex;
    for (size_t k = 0; k < reference.size(); ++k) refIndex.emplace(reference[k].name, int(k));
    int result = 0;
    for (const Input& in : header.inputs) {
        const std::vector<Contig>& cs = *in.contigs;
        int last = -1;
        for (size_t t = 0; t < cs.size(); ++t) {
            auto it = refIndex.find(cs[t].name);
            std::string why;
            char buf[512];
            if (it == refIndex.end()) {
                snprintf(buf, sizeof buf, "  bam contig %zu: %s is not in the reference\n", t, cs[t].name);
                why = buf;
            } else if (reference[size_t(it->second)].length != cs[t].length) {
                snprintf(buf, sizeof buf, "  bam contig %zu: %s has length %u, the reference contig %u\n", t,
                         cs[t].name, cs[t].length, reference[size_t(it->second)].length);
                why = buf;
            } else if (it->second <= last || (strict && it->second != int(t))) {
                snprintf(buf, sizeof buf, "  bam contig %zu: %s is reference contig %d\n", t, cs[t].name,
                         it->second);
                why = buf;
            } else {
                last = it->second;
                continue;
            }
            // A length that differs says so first: the order may well be right, the reference is not the one
            // the reads were aligned to.
            if (it != refIndex.end() && reference[size_t(it->second)].length != cs[t].length)
                fprintf(stderr, "Contig %s has length %u in bam file %s but %u in the reference\n", cs[t].name,
                        cs[t].length, in.path.c_str(), reference[size_t(it->second)].length);
            fprintf(stderr, "Contigs in bam file %s are not in the same order as the reference contigs\n%s",
                    in.path.c_str(), why.c_str());
            result = -1;
            break;
        }
    }
    return result;
}

void ReadFileHeader::addProgram(BamHeaderSpec& spec, const std::string& id, const std::string& commandLine,
                                const std::string& programName) {
    spec.addProgram(id, commandLine, programName);
}

// ---------------------------------------------------------------------------------------------------------------

BamHeaderSpec::BamHeaderSpec(const ReadFileHeader* src) : source(src) {
    if (!src) return;
    contigs = src->contigs;
    rgLines = src->rgLines;
    pgLines = src->pgLines;
    SamHeaderLine l;
    for (size_t i = 0; i < pgLines.size(); ++i)
        if (parseSamHeaderLine(pgLines[i], l) && l.find("ID")) pgIds[*l.find("ID")] = int(i);
}

void BamHeaderSpec::addProgram(const std::string& idIn, const std::string& commandLine,
                               const std::string& programName) {
    if (pgLines.empty() && source && !source->pgLines.empty()) {
        pgLines = source->pgLines;
        SamHeaderLine l;
        for (size_t i = 0; i < pgLines.size(); ++i)
            if (parseSamHeaderLine(pgLines[i], l) && l.find("ID")) pgIds[*l.find("ID")] = int(i);
    }
    std::string base = sanitizeField(idIn);
    std::string id = base;
    for (int k = 1; pgIds.count(id); ++k) id = base + "_" + std::to_string(k);
    std::string previous;
    SamHeaderLine last;
    if (!pgLines.empty() && parseSamHeaderLine(pgLines.back(), last) && last.find("ID")) previous = *last.find("ID");
    std::string line = "@PG\tID:" + id + "\tPN:" + (programName.empty() ? id : sanitizeField(programName)) +
                       "\tVN:" + kTessarinPackageVersion + "\tCL:" + sanitizeField(commandLine);
    if (!previous.empty()) line += "\tPP:" + previous;
    pgIds[id] = int(pgLines.size());
    pgLines.push_back(line);
}

bam_header_t* buildOutputHeader(const BamHeaderSpec& spec) {
    const std::vector<Contig>& contigs = spec.contigs.empty() && spec.source ? spec.source->contigs : spec.contigs;
    const std::vector<std::string>& rg = spec.rgLines.empty() && spec.source ? spec.source->rgLines : spec.rgLines;
    const std::vector<std::string>& pg = spec.pgLines.empty() && spec.source ? spec.source->pgLines : spec.pgLines;
    std::string text = "@HD\tVN:1.5\tSO:" + (spec.sortOrder.empty() ? std::string("coordinate") : spec.sortOrder) +
                       "\n";
    char len[16];
    for (const Contig& c : contigs) {
        snprintf(len, sizeof len, "%u", c.length);
        text += std::string("@SQ\tSN:") + c.name + "\tLN:" + len + "\n";
    }
    for (const std::string& l : rg) text += l + "\n";
    for (const std::string& l : pg) text += l + "\n";
    bam_header_t* h = checkedAlloc<bam_header_t>(1);
    h->n_targets = int32_t(contigs.size());
    h->target_name = checkedAlloc<char*>(contigs.size());
    h->target_len = checkedAlloc<uint32_t>(contigs.size());
    for (size_t i = 0; i < contigs.size(); ++i) {
        h->target_name[i] = dupText(contigs[i].name, strlen(contigs[i].name));
        h->target_len[i] = contigs[i].length;
    }
    h->l_text = uint32_t(text.size());
    h->text = dupText(text.data(), text.size());
    return h;
}
