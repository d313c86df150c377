/*
 * Option text is turned into numbers, flags and pieces here. The floating-point parsers share one
 * strtod wrapper that sorts the outcome, and then differ in how they clamp and when they store.
 * The splitters walk the text from separator to separator; they differ in which empty pieces they
 * keep and in what a repeated key does.
 */
#include "base/StringUtil.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// The whole text must match, so "1", "yes" or " true" return 22.
int parseBool(const char* text, bool* out) {
    if (!text) return EINVAL;
    if (strcasecmp(text, "true") == 0) {
        *out = true;
        return 0;
    }
    if (strcasecmp(text, "false") == 0) {
        *out = false;
        return 0;
    }
    return EINVAL;
}

namespace {

// strtod with its outcome sorted: 22 nothing converted, 34 overflow/infinity/underflow, else 0.
struct Conversion {
    int status;
    double value;
    bool underflow;
};

Conversion convert(const char* text) {
    if (!text) return {EINVAL, 0.0, false};
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // be taken for a failure.
    errno = 0;
    double v = strtod(text, &end);
    int err = errno;
    if (end == text) return {EINVAL, v, false};
    // Catches both a written "inf" and an overflow, so an ERANGE that gets past this line can only
    // mean underflow.
    if (std::isinf(v)) return {ERANGE, v, false};
    if (err == ERANGE) return {ERANGE, v, true};
    return {0, v, false};
}

}  // namespace

int parseDouble(const char* text, double* out) {
    Conversion c = convert(text);
    if (c.status == EINVAL) {
        // Text without a number, such as "abc", stores the 0 that strtod returns; a null text
        // leaves *out alone.
        if (text) *out = c.value;
        return EINVAL;
    }
    if (std::isinf(c.value)) c.value = c.value > 0 ? DBL_MAX : -DBL_MAX;
    *out = c.value;
    return c.status;
}

int parseDoubleRange(const char* text, const double* lo, const double* hi, double* out) {
    Conversion c = convert(text);
    // NaN compares false against both bounds and would slip through as a valid value.
    if (c.status == EINVAL || std::isnan(c.value)) return EINVAL;
    // The bound is chosen by sign alone: with bounds [0, 1], "1e999" stores 1 and "-inf" stores 0.
    if (std::isinf(c.value)) {
        *out = c.value > 0 ? *hi : *lo;
        return ERANGE;
    }
    if (c.value < *lo) {
        *out = *lo;
        return ERANGE;
    }
    if (c.value > *hi) {
        *out = *hi;
        return ERANGE;
    }
    *out = c.value;
    // Still 34 after an underflow: "1e-400" within [0, 1] passes both bound checks, yet its lost
    // precision is reported.
    return c.status;
}

int parseIntRange(const char* text, const int* lo, const int* hi, int* out) {
    errno = 0;
    char* end = nullptr;
    // Kept as long so that the bounds are compared before narrowing; a value too big for int is
    // clamped and does not wrap.
    long value = strtol(text, &end, 0);
    int err = errno;
    auto clamp = [&]() {
        if (value < *lo) *out = *lo;
        else if (value > *hi) *out = *hi;
        else *out = static_cast<int>(value);
    };
    // A number beyond long comes back as LONG_MAX or LONG_MIN, and clamp() turns that into the
    // bound on the same side.
    if ((err == ERANGE && (value == LONG_MAX || value == LONG_MIN)) || (err != 0 && value == 0)) {
        clamp();
        return ERANGE;
    }
    if (end == text) return EINVAL;
    clamp();
    // With bounds [0, 100], "250" stores 100 and returns 34, while "0x10" stores 16 and returns 0.
    return (value < *lo || value > *hi) ? ERANGE : 0;
}

void splitString(const char* text, const char* separator, std::vector<std::string>& out) {
    if (!text || !*text) return;
    size_t sepLen = separator ? strlen(separator) : 0;
    if (sepLen == 0) {
        out.emplace_back(text);
        return;
    }
    const char* p = text;
    for (;;) {
        const char* q = strstr(p, separator);
        if (!q) {
            // Only the last piece is tested for being empty: "a,,b," split at "," gives "a", ""
            // and "b".
            if (*p) out.emplace_back(p);
            return;
        }
        out.emplace_back(p, q - p);
        p = q + sepLen;
    }
}

void splitInPlace(char* text, const char* separator, std::vector<char*>& out) {
    if (!text || !*text) return;
    size_t sepLen = separator ? strlen(separator) : 0;
    if (sepLen == 0) {
        out.push_back(text);
        return;
    }
    char* p = text;
    for (;;) {
        char* q = strstr(p, separator);
        if (!q) {
            if (*p) out.push_back(p);
            return;
        }
        // Clearing the first byte ends the piece before it. The next search starts behind the
        // whole separator, so these NULs do not stop the walk.
        memset(q, 0, sepLen);
        out.push_back(p);
        p = q + sepLen;
    }
}

namespace {

template <typename Sink>
void splitItems(const char* text, const char* itemSeparator, const char* keySeparator, Sink sink) {
    std::vector<std::string> items;
    splitString(text, itemSeparator, items);
    size_t keyLen = keySeparator ? strlen(keySeparator) : 0;
    for (const std::string& item : items) {
        if (item.empty()) continue;
        // Without a key separator each item becomes a key with an empty value. Otherwise only the
        // first match counts: "k=v=w" gives "k" and "v=w", and "=v" gives an empty key.
        size_t pos = keyLen ? item.find(keySeparator) : std::string::npos;
        if (pos == std::string::npos)
            sink(item, std::string());
        else
            sink(item.substr(0, pos), item.substr(pos + keyLen));
    }
}

}  // namespace

void splitToMap(const char* text, const char* itemSeparator, const char* keySeparator,
                std::map<std::string, std::string>& out) {
    splitItems(text, itemSeparator, keySeparator,
               [&](std::string key, std::string value) { out[std::move(key)] = std::move(value); });
}

void splitPairs(const char* text, const char* itemSeparator, const char* keySeparator,
                std::vector<std::pair<std::string, std::string>>& out) {
    splitItems(text, itemSeparator, keySeparator,
               [&](std::string key, std::string value) { out.emplace_back(std::move(key), std::move(value)); });
}

std::vector<std::string> splitKeepEmpty(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(separator, start);
        // start never exceeds the text length, so after a final separator substr yields the empty
        // last piece and does not throw.
        if (pos == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string joinStrings(const std::vector<std::string>& parts, char separator) {
    std::string out;
    for (const std::string& part : parts) {
        // Tests the built text, not the position: "", "a", "", "b" joined with ',' give "a,,b".
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

void parseKeyValueMap(const std::string& text, std::map<std::string, std::string>& out, const char* itemSeparator,
                      const char* keySeparator) {
    // A null separator acts like an empty one, which never matches: the text then stays one piece,
    // or the piece becomes a key with an empty value.
    std::string itemSep = itemSeparator ? itemSeparator : "";
    std::string keySep = keySeparator ? keySeparator : "";
    size_t start = 0;
    for (;;) {
        size_t end = itemSep.empty() ? std::string::npos : text.find(itemSep, start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t pos = keySep.empty() ? std::string::npos : piece.find(keySep);
        if (pos == std::string::npos)
            out.emplace(piece, std::string());
        else
            out.emplace(piece.substr(0, pos), piece.substr(pos + keySep.size()));
        // Tested after the piece is stored, so the text behind the last separator counts too:
        // "a=1&a=2&" cut at "&" and "=" leaves "a" with "1" and adds an empty key.
        if (end == std::string::npos) return;
        start = end + itemSep.size();
    }
}
