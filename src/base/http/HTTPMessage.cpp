#include "base/http/HTTPMessage.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void stripLineEnd(char* line, int& n) {
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Header values that carry secrets are never printed.
bool isSecretHeader(const std::string& name) {
    for (const char* s : {"authorization", "proxy-authorization", "x-amz-security-token", "x-oss-security-token"})
        if (strcasecmp(name.c_str(), s) == 0) return true;
    return false;
}

}  // namespace

bool HTTPConnection::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    bool ok;
    if (n < 0) {
        ok = false;
    } else if (static_cast<size_t>(n) < sizeof small) {
        ok = write(small, static_cast<size_t>(n));
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), format, ap);
        ok = write(big.data(), static_cast<size_t>(n));
    }
    va_end(ap);
    return ok;
}

bool parseURL(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& user,
              std::string& password, std::string& path, std::string& query) {
    scheme.clear(), host.clear(), port.clear(), user.clear(), password.clear(), path.clear(), query.clear();
    std::string rest = url;
    const size_t sep = rest.find("://");
    if (sep != std::string::npos) {
        scheme = rest.substr(0, sep);
        rest = rest.substr(sep + 3);
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest.resize(slash);
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        const std::string userPart = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t colon = userPart.find(':');
        if (colon != std::string::npos) {
            user = userPart.substr(0, colon);
            password = userPart.substr(colon + 1);
        } else {
            user = userPart;
        }
    }
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        port = rest.substr(colon + 1);
        host = rest.substr(0, colon);
    } else {
        host = rest;
    }
    const size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
    return true;
}

bool HTTPRequest::setURL(const std::string& text) {
    const bool ok = parseURL(text, scheme, host, port, user, password, path, query);
    method = "GET";
    return ok;
}

std::string HTTPRequest::url() const {
    std::string out = scheme + "://";
    if (!user.empty()) {
        out += user;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (!port.empty()) out += ":" + port;
    out += path;
    if (!query.empty()) out += "?" + query;
    return out;
}

std::string HTTPRequest::redactedURL() const {
    HTTPRequest copy;
    copy.scheme = scheme, copy.host = host, copy.port = port, copy.user = user, copy.path = path, copy.query = query;
    if (!password.empty()) copy.password = "***";
    return copy.url();
}

void HTTPRequest::dump(const HTTPResponse& response) const {
    fprintf(stderr, "Request %s\n", method.c_str());
    fprintf(stderr, "HOST: %s\n", host.c_str());
    fprintf(stderr, "PATH: %s\n", path.c_str());
    for (const auto& [name, value] : headers)
        fprintf(stderr, "%s: %s\n", name.c_str(), isSecretHeader(name) ? "***" : value.c_str());
    fprintf(stderr, "Response %d %s\n", response.status, response.reason.c_str());
    for (const auto& [name, value] : response.headers)
        fprintf(stderr, "%s: %s\n", name.c_str(), isSecretHeader(name) ? "***" : value.c_str());
    fprintf(stderr, "\n%s", response.content.c_str());
}

std::string urlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string urlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool writeRequest(HTTPConnection& c, const HTTPRequest& r) {
    if (!c.printf("%s %s", r.method.c_str(), r.path.c_str())) return false;
    if (!r.query.empty() && !(c.write("?", 1) && c.write(r.query.data(), r.query.size()))) return false;
    if (!c.write(" HTTP/1.1\r\n", 11)) return false;
    for (const auto& [name, value] : r.headers)
        if (!c.printf("%s: %s\r\n", name.c_str(), value.c_str())) return false;
    if (!c.write("\r\n", 2)) return false;
    if (!r.body.empty() && !c.write(r.body.data(), r.body.size())) return false;
    return c.flush() > 0;
}

bool readStatusLine(HTTPConnection& c, HTTPResponse& response) {
    char line[1024];
    int n = c.readLine(line);
    if (n <= 0) return false;
    stripLineEnd(line, n);
    if (strncmp(line, "HTTP/", 5) != 0) return false;
    char* space = strchr(line, ' ');
    if (!space) return false;
    *space = '\0';
    const char* version = line + 5;
    if (strcmp(version, "1.1") == 0) response.version = 11;
    else if (strcmp(version, "1.0") == 0) response.version = 10;
    else if (strcmp(version, "0.9") == 0) response.version = 9;
    else return false;
    char* second = strchr(space + 1, ' ');
    if (!second) return false;
    *second = '\0';
    response.status = atoi(space + 1);
    response.reason = second + 1;
    return true;
}

bool readHeaders(HTTPConnection& c, std::map<std::string, std::string>& headers) {
    char line[1024];
    std::string* last = nullptr;
    for (;;) {
        int n = c.readLine(line);
        if (n <= 0) return true;
        stripLineEnd(line, n);
        if (n == 0) return true;
        if (line[0] == ' ' || line[0] == '\t') {
            if (!last) return false;
            last->append(line, static_cast<size_t>(n));
            continue;
        }
        const char* colon = strchr(line, ':');
        if (!colon) return false;
        std::string name(line, static_cast<size_t>(colon - line));
        for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        const char* v = colon + 1;
        while (*v == ' ' || *v == '\t') ++v;
        auto [it, added] = headers.emplace(name, v);
        if (!added) it->second += std::string(",") + v;
        last = &it->second;
    }
}

bool readContent(HTTPConnection& c, std::string& content, int64_t n) {
    if (n < 0) return false;
    char buf[1024];
    while (n > 0) {
        const int got = c.read(buf, static_cast<int>(n < 1024 ? n : 1024));
        if (got <= 0) return false;
        content.append(buf, static_cast<size_t>(got));
        n -= got;
    }
    return true;
}

bool readChunked(HTTPConnection& c, std::string& content) {
    char line[1024];
    for (;;) {
        int n = c.readLine(line);
        if (n <= 0) return true;
        int64_t size = 0;
        for (const char* p = line; hexValue(*p) >= 0; ++p) {
            size = size * 16 + hexValue(*p);
            if (size > INT32_MAX) return false;
        }
        if (!readContent(c, content, size)) return false;
        if (c.readLine(line) <= 0) return false;
        if (size == 0) return true;
    }
}

bool readBody(HTTPConnection& c, HTTPResponse& response) {
    auto length = response.headers.find("content-length");
    if (length != response.headers.end()) {
        const char* v = length->second.c_str();
        const bool negative = *v == '-';
        int64_t n = 0;
        for (const char* p = v + negative; *p >= '0' && *p <= '9'; ++p) {
            n = n * 10 + (*p - '0');
            if (n > (int64_t{1} << 40)) return false;
        }
        if (negative && n > 0) return false;
        if (!readContent(c, response.content, n)) return false;
    }
    auto coding = response.headers.find("transfer-encoding");
    if (coding != response.headers.end() && coding->second == "chunked") return readChunked(c, response.content);
    return true;
}
