// URLs, percent-encoding and the HTTP/1.1 wire format over an in-memory connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/http/HTTPMessage.h"

namespace {

// A connection over memory: reads come from `input` (lines cut at 1023 bytes as a buffered stream does), writes
// go to `output`.
class MemoryConnection : public HTTPConnection {
public:
    explicit MemoryConnection(std::string in = "") : input(std::move(in)) {}
    bool write(const void* data, size_t n) override {
        output.append(static_cast<const char*>(data), n);
        return true;
    }
    int readLine(char* buffer) override {
        size_t n = 0;
        // Stopping at 1023 bytes keeps the last place of a 1024-byte buffer for the terminator.
        // The newline stays in the buffer, and a result of 0 means the input is used up.
        while (n < 1023 && pos < input.size()) {
            buffer[n++] = input[pos++];
            if (buffer[n - 1] == '\n') break;
        }
        buffer[n] = '\0';
        return static_cast<int>(n);
    }
    int read(void* buffer, int n) override {
        // Asking for more than is left gives a short count, 0 at the end, which is how the body
        // tests play a peer that stops early.
        const size_t k = std::min(static_cast<size_t>(n), input.size() - pos);
        memcpy(buffer, input.data() + pos, k);
        pos += k;
        return static_cast<int>(k);
    }
    int flush() override { return 1; }
    std::string input, output;
    // Next unread byte, shared by readLine and read, so a body starts where the header lines
    // ended. It never passes input.size(), so the subtraction in read cannot wrap.
    size_t pos = 0;
};

TEST(HTTPMessage, ParseURL) {
    // User and password split at the first colon: "u:p:w@" gives user "u" and password "p:w".
    // Parts that the URL lacks are expected as empty strings, not as defaults such as port 80.
    struct Case {
        const char* url;
        const char *scheme, *host, *port, *user, *password, *path, *query;
    } cases[] = {
        {"https://u:p:w@h:8443/a/b?x=1&y=2", "https", "h", "8443", "u", "p:w", "/a/b", "x=1&y=2"},
        {"host.example/path", "", "host.example", "", "", "", "/path", ""},
        {"http://h", "http", "h", "", "", "", "", ""},
        {"http://h?x", "http", "h?x", "", "", "", "", ""},
        {"s3://bucket/key/with?q", "s3", "bucket", "", "", "", "/key/with", "q"},
        {"http://[::1]:80/x", "http", "[", ":1]:80", "", "", "/x", ""},
        {"http://user@h/p#frag", "http", "h", "", "user", "", "/p#frag", ""},
    };
    for (const Case& c : cases) {
        HTTPRequest r;
        // Set beforehand to show that setURL puts the method back to GET. A caller who wants
        // another method has to set it after setURL.
        r.method = "HEAD";
        EXPECT_TRUE(r.setURL(c.url));
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.scheme, c.scheme) << c.url;
        EXPECT_EQ(r.host, c.host) << c.url;
        EXPECT_EQ(r.port, c.port) << c.url;
        EXPECT_EQ(r.user, c.user) << c.url;
        EXPECT_EQ(r.password, c.password) << c.url;
        EXPECT_EQ(r.path, c.path) << c.url;
        EXPECT_EQ(r.query, c.query) << c.url;
    }
    HTTPRequest r;
    r.setURL("https://u:secret@h:8443/a/b?x=1");
    // url() joins the parts back with the password in clear, while redactedURL() masks it and
    // keeps everything else.
    EXPECT_EQ(r.url(), "https://u:secret@h:8443/a/b?x=1");
    EXPECT_EQ(r.redactedURL(), "https://u:***@h:8443/a/b?x=1");
}

TEST(HTTPMessage, PercentEncoding) {
    // The slash is encoded too, so urlEncode fits a single name or value; a whole path would lose
    // its separators.
    EXPECT_EQ(urlEncode("a b/~"), "a%20b%2F~");
    // A byte above 127 must give exactly two digits, which goes wrong if a signed char is widened
    // with its sign.
    EXPECT_EQ(urlEncode("\xff-._"), "%FF-._");
    EXPECT_EQ(urlDecode("a%20b%2f%7E"), "a b/~");
    // A percent sign without two hex digits behind it is copied unchanged, so decoding neither
    // fails nor reads past the end of "100%" or "%4".
    EXPECT_EQ(urlDecode("100%"), "100%");
    EXPECT_EQ(urlDecode("%zz%4"), "%zz%4");
}

TEST(HTTPMessage, WriteRequest) {
    HTTPRequest r;
    r.setURL("http://h:80/a%20b?q=1");
    r.headers["Range"] = "bytes=0-9";
    r.headers["Host"] = "h";
    MemoryConnection c;
    ASSERT_TRUE(writeRequest(c, r));
    // Range was set first but Host is written first: headers go out in key order. The path is sent
    // as stored, still encoded, and is not encoded a second time.
    EXPECT_EQ(c.output, "GET /a%20b?q=1 HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9\r\n\r\n");
    // An empty query must also drop the question mark from the request line.
    r.query.clear();
    r.method = "PUT";
    r.body = "xyz";
    c.output.clear();
    ASSERT_TRUE(writeRequest(c, r));
    EXPECT_EQ(c.output, "PUT /a%20b HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9\r\n\r\nxyz");
}

TEST(HTTPMessage, StatusLines) {
    // The version is major times ten plus minor, so 1.1 gives 11 and 0.9 gives 9. The reason may
    // be empty, but the space before it is required: "HTTP/1.1 200" fails after the version is
    // stored, leaving status 0.
    struct Case {
        const char* line;
        bool ok;
        int version, status;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", true, 11, 200, "OK"},
        {"HTTP/1.0 404 Not Found\n", true, 10, 404, "Not Found"},
        {"HTTP/0.9 200 \r\n", true, 9, 200, ""},
        {"HTTP/1.1 200\r\n", false, 11, 0, ""},
        {"HTTP/2 200 OK\r\n", false, 0, 0, ""},
        {"ICY/1.1 200 OK\r\n", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        MemoryConnection conn(c.line);
        HTTPResponse r;
        EXPECT_EQ(readStatusLine(conn, r), c.ok) << c.line;
        EXPECT_EQ(r.version, c.version) << c.line;
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_EQ(r.reason, c.reason) << c.line;
    }
}

TEST(HTTPMessage, Headers) {
    // Names are lowered, so "X-A: 1" and "x-a: 2" meet under one key and join as "1,2". A line
    // that starts with a blank continues the value before it.
    MemoryConnection c("Content-Length:  12\r\nX-A: 1\r\nx-a: 2\r\nX-Long: a\r\n\tcontinued\r\n\r\nbody");
    std::map<std::string, std::string> h;
    ASSERT_TRUE(readHeaders(c, h));
    EXPECT_EQ(h["content-length"], "12");
    EXPECT_EQ(h["x-a"], "1,2");
    EXPECT_EQ(h["x-long"], "a\tcontinued");
    EXPECT_EQ(c.input.substr(c.pos), "body");  // stops at the empty line
    for (const char* bad : {"no colon here\r\n\r\n", " continuation first\r\n\r\n"}) {
        MemoryConnection b(bad);
        std::map<std::string, std::string> hh;
        EXPECT_FALSE(readHeaders(b, hh)) << bad;
    }
    // A line longer than a read is taken in pieces: the rest is a line of its own (here without a colon).
    MemoryConnection longLine("X: " + std::string(1100, 'v') + "\r\n\r\n");
    // The line has 1105 bytes with its ending: the first read takes 1023, the second the other 82,
    // which are all "v" up to the line end.
    std::map<std::string, std::string> hl;
    EXPECT_FALSE(readHeaders(longLine, hl));
}

TEST(HTTPMessage, Bodies) {
    // Chunk sizes are hexadecimal, so "a" announces ten bytes, and text after the semicolon is
    // ignored. A body cut short returns false but keeps what arrived, such as "wx" of 8 bytes; a
    // negative length fails before anything is stored.
    struct Case {
        const char* headers;
        std::string body;
        bool ok;
        std::string content;
    } cases[] = {
        {"Content-Length: 4\r\n\r\n", "abcdEXTRA", true, "abcd"},
        {"Content-Length: 0\r\n\r\n", "abcd", true, ""},
        {"Content-Length: 10\r\n\r\n", "abcd", false, "abcd"},
        {"Content-Length: -3\r\n\r\n", "abcd", false, ""},
        {"Transfer-Encoding: chunked\r\n\r\n", "4;ext=1\r\nwxyz\r\n0\r\n\r\n", true, "wxyz"},
        {"Transfer-Encoding: chunked\r\n\r\n", "a\r\n0123456789\r\n2\r\nab\r\n0\r\n\r\n", true, "0123456789ab"},
        {"Transfer-Encoding: Chunked\r\n\r\n", "4\r\nwxyz\r\n0\r\n\r\n", true, ""},
        {"Transfer-Encoding: chunked\r\n\r\n", "8\r\nwx", false, "wx"},
        {"\r\n", "anything", true, ""},
    };
    for (const Case& c : cases) {
        MemoryConnection conn(std::string(c.headers) + c.body);
        HTTPResponse r;
        // Has to come before readBody, which takes the framing from these headers and reads on
        // from the same position.
        ASSERT_TRUE(readHeaders(conn, r.headers));
        EXPECT_EQ(readBody(conn, r), c.ok) << c.headers << c.body;
        EXPECT_EQ(r.content, c.content) << c.headers << c.body;
    }
    std::string big(5000, 'z');
    MemoryConnection large("Content-Length: 5000\r\n\r\n" + big);
    HTTPResponse r;
    ASSERT_TRUE(readHeaders(large, r.headers));
    ASSERT_TRUE(readBody(large, r));
    EXPECT_EQ(r.content, big);
}

TEST(HTTPMessage, DumpHidesSecrets) {
    HTTPRequest r;
    r.setURL("https://user:pw-marker@h/p");
    // Each secret holds a marker found nowhere else, so a plain search of the dump shows whether
    // it got out.
    r.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=x, Signature=sig-marker";
    r.headers["X-Amz-Security-Token"] = "token-marker";
    r.headers["Range"] = "bytes=0-1";
    HTTPResponse resp;
    resp.status = 403;
    resp.reason = "Forbidden";
    resp.headers["x-oss-security-token"] = "oss-marker";
    resp.content = "denied\n";
    // The dump goes to standard error, so capturing must begin before the call; fetching the text
    // also ends the capture.
    testing::internal::CaptureStderr();
    r.dump(resp);
    const std::string out = testing::internal::GetCapturedStderr();
    for (const char* marker : {"pw-marker", "sig-marker", "token-marker", "oss-marker"})
        EXPECT_EQ(out.find(marker), std::string::npos) << marker;
    // Harmless fields must still appear, otherwise a dump that prints nothing would pass the
    // marker checks.
    EXPECT_NE(out.find("Request GET\nHOST: h\nPATH: /p\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Range: bytes=0-1\n"), std::string::npos);
    EXPECT_NE(out.find("Response 403 Forbidden\n"), std::string::npos);
    EXPECT_NE(out.find("\ndenied\n"), std::string::npos);
}

}  // namespace
