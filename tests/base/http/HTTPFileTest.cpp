// HTTPFile and the client on a loopback server (tests/support/http_standin.py): whole and ranged reads, seeks
// and dup against the file's bytes, connections kept and reused, the errors of a missing or forbidden object,
// retried transient faults, refused wrong ranges, and end to end through the driver over http and verified
// https (certificates made here with openssl), a silent server under a short timeout included; the bytes served
// and connections used; proxies; CRAM, tabix-indexed VCF and index-less inputs; nginx with curl as the oracle;
// s3:// and oss:// through a CONNECT proxy to the stand-in in object-store mode (signatures checked, secrets never
// printed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/http/HTTPClient.h"
#include "base/http/HTTPFile.h"
#include "base/io/IOHandle.h"
#include "base/http/LoopbackServer.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// The stand-in server serving dir.
class StandIn : public LoopbackServer {
public:
    StandIn(const std::string& dir, const std::string& extra, const std::string& log)
        : LoopbackServer("http_standin.py", dir + " " + extra, log) {}
};

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

class HTTPFileRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
        data = randomBytes(700000, 7);
        testsupport::writeFile(dir.file("obj.bin"), data);
    }
    std::unique_ptr<StandIn> start(const std::string& extra = "") {
        auto s = std::make_unique<StandIn>(dir.path(), extra, dir.file("server.log"));
        EXPECT_FALSE(s->port.empty()) << testsupport::readFile(dir.file("server.log.err"));
        return s;
    }
    std::string url(const StandIn& s, const std::string& name) { return "http://127.0.0.1:" + s.port + "/" + name; }

    testsupport::TempDir dir;
    std::string data;
};

TEST_F(HTTPFileRun, ReadsSeeksAndDups) {
    auto server = start();
    std::unique_ptr<IOHandle> f(IOHandle::create(url(*server, "obj.bin").c_str(), "r"));
    ASSERT_TRUE(f) << strerror(errno);
    EXPECT_EQ(f->size(), static_cast<int64_t>(data.size()));
    EXPECT_GT(f->mtime(), 1000000000);
    std::string all(data.size() + 10, '\0');
    int64_t got = 0;
    for (int64_t k; (k = f->read(&all[got], 100000)) > 0;) got += k;
    EXPECT_EQ(got, static_cast<int64_t>(data.size()));
    all.resize(static_cast<size_t>(got));
    EXPECT_TRUE(all == data);
    EXPECT_EQ(f->read(&all[0], 10), 0);  // the end
    std::mt19937 rng(3);
    for (int i = 0; i < 20; ++i) {
        const int64_t at = rng() % data.size();
        ASSERT_EQ(f->seek(at, 0), at);
        char buf[5000];
        const int64_t k = f->read(buf, sizeof buf);
        ASSERT_EQ(k, std::min<int64_t>(sizeof buf, static_cast<int64_t>(data.size()) - at));
        EXPECT_EQ(memcmp(buf, data.data() + at, static_cast<size_t>(k)), 0) << at;
    }
    std::unique_ptr<IOHandle> d(f->dup());
    char buf[16];
    ASSERT_EQ(d->read(buf, 16), 16);
    EXPECT_EQ(memcmp(buf, data.data(), 16), 0);
    EXPECT_EQ(getFileSize(url(*server, "obj.bin").c_str()), static_cast<int64_t>(data.size()));
    // Every request of this test went over one or two kept connections (the dup's request reuses one).
    EXPECT_LE(remoteFileClient().opener().connectionsOpened(), 3);
    // Writing is refused.
    errno = 0;
    EXPECT_EQ(IOHandle::create(url(*server, "new.bin").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EROFS);
}

TEST_F(HTTPFileRun, MissingForbiddenAndRefused) {
    auto server = start();
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(IOHandle::create(url(*server, "none.bin").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(IOHandle::create(("http://127.0.0.1:" + server->port + "/../etc/passwd").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EACCES);
    const std::string dumped = testing::internal::GetCapturedStderr();
    EXPECT_NE(dumped.find("Response 404"), std::string::npos) << dumped;
    // A port nobody listens on.
    HTTPRequest r;
    r.setURL("http://127.0.0.1:1/x");
    HTTPResponse resp;
    HTTPAuth plain;
    EXPECT_FALSE(remoteFileClient().request(r, resp, plain));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.reason, "Failed to open connection");
    EXPECT_EQ(resp.content.rfind("Failed to connect: ", 0), 0u) << resp.content;
    r.setURL("ftp://127.0.0.1/x");
    EXPECT_FALSE(remoteFileClient().request(r, resp, plain));
    EXPECT_EQ(resp.reason, "Unknown scheme ftp");
}

TEST_F(HTTPFileRun, TransientFaultsAreRetriedWrongRangesRefused) {
    // Two 500s, a dropped body, a kept connection the server closed: each retried, the bytes unchanged.
    for (const char* fault : {"500:2", "drop:1", "close:1"}) {
        auto server = start(std::string("--fault ") + fault);
        std::unique_ptr<IOHandle> f(IOHandle::create(url(*server, "obj.bin").c_str(), "r"));
        ASSERT_TRUE(f);
        std::string all(data.size(), '\0');
        int64_t got = 0;
        for (int64_t k; (k = f->read(&all[got], 50000)) > 0;) got += k;
        EXPECT_EQ(got, static_cast<int64_t>(data.size())) << fault;
        EXPECT_TRUE(all == data) << fault;
    }
    // A server that ignores the range, or shifts it: EIO, never wrong bytes.
    for (const char* fault : {"ignore-range:3", "shift:3"}) {
        auto server = start(std::string("--fault ") + fault);
        std::unique_ptr<IOHandle> f(IOHandle::create(url(*server, "obj.bin").c_str(), "r"));
        ASSERT_TRUE(f);
        ASSERT_EQ(f->seek(1000, 0), 1000);
        char buf[100];
        testing::internal::CaptureStderr();
        EXPECT_EQ(f->read(buf, sizeof buf), -1) << fault;
        const std::string dumped = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f->error(), EIO) << fault;
        EXPECT_NE(dumped.find("Request GET"), std::string::npos) << dumped;
    }
}

class DriverOverHTTP : public HTTPFileRun {
protected:
    int driver(const std::string& env, const std::string& args) {
        const std::string cmd = "env " + env + " " + std::string(TESSARIN_BINARY_DIR) + "/driver " + args + " 2>" +
                                dir.file("log") + " >/dev/null";
        const auto t0 = std::chrono::steady_clock::now();
        const int status = runCommand(cmd);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    std::string exampleReference() const { return std::string(TESSARIN_SOURCE_DIR) + "/examples/ref.fa"; }
    // The example BAM and its index copied to the served folder, and the local run's output local.bam.
    bool copyExample() {
        const std::string examples = std::string(TESSARIN_SOURCE_DIR) + "/examples";
        return runCommand("cp " + examples + "/reads.bam " + examples + "/reads.bam.bai " + dir.path()) == 0 &&
               driver("", "-r " + exampleReference() + " -i " + dir.file("reads.bam") + " --algo ReadWriter " +
                              dir.file("local.bam")) == 0;
    }
    // The records and the header without its @PG lines (they name the inputs).
    std::string content(const std::string& bam) {
        std::string out;
        runCommand("samtools view -h " + bam + " | grep -v '^@PG'", &out);
        return out;
    }
    std::string log;
    double seconds = 0;
};

TEST_F(DriverOverHTTP, ReadWriterFromHttpAndHttpsEqualsLocal) {
    if (!testsupport::haveTool("openssl") || !testsupport::haveTool("samtools"))
        GTEST_SKIP() << "openssl or samtools is not installed";
    ASSERT_TRUE(copyExample()) << log;
    const std::string ref = exampleReference(), local = content(dir.file("local.bam"));
    auto server = start();
    const std::string region = " --interval chr1:10001-30000 ";
    ASSERT_EQ(driver("", "-t 4 -r " + ref + region + "-i " + url(*server, "reads.bam") + " --algo ReadWriter " +
                             dir.file("http.bam")),
              0)
        << log;
    ASSERT_EQ(driver("", "-t 4 -r " + ref + region + "-i " + dir.file("reads.bam") + " --algo ReadWriter " +
                             dir.file("local-region.bam")),
              0)
        << log;
    EXPECT_TRUE(content(dir.file("http.bam")) == content(dir.file("local-region.bam")));
    EXPECT_GT(content(dir.file("http.bam")).size(), 1000u);

    // HTTPS with a CA of our own: verified when the CA file is given, refused without it or for another name.
    const std::string d = dir.path();
    ASSERT_EQ(runCommand("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                         "-days 2 -subj /CN=TestCA >/dev/null 2>&1 && "
                         "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
                         ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
                         "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                         "-days 2 -extfile ext.cnf >/dev/null 2>&1"),
              0);
    auto tls = std::make_unique<StandIn>(d, "--cert " + d + "/srv.pem --key " + d + "/srv.key", dir.file("tls.log"));
    ASSERT_FALSE(tls->port.empty());
    const std::string httpsUrl = "https://127.0.0.1:" + tls->port + "/reads.bam";
    ASSERT_EQ(driver("TESSARIN_CA_FILE=" + d + "/ca.pem", "-t 4 -r " + ref + " -i " + httpsUrl +
                                                                 " --algo ReadWriter " + dir.file("https.bam")),
              0)
        << log;
    EXPECT_TRUE(content(dir.file("https.bam")) == local);
    // Reading no more than asked: the bytes served are within 5% of the input and its index, over few
    // connections (each one TLS handshake).
    usleep(300000);  // the server logs an answer after sending it
    const std::string served = testsupport::readFile(dir.file("tls.log"));
    long long bytes = 0, connections = 0;
    std::istringstream lines(served);
    for (std::string line; std::getline(lines, line);) {
        if (line == "CONNECTION") {
            ++connections;
            continue;
        }
        bytes += atoll(line.substr(line.rfind(' ') + 1).c_str());
    }
    const auto inputBytes = std::filesystem::file_size(dir.file("reads.bam")) +
                            std::filesystem::file_size(dir.file("reads.bam.bai"));
    EXPECT_LE(static_cast<double>(bytes), 1.05 * static_cast<double>(inputBytes)) << served;
    EXPECT_GE(bytes, static_cast<long long>(std::filesystem::file_size(dir.file("reads.bam"))));
    EXPECT_LE(connections, 4 + 2) << served;
    EXPECT_NE(driver("", "-r " + ref + " -i " + httpsUrl + " --algo ReadWriter " + dir.file("untrusted.bam")), 0);
    EXPECT_NE(log.find(httpsUrl), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("untrusted.bam")));
    const std::string byName = "https://localhost:" + tls->port + "/reads.bam";
    EXPECT_NE(driver("TESSARIN_CA_FILE=" + d + "/ca.pem",
                     "-r " + ref + " -i " + byName + " --algo ReadWriter " + dir.file("wrongname.bam")),
              0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("wrongname.bam")));

    // Missing object; a silent server under a short timeout fails in bounded time.
    EXPECT_NE(driver("", "-r " + ref + " -i " + url(*server, "none.bam") + " --algo ReadWriter " + dir.file("n.bam")), 0);
    EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;
    auto silent = start("--fault silence:100");
    EXPECT_NE(driver("TESSARIN_HTTP_TIMEOUT=1", "-r " + ref + " -i " + url(*silent, "reads.bam") +
                                                    " --algo ReadWriter " + dir.file("s.bam")),
              0);
    EXPECT_LT(seconds, 30);
    EXPECT_FALSE(std::filesystem::exists(dir.file("s.bam")));
}

TEST(HTTPProxy, ChallengeParsing) {
    struct Case {
        const char* text;
        bool ok;
        const char* schemes;  // space-separated
    } cases[] = {
        {"Basic realm=\"tests\"", true, "basic"},
        {"Negotiate", true, "negotiate"},
        {"Negotiate, Basic realm=x", true, "negotiate basic"},
        {"Digest realm=\"a\\\"b\", nonce=abc, Basic realm=y", true, "digest basic"},
        {"Digest nonce=abc Basic", false, ""},
        {"  NTLM,Basic", true, "ntlm basic"},
        {"Basic realm", false, ""},
        {"Basic realm=\"unterminated", false, ""},
        {"Basic;", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::vector<AuthChallenge> list;
        EXPECT_EQ(parseChallenges(c.text, list), c.ok) << c.text;
        if (!c.ok) continue;
        std::string schemes;
        for (const AuthChallenge& ch : list) schemes += (schemes.empty() ? "" : " ") + ch.scheme;
        EXPECT_EQ(schemes, c.schemes) << c.text;
    }
    std::vector<AuthChallenge> list;
    ASSERT_TRUE(parseChallenges("Basic Realm=\"first\", realm=second", list));
    EXPECT_EQ(list[0].params["realm"], "first");
}

// A free loopback port (closed again; the caller starts a server on it at once).
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// connect_proxy.py with the given options.
class ConnectProxy : public LoopbackServer {
public:
    ConnectProxy(const testsupport::TempDir&, const std::string& options, const std::string& log)
        : LoopbackServer("connect_proxy.py", options, log) {}
};

TEST_F(DriverOverHTTP, ThroughProxies) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
    ASSERT_TRUE(copyExample()) << log;
    const std::string ref = exampleReference(), local = content(dir.file("local.bam"));
    auto server = start();
    const std::string input = " -i " + url(*server, "reads.bam") + " --algo ReadWriter ";

    // An HTTP proxy that asks for Basic credentials: the second CONNECT carries them, and the output is the same.
    const std::string proxyLog = dir.file("proxy.log");
    auto proxy = std::make_unique<ConnectProxy>(dir, "--basic user:pw", proxyLog);
    const std::string proxyPort = proxy->port;
    ASSERT_FALSE(proxyPort.empty());
    EXPECT_EQ(driver("http_proxy=http://user:pw@127.0.0.1:" + proxyPort, "-r " + ref + input + dir.file("p.bam")), 0)
        << log;
    EXPECT_TRUE(content(dir.file("p.bam")) == local);
    std::string tunnels = testsupport::readFile(proxyLog);
    EXPECT_NE(tunnels.find("CONNECT 127.0.0.1:" + server->port + " none"), std::string::npos) << tunnels;
    EXPECT_NE(tunnels.find("CONNECT 127.0.0.1:" + server->port + " Basic dXNlcjpwdw=="), std::string::npos) << tunnels;
    // Wrong credentials: refused, nothing written. The target on the no_proxy list goes direct.
    EXPECT_NE(driver("http_proxy=http://user:bad@127.0.0.1:" + proxyPort, "-r " + ref + input + dir.file("w.bam")), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("w.bam")));
    const size_t before = testsupport::readFile(proxyLog).size();
    EXPECT_EQ(driver("http_proxy=http://127.0.0.1:" + proxyPort + " no_proxy=example.org,127.0.0.1",
                     "-r " + ref + input + dir.file("n.bam")),
              0)
        << log;
    EXPECT_EQ(testsupport::readFile(proxyLog).size(), before);
    proxy.reset();

    // SOCKS5 with a user and password (microsocks).
    if (!testsupport::haveTool("microsocks")) GTEST_SKIP() << "microsocks is not installed";
    const int socksPort = freePort();
    std::string out;
    runCommand("microsocks -i 127.0.0.1 -p " + std::to_string(socksPort) + " -u user -P pw >/dev/null 2>&1 & echo $!",
               &out);
    const int socksPid = atoi(out.c_str());
    usleep(300000);
    EXPECT_EQ(driver("http_proxy=socks5://user:pw@127.0.0.1:" + std::to_string(socksPort),
                     "-r " + ref + input + dir.file("s5.bam")),
              0)
        << log;
    EXPECT_TRUE(content(dir.file("s5.bam")) == local);
    EXPECT_NE(driver("http_proxy=socks5://user:nope@127.0.0.1:" + std::to_string(socksPort),
                     "-r " + ref + input + dir.file("s5bad.bam")),
              0);
    EXPECT_NE(log.find("Basic auth failed"), std::string::npos) << log;
    kill(socksPid, SIGKILL);
}

}  // namespace

namespace {

// s3:// and oss:// end to end: buckets served by the object-store stand-in over verified TLS, reached through a
// CONNECT proxy that tunnels every bucket host to it; requests are checked against the signers of the stand-in.
class DriverOverObjectStore : public DriverOverHTTP {
protected:
    void SetUp() override {
        DriverOverHTTP::SetUp();
        if (IsSkipped()) return;
        if (!testsupport::haveTool("openssl") || !testsupport::haveTool("samtools"))
            GTEST_SKIP() << "openssl or samtools is not installed";
        if (runCommand("/usr/bin/python3 -c 'import botocore' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-botocore is not installed";
        ASSERT_TRUE(copyExample()) << log;
        const std::string d = dir.path();
        ASSERT_EQ(runCommand("mkdir -p " + d + "/store/bkt " + d + "/home && cp " + d + "/reads.bam " + d +
                             "/reads.bam.bai " + d + "/store/bkt/"),
                  0);
        ASSERT_EQ(runCommand("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                             "-days 2 -subj /CN=TestCA >/dev/null 2>&1 && "
                             "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=store "
                             ">/dev/null 2>&1 && printf 'subjectAltName=DNS:*.s3.us-east-1.amazonaws.test,"
                             "DNS:*.s3.eu-central-1.amazonaws.test,DNS:*.oss-cn-hangzhou.aliyuncs.test\\n' > ext.cnf && "
                             "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                             "-days 2 -extfile ext.cnf >/dev/null 2>&1"),
                  0);
        tls = " --cert " + d + "/srv.pem --key " + d + "/srv.key ";
        common = "HOME=" + d + "/home TESSARIN_CA_FILE=" + d + "/ca.pem TESSARIN_S3_DOMAIN=.amazonaws.test " +
                 "TESSARIN_OSS_DOMAIN=.aliyuncs.test TESSARIN_AWS_METADATA=127.0.0.1:1 " +
                 "TESSARIN_ALIYUN_METADATA=127.0.0.1:1 ";
    }
    // The store stand-in and a proxy tunnelling to it; the proxy's address for http_proxy.
    std::string startStore(const std::string& options) {
        store = std::make_unique<StandIn>(dir.file("store"), options + tls, dir.file("store.log"));
        EXPECT_FALSE(store->port.empty()) << testsupport::readFile(dir.file("store.log.err"));
        proxy = std::make_unique<ConnectProxy>(dir, "--to 127.0.0.1:" + store->port, dir.file("proxy.log"));
        EXPECT_FALSE(proxy->port.empty());
        return "http_proxy=http://127.0.0.1:" + proxy->port + " ";
    }
    std::string run(const std::string& input, const std::string& out) {
        return "-t 4 -r " + exampleReference() + " --interval chr1:10001-30000 -i " + input + " --algo ReadWriter " +
               dir.file(out);
    }
    std::string tls, common;
    std::unique_ptr<StandIn> store;
    std::unique_ptr<ConnectProxy> proxy;
};

TEST_F(DriverOverObjectStore, S3SignedReadsRegionsProfilesAndSecrets) {
    ASSERT_EQ(driver("", run(dir.file("reads.bam"), "local-region.bam")), 0) << log;
    const std::string local = content(dir.file("local-region.bam"));
    const std::string proxyEnv = startStore("--store s3 --domain .amazonaws.test --bucket-region eu-central-1 "
                                            "--keys AKID:SECRETMARKER1:TOKENMARKER2 --keys DEVID:devsecret");
    const std::string keys =
        "AWS_ACCESS_KEY_ID=AKID AWS_SECRET_ACCESS_KEY=SECRETMARKER1 AWS_SESSION_TOKEN=TOKENMARKER2 ";
    // Keys from the environment; the bucket's region learned from the 301 of the first request.
    ASSERT_EQ(driver(common + proxyEnv + keys, run("s3://bkt/reads.bam", "s3.bam")), 0) << log;
    EXPECT_TRUE(content(dir.file("s3.bam")) == local);
    const std::string tunnels = testsupport::readFile(dir.file("proxy.log"));
    EXPECT_NE(tunnels.find("CONNECT bkt.s3.us-east-1.amazonaws.test:443"), std::string::npos) << tunnels;
    EXPECT_NE(tunnels.find("CONNECT bkt.s3.eu-central-1.amazonaws.test:443"), std::string::npos) << tunnels;
    const std::string served = testsupport::readFile(dir.file("store.log"));
    EXPECT_NE(served.find("GET /reads.bam.bai"), std::string::npos) << served;
    EXPECT_NE(served.find("- 301 "), std::string::npos) << served;

    // A profile from the credentials file (AWS_PROFILE=dev).
    ASSERT_EQ(runCommand("mkdir -p " + dir.file("home/.aws")), 0);
    testsupport::writeFile(dir.file("home/.aws/credentials"),
                           "[default]\naws_access_key_id = X\naws_secret_access_key = Y\n"
                           "[dev]\naws_access_key_id = DEVID\naws_secret_access_key = devsecret\n");
    ASSERT_EQ(driver(common + proxyEnv + "AWS_PROFILE=dev AWS_DEFAULT_REGION=eu-central-1 ",
                     run("s3://bkt/reads.bam", "dev.bam")),
              0)
        << log;
    EXPECT_TRUE(content(dir.file("dev.bam")) == local);
    std::remove(dir.file("home/.aws/credentials").c_str());

    // A wrong secret: 403, the exchange dumped with the secrets hidden, nothing written.
    const std::string wrong =
        "AWS_ACCESS_KEY_ID=AKID AWS_SECRET_ACCESS_KEY=SECRETMARKER3 AWS_SESSION_TOKEN=TOKENMARKER2 ";
    EXPECT_NE(driver(common + proxyEnv + wrong, run("s3://bkt/reads.bam", "bad.bam")), 0);
    EXPECT_NE(log.find("Permission denied"), std::string::npos) << log;
    EXPECT_NE(log.find("s3://bkt/reads.bam"), std::string::npos) << log;
    EXPECT_NE(log.find("Response 403"), std::string::npos) << log;
    EXPECT_EQ(log.find("MARKER"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.bam")));
    // A missing object; an URL that is not bucket and key; no credentials at all.
    EXPECT_NE(driver(common + proxyEnv + keys, run("s3://bkt/none.bam", "n.bam")), 0);
    EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;
    EXPECT_EQ(log.find("MARKER"), std::string::npos) << log;
    EXPECT_NE(driver(common + proxyEnv + keys, run("s3://user@bkt/reads.bam", "u.bam")), 0);
    EXPECT_NE(driver(common + proxyEnv, run("s3://bkt/reads.bam", "c.bam")), 0);
    EXPECT_NE(log.find("No aws credential configured"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.bam")));
}

TEST_F(DriverOverObjectStore, OSSSignedReadsAndSecrets) {
    ASSERT_EQ(driver("", run(dir.file("reads.bam"), "local-region.bam")), 0) << log;
    const std::string local = content(dir.file("local-region.bam"));
    const std::string proxyEnv = startStore("--store oss --domain .aliyuncs.test --keys OID:OSSSECRETMARKER:OSSTOKENMARKER");
    ASSERT_EQ(runCommand("mkdir -p " + dir.file("home/.aliyun")), 0);
    auto configure = [&](const std::string& secret) {
        testsupport::writeFile(dir.file("home/.aliyun/config.json"),
                               R"({"current":"p","profiles":[{"name":"p","mode":"StsToken","access_key_id":"OID",)"
                               R"("access_key_secret":")" + secret + R"(","sts_token":"OSSTOKENMARKER",)"
                               R"("region_id":"cn-hangzhou"}]})" "\n");
    };
    configure("OSSSECRETMARKER");
    ASSERT_EQ(driver(common + proxyEnv, run("oss://bkt/reads.bam", "oss.bam")), 0) << log;
    EXPECT_TRUE(content(dir.file("oss.bam")) == local);
    EXPECT_NE(testsupport::readFile(dir.file("proxy.log")).find("CONNECT bkt.oss-cn-hangzhou.aliyuncs.test:443"),
              std::string::npos);
    EXPECT_EQ(log.find("MARKER"), std::string::npos) << log;
    configure("OSSSECRETMARKER-wrong");
    EXPECT_NE(driver(common + proxyEnv, run("oss://bkt/reads.bam", "bad.bam")), 0);
    EXPECT_NE(log.find("Permission denied"), std::string::npos) << log;
    EXPECT_EQ(log.find("MARKER"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.bam")));
    std::remove(dir.file("home/.aliyun/config.json").c_str());
    EXPECT_NE(driver(common + proxyEnv, run("oss://bkt/reads.bam", "c.bam")), 0);
    EXPECT_NE(log.find("No aliyun credential configured"), std::string::npos) << log;
}

}  // namespace

namespace {

TEST_F(DriverOverHTTP, RemoteInputWithoutIndexGetsOneInMemory) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
    ASSERT_TRUE(copyExample()) << log;
    ASSERT_EQ(runCommand("mkdir -p " + dir.file("noindex") + " && cp " + dir.file("reads.bam") + " " +
                         dir.file("noindex/")),
              0);
    auto server = start();
    const std::string region = " --interval chr1:10001-30000 ";
    ASSERT_EQ(driver("", "-r " + exampleReference() + region + "-i " + dir.file("reads.bam") + " --algo ReadWriter " +
                             dir.file("local-region.bam")),
              0)
        << log;
    ASSERT_EQ(driver("", "-r " + exampleReference() + region + "-i " + url(*server, "noindex/reads.bam") +
                             " --algo ReadWriter " + dir.file("built.bam")),
              0)
        << log;
    EXPECT_NE(log.find("the index is kept in memory"), std::string::npos) << log;
    EXPECT_TRUE(content(dir.file("built.bam")) == content(dir.file("local-region.bam")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("noindex/reads.bam.bai")));
}

}  // namespace

namespace {

// CRAM with its .crai, and QualCal with a known-sites VCF.gz and its .tbi, over http: the same output as from the
// local files.
TEST_F(DriverOverHTTP, CramAndTabixIndexedVcfOverHttp) {
    if (!testsupport::haveTool("samtools") || !testsupport::haveTool("bgzip") || !testsupport::haveTool("tabix"))
        GTEST_SKIP() << "samtools, bgzip or tabix is not installed";
    ASSERT_TRUE(copyExample()) << log;
    const std::string d = dir.path(), ref = exampleReference();
    ASSERT_EQ(runCommand("samtools view -C -T " + ref + " -o " + d + "/reads.cram " + d + "/reads.bam && samtools index " +
                         d + "/reads.cram"),
              0);
    auto server = start();
    const std::string region = " --interval chr1:10001-30000 ";
    ASSERT_EQ(driver("", "-t 8 -r " + ref + region + "-i " + d + "/reads.cram --algo ReadWriter " + d + "/lc.bam"), 0)
        << log;
    ASSERT_EQ(driver("", "-t 8 -r " + ref + region + "-i " + url(*server, "reads.cram") + " --algo ReadWriter " + d +
                             "/hc.bam"),
              0)
        << log;
    EXPECT_GT(content(d + "/lc.bam").size(), 1000u);
    EXPECT_TRUE(content(d + "/hc.bam") == content(d + "/lc.bam"));
    EXPECT_NE(testsupport::readFile(dir.file("server.log")).find("GET /reads.cram.crai"), std::string::npos);

    ASSERT_EQ(runCommand(std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-recal-bam " + d +
                         "/sim --pairs 300 --contig-length 20000 --snps 20 --seed 5 >/dev/null 2>&1"),
              0);
    const std::string qc = " --algo QualCal --cycle_val_max 150 -k ";
    ASSERT_EQ(driver("", "-t 4 -r " + d + "/sim.fa -i " + d + "/sim.bam" + qc + d + "/sim.vcf.gz " + d + "/local.table"),
              0)
        << log;
    ASSERT_EQ(driver("", "-t 4 -r " + d + "/sim.fa -i " + url(*server, "sim.bam") + qc + url(*server, "sim.vcf.gz") +
                             " " + d + "/http.table"),
              0)
        << log;
    EXPECT_GT(testsupport::readFile(d + "/local.table").size(), 1000u);
    EXPECT_TRUE(testsupport::readFile(d + "/http.table") == testsupport::readFile(d + "/local.table"));
    EXPECT_NE(testsupport::readFile(dir.file("server.log")).find("GET /sim.vcf.gz.tbi"), std::string::npos);
}

}  // namespace

namespace {

// nginx (a real server) over http and https: the same output as the local run, and the bytes of our stream at
// random ranges equal those curl -r fetches.
TEST_F(DriverOverHTTP, NginxAndCurlAgree) {
    if (!testsupport::haveTool("nginx") && access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    if (!testsupport::haveTool("curl") || !testsupport::haveTool("openssl") || !testsupport::haveTool("samtools"))
        GTEST_SKIP() << "curl, openssl or samtools is not installed";
    ASSERT_TRUE(copyExample()) << log;
    const std::string d = dir.path(), ref = exampleReference();
    ASSERT_EQ(runCommand("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                         "-days 2 -subj /CN=TestCA >/dev/null 2>&1 && "
                         "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
                         ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
                         "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                         "-days 2 -extfile ext.cnf >/dev/null 2>&1 && mkdir -p logs tmp"),
              0);
    const std::string httpPort = std::to_string(freePort()), httpsPort = std::to_string(freePort());
    testsupport::writeFile(
        d + "/nginx.conf",
        "user root;\nworker_processes 2;\npid " + d + "/nginx.pid;\nerror_log " + d + "/logs/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n  access_log " + d + "/logs/access.log;\n  client_body_temp_path " + d + "/tmp;\n"
        "  proxy_temp_path " + d + "/tmp;\n  fastcgi_temp_path " + d + "/tmp;\n  uwsgi_temp_path " + d + "/tmp;\n"
        "  scgi_temp_path " + d + "/tmp;\n"
        "  server { listen 127.0.0.1:" + httpPort + "; root " + d + "; }\n"
        "  server { listen 127.0.0.1:" + httpsPort + " ssl; ssl_certificate " + d + "/srv.pem; ssl_certificate_key " +
        d + "/srv.key; root " + d + "; }\n}\n");
    const std::string nginx = testsupport::haveTool("nginx") ? "nginx" : "/usr/sbin/nginx";
    std::string out;
    runCommand(nginx + " -p " + d + " -e " + d + "/logs/error.log -c " + d + "/nginx.conf -g 'daemon off;' "
               ">/dev/null 2>&1 & echo $!",
               &out);
    const int pid = atoi(out.c_str());
    // nginx is not our child (the shell that started it has ended): it is gone once it no longer answers a signal
    // or is left as a zombie. Waited for, so that it writes nothing into the directory as it is removed.
    struct Stop {
        int pid;
        ~Stop() {
            if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
            for (int i = 0; i < 250 && kill(pid, 0) == 0; ++i) {
                const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
                const size_t close = stat.rfind(')');
                if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return;
                usleep(20000);
            }
        }
    } stop{pid};
    const std::string httpBase = "http://127.0.0.1:" + httpPort + "/";
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        usleep(50000);
        up = runCommand("curl -sf -o /dev/null " + httpBase + "reads.bam.bai") == 0;
    }
    ASSERT_TRUE(up) << testsupport::readFile(d + "/logs/error.log");

    const std::string region = " --interval chr1:10001-30000 ";
    ASSERT_EQ(driver("", "-r " + ref + region + "-i " + dir.file("reads.bam") + " --algo ReadWriter " + d + "/lr.bam"), 0);
    ASSERT_EQ(driver("", "-t 8 -r " + ref + region + "-i " + httpBase + "reads.bam --algo ReadWriter " + d + "/nr.bam"), 0)
        << log;
    EXPECT_TRUE(content(d + "/nr.bam") == content(d + "/lr.bam"));
    ASSERT_EQ(driver("TESSARIN_CA_FILE=" + d + "/ca.pem", "-t 8 -r " + ref + " -i https://127.0.0.1:" + httpsPort +
                                                              "/reads.bam --algo ReadWriter " + d + "/ns.bam"),
              0)
        << log;
    EXPECT_TRUE(content(d + "/ns.bam") == content(dir.file("local.bam")));

    std::unique_ptr<IOHandle> f(IOHandle::create((httpBase + "reads.bam").c_str(), "r"));
    ASSERT_TRUE(f);
    std::mt19937 rng(11);
    for (int i = 0; i < 8; ++i) {
        const int64_t first = rng() % f->size(), length = 1 + rng() % 70000;
        std::string ours(static_cast<size_t>(length), '\0');
        ASSERT_EQ(f->seek(first, 0), first);
        int64_t got = 0;
        for (int64_t k; got < length && (k = f->read(&ours[got], length - got)) > 0;) got += k;
        ours.resize(static_cast<size_t>(got));
        std::string theirs;
        runCommand("curl -sf -r " + std::to_string(first) + "-" + std::to_string(first + length - 1) + " " + httpBase +
                       "reads.bam",
                   &theirs);
        EXPECT_TRUE(ours == theirs) << first << "+" << length;
    }
}

}  // namespace
