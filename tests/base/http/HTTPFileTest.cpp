// HTTPFile and the client on a loopback server (tests/support/http_standin.py): whole and ranged reads, seeks
// and dup against the file's bytes, connections kept and reused, the errors of a missing or forbidden object,
// retried transient faults, refused wrong ranges, and end to end through the driver over http and verified
// https (certificates made here with openssl), a silent server under a short timeout included.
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
#include <random>
#include <string>
#include <vector>

#include "base/http/HTTPClient.h"
#include "base/http/HTTPFile.h"
#include "base/io/IOHandle.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// A stand-in server on a free port, stopped with the object.
class StandIn {
public:
    StandIn(const std::string& dir, const std::string& extra, const std::string& log) {
        const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/tests/support/http_standin.py";
        const std::string portFile = log + ".port";
        const std::string cmd = "/usr/bin/python3 " + script + " " + dir + " --log " + log + " " + extra + " > " +
                                portFile + " 2>" + log + ".err & echo $!";
        std::string out;
        runCommand(cmd, &out);
        pid_ = atoi(out.c_str());
        for (int i = 0; i < 100 && port.empty(); ++i) {
            usleep(50000);
            std::string text = testsupport::readFile(portFile);
            if (!text.empty() && text.back() == '\n') port = text.substr(0, text.size() - 1);
        }
    }
    ~StandIn() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    std::string port;

private:
    int pid_ = 0;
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

TEST_F(DriverOverHTTP, ThroughProxies) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
    ASSERT_TRUE(copyExample()) << log;
    const std::string ref = exampleReference(), local = content(dir.file("local.bam"));
    auto server = start();
    const std::string input = " -i " + url(*server, "reads.bam") + " --algo ReadWriter ";

    // An HTTP proxy that asks for Basic credentials: the second CONNECT carries them, and the output is the same.
    const std::string proxyLog = dir.file("proxy.log");
    std::string out;
    runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                   "/tests/support/connect_proxy.py --basic user:pw --log " + proxyLog + " > " + dir.file("pport") +
                   " 2>/dev/null & echo $!",
               &out);
    const int proxyPid = atoi(out.c_str());
    std::string proxyPort;
    for (int i = 0; i < 100 && proxyPort.empty(); ++i) {
        usleep(50000);
        const std::string t = testsupport::readFile(dir.file("pport"));
        if (!t.empty() && t.back() == '\n') proxyPort = t.substr(0, t.size() - 1);
    }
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
    kill(proxyPid, SIGKILL);

    // SOCKS5 with a user and password (microsocks).
    if (!testsupport::haveTool("microsocks")) GTEST_SKIP() << "microsocks is not installed";
    const int socksPort = freePort();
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
