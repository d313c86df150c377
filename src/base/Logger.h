// Unit loggers. Each source unit builds one Logger with its tag at start-up; all loggers write through one
// shared, line-buffered engine on the standard error stream, one line per message:
//   "<local date/time as %F/%T>.<microseconds> <tag> <level name>:<message>\n"
// Thread-safe: a line is written with a single locked write.
#pragma once

#include <cstdarg>

class Logger {
public:
    enum Level { ERROR = 0, WARN = 1, INFO = 2, DEBUG = 3, TRACE = 4 };

    // The shared standard-error engine. write() strips one trailing line end from the message.
    class Engine {
    public:
        static Engine* instance();
        void write(int level, const char* message, const char* tag);
    };

    explicit Logger(const char* tag, int level = INFO);

    bool enabled(int level) const { return engine_ && level_ >= level; }
    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    const char* tag() const { return tag_; }

    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vlog(int level, const char* format, va_list ap);
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The five level names, padded to five characters ("ERROR", "WARN ", "INFO ", "DEBUG", "TRACE").
    static const char* levelName(int level);

private:
    Engine* engine_;
    const char* tag_;
    int level_;
};
