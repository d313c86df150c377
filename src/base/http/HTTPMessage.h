// The messages of the HTTP/1.1 client: requests and responses, URL texts, percent-encoding, and the wire format
// written and read on a connection.
//
// HTTPRequest and HTTPResponse are plain values. The wire functions speak HTTP/1.1 only, keep every message
// whole in memory and report failure through their result (nothing here throws); after a failure the response
// holds what was parsed so far. HTTPConnection is the byte stream they work on (a buffered socket, with TLS for
// https, built by HTTPOpener; tests use one over memory). Every function may be called from any thread on its own
// request, response and connection.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct HTTPResponse;

struct HTTPRequest {
    std::string method;
    std::string scheme;
    std::string host;
    std::string port;      // digits or a service name; empty: the scheme's own service
    std::string user;
    std::string password;
    std::string path;      // empty, or beginning with "/"; written as stored
    std::string query;     // without the leading "?"
    int32_t version = 11;
    int32_t noProxy = 0;          // connect directly even through a configured proxy
    int32_t closeConnection = 0;  // send "Connection: close" and never keep the connection
    std::map<std::string, std::string> headers;  // written in this (byte-wise name) order
    std::string body;
    // Not sent: a response announcing a longer body than this fails before the body is read (-1: no limit).
    int64_t maxContentLength = -1;

    // Splits the URL into the URL fields and sets the method to "GET".
    bool setURL(const std::string& url);
    // The URL composed back from the fields (with the password: never print it, see redactedURL).
    std::string url() const;
    // The URL with a password shown as "***".
    std::string redactedURL() const;
    // Writes the request and the response to the standard error stream; secrets are shown as "***".
    void dump(const HTTPResponse& response) const;
};

struct HTTPResponse {
    int32_t version = 0;  // 9, 10 or 11
    int32_t status = 0;   // 0: none yet; 400 also for the client's own failures
    std::string reason;
    std::map<std::string, std::string> headers;  // lower-cased names; repeated headers joined by ","
    std::string content;
};

// A connection as the wire functions see it.
class HTTPConnection {
public:
    virtual ~HTTPConnection() = default;
    // True only when every byte was taken.
    virtual bool write(const void* data, size_t n) = 0;
    bool printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Reads one line into buffer (1024 bytes): at most 1023 bytes, stopping after the first "\n", NUL-terminated.
    // The count read; 0 or less: end of stream or error.
    virtual int readLine(char* buffer) = 0;
    // Reads up to n bytes; 0 or less: end of stream or error.
    virtual int read(void* buffer, int n) = 0;
    // Greater than 0 on success.
    virtual int flush() = 0;
    // The socket, for the readiness test; -1 when there is none.
    virtual int fd() const { return -1; }
    // The text of the last transport error ("" when none).
    virtual std::string error() const { return std::string(); }
};

// parseURL: clears and fills the seven parts; never fails.
bool parseURL(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& user,
              std::string& password, std::string& path, std::string& query);
std::string urlEncode(const std::string& text);
std::string urlDecode(const std::string& text);

bool writeRequest(HTTPConnection& connection, const HTTPRequest& request);
bool readStatusLine(HTTPConnection& connection, HTTPResponse& response);
bool readHeaders(HTTPConnection& connection, std::map<std::string, std::string>& headers);
bool readBody(HTTPConnection& connection, HTTPResponse& response);
bool readContent(HTTPConnection& connection, std::string& content, int64_t n);
bool readChunked(HTTPConnection& connection, std::string& content);
