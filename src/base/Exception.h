// Error types and the error-message formatter.
//
// Every failure at run time is an exception of the Exception family; what() returns the message unchanged.
// Formatted messages go through formatError(), which looks the format up in the replacement table and
// otherwise prefixes "Error: ". The text lives in a per-thread 4 KB buffer that the caller copies at once
// (the exception constructors do). Every format passed to formatError()/errorFormat() is also recorded in a
// link-time section, so that the whole catalogue of error formats can be printed (dumpErrorFormats).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

class Exception : public std::exception {
public:
    explicit Exception(const std::string& message) : message_(message) {}
    explicit Exception(const char* message) : message_(message ? message : "") {}
    const char* what() const noexcept override { return message_.c_str(); }
private:
    std::string message_;
};

class RuntimeError : public Exception {
public:
    using Exception::Exception;
};

class InvalidArgument : public Exception {
public:
    using Exception::Exception;
};

// Input data the run cannot handle (found while the reads are processed, not while options are read): the run
// ends with status 1, like an option error, after the usual clean-up.
class InputDataError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Size of the per-thread message buffer; longer messages are cut, never overrun.
constexpr size_t kErrorBufferSize = 4096;

// The reason inside a formatted message, for use in another message: without the formatter's "Error: " prefix
// and the line end.
std::string messageReason(const char* text);

// The functions behind the formatError/errorFormat macros. Safe when nested (one as the other's argument):
// each call writes to the next of a small ring of per-thread buffers.
const char* formatErrorImpl(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* formatErrorV(const char* format, va_list ap);
const char* errorFormatImpl(const char* format);

// Replacement formats: a format registered here is used in place of "Error: " + format.
void setErrorFormatReplacement(const char* format, const char* replacement);

// The catalogue of every format that the code passes to the formatter, collected at link time.
class ErrorFormatTable {
public:
    ErrorFormatTable(const char* const* begin, const char* const* end);
    // The formats, sorted and without repeats.
    const std::vector<std::string>& formats() const { return formats_; }
    static const ErrorFormatTable& instance();
private:
    std::vector<std::string> formats_;
};
void dumpErrorFormats(FILE* out);

#define TESSARIN_ERRFMT_SECTION "tessarin_errfmt"
// Records a format in the catalogue section and yields it. Only string literals are accepted (the catalogue
// keeps the pointer for the life of the process); a computed format goes through formatErrorImpl directly.
#define TESSARIN_REGISTER_ERRFMT(fmt)                                                                     \
    __extension__({                                                                                       \
        static const char* __attribute__((used, section(TESSARIN_ERRFMT_SECTION))) tessarin_errfmt_ = "" fmt; \
        (void)tessarin_errfmt_;                                                                           \
        (fmt);                                                                                            \
    })

#define formatError(fmt, ...) formatErrorImpl(TESSARIN_REGISTER_ERRFMT(fmt) __VA_OPT__(, ) __VA_ARGS__)
#define errorFormat(fmt) errorFormatImpl(TESSARIN_REGISTER_ERRFMT(fmt))
