/*
 * Keeps option entries, feeds them to getopt_long, prints them as a usage text and checks option
 * values that are numbers. A change of the entries drops the getopt arrays, and a null
 * longOptions_ is the mark that makes next() call build() before it scans. build() also resets the
 * scan, so entries belong in the table before the first next() of a command line. The number
 * parsers use no table state: they first settle whether the text is a number, then whether it lies
 * in range, and leave by exception on failure.
 */
#include "algo/OptionTable.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"

namespace {

// Number of characters before a help text. An option that already fills this width has its help
// moved to the next line.
constexpr int kHelpColumn = 24;

void printSpaces(FILE* out, int n) {
    for (int i = 0; i < n; ++i) fputc(' ', out);
}

// Only trailing blanks may follow a number; anything else makes the text no number.
bool onlyBlanks(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    return *p == '\0';
}

[[noreturn]] void throwInvalid(const char* owner, const char* option, const char* text) {
    // parseInt and parseDouble let a null text get this far, so it is replaced by an empty string
    // before it meets %s.
    throw InvalidArgument(formatError("%s: Invalid %s value %s.\n", owner, option, text ? text : ""));
}

[[noreturn]] void throwRange(const char* owner, const char* option, const char* text, const std::string& reason) {
    throw InvalidArgument(formatError("%s: %s value %s is %s.\n", owner, option, text, reason.c_str()));
}

}  // namespace

OptionTable::OptionTable() = default;

OptionTable::OptionTable(const Option* options) { add(options); }

OptionTable::~OptionTable() { invalidate(); }

OptionTable& OptionTable::add(const Option* options) {
    // Copies the struct but not the strings behind name and help, so those must outlive the table.
    // A null array adds nothing.
    for (const Option* o = options; o && o->name; ++o) entries_.push_back(*o);
    invalidate();
    return *this;
}

OptionTable& OptionTable::addOption(const Option& option) {
    entries_.push_back(option);
    invalidate();
    return *this;
}

void OptionTable::invalidate() {
    longOptions_.reset();
    shortOptions_.clear();
}

void OptionTable::build() {
    // One element more than there are entries: getopt_long finds the end of the array by an
    // all-zero element.
    longOptions_ = std::make_unique<struct option[]>(entries_.size() + 1);
    shortOptions_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Option& e = entries_[i];
        // Bits above the low byte are ignored here, so a val of 0x161 has the letter 'a' (0x61).
        char letter = static_cast<char>(e.val & 0xff);
        if (letter != 0) {
            shortOptions_ += letter;
            if (e.has_arg == 1) shortOptions_ += ":";
            else if (e.has_arg == 2) shortOptions_ += "::";
        }
        // With a null flag pointer getopt_long returns the last field itself, so the long and the
        // short spelling of an option reach the caller as the same value.
        longOptions_[i] = {e.name, e.has_arg, nullptr, static_cast<signed char>(e.val & 0xff)};
    }
    longOptions_[entries_.size()] = {nullptr, 0, nullptr, 0};
    // 0 rather than 1: glibc then also drops what it remembers of an earlier scan (a half-read cluster of
    // short options, the permutation bounds); parsing starts at argv[1] either way.
    optind = 0;
}

int OptionTable::next(int argc, char** argv, int* index) {
    if (!longOptions_) build();
    return getopt_long(argc, argv, shortOptions_.c_str(), longOptions_.get(), index);
}

void OptionTable::usage(FILE* out, const char* heading, ...) const {
    if (entries_.empty()) return;
    if (heading) {
        va_list ap;
        va_start(ap, heading);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        vfprintf(out, heading, ap);
#pragma GCC diagnostic pop
        va_end(ap);
    }
    for (const Option& e : entries_) {
        if (!e.help) continue;
        char letter = static_cast<char>(e.val & 0xff);
        // fprintf returns the number of characters written, which serves as the current column.
        // The six blanks of the second form take the room of "  -x, ", so long names line up in
        // both.
        int n = letter != 0 ? fprintf(out, "  -%c, --%s", letter, e.name) : fprintf(out, "      --%s", e.name);
        // "  -t, --threads" is 15 characters and gets 9 blanks. A 15-letter name still leaves one
        // blank; a 16-letter name reaches 24 and puts its help on a new line.
        if (n >= kHelpColumn) {
            fputc('\n', out);
            printSpaces(out, kHelpColumn);
        } else {
            printSpaces(out, kHelpColumn - n);
        }
        const char* p = e.help;
        for (;;) {
            // Writes one line per turn without changing the help text. A text that ends in a
            // newline yields one more line, holding only the indent.
            const char* nl = strchr(p, '\n');
            size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
            fwrite(p, 1, len, out);
            fputc('\n', out);
            if (!nl) break;
            p = nl + 1;
            printSpaces(out, kHelpColumn);
        }
    }
}

std::string OptionTable::rangeText(int lo, int hi) {
    char buf[96];
    // The upper bound is tested first, so a range open at both ends is worded by its lower one.
    // (1, INT_MAX) gives "not an integer >= 1" and (0, 10) gives "out of range [0, 10]".
    if (hi == INT_MAX) snprintf(buf, sizeof buf, "not an integer >= %d", lo);
    else if (lo == INT_MIN) snprintf(buf, sizeof buf, "not an integer <= %d", hi);
    else snprintf(buf, sizeof buf, "out of range [%d, %d]", lo, hi);
    return buf;
}

std::string OptionTable::rangeText(double lo, double hi) {
    // Bounds print with "%f"; a huge bound needs room for all its digits.
    char buf[1024];
    if (std::isinf(hi) && hi > 0) snprintf(buf, sizeof buf, "not a double >= %f", lo);
    else snprintf(buf, sizeof buf, "out of range [%f, %f]", lo, hi);
    return buf;
}

int OptionTable::parseInt(const char* owner, const char* option, const char* text, int lo, int hi) {
    if (!text || !*text) throwInvalid(owner, option, text);
    char* end = nullptr;
    // strtoll sets errno on failure but does not clear it on success; an ERANGE left by an earlier
    // call would reject a good value.
    errno = 0;
    long long v = strtoll(text, &end, 10);
    // "12 " passes, while "abc" (nothing consumed) and "12x" do not. Testing this before the range
    // means that overlong digits followed by a letter are reported as invalid, not as out of
    // range.
    if (end == text || !onlyBlanks(end)) throwInvalid(owner, option, text);
    // The comparison is made in long long, so 3000000000 is still exact here and fails against an
    // int bound; after this test the cast below cannot lose anything.
    if (errno == ERANGE || v < lo || v > hi) throwRange(owner, option, text, rangeText(lo, hi));
    return static_cast<int>(v);
}

double OptionTable::parseDouble(const char* owner, const char* option, const char* text, double lo, double hi) {
    if (!text || !*text) throwInvalid(owner, option, text);
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // A NaN compares false with both bounds and would slip through the range test, so it is
    // rejected here.
    if (end == text || !onlyBlanks(end) || std::isnan(v)) throwInvalid(owner, option, text);
    // strtod also reports ERANGE for an underflow to a tiny value, which is a number; an overflow gives an
    // infinity, which is out of every range (so is a literal "inf").
    if (std::isinf(v) || v < lo || v > hi)
        throwRange(owner, option, text, rangeText(lo, hi));
    return v;
}
