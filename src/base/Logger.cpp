/*
 * Formats printf-style messages and writes each as one timestamped line to file descriptor 2. The
 * level methods and log() only wrap their arguments in a va_list for vlog(), which drops disabled
 * levels before formatting and passes the text to the shared engine. The engine builds the whole
 * line first, then holds one mutex while writing, so lines from different loggers do not
 * interleave.
 */
#include "base/Logger.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex& engineMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

Logger::Engine* Logger::Engine::instance() {
    static Engine engine;
    return &engine;
}

const char* Logger::levelName(int level) {
    static const char* const names[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    if (level < 0) level = 0;
    if (level > 4) level = 4;
    return names[level];
}

void Logger::Engine::write(int level, const char* message, const char* tag) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char when[64];
    strftime(when, sizeof when, "%F/%T", &tmv);
    size_t len = message ? strlen(message) : 0;
    if (len && message[len - 1] == '\n') --len;
    std::string line;
    line.reserve(len + 64);
    char head[160];
    snprintf(head, sizeof head, "%s.%06d %s %s:", when, (int)tv.tv_usec, tag ? tag : "", levelName(level));
    line += head;
    line.append(message ? message : "", len);
    line += '\n';
    std::lock_guard<std::mutex> lock(engineMutex());
    // The write below bypasses stdio, so text still buffered in stderr must go out first to keep
    // its order.
    fflush(stderr);
    const char* p = line.data();
    size_t left = line.size();
    // A write may accept only part of the line; the loop then continues from the first unsent
    // byte.
    while (left) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
}

Logger::Logger(const char* tag, int level) : engine_(Engine::instance()), tag_(tag), level_(level) {
    if (!tag) engine_->write(ERROR, "Initial logger with NULL tag.", "");
}

void Logger::vlog(int level, const char* format, va_list ap) {
    if (!enabled(level)) return;
    char small[1024];
    va_list copy;
    // The first vsnprintf consumes the copy, leaving ap usable for the second pass.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    // n excludes the terminator: 1023 characters still fit here, while 1024 need the 1025-byte
    // string below.
    if (size_t(n) < sizeof small) {
        engine_->write(level, small, tag_);
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, ap);
    engine_->write(level, big.c_str(), tag_);
}

#define TESSARIN_LOGGER_LEVEL_FN(name, lvl)        \
    void Logger::name(const char* format, ...) {   \
        va_list ap;                                \
        va_start(ap, format);                      \
        vlog(lvl, format, ap);                     \
        va_end(ap);                                \
    }
TESSARIN_LOGGER_LEVEL_FN(error, ERROR)
TESSARIN_LOGGER_LEVEL_FN(warn, WARN)
TESSARIN_LOGGER_LEVEL_FN(info, INFO)
TESSARIN_LOGGER_LEVEL_FN(debug, DEBUG)
TESSARIN_LOGGER_LEVEL_FN(trace, TRACE)
#undef TESSARIN_LOGGER_LEVEL_FN

void Logger::log(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog(level, format, ap);
    va_end(ap);
}
