// The HTTP/1.1 client: connections (TCP with keep-alive probes, verified TLS for https, a buffer on top), a pool
// of kept connections, one exchange per call (send) and the exchange callers use (request: Host and Connection
// headers, authorisation of every attempt, redirects and 429 waits, at most 5 attempts).
//
// Servers are verified against the system's trust store (or the file named by TESSARIN_CA_FILE), their names are
// checked and sent (SNI); connecting and every wait for bytes give up after TESSARIN_HTTP_TIMEOUT seconds. The
// pool is keyed by scheme, host and port. A redirect from https to http is not followed, and one to another host
// drops an Authorization header that the authoriser does not sign again.
//
// Threads: one client serves many threads at once; the pool is guarded by a mutex held only while an entry is
// taken or added. Nothing throws; failures are results with a status, reason and content that say what failed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/http/HTTPMessage.h"

typedef struct ssl_ctx_st SSL_CTX;

// Authorises each attempt of a request and follows redirects; the base adds nothing.
class HTTPAuth {
public:
    virtual ~HTTPAuth() = default;
    virtual void authorize(HTTPRequest& request) {}
    // Rewrites the request from the response's "location".
    virtual void redirect(HTTPRequest& request, const HTTPResponse& response);
};

// "Basic" authorisation from the request's user and password (Proxy-Authorization when proxy is set).
class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy = false) : proxy(proxy) {}
    void authorize(HTTPRequest& request) override;
    bool proxy;
};

// A connection stack: socket, TLS for https, buffer.
class SocketConnection;

class HTTPOpener {
public:
    HTTPOpener();
    virtual ~HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;

    // An open connection to the request's host (a kept one when the pool has it), or null with the response's
    // status, reason and content saying why.
    virtual std::unique_ptr<HTTPConnection> connect(const HTTPRequest& request, HTTPResponse& response);
    virtual const char* proxyName() const { return "DIRECT"; }
    // The opener for the proxy environment (http_proxy, else HTTP_PROXY): direct, HTTP proxy or SOCKS5.
    static std::unique_ptr<HTTPOpener> forEnvironment();
    // After a complete exchange: keeps the connection for reuse, or closes it.
    void release(std::unique_ptr<HTTPConnection> connection, const HTTPRequest& request, const HTTPResponse& response);
    std::unique_ptr<HTTPConnection> takePooled(const std::string& key);

    // The connection counts of this opener (for tests and benchmarks).
    long connectionsOpened() const { return opened_; }
    long handshakes() const { return handshakes_; }

protected:
    static std::string poolKey(const HTTPRequest& request);
    std::unique_ptr<SocketConnection> tcpConnect(const std::string& host, const std::string& service,
                                                 HTTPResponse& response);
    // Puts TLS over the connection for host (verified, with SNI); false on failure, with the response saying why.
    bool wrapTLS(SocketConnection& connection, const std::string& host, HTTPResponse& response);
    // The target's port number for a tunnel, or -1 with the response saying why.
    static int targetPort(const HTTPRequest& request, HTTPResponse& response);

    SSL_CTX* tlsContext();
    static SSL_CTX* makeTLSContext();
    std::once_flag tlsOnce_;
    SSL_CTX* tls_ = nullptr;
    std::mutex poolMutex_;
    std::unordered_multimap<std::string, std::unique_ptr<HTTPConnection>> pool_;
    std::atomic<long> opened_{0}, handshakes_{0};
};

// Tunnels through the HTTP proxy named by http_proxy (CONNECT for http and https targets; Basic credentials from
// the proxy setting after the proxy asks for them), except for targets on the no_proxy list.
class HTTPProxyOpener : public HTTPOpener {
public:
    HTTPProxyOpener(std::string host, std::string port, std::string user, std::string password);
    ~HTTPProxyOpener() override;
    std::unique_ptr<HTTPConnection> connect(const HTTPRequest& request, HTTPResponse& response) override;
    const char* proxyName() const override { return name_.c_str(); }

private:
    bool exchange(SocketConnection& c, HTTPRequest& connectRequest, HTTPResponse& response);
    std::string host_, port_, user_, password_, name_;
    std::atomic<HTTPAuth*> auth_{nullptr};
};

// Tunnels through a SOCKS5 proxy (optionally with user and password), except for targets on the no_proxy list.
class SOCKS5Opener : public HTTPOpener {
public:
    SOCKS5Opener(std::string host, std::string port, std::string user, std::string password);
    std::unique_ptr<HTTPConnection> connect(const HTTPRequest& request, HTTPResponse& response) override;
    const char* proxyName() const override { return name_.c_str(); }

private:
    std::string host_, port_, user_, password_, name_;
};

// One challenge of a Proxy-Authenticate header.
struct AuthChallenge {
    std::string scheme;                          // lower-cased
    std::map<std::string, std::string> params;   // lower-cased names; the first occurrence wins
};
// Parses a Proxy-Authenticate value; false when it is malformed or holds no challenge.
bool parseChallenges(const std::string& text, std::vector<AuthChallenge>& out);

// True when the host matches the no_proxy list (suffix match, any letter case; "*" and an empty entry match all).
bool isNoProxyHost(const std::string& host);

class HTTPClient {
public:
    HTTPClient();
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // One exchange on one connection.
    bool send(HTTPRequest& request, HTTPResponse& response);
    // The exchange with authorisation, redirects and 429 waits; true when a final status arrived.
    bool request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);

    HTTPOpener& opener() { return *opener_; }

private:
    std::unique_ptr<HTTPOpener> opener_;
};

// The process-wide client of the remote-file streams, built on first use.
HTTPClient& remoteFileClient();
