/*
 * Parses SAM header text into typed lines of tags, with side tables and name maps for SQ, RG and
 * PG lines, and turns the lines back into text. A line is added by newLine, given its tags and
 * then passed to indexLine, which reads those tags to fill the tables. The text is a second copy
 * of the lines: the add functions extend it, while samheader_update_line leaves it as it was until
 * samheader_rebuild. pg_end lists the programs that no other program names as its predecessor, and
 * samheader_add_pg appends to each of them.
 */
#include "readdata/cram/SamHeaderInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Packs the two letters with the first one high, so "SQ" is 0x5351 on any byte order and
// samheader_rebuild can split it again.
uint16_t typeCode(const char* t) { return uint16_t((uint8_t(t[0]) << 8) | uint8_t(t[1])); }

// The value of the first tag of a line with the key, or null.
const std::string* tagValue(const SamHeaderInfoLine& line, const char* key) {
    for (const SamHeaderInfoTag& t : line.tags)
        if (t.text.size() >= 3 && t.text[0] == key[0] && t.text[1] == key[1]) return &t.text;
    return nullptr;
}

// tagValue returns the whole tag, such as "LN:100", at least three characters long; the value
// starts at index 3. A missing tag gives an empty string.
std::string valueOf(const std::string* tag) { return tag ? tag->substr(3) : std::string(); }

// Index of the last line of a type, or -1.
int lastOfType(const SamHeaderInfo* h, uint16_t type) {
    for (int i = int(h->lines.size()) - 1; i >= 0; --i)
        if (h->lines[size_t(i)].type == type) return i;
    return -1;
}

int newLine(SamHeaderInfo* h, uint16_t type) {
    const int last = lastOfType(h, type);
    SamHeaderInfoLine line;
    line.type = type;
    // Counts within the type: the third SQ line gets order 2, whatever lines stand between.
    line.order = last < 0 ? 0 : h->lines[size_t(last)].order + 1;
    if (last < 0) h->types.push_back(type);
    h->lines.push_back(std::move(line));
    return int(h->lines.size()) - 1;
}

// Needs the line's tags to be complete. A line without its name tag still gets a table entry, so
// indexes keep matching the order of lines, but no map entry. With a repeated name the map points
// to the last one. An SQ line without LN gets length 0.
void indexLine(SamHeaderInfo* h, int li) {
    const SamHeaderInfoLine& line = h->lines[size_t(li)];
    if (line.type == typeCode("SQ")) {
        SamHeaderRef r;
        const std::string* sn = tagValue(line, "SN");
        r.name = valueOf(sn);
        r.len = strtoll(valueOf(tagValue(line, "LN")).c_str(), nullptr, 10);
        r.line = li;
        h->ref.push_back(r);
        if (sn) h->ref_hash[r.name] = int(h->ref.size()) - 1;
    } else if (line.type == typeCode("RG")) {
        SamHeaderReadGroup g;
        const std::string* id = tagValue(line, "ID");
        g.name = valueOf(id);
        g.line = li;
        g.index = int(h->rg.size());
        h->rg.push_back(g);
        if (id) h->rg_hash[g.name] = g.index;
    } else if (line.type == typeCode("PG")) {
        SamHeaderProgram p;
        const std::string* id = tagValue(line, "ID");
        p.name = valueOf(id);
        p.line = li;
        p.index = int(h->pg.size());
        // Links to a program already indexed, which then is no longer a chain end: after A and B
        // with PP:A, pg_end holds just B. A predecessor that comes later in the text is linked by
        // samheader_link_pg.
        if (const std::string* pp = tagValue(line, "PP")) {
            auto it = h->pg_hash.find(pp->substr(3));
            if (it != h->pg_hash.end()) {
                p.prev_id = it->second;
                h->pg_end.erase(std::remove(h->pg_end.begin(), h->pg_end.end(), it->second), h->pg_end.end());
            }
        }
        h->pg.push_back(p);
        if (id) h->pg_hash[p.name] = p.index;
        h->pg_end.push_back(p.index);
    }
}

int headerFault(const char* message, int lineNo, const char* line, const char* end) {
    // The text need not end in a null byte, so the printed line is cut at its newline or at end.
    const char* nl = static_cast<const char*>(memchr(line, '\n', size_t(end - line)));
    const int n = int((nl ? nl : end) - line);
    fprintf(stderr, "%s at line %d: \"%.*s\"\n", message, lineNo, n, line);
    return -1;
}

}  // namespace

SamHeaderInfo* samheader_new() { return new SamHeaderInfo(); }

SamHeaderInfo* samheader_parse(const char* text, size_t len) {
    SamHeaderInfo* h = samheader_new();
    if (samheader_add_lines(h, text, len) < 0) {
        samheader_free(h);
        return nullptr;
    }
    // The result is ignored: a PP that names an unknown program doesn't make the parse fail.
    samheader_link_pg(h);
    return h;
}

// Rebuilds the source's text first, so that tag edits get into the copy; pointers taken earlier
// from samheader_text of the source become invalid.
SamHeaderInfo* samheader_dup(SamHeaderInfo* h) {
    if (samheader_rebuild(h) < 0) return nullptr;
    return samheader_parse(h->text.c_str(), h->text.size());
}

// A len of 0 means null-terminated text. The text is appended before it is checked, so after -1
// the header holds it along with the lines read before the fault; samheader_parse frees the header
// then.
int samheader_add_lines(SamHeaderInfo* h, const char* text, size_t len) {
    if (!text) return 0;
    if (len == 0) len = strlen(text);
    h->text.append(text, len);
    const char* p = text;
    const char* end = text + len;
    for (int lineNo = 1; p < end; ++lineNo) {
        const char* line = p;
        const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        const char* eol = nl ? nl : end;
        p = nl ? nl + 1 : end;
        if (eol == line) continue;   // an empty line (the text's end)
        if (line[0] != '@') return headerFault("Header line does not start with '@'", lineNo, line, end);
        if (eol - line < 3 || line[1] < 'A' || line[1] > 'z' || line[2] < 'A' || line[2] > 'z')
            return headerFault("Header line does not have a two character key", lineNo, line, end);
        if (eol - line == 3) continue;
        if (line[3] != '\t') return headerFault("Missing tab", lineNo, line, end);
        const uint16_t type = typeCode(line + 1);
        const int li = newLine(h, type);
        SamHeaderInfoLine& hl = h->lines[size_t(li)];
        const char* f = line + 4;
        // A comment is free text: it is kept as one tag, tabs included, without the key:value
        // check.
        if (type == typeCode("CO")) {
            hl.tags.push_back({std::string(f, size_t(eol - f))});
        } else {
            // With <= a tab at the end of the line leads to one more, empty field, which is
            // refused as malformed. Without a further tab, f becomes eol + 1 and the loop ends.
            // "SN:" with an empty value passes.
            while (f <= eol) {
                const char* tab = static_cast<const char*>(memchr(f, '\t', size_t(eol - f)));
                const char* fe = tab ? tab : eol;
                if (fe - f <= 2 || f[2] != ':') return headerFault("Malformed key:value pair", lineNo, line, end);
                hl.tags.push_back({std::string(f, size_t(fe - f))});
                f = fe + 1;
            }
        }
        indexLine(h, li);
    }
    return 0;
}

int samheader_add_line(SamHeaderInfo* h, const char* type,
                       std::initializer_list<std::pair<const char*, std::string>> tags) {
    const int li = newLine(h, typeCode(type));
    h->text += '@';
    h->text.append(type, 2);
    SamHeaderInfoLine& line = h->lines[size_t(li)];
    for (const auto& [key, value] : tags) {
        std::string t = std::string(key) + ":" + value;
        h->text += '\t';
        h->text += t;
        line.tags.push_back({t});
    }
    h->text += '\n';
    const int order = line.order;
    indexLine(h, li);
    return order;
}

// SQ by SN, RG by ID and PG by ID go through the maps and give the last line added with that name;
// other keys are searched line by line and give the first match. A null key gives the first line
// of the type. With a key, value must not be null.
SamHeaderInfoLine* samheader_find(SamHeaderInfo* h, const char* type, const char* key, const char* value) {
    const uint16_t code = typeCode(type);
    const std::unordered_map<std::string, int>* names = nullptr;
    if (key && code == typeCode("SQ") && strcmp(key, "SN") == 0) names = &h->ref_hash;
    if (key && code == typeCode("RG") && strcmp(key, "ID") == 0) names = &h->rg_hash;
    if (key && code == typeCode("PG") && strcmp(key, "ID") == 0) names = &h->pg_hash;
    if (names) {
        auto it = names->find(value);
        if (it == names->end()) return nullptr;
        int li = code == typeCode("SQ") ? h->ref[size_t(it->second)].line
                 : code == typeCode("RG") ? h->rg[size_t(it->second)].line
                                          : h->pg[size_t(it->second)].line;
        return &h->lines[size_t(li)];
    }
    for (SamHeaderInfoLine& line : h->lines) {
        if (line.type != code) continue;
        if (!key) return &line;
        const std::string* t = tagValue(line, key);
        if (t && t->compare(3, std::string::npos, value) == 0) return &line;
    }
    return nullptr;
}

std::string samheader_find_line_text(SamHeaderInfo* h, const char* type, const char* key, const char* value) {
    SamHeaderInfoLine* line = samheader_find(h, type, key, value);
    if (!line) return std::string();
    std::string s = "@" + std::string(type, 2);
    for (const SamHeaderInfoTag& t : line->tags) s += "\t" + t.text;
    return s;
}

SamHeaderInfoTag* samheader_find_tag(SamHeaderInfoLine* line, const char* key) {
    for (SamHeaderInfoTag& t : line->tags)
        if (t.text.size() >= 2 && t.text[0] == key[0] && t.text[1] == key[1]) return &t;
    return nullptr;
}

// Replaces the first tag with the key or appends a new one, in the line alone: the text and the
// name maps are not touched.
int samheader_update_line(SamHeaderInfo* h, SamHeaderInfoLine* line,
                          std::initializer_list<std::pair<const char*, std::string>> tags) {
    for (const auto& [key, value] : tags) {
        std::string t = std::string(key, std::min<size_t>(2, strlen(key))) + ":" + value;
        if (SamHeaderInfoTag* tag = samheader_find_tag(line, key))
            tag->text = t;
        else
            line->tags.push_back({t});
    }
    return 0;
}

// Writes HD first, then the other types in order of first appearance, each with its lines
// together: SQ, CO, HD, SQ comes out as HD, SQ, SQ, CO. The swap invalidates pointers from
// samheader_text.
int samheader_rebuild(SamHeaderInfo* h) {
    std::string out;
    auto emit = [&](uint16_t type) {
        for (const SamHeaderInfoLine& line : h->lines) {
            if (line.type != type) continue;
            out += '@';
            out += char(type >> 8);
            out += char(type & 0xff);
            for (const SamHeaderInfoTag& t : line.tags) {
                out += '\t';
                out += t.text;
            }
            out += '\n';
        }
    };
    const uint16_t hd = typeCode("HD");
    if (std::find(h->types.begin(), h->types.end(), hd) != h->types.end()) emit(hd);
    for (uint16_t t : h->types)
        if (t != hd) emit(t);
    h->text.swap(out);
    return 0;
}

size_t samheader_length(const SamHeaderInfo* h) { return h->text.size(); }
const char* samheader_text(const SamHeaderInfo* h) { return h->text.c_str(); }

int samheader_ref_id(const SamHeaderInfo* h, const char* name) {
    auto it = h->ref_hash.find(name);
    return it == h->ref_hash.end() ? -1 : it->second;
}

SamHeaderReadGroup* samheader_find_rg(SamHeaderInfo* h, const char* id) {
    auto it = h->rg_hash.find(id);
    return it == h->rg_hash.end() ? nullptr : &h->rg[size_t(it->second)];
}

// Runs when all programs are in the map, so a PP can name a later line. An unknown predecessor
// gives -1, but the other links and pg_end are still completed.
int samheader_link_pg(SamHeaderInfo* h) {
    std::vector<bool> isEnd(h->pg.size(), true);
    int result = 0;
    for (SamHeaderProgram& p : h->pg) {
        const std::string* pp = tagValue(h->lines[size_t(p.line)], "PP");
        if (!pp) continue;
        auto it = h->pg_hash.find(pp->substr(3));
        if (it == h->pg_hash.end()) {
            result = -1;
            continue;
        }
        p.prev_id = it->second;
        isEnd[size_t(it->second)] = false;
    }
    h->pg_end.clear();
    for (size_t i = 0; i < h->pg.size(); ++i)
        if (isEnd[i]) h->pg_end.push_back(int(i));
    return result;
}

// Returns a pointer into id_buf, which the next call overwrites. The counter is shared by all
// names: with id_cnt at 3, a taken "tool" becomes "tool.3", or "tool.4" if that is taken too. The
// cut at 1000 characters leaves room for the suffix.
const char* samheader_unique_pg_id(SamHeaderInfo* h, const char* name) {
    h->id_buf = name;
    if (!h->pg_hash.count(h->id_buf)) return h->id_buf.c_str();
    do {
        char buf[1100];
        snprintf(buf, sizeof buf, "%.1000s.%d", name, h->id_cnt++);
        h->id_buf = buf;
    } while (h->pg_hash.count(h->id_buf));
    return h->id_buf.c_str();
}

int samheader_add_pg(SamHeaderInfo* h, const char* name,
                     std::initializer_list<std::pair<const char*, std::string>> tags) {
    auto addOne = [&](const std::string* pp) {
        const std::string id = samheader_unique_pg_id(h, name);
        const int li = newLine(h, typeCode("PG"));
        SamHeaderInfoLine& line = h->lines[size_t(li)];
        line.tags.push_back({"ID:" + id});
        line.tags.push_back({std::string("PN:") + name});
        if (pp) line.tags.push_back({"PP:" + *pp});
        for (const auto& [k, v] : tags) line.tags.push_back({std::string(k) + ":" + v});
        indexLine(h, li);
    };
    if (h->pg_end.empty()) {
        addOne(nullptr);
    } else {
        // A copy, because indexLine changes pg_end with each program added. With ends A and B, the
        // first new program gets PP:A and the second PP:B, under different IDs, and these two are
        // the new ends.
        const std::vector<int> ends = h->pg_end;
        for (int e : ends) {
            const std::string last = h->pg[size_t(e)].name;
            addOne(&last);
        }
    }
    return samheader_rebuild(h);
}

void samheader_incr_ref(SamHeaderInfo* h) { ++h->ref_count; }

void samheader_decr_ref(SamHeaderInfo* h) {
    if (h && --h->ref_count <= 0) samheader_free(h);
}

void samheader_free(SamHeaderInfo* h) { delete h; }

std::string join_argv(int argc, const char* const* argv) {
    std::string s;
    for (int i = 0; i < argc; ++i) {
        // Tabs separate the fields of a header line, so one inside an argument would split the
        // value. Each argument is followed by a space, the last one too.
        for (const char* c = argv[i]; *c; ++c) s += *c == '\t' ? ' ' : *c;
        s += ' ';
    }
    return s;
}
