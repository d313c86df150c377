/*
 * Sends HTTP requests over non-blocking sockets, optionally through TLS and an HTTP or SOCKS5
 * proxy. HTTPClient::request authorises a request and repeats it over redirects and busy answers;
 * each round goes through send, which asks the opener for a connection, writes the request, reads
 * the response and hands the connection back for reuse. The openers differ in how they reach the
 * target: directly, through a CONNECT tunnel or through a SOCKS5 handshake, with TLS to the target
 * started last. Kept connections are shared in a pool behind a mutex. Failures before a response
 * arrives are reported in the response itself, as status 400 with a text.
 */
#include "base/http/HTTPClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/OpenSSL.h"
#include "base/StringUtil.h"
#include "base/Switches.h"
#include "base/io/Base64.h"

namespace {

// Zero or a negative setting gives 60 seconds. The cap of 1048576 seconds makes at most 1048576000
// milliseconds, which still fits the int that poll takes.
int timeoutMs() {
    const long s = startupSwitches().TESSARIN_HTTP_TIMEOUT;
    return s > 0 ? static_cast<int>(std::min<long>(s, 1L << 20) * 1000) : 60000;
}

// The no_proxy list, read once.
const std::vector<std::string>* noProxyList() {
    static const std::vector<std::string>* list = [] {
        const StartupSwitches& s = startupSwitches();
        // The lower-case variable wins whenever it is set, even to an empty text; the two lists
        // are not joined.
        const std::optional<std::string>& v = s.no_proxy ? s.no_proxy : s.NO_PROXY;
        return new std::vector<std::string>(v ? splitKeepEmpty(*v, ',') : std::vector<std::string>());
    }();
    return list;
}

// Runs once per process, whichever opener is made first; the static's initialiser makes other
// threads wait until it is done.
void processSetUp() {
    static const bool done = [] {
        openssl().OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        noProxyList();
        // OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that has closed would
        // otherwise end the process with SIGPIPE. The setting holds for the whole process.
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Empties the calling thread's OpenSSL error queue, one error per line. A second call right after
// it returns an empty text.
std::string tlsErrors() {
    std::string out;
    char buf[256];
    for (unsigned long e; (e = openssl().ERR_get_error()) != 0;) {
        openssl().ERR_error_string_n(e, buf, sizeof buf);
        out += buf;
        out += "\n";
    }
    return out;
}

// Marks a failure on this side of the exchange. The non-zero status also tells send that a reason
// has been filled in and must not be replaced.
void fail(HTTPResponse& r, const std::string& content) {
    r.status = 400;
    r.reason = "Failed to open connection";
    r.content = content;
}

}  // namespace

// A socket, optionally with TLS, with a read buffer and a write buffer; every wait is bounded by the timeout.
class SocketConnection : public HTTPConnection {
public:
    // Takes over the descriptor: it is closed with the object, also on the early exits of the
    // connecting code.
    explicit SocketConnection(int fd) : fd_(fd) {}
    // SSL_set_fd leaves the descriptor in the caller's hands, so SSL_free does not close it and it
    // is closed here, after the shutdown notice has had its chance to go out.
    ~SocketConnection() override {
        if (ssl_) {
            openssl().SSL_shutdown(ssl_);
            openssl().SSL_free(ssl_);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const override { return fd_; }
    std::string error() const override { return error_; }

    // Only collects bytes until 1 MiB has gathered. A caller that then waits for an answer has to
    // call flush() first, or the peer never sees the request.
    bool write(const void* data, size_t n) override {
        out_.append(static_cast<const char*>(data), n);
        return out_.size() < (1 << 20) || flush() > 0;
    }
    // Returns 1 when everything has gone out and 0 on failure. The loop is needed because one send
    // may take only part of the data.
    int flush() override {
        size_t done = 0;
        while (done < out_.size()) {
            const int k = sendSome(out_.data() + done, out_.size() - done);
            if (k <= 0) return 0;
            done += static_cast<size_t>(k);
        }
        out_.clear();
        return 1;
    }
    // The buffer must have room for 1024 bytes. A line longer than 1023 characters comes back in
    // pieces, of which only the last ends in a newline; 0 means that the stream ended or failed
    // before any byte.
    int readLine(char* buffer) override {
        int n = 0;
        while (n < 1023) {
            if (head_ == tail_ && !fill()) break;
            const char c = in_[head_++];
            buffer[n++] = c;
            if (c == '\n') break;
        }
        buffer[n] = '\0';
        return n;
    }
    // May return fewer bytes than asked for, even in mid-stream, so callers that need an exact
    // number must loop. Buffered bytes are handed out first, which keeps the order when line and
    // block reads are mixed.
    int read(void* buffer, int n) override {
        if (head_ == tail_) {
            // Large reads go straight to the caller.
            if (n >= static_cast<int>(sizeof in_)) return recvSome(buffer, static_cast<size_t>(n));
            if (!fill()) return 0;
        }
        const int k = std::min(n, tail_ - head_);
        memcpy(buffer, in_ + head_, static_cast<size_t>(k));
        head_ += k;
        return k;
    }
    // True when bytes are waiting or the peer closed (a kept connection in that state is not reusable).
    bool readable() const {
        // TLS may hold decrypted bytes that the socket no longer shows, so both buffers are looked
        // at before the socket is polled.
        if (head_ != tail_ || (ssl_ && openssl().SSL_pending(ssl_) > 0)) return true;
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, 0);
        // A poll error counts as readable too, so a connection in doubt is dropped instead of
        // reused.
        return r != 0;
    }
    // Bytes read from the socket that the caller has not taken (none may be left before TLS starts in a tunnel).
    bool buffered() const { return head_ != tail_; }
    bool startTLS(SSL_CTX* ctx, const std::string& host) {
        // Bytes already taken off the socket would be missing from the handshake that OpenSSL
        // reads from the descriptor.
        if (buffered()) return false;
        ssl_ = openssl().SSL_new(ctx);
        if (!ssl_) return false;
        openssl().SSL_set_fd(ssl_, fd_);
        // Tells the server which host is meant, so that one serving several names can pick the
        // matching certificate. The name check of the certificate is a separate setting, made
        // below.
        openssl().SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                           const_cast<char*>(host.c_str()));  // SSL_set_tlsext_host_name
        openssl().SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Has to be set before SSL_connect, as the certificate's name is checked during the
        // handshake.
        if (!openssl().SSL_set1_host(ssl_, host.c_str())) return false;
        for (;;) {
            const int r = openssl().SSL_connect(ssl_);
            if (r == 1) return true;
            const int e = openssl().SSL_get_error(ssl_, r);
            // On a non-blocking socket the handshake stops whenever it needs bytes or room; it is
            // resumed by calling SSL_connect again once the socket is ready for what was asked.
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                return false;
        }
    }
    long verifyResult() const { return ssl_ ? openssl().SSL_get_verify_result(ssl_) : X509_V_OK; }
    // Waits for the socket; false on timeout (noted in error()).
    bool wait(short events) {
        pollfd p{fd_, events, 0};
        for (;;) {
            const int r = poll(&p, 1, timeoutMs());
            if (r > 0) return true;
            // A signal starts the wait again with the full timeout. The limit applies to each wait
            // and not to a whole transfer, so a long download may run on as long as bytes keep
            // coming.
            if (r < 0 && errno == EINTR) continue;
            error_ = r == 0 ? "Timed out after " + std::to_string(timeoutMs() / 1000) + " seconds\n"
                            : std::string(strerror(errno)) + "\n";
            return false;
        }
    }

private:
    // Called only when the buffer is empty; it starts again at the front, and bytes not yet taken
    // would be lost.
    bool fill() {
        head_ = 0;
        tail_ = 0;
        const int k = recvSome(in_, sizeof in_);
        if (k <= 0) return false;
        tail_ = k;
        return true;
    }
    // Returns the bytes received, 0 at the end of the stream and, for a plain socket, -1 on
    // failure. With TLS both an end and a failure give 0, and error() tells them apart where a
    // text was noted.
    int recvSome(void* buffer, size_t n) {
        for (;;) {
            if (ssl_) {
                // OpenSSL takes the length as an int, so it is cut to 1 GiB before the conversion.
                const int r = openssl().SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(n, 1 << 30)));
                if (r > 0) return r;
                const int e = openssl().SSL_get_error(ssl_, r);
                // A TLS read may have to write first, and a write may have to read, so the
                // direction to wait for comes from OpenSSL and not from the call being made.
                if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
                    wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                    continue;
                // A text noted already, such as the timeout from wait(), is kept because it says
                // more than what follows from it. An orderly close by the peer is not an error and
                // leaves the text empty.
                if (error_.empty()) error_ = e == SSL_ERROR_ZERO_RETURN ? "" : tlsErrors();
                return 0;
            }
            const ssize_t r = ::recv(fd_, buffer, n, 0);
            if (r > 0) return static_cast<int>(r);
            if (r == 0) return 0;
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN)) continue;
            if (error_.empty()) error_ = std::string(strerror(errno)) + "\n";
            return -1;
        }
    }
    int sendSome(const char* data, size_t n) {
        for (;;) {
            if (ssl_) {
                const int r = openssl().SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
                if (r > 0) return r;
                const int e = openssl().SSL_get_error(ssl_, r);
                if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
                    wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                    continue;
                if (error_.empty()) error_ = tlsErrors();
                return -1;
            }
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error, which is reported like any
            // other.
            const ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
            if (r > 0) return static_cast<int>(r);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT)) continue;
            if (error_.empty()) error_ = std::string(strerror(errno)) + "\n";
            return -1;
        }
    }

    int fd_;
    SSL* ssl_ = nullptr;
    // Its size is also the limit from which read() bypasses the buffer.
    char in_[16384];
    // The unread bytes are in_[head_] up to but not including in_[tail_]; equal values mean that
    // the buffer is empty.
    int head_ = 0, tail_ = 0;
    std::string out_;
    std::string error_;
};

// Changes the request in place to point at the new location. Without a location header it is left
// as it is, so the caller's next round repeats the same request.
void HTTPAuth::redirect(HTTPRequest& r, const HTTPResponse& response) {
    auto it = response.headers.find("location");
    if (it == response.headers.end()) return;
    const std::string& loc = it->second;
    const size_t sep = loc.find("://");
    if (sep == std::string::npos) {
        // Without a scheme the location is used as the path as it stands, and host, port and
        // headers are kept.
        r.path = loc;
        return;
    }
    const std::string oldHost = r.host, oldScheme = r.scheme, oldPort = r.port;
    r.scheme = loc.substr(0, sep);
    const std::string rest = loc.substr(sep + 3);
    const size_t slash = rest.find('/');
    const size_t colon = rest.find(':');
    // A colon counts as the port's only before the first slash, since paths may contain colons.
    // For the rest "h:8443/a" the colon is at 1 and the slash at 6, so the port is the 6 - 1 - 1 =
    // 4 characters "8443". Without a slash the position is npos, which is larger than any colon's.
    if (colon != std::string::npos && colon < slash) {
        r.port = rest.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
        r.host = rest.substr(0, colon);
    } else {
        // The old port must not carry over to the new host; empty means the scheme's own.
        r.port.clear();
        r.host = rest.substr(0, slash);
    }
    r.path = slash == std::string::npos ? "/" : rest.substr(slash);
    r.headers["Host"] = r.host;
    // Credentials are not sent to another host unless the authoriser signs the request again.
    if (r.host != oldHost || r.port != oldPort || r.scheme != oldScheme) r.headers.erase("Authorization");
}

void BasicAuth::authorize(HTTPRequest& r) {
    const std::string text = r.user + ":" + r.password;
    // emplace leaves a header that is already there untouched. A caller that wants new credentials
    // in the request has to erase the old header first.
    r.headers.emplace(proxy ? "Proxy-Authorization" : "Authorization",
                      "Basic " + base64Encode(text.data(), text.size(), true));
}

HTTPOpener::HTTPOpener() { processSetUp(); }

// Made on the first TLS connection: loading the trust store costs more than a plain-http client (such as the
// metadata services') ever spends.
SSL_CTX* HTTPOpener::tlsContext() {
    // call_once lets threads that connect at the same time share one context. A null result is
    // kept as well, so a context that could not be made is not tried again.
    std::call_once(tlsOnce_, [this] { tls_ = makeTLSContext(); });
    return tls_;
}

SSL_CTX* HTTPOpener::makeTLSContext() {
    const OpenSSLApi& ssl = openssl();
    SSL_CTX* ctx = ssl.SSL_CTX_new(ssl.TLS_client_method());
    if (!ctx) return nullptr;
    ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);  // SSL_CTX_set_mode
    ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);  // ..._set_min_proto_version
    // With SSL_VERIFY_PEER the handshake itself fails on a certificate that does not verify, so no
    // request is written to such a server.
    ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const std::optional<std::string>& ca = startupSwitches().TESSARIN_CA_FILE;
    // A configured file takes the place of the system's store, it does not add to it.
    if (ca && !ca->empty()) ssl.SSL_CTX_load_verify_locations(ctx, ca->c_str(), nullptr);
    else ssl.SSL_CTX_set_default_verify_paths(ctx);
    // Errors left over from loading the store would otherwise appear in the text of a later,
    // unrelated failure. Without usable CA certificates the handshake fails and reports the
    // verification error.
    ssl.ERR_clear_error();
    return ctx;
}

HTTPOpener::~HTTPOpener() {
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        pool_.clear();
    }
    if (tls_) openssl().SSL_CTX_free(tls_);
}

// An empty port is replaced by the scheme's name, so the key is the same for each request written
// that way. A port given as a number makes a different key even when it is the scheme's usual one:
// "h:https" and "h:443" are kept apart.
std::string HTTPOpener::poolKey(const HTTPRequest& r) {
    return r.scheme + "://" + r.host + ":" + (r.port.empty() ? r.scheme : r.port);
}

// Tries the addresses of the host, IPv4 or IPv6, in the order getaddrinfo gives and returns the
// first that connects. When none does, the step and reason of the last failure are reported. The
// service may be a number or a name such as "https".
std::unique_ptr<SocketConnection> HTTPOpener::tcpConnect(const std::string& host, const std::string& service,
                                                         HTTPResponse& response) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        fail(response, "Failed to resolve hostname " + host + ": " + gai_strerror(rc) + "\n");
        return nullptr;
    }
    std::string step = "connect", reason;
    for (addrinfo* a = list; a; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            step = "create socket";
            reason = strerror(errno);
            continue;
        }
        // From here the object owns the descriptor, so each continue below closes it before the
        // next address is tried.
        auto conn = std::make_unique<SocketConnection>(fd);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            // A non-blocking connect normally reports EINPROGRESS, and the socket becomes writable
            // when the attempt has ended, well or badly.
            if (errno != EINPROGRESS || !conn->wait(POLLOUT)) {
                step = "connect";
                // A timeout leaves errno at EINPROGRESS, and the text is then the one noted by
                // wait(); otherwise errno itself has the reason.
                reason = errno == EINPROGRESS ? conn->error() : std::string(strerror(errno)) + "\n";
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            // Writable does not mean connected: the outcome of the attempt has to be fetched from
            // SO_ERROR.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                step = "connect";
                reason = std::string(strerror(err ? err : errno)) + "\n";
                continue;
            }
        }
        const int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
            step = "turn on keepalive";
            reason = std::string(strerror(errno)) + "\n";
            continue;
        }
        // In seconds, except for the count: after 600 idle seconds a probe goes out every 75, and
        // after 8 without an answer, about 1200 seconds in all, the system gives the connection
        // up. These calls are tuning only, so their results are not checked.
        const int idle = 600, interval = 75, count = 8;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        // Requests are collected by the write buffer and sent in large pieces, so holding back
        // small packets would only add delay.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        freeaddrinfo(list);
        ++opened_;
        return conn;
    }
    freeaddrinfo(list);
    if (!reason.empty() && reason.back() != '\n') reason += "\n";
    fail(response, "Failed to " + step + ": " + reason);
    return nullptr;
}

// The host is the target's, also when the connection runs through a proxy, since the certificate
// has to match the server at the far end. The counter includes handshakes that fail.
bool HTTPOpener::wrapTLS(SocketConnection& c, const std::string& host, HTTPResponse& response) {
    ++handshakes_;
    SSL_CTX* tls = tlsContext();
    if (tls && c.startTLS(tls, host)) return true;
    // The reason is put together from the most exact source that has one: OpenSSL's errors, the
    // certificate check, then the connection's own text, such as a timeout.
    std::string why = tlsErrors();
    if (c.verifyResult() != X509_V_OK)
        why += std::string("certificate verify failed: ") +
               openssl().X509_verify_cert_error_string(c.verifyResult()) + "\n";
    if (why.empty()) why = c.error().empty() ? "TLS handshake failed\n" : c.error();
    fail(response, "TLS connection to " + host + " failed: " + why);
    return false;
}

// A connection kept for the same scheme, host and port comes first; an https one has its TLS
// session already, so no handshake is repeated.
std::unique_ptr<HTTPConnection> HTTPOpener::connect(const HTTPRequest& r, HTTPResponse& response) {
    if (auto kept = takePooled(poolKey(r))) return kept;
    std::unique_ptr<SocketConnection> c = tcpConnect(r.host, r.port.empty() ? r.scheme : r.port, response);
    if (!c) return nullptr;
    if (r.scheme == "https" && !wrapTLS(*c, r.host, response)) return nullptr;
    return c;
}

std::unique_ptr<HTTPConnection> HTTPOpener::takePooled(const std::string& key) {
    for (;;) {
        // Declared outside the locked block, so that polling a stale connection and closing it,
        // which may send a TLS notice, happens without holding up other threads.
        std::unique_ptr<HTTPConnection> c;
        {
            std::lock_guard<std::mutex> lock(poolMutex_);
            auto it = pool_.find(key);
            if (it == pool_.end()) return nullptr;
            c = std::move(it->second);
            pool_.erase(it);
        }
        // An idle connection should be silent. Waiting bytes or a close mean that the peer is done
        // with it; it is dropped and the loop looks for another one under the same key.
        if (!static_cast<SocketConnection&>(*c).readable()) return c;
    }
}

// Call it only after the response has been read to its end. A connection that may not be kept is
// closed simply by letting the pointer go.
void HTTPOpener::release(std::unique_ptr<HTTPConnection> c, const HTTPRequest& r, const HTTPResponse& response) {
    auto conn = response.headers.find("connection");
    if (r.closeConnection || response.version <= 10 || (conn != response.headers.end() && conn->second == "close"))
        return;
    // Bytes beyond the response would be taken for the start of the next one.
    if (static_cast<SocketConnection&>(*c).readable()) return;
    std::lock_guard<std::mutex> lock(poolMutex_);
    pool_.emplace(poolKey(r), std::move(c));
}

bool isNoProxyHost(const std::string& host) {
    for (const std::string& entry : *noProxyList()) {
        if (entry == "*") return true;
        // Compares the end of the host name, ignoring case, and asks for no dot before it: the
        // entry "node" matches "node", "a.node" and "bignode".
        if (host.size() >= entry.size() &&
            strcasecmp(host.c_str() + host.size() - entry.size(), entry.c_str()) == 0)
            return true;
    }
    return false;
}

HTTPClient::HTTPClient() : opener_(HTTPOpener::forEnvironment()) {}

HTTPClient::~HTTPClient() = default;

// One exchange without redirects or repeats. True means that a whole response was read, whatever
// its status; on false the response holds the reason.
bool HTTPClient::send(HTTPRequest& r, HTTPResponse& response) {
    if (r.scheme != "http" && r.scheme != "https") {
        response.status = 400;
        response.reason = "Unknown scheme " + r.scheme;
        return false;
    }
    // Zero stands for "no status line yet", and the failure paths below use it to decide whether a
    // reason still has to be filled in.
    response.status = 0;
    response.headers.clear();
    response.content.clear();
    // OpenSSL's error queue belongs to the thread, and entries left by earlier work would be
    // blamed on this request.
    openssl().ERR_clear_error();
    std::unique_ptr<HTTPConnection> c = opener_->connect(r, response);
    if (!c) {
        if (response.status == 0) fail(response, tlsErrors());
        return false;
    }
    bool ok = writeRequest(*c, r) && readStatusLine(*c, response) && readHeaders(*c, response.headers);
    // The response to HEAD may give a content-length but has no body; reading one would wait until
    // the timeout.
    if (ok && r.method != "HEAD") {
        auto length = response.headers.find("content-length");
        // A negative maximum means no limit. Only a declared length is checked here, so a response
        // without content-length goes on to readBody.
        if (r.maxContentLength >= 0 && length != response.headers.end() &&
            strtoll(length->second.c_str(), nullptr, 10) > r.maxContentLength) {
            // More than was asked for: the body is not read, and the connection is dropped with it.
            response.content = "Response body of " + length->second + " bytes is longer than the " +
                               std::to_string(r.maxContentLength) + " bytes asked for\n";
            return false;
        }
        ok = readBody(*c, response);
    }
    if (!ok) {
        // A transport failure: say what it was (a timeout, a reset) unless the exchange got that far.
        if (response.status == 0) fail(response, c->error().empty() ? "Connection closed\n" : c->error());
        return false;
    }
    opener_->release(std::move(c), r, response);
    return true;
}

// Makes up to five attempts and returns true as soon as a response is final, which includes errors
// such as 404; the caller has to look at the status. After the fifth round the last redirect or
// 429 response is returned, also with true. The request is changed on the way and ends up naming
// the last location.
bool HTTPClient::request(HTTPRequest& r, HTTPResponse& response, HTTPAuth& auth) {
    r.headers["Host"] = r.host;
    r.headers["Connection"] = r.closeConnection ? "close" : "keep-alive";
    for (int attempt = 0; attempt < 5; ++attempt) {
        response.headers.clear();
        response.content.clear();
        // Repeated for each attempt, because a redirect may have changed the host and path or
        // removed the authorization header.
        auth.authorize(r);
        // A transport failure ends the request at once; the rounds are for redirects and 429 only.
        if (!send(r, response)) return false;
        const int s = response.status;
        if (s == 301 || s == 302 || s == 303 || s == 307) {
            // A redirect from https to plain http is final: the request is not sent in the clear.
            auto loc = response.headers.find("location");
            if (r.scheme == "https" && loc != response.headers.end() && loc->second.rfind("http://", 0) == 0)
                return true;
            auth.redirect(r, response);
            continue;
        }
        if (s == 429) {
            // Waits between 0 and 990 milliseconds depending on the process id, so that many
            // processes turned away together do not come back together. Process 1234 waits 34 * 10
            // = 340 milliseconds.
            std::this_thread::sleep_for(std::chrono::milliseconds((getpid() % 100) * 10));
            continue;
        }
        return true;
    }
    return true;
}

HTTPClient& remoteFileClient() {
    // Made at the first call and never destroyed, so it can still be used while other units'
    // static objects are being destroyed.
    static HTTPClient* client = new HTTPClient();
    return *client;
}

// ---- proxies ----

std::unique_ptr<HTTPOpener> HTTPOpener::forEnvironment() {
    const StartupSwitches& s = startupSwitches();
    // One setting serves both http and https targets. The lower-case variable wins when both are
    // set.
    const std::optional<std::string>& setting = s.http_proxy ? s.http_proxy : s.HTTP_PROXY;
    if (!setting) return std::make_unique<HTTPOpener>();
    // [scheme://][user[:password]@]host[:port][/...]: the scheme defaults to http, the port to the scheme's
    // service name.
    std::string scheme, host, port, user, password, path, query;
    parseURL(*setting, scheme, host, port, user, password, path, query);
    if (scheme.empty()) scheme = "http";
    if (port.empty()) port = scheme;
    if (scheme == "http") return std::make_unique<HTTPProxyOpener>(host, port, user, password);
    if (scheme == "socks" || scheme == "socks5") return std::make_unique<SOCKS5Opener>(host, port, user, password);
    return std::make_unique<HTTPOpener>();
}

// Gives the port as a number, as a proxy is told the port in the request. A name, or the scheme
// when no port is given, is looked up in the system's services: "https" gives 443. On -1 the
// response has been filled in already.
int HTTPOpener::targetPort(const HTTPRequest& r, HTTPResponse& response) {
    const std::string text = r.port.empty() ? r.scheme : r.port;
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return atoi(text.c_str());
    if (servent* s = getservbyname(text.c_str(), nullptr)) return ntohs(static_cast<uint16_t>(s->s_port));
    fail(response, "Unknown port " + text + "\n");
    return -1;
}

namespace {

std::string proxyText(const char* prefix, const std::string& host, const std::string& port, const std::string& user,
                      const std::string& password) {
    std::string out = prefix;
    if (!user.empty() || !password.empty()) out += user + ":" + password + "@";
    out += host;
    if (!port.empty()) out += ":" + port;
    return out;
}

// The terminating zero counts as a separator, so the loops that read up to one also stop at the
// end of the text.
bool isSeparator(char c) { return c == 0 || strchr("\"(),/:;<=>?@[\\]{} \t", c) != nullptr; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Leaves p at the separator that ended the token. Tokens are turned to lower case, which lets
// callers compare scheme and parameter names directly; an empty token or one above 1023 characters
// is refused.
bool readToken(const char*& p, std::string& out) {
    out.clear();
    while (!isSeparator(*p)) {
        if (out.size() >= 1023) return false;
        out += static_cast<char>(tolower(static_cast<unsigned char>(*p++)));
    }
    return !out.empty();
}

void skipBlanks(const char*& p) {
    while (isBlank(*p)) ++p;
}

}  // namespace

// Commas separate the challenges and also the parameters within one, so the next character
// decides: a token followed by "=" is a parameter, any other starts a new challenge. Basic
// realm="a", Digest nonce="b" gives basic with its realm, then "digest" is met without "=", is
// carried over as the next scheme and takes the nonce. On false, out may hold the challenges read
// before the bad one.
bool parseChallenges(const std::string& text, std::vector<AuthChallenge>& out) {
    out.clear();
    const char* p = text.c_str();
    skipBlanks(p);
    std::string token;
    bool haveToken = false;   // a parameter name read that turned out to start the next challenge
    bool tokenBlank = false;  // whether blanks followed it (they are skipped already)
    while (*p || haveToken) {
        AuthChallenge c;
        bool blank;
        if (haveToken) {
            c.scheme = token;
            haveToken = false;
            blank = tokenBlank;
        } else {
            if (!readToken(p, c.scheme)) return false;
            blank = isBlank(*p);
        }
        // No blank after the scheme means that it has no parameters, so only a comma or the end
        // may follow.
        if (!blank) {
            out.push_back(c);
            if (*p == '\0') return true;
            if (*p != ',') return false;
            ++p;
            skipBlanks(p);
            continue;
        }
        skipBlanks(p);
        while (*p) {
            if (!readToken(p, token)) return false;
            tokenBlank = isBlank(*p);
            skipBlanks(p);
            if (*p == '\0') return false;
            if (*p != '=') {
                // The token has been consumed, so it is handed to the next round of the outer loop
                // along with whether a blank followed it.
                haveToken = true;
                break;
            }
            ++p;
            skipBlanks(p);
            std::string value;
            if (*p == '"') {
                ++p;
                while (*p && *p != '"') {
                    // A backslash is dropped and the character after it taken as it is, so an
                    // escaped quote does not end the value.
                    if (*p == '\\' && p[1]) ++p;
                    if (value.size() >= 1023) return false;
                    value += *p++;
                }
                if (*p != '"') return false;
                ++p;
            } else {
                while (!isSeparator(*p)) value += *p++;
                if (value.empty()) return false;
            }
            skipBlanks(p);
            if (*p == ',') {
                ++p;
                skipBlanks(p);
            } else if (*p) {
                return false;
            }
            c.params.emplace(token, value);
        }
        out.push_back(c);
    }
    return !out.empty();
}

HTTPProxyOpener::HTTPProxyOpener(std::string host, std::string port, std::string user, std::string password)
    : host_(std::move(host)), port_(std::move(port)), user_(std::move(user)), password_(std::move(password)) {
    name_ = proxyText("http://", host_, port_, user_, password_);
}

// The opener owns the authoriser that connect installs. No thread may still be connecting through
// it at this point.
HTTPProxyOpener::~HTTPProxyOpener() { delete auth_.load(); }

// One CONNECT exchange with the proxy; the steps stop at the first that fails. The acquire load
// pairs with the exchange in connect, so an authoriser installed by another thread is seen fully
// built.
bool HTTPProxyOpener::exchange(SocketConnection& c, HTTPRequest& q, HTTPResponse& response) {
    if (HTTPAuth* a = auth_.load(std::memory_order_acquire)) a->authorize(q);
    return writeRequest(c, q) && readStatusLine(c, response) && readHeaders(c, response.headers) &&
           readBody(c, response);
}

// Asks the proxy for a tunnel to the target with CONNECT and returns the connection once the proxy
// answers 200. The first round carries credentials only if an earlier connection installed an
// authoriser; a 407 answer installs one, and the second round repeats the request with it. Hosts
// exempt from the proxy go the direct way.
std::unique_ptr<HTTPConnection> HTTPProxyOpener::connect(const HTTPRequest& r, HTTPResponse& response) {
    if (r.noProxy || isNoProxyHost(r.host)) return HTTPOpener::connect(r, response);
    const int port = targetPort(r, response);
    if (port < 0) return nullptr;
    // Tunnels are kept under the target's key, not the proxy's, because a tunnel leads to one
    // target only.
    if (auto kept = takePooled(poolKey(r))) return kept;
    HTTPRequest q;
    q.method = "CONNECT";
    q.scheme = "http";
    q.host = host_;
    q.port = port_;
    q.user = user_;
    q.password = password_;
    // CONNECT takes host and port in place of a path, such as "h:443".
    q.path = r.host + ":" + std::to_string(port);
    q.headers["Host"] = r.host;
    for (int round = 0; round < 2; ++round) {
        // The base class is named explicitly: a virtual call would come back to this method and
        // ask for a tunnel to the proxy. With the scheme http the connection to the proxy itself
        // stays without TLS.
        std::unique_ptr<HTTPConnection> base = HTTPOpener::connect(q, response);
        if (!base) return nullptr;
        auto& c = static_cast<SocketConnection&>(*base);
        response.headers.clear();
        response.content.clear();
        if (!exchange(c, q, response)) return nullptr;
        if (response.status == 200) {
            // The proxy's headers and body must not show up in the target's response, which is
            // read into the same object.
            response.headers.clear();
            response.content.clear();
            // The handshake runs through the tunnel with the target, and the proxy only passes the
            // bytes on.
            if (r.scheme == "https" && !wrapTLS(c, r.host, response)) return nullptr;
            return base;
        }
        if (response.status != 407 || round == 1) return nullptr;
        auto challenge = response.headers.find("proxy-authenticate");
        if (challenge == response.headers.end()) return nullptr;
        std::vector<AuthChallenge> list;
        if (!parseChallenges(challenge->second, list)) {
            response.content = "Failed to parse authentiation challenge: " + challenge->second + "\n";
            return nullptr;
        }
        if (auth_.load(std::memory_order_acquire)) {
            response.content = "Proxy authentiation failed\n";
            return nullptr;
        }
        // Collects the schemes that cannot be used, so that the text explains the failure if basic
        // is not among those offered.
        response.content.clear();
        bool basic = false;
        for (const AuthChallenge& ch : list) {
            if (ch.scheme == "basic") {
                basic = true;
                break;
            }
            response.content += "Unsupported authentication scheme: " + ch.scheme;
        }
        if (!basic) return nullptr;
        // One authoriser for the opener's life: a thread that loses the race keeps the installed one.
        auto* mine = new BasicAuth(true);
        HTTPAuth* expected = nullptr;
        if (!auth_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) delete mine;
        response.headers.clear();
        response.content.clear();
        // The authoriser adds its header with emplace, which would keep a value that is already in
        // the request.
        q.headers.erase("Proxy-Authorization");
    }
    return nullptr;
}

SOCKS5Opener::SOCKS5Opener(std::string host, std::string port, std::string user, std::string password)
    : host_(std::move(host)), port_(std::move(port)), user_(std::move(user)), password_(std::move(password)) {
    name_ = proxyText("socks5://", host_, port_, user_, password_);
}

// Negotiates with the proxy in up to three exchanges: the choice of a method, the user and
// password if the proxy wants them, and the request to connect. Each message is flushed before its
// answer is read, as write() only collects. After that the connection carries the target's bytes.
std::unique_ptr<HTTPConnection> SOCKS5Opener::connect(const HTTPRequest& r, HTTPResponse& response) {
    if (r.noProxy || isNoProxyHost(r.host)) return HTTPOpener::connect(r, response);
    const int port = targetPort(r, response);
    if (port < 0) return nullptr;
    if (auto kept = takePooled(poolKey(r))) return kept;
    // The protocol gives these lengths in a single byte, so a longer text could not be expressed.
    if (user_.size() > 255 || password_.size() > 255 || r.host.size() > 255) {
        fail(response, "SOCKS5 field longer than 255 bytes\n");
        return nullptr;
    }
    std::unique_ptr<SocketConnection> c = tcpConnect(host_, port_, response);
    if (!c) return nullptr;
    auto failWith = [&](const std::string& text) {
        fail(response, text);
        return nullptr;
    };
    // Answers may arrive in pieces, and read() returns what is there; this loops until all n bytes
    // have come or the stream ends.
    auto readExactly = [&](unsigned char* buf, int n) {
        for (int got = 0; got < n;) {
            const int k = c->read(buf + got, n - got);
            if (k <= 0) return false;
            got += k;
        }
        return true;
    };
    unsigned char reply[4];
    const bool withAuth = !user_.empty();
    // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user and
    // password. With a user the 4 bytes 5, 2, 0, 2 are sent, without one only 5, 1, 0.
    const unsigned char greeting[] = {5, static_cast<unsigned char>(withAuth ? 2 : 1), 0, 2};
    if (!c->write(greeting, withAuth ? 4 : 3) || c->flush() <= 0 || !readExactly(reply, 2)) return nullptr;
    if (reply[0] != 5) return failWith("Unknown SOCKS version " + std::to_string(static_cast<signed char>(reply[0])) + "\n");
    if (reply[1] == 2) {
        std::string auth;
        // This exchange has its own version number, 1. The user "ab" with the password "xyz" makes
        // 8 bytes: 1, 2, a, b, 3, x, y, z.
        auth += '\1';
        auth += static_cast<char>(user_.size());
        auth += user_;
        auth += static_cast<char>(password_.size());
        auth += password_;
        if (!c->write(auth.data(), auth.size()) || c->flush() <= 0 || !readExactly(reply, 2)) return nullptr;
        if (reply[0] != 1)
            return failWith("Unknown basic auth version " + std::to_string(static_cast<signed char>(reply[0])) + "\n");
        if (reply[1] != 0) return failWith("Basic auth failed\n");
    } else if (reply[1] != 0) {
        return failWith("Auth methods not supported\n");
    }
    // Version, the connect command and a reserved zero. The list form keeps the zero byte, at
    // which a text literal would end.
    std::string req = {5, 1, 0};
    unsigned char addr[16];
    // Address type 1 is IPv4, 4 is IPv6 and 3 is a name with its length in front. A name is sent
    // as it is, so the proxy resolves it and this machine need not be able to.
    if (inet_pton(AF_INET, r.host.c_str(), addr) == 1) {
        req += '\1';
        req.append(reinterpret_cast<char*>(addr), 4);
    } else if (inet_pton(AF_INET6, r.host.c_str(), addr) == 1) {
        req += '\4';
        req.append(reinterpret_cast<char*>(addr), 16);
    } else {
        req += '\3';
        req += static_cast<char>(r.host.size());
        req += r.host;
    }
    // The high byte goes first: port 443 is sent as 1 and 187, since 1 * 256 + 187 = 443.
    req += static_cast<char>((port >> 8) & 255);
    req += static_cast<char>(port & 255);
    if (!c->write(req.data(), req.size()) || c->flush() <= 0 || !readExactly(reply, 4)) return nullptr;
    static const char* const kCodes[] = {"",
                                         "General SOCKS server failure",
                                         "Connection not allowed by ruleset",
                                         "Network unreachable",
                                         "Host unreachable",
                                         "Connection refused",
                                         "TTL expired",
                                         "Command not supported",
                                         "Address type not supported"};
    if (reply[0] != 5) return failWith("Unknown SOCKS version " + std::to_string(static_cast<signed char>(reply[0])) + "\n");
    // The table covers codes 0 to 8; the check keeps a larger code from indexing past its end.
    if (reply[1] != 0) return failWith(std::string(reply[1] <= 8 ? kCodes[reply[1]] : "SOCKS protocol error") + "\n");
    if (reply[2] != 0) return failWith("SOCKS protocol error\n");
    // The proxy's answer ends with an address and a 2-byte port that are not needed but must be
    // read off, or they would be taken for the target's first bytes. The longest is a name of 255
    // bytes plus the port, 257 in all, which fits.
    unsigned char skip[260];
    int rest = 0;
    if (reply[3] == 3) {
        if (!readExactly(skip, 1)) return nullptr;
        // The byte just read is the length of the name. The fixed sizes below are 16 + 2 = 18 for
        // IPv6 and 4 + 2 = 6 for IPv4.
        rest = skip[0] + 2;
    } else if (reply[3] == 4) {
        rest = 18;
    } else if (reply[3] == 1) {
        rest = 6;
    }
    if (rest > 0 && !readExactly(skip, rest)) return nullptr;
    if (r.scheme == "https" && !wrapTLS(*c, r.host, response)) return nullptr;
    return c;
}
