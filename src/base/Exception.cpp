#include "base/Exception.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

extern "C" {
// Bounds of the catalogue section, provided by the linker. Weak: a program without any format links too.
extern const char* const __start_tessarin_errfmt[] __attribute__((weak));
extern const char* const __stop_tessarin_errfmt[] __attribute__((weak));
}

namespace {

// A small ring of buffers, so that formatError(errorFormat(x), ...) and similar nesting stay intact.
constexpr int kRing = 4;
struct ThreadBuffers {
    char buf[kRing][kErrorBufferSize];
    int next = 0;
    char* take() {
        char* b = buf[next];
        next = (next + 1) % kRing;
        return b;
    }
};
// Made at a thread's first error text: a thread-local ring itself (16 kB) would be zeroed for every thread the
// program starts, by the thread that starts it, and most threads never format an error.
ThreadBuffers& threadBuffers() {
    thread_local std::unique_ptr<ThreadBuffers> buffers;
    if (!buffers) buffers = std::make_unique<ThreadBuffers>();
    return *buffers;
}

std::mutex& replacementMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string>& replacements() {
    static std::map<std::string, std::string> r;
    return r;
}

// Returns the replacement for a format, or null. The table is empty unless something registers one.
const char* lookupReplacement(const char* format, std::string& holder) {
    std::lock_guard<std::mutex> lock(replacementMutex());
    auto& r = replacements();
    if (r.empty()) return nullptr;
    auto it = r.find(format);
    if (it == r.end()) return nullptr;
    holder = it->second;
    return holder.c_str();
}

// Writes "Error: " + format into the buffer, cut to fit.
void prefixFormat(char* out, const char* format) {
    snprintf(out, kErrorBufferSize, "Error: %s", format);
}

}  // namespace

const char* errorFormatImpl(const char* format) {
    if (!format) format = "";
    char* out = threadBuffers().take();
    std::string holder;
    if (const char* rep = lookupReplacement(format, holder)) {
        snprintf(out, kErrorBufferSize, "%s", rep);
    } else {
        prefixFormat(out, format);
    }
    return out;
}

const char* formatErrorV(const char* format, va_list ap) {
    if (!format) format = "";
    // The effective format is built first in a buffer of its own, then expanded into another, so that the
    // arguments may themselves be texts returned by earlier formatter calls.
    const char* fmt = errorFormatImpl(format);
    char* out = threadBuffers().take();
    va_list copy;
    va_copy(copy, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(out, kErrorBufferSize, fmt, copy);
#pragma GCC diagnostic pop
    va_end(copy);
    if (n < 0) out[0] = '\0';
    return out;
}

const char* formatErrorImpl(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const char* r = formatErrorV(format, ap);
    va_end(ap);
    return r;
}

void setErrorFormatReplacement(const char* format, const char* replacement) {
    std::lock_guard<std::mutex> lock(replacementMutex());
    if (replacement)
        replacements()[format] = replacement;
    else
        replacements().erase(format);
}

ErrorFormatTable::ErrorFormatTable(const char* const* begin, const char* const* end) {
    for (const char* const* p = begin; p && p < end; ++p) {
        if (*p) formats_.emplace_back(*p);
    }
    std::sort(formats_.begin(), formats_.end());
    formats_.erase(std::unique(formats_.begin(), formats_.end()), formats_.end());
}

const ErrorFormatTable& ErrorFormatTable::instance() {
    static const ErrorFormatTable table(__start_tessarin_errfmt, __stop_tessarin_errfmt);
    return table;
}

void dumpErrorFormats(FILE* out) {
    for (const auto& f : ErrorFormatTable::instance().formats()) {
        fputs(f.c_str(), out);
        if (f.empty() || f.back() != '\n') fputc('\n', out);
    }
}

std::string messageReason(const char* text) {
    std::string s = text ? text : "";
    if (s.compare(0, 7, "Error: ") == 0) s.erase(0, 7);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}
