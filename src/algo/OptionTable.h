// OptionTable: the option parser of the driver and of every algo, over the C library's getopt_long.
//
// A parser keeps its options in a static array of Option entries ended by an entry with a null name, loads it
// into a table, and either prints the table as its usage (help mode) or pulls options with next() until it
// returns -1. The getopt_long short-option string and long-option array are built from the entries on the first
// next() after a change. Entries without a help text parse normally but are left out of the usage (hidden
// options).
//
// getopt_long works on process-wide state (optind, optarg), so tables are used on the main thread only, one at
// a time. The table reports nothing itself: getopt_long prints its own diagnostic for an unknown option or a
// missing argument and next() returns '?'; the caller turns that into its error.
//
// The static number parsers give every option parser the same checks and messages: text that is not a number
// and values out of range are rejected with an InvalidArgument whose text comes from the error formatter.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct option;

struct Option {
    const char* name;  // long name without dashes; null ends an array
    int has_arg;       // 0 none, 1 required, 2 optional
    int val;           // short letter in the low byte, or 0 for a long-only option
    const char* help;  // may hold newlines; null hides the option from the usage
};

class OptionTable {
public:
    OptionTable();
    explicit OptionTable(const Option* options);
    ~OptionTable();
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // Appends the entries up to, not including, the first one with a null name.
    OptionTable& add(const Option* options);
    OptionTable& addOption(const Option& option);

    // The next option as getopt_long reports it: the short letter, 0 for a long-only option (*index then holds
    // the entry's position in the table), '?' for an unknown option or a missing argument, -1 at the end (optind
    // then indexes the first remaining non-option argument; getopt_long has moved non-options behind the
    // options). The first call after a change builds the getopt arrays and restarts parsing at argv[1].
    int next(int argc, char** argv, int* index);

    // Prints the heading (printf-style, may be null) and every entry that has a help text; prints nothing at all
    // for an empty table. Help texts start in column 25; continuation lines are indented by 24 spaces.
    void usage(FILE* out, const char* heading = nullptr, ...) const __attribute__((format(printf, 3, 4)));

    // Drops the built getopt arrays; the next call of next() rebuilds them.
    void invalidate();

    size_t size() const { return entries_.size(); }
    const Option& entry(size_t index) const { return entries_[index]; }
    // The built short-option string ("" until next() has run).
    const std::string& shortOptions() const { return shortOptions_; }

    // Range reasons used in option messages: "out of range [lo, hi]", or "not an integer >= lo" when hi is the
    // largest int, "not an integer <= hi" when lo is the smallest; doubles print their bounds with "%f" and say
    // "not a double >= lo" when hi is infinite.
    static std::string rangeText(int lo, int hi);
    static std::string rangeText(double lo, double hi);

    // Parse a whole option value as a base-10 int (a double) in [lo, hi]. Text that is empty, holds no number
    // or has anything after the number throws InvalidArgument "<owner>: Invalid <option> value <text>.";
    // a value outside [lo, hi] (overflow included) throws "<owner>: <option> value <text> is <rangeText>.".
    // Options whose value is a step or a size pass lo = 1, so that a zero cannot make a loop endless.
    static int parseInt(const char* owner, const char* option, const char* text, int lo, int hi);
    static double parseDouble(const char* owner, const char* option, const char* text, double lo, double hi);

private:
    void build();

    std::vector<Option> entries_;
    std::string shortOptions_;
    std::unique_ptr<struct option[]> longOptions_;
};
