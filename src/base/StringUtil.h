// Text helpers for option strings and delimited fields: number and boolean parsing with errno-style results,
// and the splitting and joining helpers shared by the option parsers, the filters and the remote-file code.
//
// The parsers return 0 on success, 22 (EINVAL) when the text holds no value and 34 (ERANGE) when the value is
// out of range; they never throw. The splitters append to the caller's container and keep no state, so every
// function here may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// "true" or "false" in any letter case: stores the value and returns 0; anything else returns 22 and leaves
// *out unchanged.
int parseBool(const char* text, bool* out);

// Converts the leading number of the text with strtod (text after it is ignored) and stores the result first.
// 22 when nothing was converted; 34 on overflow or an infinite value (then +/- the largest double is stored)
// and on underflow; else 0. A text "nan" gives 0 with NaN stored.
int parseDouble(const char* text, double* out);

// As parseDouble, checked against the inclusive bounds [*lo, *hi]. 22 when no number was read, also for a
// "nan" text, and *out is then left unchanged. 34 when the value lies outside the bounds, is infinite or
// overflowed (the violated, or nearer, bound is stored) or underflowed (the value, clamped into the bounds,
// is stored). Else the value is stored and 0 returned.
int parseDoubleRange(const char* text, const double* lo, const double* hi, double* out);
inline int parseDoubleRange(const char* text, double lo, double hi, double* out) {
    return parseDoubleRange(text, &lo, &hi, out);
}

// An int in the inclusive bounds [*lo, *hi], read with strtol in base 0 (a leading "0x" reads hexadecimal, a
// leading "0" octal; text after the number is ignored). 22 when no digit was read (*out unchanged). 34 when the
// value lies outside the bounds or beyond the range of long: the violated bound is stored. Else the value is
// stored and 0 returned.
int parseIntRange(const char* text, const int* lo, const int* hi, int* out);
inline int parseIntRange(const char* text, int lo, int hi, int* out) { return parseIntRange(text, &lo, &hi, out); }

// Appends the pieces of the text between occurrences of the separator, in order. Inner empty pieces stay, an
// empty last piece is dropped (an empty or null text gives no piece). An empty separator gives the whole text.
void splitString(const char* text, const char* separator, std::vector<std::string>& out);

// splitString done in place: every separator is overwritten by NULs and a pointer to each piece appended. The
// pieces point into the caller's text, which must outlive them.
void splitInPlace(char* text, const char* separator, std::vector<char*>& out);

// Cuts the text at the item separator and each item at its first key separator into key and value (an item
// without it gives an empty value). Empty items are skipped. splitToMap assigns map[key] = value, so a
// repeated key takes the last value; splitPairs appends the pairs in written order, duplicates kept.
void splitToMap(const char* text, const char* itemSeparator, const char* keySeparator,
                std::map<std::string, std::string>& out);
void splitPairs(const char* text, const char* itemSeparator, const char* keySeparator,
                std::vector<std::pair<std::string, std::string>>& out);

// Splits at every occurrence of one character, keeping empty pieces: "a,,b," gives "a", "", "b", "" and an
// empty text gives one empty piece.
std::vector<std::string> splitKeepEmpty(const std::string& text, char separator);

// The parts in order, a separator put before a part whenever the text built so far is not empty (so none
// before the first part, nor after leading empty parts).
std::string joinStrings(const std::vector<std::string>& parts, char separator);

// Query-string style parsing: the text is cut at every item separator; a piece with the key separator adds
// the text before its first occurrence as key and the rest as value, a piece without it adds the whole piece
// as key with an empty value (so an empty piece adds an empty key). A key already in the map keeps its first
// value.
void parseKeyValueMap(const std::string& text, std::map<std::string, std::string>& out, const char* itemSeparator,
                      const char* keySeparator);
