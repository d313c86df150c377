/*
 * Turns the '#' lines at the top of a VCF into three containers and back into text. read() fills
 * them from a handle, the add, set, remove and find methods work on them in memory, merge() joins
 * two headers and write() prints the result. Attribute texts pass through as given, so quotes are
 * neither added nor stripped. Lookups are linear scans that hand out pointers into the containers,
 * so adding, removing or sorting items can leave earlier pointers dangling or aimed at another
 * item.
 */
#include "readdata/variant/VCFHeader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/io/IOHandle.h"

namespace {

constexpr int kLineBuffer = 4096;
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
constexpr size_t kColumnsLen = sizeof kColumns - 1;

// Trailing tabs go as well as line ends, so a structured line followed by a stray tab still ends
// in '>' for the test in read().
void cutLineEnd(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
}

struct StandardFormat {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

const StandardFormat kStandardFormats[] = {
    {"AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

bool startsWith(const std::string& s, const char* prefix, size_t n) {
    return s.size() >= n && s.compare(0, n, prefix, n) == 0;
}

}  // namespace

// Puts each line into samples, sections or lines until the column header line ends the loop. End
// of input, a read error or a data line before that returns false. So does a missing fileformat
// line, though the content is stored.
bool VCFHeader::read(IOHandle* in) {
    lines.clear();
    samples.clear();
    sections.clear();
    bool fileformat = false;
    char buf[kLineBuffer];
    // Kept at the start of the line about to be read, so that a data line met before the column
    // header can be given back by seeking.
    int64_t lineStart = in->tell();
    for (;;) {
        int64_t n = in->read_until(buf, kLineBuffer - 1, '\n');
        if (n <= 0) return false;
        if (buf[0] != '#') {
            in->seek(lineStart, 0);
            return false;
        }
        const bool complete = buf[n - 1] == '\n';
        std::string line(buf, (size_t)n);
        if (startsWith(line, kColumns, kColumnsLen)) {
            // The column header line: read it whole, whatever the length of its sample names.
            while (line.back() != '\n') {
                int64_t m = in->read_until(buf, kLineBuffer - 1, '\n');
                if (m < 0) return false;
                if (m == 0) break;
                line.append(buf, (size_t)m);
            }
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // Sites-only files end after INFO (or after an empty FORMAT column): no samples.
            static const char kFormat[] = "\tFORMAT\t";
            const std::string rest = line.substr(kColumnsLen);
            if (startsWith(rest, kFormat, sizeof kFormat - 1)) {
                // With rest "\tFORMAT\tS1\tS2", p starts at 8, the first name ends at the tab at
                // 10 and the second runs from 11 to the end.
                size_t p = sizeof kFormat - 1;
                for (;;) {
                    size_t q = rest.find('\t', p);
                    samples.push_back(rest.substr(p, q == std::string::npos ? std::string::npos : q - p));
                    if (q == std::string::npos) break;
                    p = q + 1;
                }
            } else if (!rest.empty() && rest != "\tFORMAT") {
                // Some other line that merely begins like the column header.
                lineStart = in->tell();
                continue;
            }
            return fileformat && in->error() == 0;
        }
        // A piece without a newline but shorter than 4095 bytes is taken as the last line of the
        // input and needs no further reading.
        if (!complete && n == kLineBuffer - 1) {
            // A meta line longer than the buffer is read whole, never dropped (a long description or a
            // command line would otherwise vanish from the header).
            for (;;) {
                int64_t m = in->read_until(buf, kLineBuffer - 1, '\n');
                if (m < 0) return false;
                if (m == 0) break;
                line.append(buf, (size_t)m);
                if (buf[m - 1] == '\n') break;
            }
        }
        lineStart = in->tell();
        cutLineEnd(line);
        if (line.size() < 2 || line[1] != '#') continue;
        size_t eq = line.find('=');
        // A structured line needs '<' right after the first '=' and '>' at its very end. That also
        // guarantees size >= eq + 3, so the body length below can't wrap around. For ##ALT=<ID=X>,
        // eq is 5, the section is ALT and the body is the 4 characters ID=X.
        if (eq != std::string::npos && eq + 1 < line.size() && line[eq + 1] == '<' && line.back() == '>') {
            std::vector<Item>& items = sections[line.substr(2, eq - 2)];
            items.emplace_back();
            Item& item = items.back();
            const std::string body = line.substr(eq + 2, line.size() - eq - 3);
            size_t p = 0;
            for (;;) {
                // Commas inside a quoted value (a Description, say) belong to the value.
                size_t q = p;
                bool quoted = false;
                for (; q < body.size(); ++q) {
                    // A backslash inside quotes takes the next character with it, so an escaped
                    // quote does not end the value and expose its commas.
                    if (body[q] == '\\' && quoted && q + 1 < body.size()) {
                        ++q;
                    } else if (body[q] == '"') {
                        quoted = !quoted;
                    } else if (body[q] == ',' && !quoted) {
                        break;
                    }
                }
                if (q >= body.size()) q = std::string::npos;
                std::string piece = body.substr(p, q == std::string::npos ? std::string::npos : q - p);
                if (startsWith(piece, "ID=", 3))
                    item.id = piece.substr(3);
                else
                    item.attributes.push_back(std::move(piece));
                if (q == std::string::npos) break;
                p = q + 1;
            }
        } else if (line.compare(2, eq == std::string::npos ? std::string::npos : eq - 2, "fileformat") == 0) {
            fileformat = true;
        } else {
            lines.push_back(line.substr(2));
        }
    }
}

// Builds the whole text first and sends it with one write call; the result rests on out->error().
// Sections come out in the map's byte order (ALT, FILTER, FORMAT, INFO, contig), followed by the
// plain lines in stored order. The sort changes the stored items too.
bool VCFHeader::write(IOHandle* out) {
    std::string text = "##fileformat=VCFv4.2\n";
    for (auto& section : sections) {
        if (section.first == "INFO" || section.first == "FORMAT")
            std::stable_sort(section.second.begin(), section.second.end(),
                             [](const Item& a, const Item& b) { return a.id < b.id; });
        for (const Item& item : section.second) {
            text += "##";
            text += section.first;
            text += "=<ID=";
            text += item.id;
            for (const std::string& a : item.attributes) {
                text += ',';
                text += a;
            }
            text += ">\n";
        }
    }
    for (const std::string& l : lines) {
        text += "##";
        text += l;
        text += '\n';
    }
    text += kColumns;
    if (!samples.empty()) {
        text += "\tFORMAT";
        for (const std::string& s : samples) {
            text += '\t';
            text += s;
        }
    }
    text += '\n';
    out->write(text.data(), (int64_t)text.size());
    return out->error() == 0;
}

// The new attributes replace the old ones as a whole, so an attribute missing from the new list is
// gone. A replaced item keeps its place; a new one goes to the end of its section.
void VCFHeader::addItem(const char* section, const char* id, ...) {
    std::vector<std::string> attrs;
    va_list ap;
    va_start(ap, id);
    for (;;) {
        const char* key = va_arg(ap, const char*);
        if (!key) break;
        const char* value = va_arg(ap, const char*);
        // A null value ends the list too and drops its key, so addInfo() with a null type stores
        // Number alone and leaves out the description.
        if (!value) break;
        attrs.push_back(std::string(key) + "=" + value);
    }
    va_end(ap);
    std::vector<Item>& items = sections[section];
    for (Item& item : items) {
        if (item.id == id) {
            item.attributes = std::move(attrs);
            return;
        }
    }
    items.push_back(Item{id, std::move(attrs)});
}

// The description must bring its own quotes. The final null is cast so that the variadic call
// passes the pointer type that va_arg reads.
void VCFHeader::addInfo(const char* id, const char* number, const char* type, const char* description) {
    addItem("INFO", id, "Number", number, "Type", type, "Description", description, (const char*)nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type, const char* description) {
    addItem("FORMAT", id, "Number", number, "Type", type, "Description", description, (const char*)nullptr);
}

void VCFHeader::addStandardFormat(const char* id) {
    for (const StandardFormat& f : kStandardFormats)
        if (strcmp(f.id, id) == 0) addFormat(f.id, f.number, f.type, f.description);
}

void VCFHeader::addKeyValue(const char* key, const char* value) {
    lines.push_back(std::string(key) + "=" + value);
}

void VCFHeader::addSample(const char* name) { samples.push_back(name); }

// Existing contig items are overwritten by position, so their old attributes do not survive. An
// empty list ends with the section removed.
void VCFHeader::setContigs(const std::vector<Contig>& contigs, const char* assembly) {
    std::vector<Item>& items = sections["contig"];
    items.resize(contigs.size());
    for (size_t i = 0; i < contigs.size(); ++i) {
        Item& item = items[i];
        item.id = contigs[i].name ? contigs[i].name : "";
        item.attributes.clear();
        // A length of (uint32_t)-1 is printed as -1, which getContigsByAssembly() parses back to
        // the same value.
        item.attributes.push_back("length=" + std::to_string((int)contigs[i].length));
        if (assembly) item.attributes.push_back(std::string("assembly=") + assembly);
    }
    if (items.empty()) sections.erase("contig");
}

void VCFHeader::removeKeyValue(const char* key) {
    const size_t n = strlen(key);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const std::string& l) {
                                   // The '=' must follow the key at once, so key "source" leaves
                                   // "sourceFile=x" alone.
                                   return l.size() > n && l.compare(0, n, key) == 0 && l[n] == '=';
                               }),
                lines.end());
}

void VCFHeader::removeItem(const char* section, const char* id) {
    auto it = sections.find(section);
    if (it == sections.end()) return;
    std::vector<Item>& items = it->second;
    if (id)
        items.erase(std::remove_if(items.begin(), items.end(), [&](const Item& x) { return x.id == id; }),
                    items.end());
    else
        items.clear();
    if (items.empty()) sections.erase(it);
}

// Start with cursor 0 and pass the same variable again to walk through repeated keys. An empty
// value gives a pointer to an empty string, not null. For "source=x" and key "source", n is 6 and
// the result points at index 7.
const char* VCFHeader::findKeyValue(const char* key, size_t& cursor) const {
    if (!key) return cursor < lines.size() ? lines[cursor++].c_str() : nullptr;
    const size_t n = strlen(key);
    for (size_t i = cursor; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.size() > n && l.compare(0, n, key) == 0 && l[n] == '=') {
            cursor = i + 1;
            return l.c_str() + n + 1;
        }
    }
    cursor = lines.size();
    return nullptr;
}

// The item can be changed in place through the pointer. An absent section leaves the cursor alone,
// while a failed search by ID moves it to the end.
VCFHeader::Item* VCFHeader::findItem(const char* section, const char* id, size_t& cursor) {
    auto it = sections.find(section);
    if (it == sections.end()) return nullptr;
    std::vector<Item>& items = it->second;
    if (!id) return cursor < items.size() ? &items[cursor++] : nullptr;
    for (size_t i = cursor; i < items.size(); ++i) {
        if (items[i].id == id) {
            cursor = i + 1;
            return &items[i];
        }
    }
    cursor = items.size();
    return nullptr;
}

// The outputs are nulled before the search, so they are null whenever the result is false. The
// search ends at the first item with the ID, even if it lacks some of the attributes.
bool VCFHeader::getDef(const char* section, const char* id, const char** number, const char** type,
                       const char** description) const {
    *number = *type = *description = nullptr;
    auto it = sections.find(section);
    if (it == sections.end()) return false;
    for (const Item& item : it->second) {
        if (item.id != id) continue;
        for (const std::string& a : item.attributes) {
            if (startsWith(a, "Number=", 7))
                *number = a.c_str() + 7;
            else if (startsWith(a, "Type=", 5))
                *type = a.c_str() + 5;
            else if (startsWith(a, "Description=", 12))
                *description = a.c_str() + 12;
        }
        return true;
    }
    return false;
}

bool VCFHeader::getInfoDef(const char* id, const char** number, const char** type,
                           const char** description) const {
    return getDef("INFO", id, number, type, description);
}

bool VCFHeader::getFormatDef(const char* id, const char** number, const char** type,
                             const char** description) const {
    return getDef("FORMAT", id, number, type, description);
}

std::map<std::string, std::vector<Contig>> VCFHeader::getContigsByAssembly() const {
    std::map<std::string, std::vector<Contig>> out;
    auto it = sections.find("contig");
    if (it == sections.end()) return out;
    // Declared outside the loop so that it carries over: contigs c1 (assembly=A), c2 (none), c3
    // (assembly=B) give A: c1, c2 and B: c3.
    std::string assembly;
    for (const Item& item : it->second) {
        Contig c;
        c.name = internContigName(item.id);
        c.length = (uint32_t)-1;
        for (const std::string& a : item.attributes) {
            if (startsWith(a, "length=", 7))
                c.length = (uint32_t)strtol(a.c_str() + 7, nullptr, 10);
            else if (startsWith(a, "assembly=", 9))
                assembly = a.substr(9);
        }
        out[assembly].push_back(c);
    }
    return out;
}

// With 2 samples here and 3 in other, sampleMap becomes 2, 3, 4. Samples and plain lines are
// appended before contigs are compared, so a false result leaves this header partly merged. The
// argument must be a different object, since its vectors are walked while the ones here grow.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleMap) {
    sampleMap.clear();
    for (const std::string& s : other.samples) {
        sampleMap.push_back((int)samples.size());
        samples.push_back(s);
    }
    for (const std::string& l : other.lines)
        if (std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
    for (const auto& section : other.sections) {
        // This may create the section; for contig, the erase below takes an empty one away again
        // before returning.
        std::vector<Item>& mine = sections[section.first];
        for (const Item& item : section.second) {
            bool present = false;
            for (const Item& m : mine)
                if (m.id == item.id) {
                    present = true;
                    break;
                }
            if (present) continue;
            if (section.first == "contig") {
                if (mine.empty()) sections.erase(section.first);
                return false;
            }
            mine.push_back(item);
        }
    }
    return true;
}

// The first sample with a name keeps it, and positions do not change, so indexes from merge() stay
// valid. A, A, A becomes A, A:1, A:2.
bool VCFHeader::uniquifySamples() {
    // A renamed sample never takes a name that any sample has or was given, so ["A", "A", "A:1"] gives
    // A, A:2, A:1 rather than two "A:1".
    std::set<std::string> taken(samples.begin(), samples.end());
    std::set<std::string> seen;            // original names met so far
    std::map<std::string, int> nextSuffix;  // per original name: the next suffix to try
    bool repeated = false;
    for (std::string& s : samples) {
        if (seen.insert(s).second) continue;
        repeated = true;
        // A reference into the map, so the next repeat of this name goes on after the last suffix
        // tried.
        int& k = nextSuffix.emplace(s, 1).first->second;
        std::string name;
        do {
            name = s + ":" + std::to_string(k++);
        } while (taken.count(name));
        taken.insert(name);
        s = std::move(name);
    }
    return repeated;
}
