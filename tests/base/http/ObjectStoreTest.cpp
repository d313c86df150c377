// Object-store signing and credentials: the digest helpers against published vectors, SigV4 against
// python3-botocore's signer with a fixed clock, the S3 signer's host, header and redirect rules, the OSS string to
// sign, the INI and JSON profile readers, the credential sources and their messages, and the two metadata
// services on a loopback stand-in (role name, expiry, refresh, region).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/LoopbackServer.h"
#include "base/http/ObjectStore.h"
#include "support/TestSupport.h"

namespace {

using testsupport::errorOf;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::writeFile;

// The signing tests pass this as the request time, so dates and signatures come out the same on
// each run.
constexpr int64_t kFixedTime = 1696515303;  // 20231005T141503Z

using Vars = std::map<std::string, const char*>;

// Sets environment variables for the life of the object (nullptr: unset), restoring them afterwards.
class EnvGuard {
public:
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may not survive a later setenv.
    explicit EnvGuard(std::map<std::string, const char*> values) {
        for (const auto& [name, value] : values) {
            const char* old = getenv(name.c_str());
            // An absent variable is kept apart from an empty one: the first is unset again at the
            // end, the second is set back to empty.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    // Locals are destroyed in reverse order, so several guards in one scope peel off one by one
    // and the values from before the first guard come back.
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) set(name, value ? value->c_str() : nullptr);
    }

private:
    static void set(const std::string& name, const char* value) {
        // setenv copies the text, so value has to live only until the call returns. The 1 makes it
        // replace a value that exists.
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the credential records read, unset, with HOME pointing at an empty folder.
std::map<std::string, const char*> cleanEnvironment(const std::string& home) {
    std::map<std::string, const char*> env;
    // The null entries make EnvGuard unset these names, so the keys and profiles of the machine
    // running the tests cannot change a result.
    for (const char* name : {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ACCESS_KEY_ID",
                             "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION", "ALI_PROFILE",
                             "TESSARIN_AWS_METADATA", "TESSARIN_ALIYUN_METADATA"})
        env[name] = nullptr;
    // Keeps a pointer into the caller's string, not a copy: the string behind home must live until
    // the last EnvGuard has been built from this map.
    env["HOME"] = home.c_str();
    return env;
}

void setMtime(const std::string& path, int64_t seconds) {
    // The "@" makes touch read the number as seconds since the epoch, the unit of the stamps that
    // the tests compare with.
    const std::string cmd = "touch -d @" + std::to_string(seconds) + " " + path;
    ASSERT_EQ(runCommand(cmd), 0);
}

TEST(ObjectStoreHelpers, DigestsAndEncodings) {
    EXPECT_EQ(toHex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The lines are joined by a newline with none after the last one. A trailing newline would
    // change every digest built from lines.
    EXPECT_EQ(toHex(sha256Lines({"a", "b"})), toHex(sha256("a\nb")));
    // RFC 4231 test case 2.
    EXPECT_EQ(toHex(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The HMAC helpers return raw bytes, not hex, so one result can serve as the key of the next
    // step, as SigV4 key derivation needs.
    EXPECT_EQ(hmacSha256Lines("Jefe", {"what do ya", "want"}), hmacSha256("Jefe", "what do ya\nwant"));
    EXPECT_EQ(hmacSha1Base64("key", "The quick brown fox jumps over the lazy dog"), "3nybhbi3iqa8ino29wqQcBydtNk=");
    EXPECT_EQ(md5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    // The length is given because the first byte is zero and would end a C string at once. Small
    // bytes keep their leading zero, and high ones must not be sign-extended.
    EXPECT_EQ(toHex(std::string("\x00\x9f\xff", 3)), "009fff");
    // Bytes outside ASCII pass through unchanged, so UTF-8 text is not damaged by lowering.
    EXPECT_EQ(toLower("AbC-\xc3\x89"), "abc-\xc3\x89");
    EXPECT_EQ(toUpper("get"), "GET");
    EXPECT_EQ(trim(" \t a b \t"), "a b");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_TRUE(endsWith("b.s3.x.amazonaws.com", ".amazonaws.com"));
    // A suffix longer than the text has to give false; subtracting the lengths without a check
    // would wrap.
    EXPECT_FALSE(endsWith("com", ".amazonaws.com"));
    const std::string bytes("\x01\x02\xfe\xff", 4);
    EXPECT_EQ(base64Line(bytes), "AQL+/w==");
    // The output vector is sized to the text and the return value counts the real bytes:
    // "AQL+/w==" has 8 characters, giving a vector of 8 with 4 valid bytes. Callers must use the
    // count, not out.size().
    for (const std::string& text : {std::string("AQL+/w=="), std::string("AQL+"), std::string("")}) {
        std::vector<unsigned char> out;
        const size_t n = base64Decode(text, out);
        EXPECT_EQ(out.size(), text.size());
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), bytes.substr(0, n)) << text;
        EXPECT_EQ(n, text == "AQL+/w==" ? 4u : text.empty() ? 0u : 3u) << text;
    }
}

// The host holds only the bucket, which the signers extend to the full service host. The method is
// lower case so that the tests see the signers raise it.
HTTPRequest objectRequest(const std::string& bucket, const std::string& key) {
    HTTPRequest r;
    r.method = "get";
    r.scheme = "https";
    r.host = bucket;
    r.path = key;
    return r;
}

TEST(S3Signing, MatchesBotocore) {
    // The import is tried in a separate interpreter, and a non-zero exit skips the test instead of
    // failing it where the module is absent.
    if (runCommand("/usr/bin/python3 -c 'import botocore' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-botocore is not installed";
    testsupport::TempDir dir;
    // Runs without and with a session token. The characters "/", "+" and "=" in the token would
    // show any unwanted encoding of header values.
    for (const char* token : {"", "TOKEN/with+chars="}) {
        HTTPRequest r = objectRequest("my-bucket", "/dir/reads%20one.bam");
        r.headers["Content-Type"] = "application/octet-stream";
        r.headers["Range"] = "bytes=0-99";
        // The canonical form trims blanks around a value, so this header gives a wrong signature
        // if the signer hashes it untrimmed.
        r.headers["x-amz-meta-a"] = " \t padded value\t ";
        signS3Request(r, "s3", "ap-south-1", {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token},
                      kFixedTime);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.host, "my-bucket.s3.ap-south-1.amazonaws.com");
        EXPECT_EQ(r.headers["X-Amz-Date"], "20231005T141503Z");
        // botocore's signer over the headers we signed, at our request time.
        std::string lines;
        // One header per line, name and value parted by a tab. The script splits at the first tab
        // only, so the tabs inside the padded value survive.
        for (const auto& [name, value] : r.headers) lines += name + "\t" + value + "\n";
        writeFile(dir.file("headers"), lines);
        // The script rebuilds the Authorization value from our own headers. It keeps just those
        // named in our SignedHeaders, takes our date as the timestamp and leaves hashing and key
        // derivation to botocore, so a difference points to our canonical form or our key.
        writeFile(dir.file("sign.py"),
                  "import sys\n"
                  "from botocore.auth import S3SigV4Auth\n"
                  "from botocore.awsrequest import AWSRequest\n"
                  "from botocore.credentials import Credentials\n"
                  "h = dict(l.split('\\t', 1) for l in open(sys.argv[1]).read().splitlines())\n"
                  "auth = h.pop('Authorization')\n"
                  "signed = auth.split('SignedHeaders=')[1].split(',')[0].split(';')\n"
                  "keep = {k: v for k, v in h.items() if k.lower() in signed}\n"
                  "req = AWSRequest(method='GET', url='https://' + h['Host'] + sys.argv[2], headers=keep)\n"
                  "req.context['timestamp'] = h['X-Amz-Date']\n"
                  "a = S3SigV4Auth(Credentials('AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY', "
                  "sys.argv[3] or None), 's3', 'ap-south-1')\n"
                  "cr = a.canonical_request(req)\n"
                  "print('AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/' + a.credential_scope(req) + ', SignedHeaders=' "
                  "+ a.signed_headers(a.headers_to_sign(req)) + ', Signature=' + "
                  "a.signature(a.string_to_sign(req, cr), req))\n");
        std::string expected;
        ASSERT_EQ(runCommand("/usr/bin/python3 " + dir.file("sign.py") + " " + dir.file("headers") + " '" + r.path +
                                 "' '" + token + "'",
                             &expected),
                  0);
        // The newline matches the one that Python's print adds to the expected text.
        EXPECT_EQ(r.headers["Authorization"] + "\n", expected);
        // Checked on its own because the script trusts our list of signed headers: one we forgot
        // to sign would drop out on both sides and still match. Names are lower case and sorted,
        // the token is added only when there is one, and Range stays unsigned.
        const std::string signedList = *token ? "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-a;"
                                                "x-amz-security-token"
                                              : "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-a";
        EXPECT_NE(r.headers["Authorization"].find("SignedHeaders=" + signedList + ","), std::string::npos);
    }
}

TEST(S3Signing, HostHeadersAndResigning) {
    const CloudKeys withToken{"id", "secret", "tok"}, plain{"id", "secret", ""};
    HTTPRequest r = objectRequest("b", "/k");
    signS3Request(r, "s3", "eu-west-1", withToken, kFixedTime);
    EXPECT_EQ(r.host, "b.s3.eu-west-1.amazonaws.com");
    EXPECT_EQ(r.headers["Host"], r.host);
    // The request has no body, so the content hash is the digest of the empty string.
    EXPECT_EQ(r.headers["X-Amz-Content-SHA256"], toHex(sha256("")));
    EXPECT_EQ(r.headers["X-Amz-Security-Token"], "tok");
    const std::string first = r.headers["Authorization"];
    // Searching backwards from position 0 finds the text only at the start, so this checks the
    // prefix and leaves the signature open. The scope is made of day, region, service and a fixed
    // ending.
    EXPECT_EQ(first.rfind("AWS4-HMAC-SHA256 Credential=id/20231005/eu-west-1/s3/aws4_request, SignedHeaders=host;"
                          "x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature=",
                          0),
              0u)
        << first;
    // Signed again later without a token: the host is kept, the old token header stays and is signed.
    signS3Request(r, "s3", "eu-west-1", plain, kFixedTime + 60);
    // A host that is already complete is not extended again, which lets a retry sign the same
    // request object.
    EXPECT_EQ(r.host, "b.s3.eu-west-1.amazonaws.com");
    // Sixty seconds more moves the minute from 15 to 16, so the date header is replaced and not
    // kept from the first signing.
    EXPECT_EQ(r.headers["X-Amz-Date"], "20231005T141603Z");
    EXPECT_EQ(r.headers["X-Amz-Security-Token"], "tok");
    EXPECT_NE(r.headers["Authorization"].find("x-amz-security-token, Signature="), std::string::npos);
    EXPECT_NE(r.headers["Authorization"], first);
    // The signing key depends on secret, date, region and service.
    HTTPRequest a = objectRequest("b", "/k"), b = objectRequest("b", "/k");
    // Both requests share path, region and time, so the secret is the sole difference that can
    // separate the two signatures.
    signS3Request(a, "s3", "eu-west-1", plain, kFixedTime);
    signS3Request(b, "s3", "eu-west-1", {"id", "other", ""}, kFixedTime);
    EXPECT_NE(a.headers["Authorization"], b.headers["Authorization"]);
}

TEST(S3Signing, RedirectLearnsRegionAndEndpoint) {
    // A null pointer is enough here: the test calls redirect and reads region, and it signs with
    // explicit keys instead of going through auth.
    AWSCredentials* none = nullptr;
    // With a region header the region is stored and an Amazon host is cut back to the bucket,
    // while "plainhost" is kept whole. Without the header, an Endpoint in the error body becomes
    // the new host and the region stays empty. With neither, nothing changes.
    struct Case {
        const char* host;
        const char* regionHeader;  // nullptr: none
        const char* body;
        const char* hostAfter;
        const char* regionAfter;
    } cases[] = {
        {"b.s3.us-east-1.amazonaws.com", "eu-central-1", "", "b", "eu-central-1"},
        {"b.s3.us-east-1.amazonaws.com", nullptr, "", "b.s3.us-east-1.amazonaws.com", ""},
        {"plainhost", "eu-central-1", "", "plainhost", "eu-central-1"},
        {"my.s3.bucket.s3.us-east-1.amazonaws.com", "us-west-2", "", "my", "us-west-2"},
        {"b.s3.us-east-1.amazonaws.com", nullptr,
         "<Error><Code>PermanentRedirect</Code><Endpoint>b.s3.eu-west-2.amazonaws.com</Endpoint></Error>",
         "b.s3.eu-west-2.amazonaws.com", ""},
    };
    for (const Case& c : cases) {
        AWSAuth auth(none, "s3");
        HTTPRequest r = objectRequest(c.host, "/k");
        HTTPResponse response;
        response.status = 301;
        // The header is left out for a null entry, since an absent header and an empty one are
        // different inputs.
        if (c.regionHeader) response.headers["x-amz-bucket-region"] = c.regionHeader;
        response.content = c.body;
        auth.redirect(r, response);
        EXPECT_EQ(r.host, c.hostAfter) << c.host;
        EXPECT_EQ(auth.region, c.regionAfter) << c.host;
    }
    // The next signing rebuilds the host for the learned region.
    AWSAuth auth(none, "s3");
    HTTPRequest r = objectRequest("b", "/k");
    signS3Request(r, "s3", "us-east-1", {"id", "s", ""}, kFixedTime);
    HTTPResponse response;
    response.headers["x-amz-bucket-region"] = "eu-central-1";
    // Cuts the host back to "b". Without that step the next signing would keep the complete host
    // of the old region, as it does for a host that is already extended.
    auth.redirect(r, response);
    signS3Request(r, "s3", auth.region, {"id", "s", ""}, kFixedTime);
    EXPECT_EQ(r.host, "b.s3.eu-central-1.amazonaws.com");
    EXPECT_NE(r.headers["Authorization"].find("/eu-central-1/s3/aws4_request"), std::string::npos);
}

TEST(OSSSigning, StringToSign) {
    const std::string date = "Thu, 05 Oct 2023 14:15:03 GMT";
    // Each row gives a request and the text its signature must cover. Content headers without a
    // body are dropped, so both their lines stay empty. A bare parameter "acl" is signed as
    // "acl=", and in "z=1&a=2&a=3" the names are sorted and the first value of a repeated one
    // counts, giving "a=2&z=1". An empty path is signed as "/b/".
    struct Case {
        const char* host;
        const char* path;
        const char* query;
        const char* token;
        std::map<std::string, std::string> headers;
        const char* hostAfter;
        const char* toSign;
    } cases[] = {
        {"b", "/k.bam", "", "", {{"Content-Type", "x"}, {"Content-MD5", "y"}, {"X-OSS-Security-Token", "old"}},
         "b.oss-cn-hangzhou.aliyuncs.com", "GET\n\n\nDATE\n/b/k.bam"},
        {"b", "/k", "", "tok", {}, "b.oss-cn-hangzhou.aliyuncs.com", "GET\n\n\nDATE\nx-oss-security-token:tok\n/b/k"},
        {"b.oss-cn-beijing.aliyuncs.com", "", "", "", {}, "b.oss-cn-beijing.aliyuncs.com", "GET\n\n\nDATE\n/b/"},
        {"b", "/k", "acl", "", {}, "b.oss-cn-hangzhou.aliyuncs.com", "GET\n\n\nDATE\n/b/k?acl="},
        {"b", "/k", "z=1&a=2&a=3", "", {}, "b.oss-cn-hangzhou.aliyuncs.com", "GET\n\n\nDATE\n/b/k?a=2&z=1"},
        {"b", "/k", "", "", {{"x-oss-meta-a", " 1 "}, {"X-Oss-Meta-B", "2"}}, "b.oss-cn-hangzhou.aliyuncs.com",
         "GET\n\n\nDATE\nx-oss-meta-b:2\nx-oss-meta-a: 1 \n/b/k"},
    };
    for (const Case& c : cases) {
        HTTPRequest r = objectRequest(c.host, c.path);
        r.query = c.query;
        r.headers = c.headers;
        const CloudKeys keys{"id", "secret", c.token};
        signOSSRequest(r, "oss", "cn-hangzhou", keys, kFixedTime);
        std::string toSign = c.toSign;
        // DATE stands for the date so the rows stay short; the first match is replaced, and no row
        // has that word earlier.
        toSign.replace(toSign.find("DATE"), 4, date);
        EXPECT_EQ(r.headers["Date"], date);
        EXPECT_EQ(r.host, c.hostAfter);
        EXPECT_EQ(r.headers["Host"], c.hostAfter);
        // The text to sign cannot be read back from the request, so it is compared through its
        // signature. The message prints the expected text because two differing hashes would
        // explain nothing.
        EXPECT_EQ(r.headers["Authorization"], "OSS id:" + hmacSha1Base64("secret", toSign)) << c.toSign;
        EXPECT_EQ(r.headers.count("Content-MD5") + r.headers.count("Content-Type"), 0u);
        // Unlike the S3 signer, this one removes a token header left from earlier keys: the first
        // row starts with "old" and must end without one.
        EXPECT_EQ(r.headers.count("X-OSS-Security-Token"), *c.token ? 1u : 0u);
        EXPECT_FALSE(r.path.empty());
    }
    // A body: Content-MD5 and Content-Type (created empty) are signed; "-internal" regions get the internal host.
    HTTPRequest r = objectRequest("b", "/k");
    // Lower case again, to see that the signed text starts with "PUT".
    r.method = "put";
    r.body = "data";
    signOSSRequest(r, "oss", "cn-beijing-internal", {"id", "secret", ""}, kFixedTime);
    EXPECT_EQ(r.host, "b.oss-cn-beijing-internal.aliyuncs.com");
    // The signed lines are method, content digest, content type and date, then the resource. The
    // empty type gives the blank line between digest and date.
    EXPECT_EQ(r.headers["Authorization"],
              "OSS id:" + hmacSha1Base64("secret", "PUT\n" + md5Base64("data") + "\n\n" + date + "\n/b/k"));
    EXPECT_EQ(r.headers.count("Content-Type"), 1u);
}

TEST(AWSCredentialFiles, ProfileSections) {
    testsupport::TempDir dir;
    const std::string path = dir.file("config");
    // The sample mixes the forms the reader has to accept: blanks inside the brackets, a colon in
    // place of the equals sign, a "#" within a value, and indented lines that continue the value
    // above them. The last section holds a line that is no pair at all.
    writeFile(path,
              "# comment\n"
              "[default]\n"
              "region = us-west-2\n"
              "[  profile dev  ]\n"
              "region: eu-west-1\n"
              "aws_access_key_id=AK # not a comment\n"
              "s3 =\n"
              "    max_concurrent_requests = 20\n"
              "  ; not a comment either = 1\n"
              "output = json\n"
              "[broken]\n"
              "a = 1\n"
              "no separator here\n"
              "b = 2\n");
    std::map<std::string, std::string> dev, def, broken, none;
    // The result is 0 when the section was read, 1 when the stamp made reading needless and -1 on
    // failure. The malformed section further down does not disturb this one.
    EXPECT_EQ(loadProfileSection(path, "profile dev", dev), 0);
    EXPECT_EQ(dev["region"], "eu-west-1");
    EXPECT_EQ(dev["aws_access_key_id"], "AK # not a comment");
    // The value after "s3 =" is empty, and the continuation is trimmed and joined with a newline,
    // hence the leading one.
    EXPECT_EQ(dev["s3"], "\nmax_concurrent_requests = 20");  // the indented ";" line is a comment
    EXPECT_EQ(dev["output"], "json");
    EXPECT_EQ(loadProfileSection(path, "default", def), 0);
    // Comparing the whole map shows that keys of the following sections do not leak into this one.
    EXPECT_EQ(def, (std::map<std::string, std::string>{{"region", "us-west-2"}}));
    // Reading stops at the bad line: "a" is already stored and "b" is not. After -1 the map may be
    // half filled, so a caller has to look at the result first.
    EXPECT_EQ(loadProfileSection(path, "broken", broken), -1);
    EXPECT_EQ(broken, (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(loadProfileSection(dir.file("missing"), "default", none), -1);
    // The stamp: a file not modified since, or modified within 300 s of the stamp's time, is not read again.
    const int64_t old = time(nullptr) - 1000;
    setMtime(path, old);
    // Zero means nothing was read yet. A successful read stores the file's modification time here
    // for the next call to compare with.
    int64_t stamp = 0;
    EXPECT_EQ(loadProfileSection(path, "default", none, &stamp), 0);
    EXPECT_EQ(stamp, old);
    EXPECT_EQ(loadProfileSection(path, "default", none, &stamp), 1);
    // From 1000 to 900 seconds ago makes the file newer than the stamp while both stay outside the
    // window, so it is read again.
    setMtime(path, time(nullptr) - 900);
    EXPECT_EQ(loadProfileSection(path, "default", none, &stamp), 0);
    int64_t recent = time(nullptr) - 10;
    // The file does not exist and the answer is still 1, so a stamp only 10 seconds old ends the
    // call before the file matters.
    EXPECT_EQ(loadProfileSection(dir.file("missing"), "default", none, &recent), 1);
    setMtime(path, 0);
    int64_t zero = 0;
    // A file time equal to the stamp counts as unchanged, even when both are zero.
    EXPECT_EQ(loadProfileSection(path, "default", none, &zero), 1);
}

TEST(AWSCredentialFiles, SourcesPrecedenceAndMessages) {
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file(".aws").c_str(), 0700), 0);
    // The metadata source is left out, so these tests ask no service and their results do not
    // depend on the host being a cloud instance.
    const int noMetadata = AWSCredentials::kFiles | AWSCredentials::kEnvironment;
    auto env = cleanEnvironment(dir.path());
    {
        // The guards in this block pile up: each adds to or overrides the one before, and the last
        // restores first when the block ends.
        EnvGuard guard(env);
        EXPECT_EQ(errorOf([&] { AWSCredentials c(noMetadata); }), "No aws credential configured");
        // One half of the key pair alone is reported as a mistake of its own, not as missing
        // credentials.
        EnvGuard secretOnly(Vars{{"AWS_SECRET_ACCESS_KEY", "s"}});
        EXPECT_EQ(errorOf([&] { AWSCredentials c(noMetadata); }),
                  "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
        // Empty values count as unset: with both empty the message is again the one for no
        // credentials.
        EnvGuard bothEmpty(Vars{{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}});
        EXPECT_EQ(errorOf([&] { AWSCredentials c(noMetadata); }), "No aws credential configured");
        // A file named by a variable must load. The default file under HOME is absent here too,
        // yet that was passed over without an error in the cases above.
        EnvGuard badConfig(Vars{{"AWS_CONFIG_FILE", "/nonexistent/config"}});
        EXPECT_EQ(errorOf([&] { AWSCredentials c(noMetadata); }), "Failed to load from AWS_CONFIG_FILE /nonexistent/config");
    }
    // Both files hold keys for the default profile under different names, so the key that comes
    // out tells which file it was read from.
    writeFile(dir.file(".aws/config"),
              "[default]\nregion = us-west-2\naws_access_key_id = CFG\naws_secret_access_key = CFGS\n"
              "[profile dev]\nregion = eu-west-1\n"
              "[profile default]\nregion = ap-east-1\n");
    writeFile(dir.file(".aws/credentials"), "[default]\naws_access_key_id = FILE\naws_secret_access_key = FILES\n"
                                            "[dev]\naws_access_key_id = DEV\naws_secret_access_key = DEVS\n"
                                            "aws_session_token = DEVT\n");
    const std::string credentials = dir.file(".aws/credentials");
    // Aged so that the later change to 900 seconds ago is newer than this and still outside the
    // 300-second window.
    setMtime(credentials, time(nullptr) - 1000);
    EnvGuard guard(env);
    {
        AWSCredentials c(noMetadata);
        // The credentials file wins over the keys in the config file, while the region comes from
        // the config file, the only one that has it.
        EXPECT_EQ(c.keys()->accessKeyId, "FILE");
        EXPECT_EQ(c.region, "us-west-2");
        EXPECT_EQ(c.credentialSource, credentials);
        EXPECT_EQ(c.configSection, "default");
    }
    {
        // A named profile is "[profile dev]" in the config file but plain "[dev]" in the
        // credentials file, so both spellings must be tried for keys and region to arrive
        // together.
        EnvGuard dev(Vars{{"AWS_PROFILE", "dev"}});
        AWSCredentials c(noMetadata);
        EXPECT_EQ(c.keys()->accessKeyId, "DEV");
        EXPECT_EQ(c.keys()->sessionToken, "DEVT");
        EXPECT_EQ(c.region, "eu-west-1");
        EnvGuard named(Vars{{"AWS_PROFILE", "default"}});
        AWSCredentials d(noMetadata);
        // Naming the default profile selects "[profile default]", if it exists, ahead of
        // "[default]". Without the variable the plain section was used, as the us-west-2 region
        // above shows.
        EXPECT_EQ(d.configSection, "profile default");
        EXPECT_EQ(d.region, "ap-east-1");
        // The region variable overrides the ap-east-1 that the selected section would give.
        EnvGuard region(Vars{{"AWS_DEFAULT_REGION", "sa-east-1"}});
        EXPECT_EQ(AWSCredentials(noMetadata).region, "sa-east-1");
    }
    {
        EnvGuard badFile(Vars{{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"}});
        EXPECT_EQ(errorOf([&] { AWSCredentials c(noMetadata); }),
                  "Failed to load from AWS_SHARED_CREDENTIALS_FILE /nonexistent/credentials");
    }
    // The environment wins at construction; a changed credentials file replaces the keys at the next refresh.
    EnvGuard keys(Vars{{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVS"}, {"AWS_SESSION_TOKEN", "ENVT"}});
    AWSCredentials c(noMetadata);
    EXPECT_EQ(c.keys()->accessKeyId, "ENV");
    EXPECT_EQ(c.keys()->sessionToken, "ENVT");
    // The credentials file has not changed since construction, so refresh succeeds without
    // touching the keys from the environment.
    EXPECT_EQ(c.refresh(), 1);
    EXPECT_EQ(c.keys()->accessKeyId, "ENV");
    writeFile(credentials, "[default]\naws_access_key_id = NEW\naws_secret_access_key = NEWS\n");
    // Newer than the time recorded before and older than 300 seconds, the two conditions for the
    // file to be read again.
    setMtime(credentials, time(nullptr) - 900);
    EXPECT_EQ(c.refresh(), 1);
    EXPECT_EQ(c.keys()->accessKeyId, "NEW");
    // The new file has no token, so the old one must be cleared. A token belongs to its own key
    // pair, and requests signed with a mix would be refused.
    EXPECT_EQ(c.keys()->sessionToken, "");
    std::remove(credentials.c_str());
    setMtime(dir.file(".aws/config"), time(nullptr) - 900);
    // Drops the remembered time, so refresh cannot answer from the stamp and has to try the
    // deleted file.
    c.stamp = 0;
    EXPECT_EQ(c.refresh(), 0);  // unreadable now: the old keys stay
    // The config file still offers its own keys, yet refresh does not fall back to them.
    EXPECT_EQ(c.keys()->accessKeyId, "NEW");
}

TEST(AliyunCredentialFiles, ProfilesModesAndMessages) {
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file(".aliyun").c_str(), 0700), 0);
    const std::string config = dir.file(".aliyun/config.json");
    // Gives each version of the file an age of 1000 seconds, so later steps can make it newer
    // without entering the 300-second window.
    auto write = [&](const std::string& text) {
        writeFile(config, text);
        setMtime(config, time(nullptr) - 1000);
    };
    std::map<std::string, std::string> map;
    // An empty profile argument means the one named by "current". The profiles may be an array or
    // an object, whose values are searched in the same way. A profile without a name, no "current"
    // to go by, a number in place of a profile and a top-level array all give -1.
    struct Case {
        const char* text;
        const char* profile;
        int result;
        const char* id;
    } cases[] = {
        {R"({"current":"p","profiles":[{"name":"q","access_key_id":"Q"},{"name":"p","access_key_id":"P","n":1}]})",
         "", 0, "P"},
        {R"({"current":"p","profiles":{"a":{"name":"q","access_key_id":"Q"}}})", "q", 0, "Q"},
        {R"({"current":"p","profiles":[{"access_key_id":"X"}]})", "", -1, ""},
        {R"({"profiles":[{"name":"p","access_key_id":"P"}]})", "", -1, ""},
        {R"({"current":"p","profiles":[3]})", "", -1, ""},
        {"{\"current\":\"p\",\n\"profiles\":[{\"name\":\"p\",\"access_key_id\":\"P\"}]}", "", -1, ""},
        {R"([1,2])", "", -1, ""},
    };
    for (const Case& c : cases) {
        write(c.text);
        // The map is shared by the cases, so an id left from the last one could hide a failed
        // load.
        map.clear();
        EXPECT_EQ(loadAliyunProfile(config, c.profile, map), c.result) << c.text;
        // Indexing a missing key creates an empty string, which is what the failing rows expect.
        EXPECT_EQ(map["access_key_id"], c.id) << c.text;
        if (c.result == 0) {
            // The number field "n" is skipped without failing the load; string fields are kept.
            EXPECT_EQ(map.count("n"), 0u);
        }
    }
    const int noMetadata = AliyunCredentials::kFiles | AliyunCredentials::kEnvironment;
    auto env = cleanEnvironment(dir.path());
    EnvGuard guard(env);
    // The mode is compared with its case, so "ak" is refused, and a missing mode is reported as an
    // empty name. AK needs both halves of the key, and EcsRamRole has no source of keys while
    // metadata is off. A working profile without a region gets cn-hangzhou.
    struct ModeCase {
        const char* text;
        const char* error;
        const char* region;
    } modes[] = {
        {R"({"current":"p","profiles":[{"name":"p","mode":"ak","access_key_id":"A","access_key_secret":"S"}]})",
         "Unsupported auth mode ak", ""},
        {R"({"current":"p","profiles":[{"name":"p","access_key_id":"A","access_key_secret":"S"}]})",
         "Unsupported auth mode ", ""},
        {R"({"current":"p","profiles":[{"name":"p","mode":"AK","access_key_id":"A"}]})",
         "No aliyun credential configured", ""},
        {R"({"current":"p","profiles":[{"name":"p","mode":"EcsRamRole","region_id":"cn-beijing"}]})",
         "No aliyun credential configured", ""},
        {R"({"current":"p","profiles":[{"name":"p","mode":"AK","access_key_id":"A","access_key_secret":"S"}]})", "",
         "cn-hangzhou"},
        {R"({"current":"p","profiles":[{"name":"p","mode":"StsToken","access_key_id":"A","access_key_secret":"S",)"
         R"("sts_token":"T","region_id":"cn-shanghai"}]})",
         "", "cn-shanghai"},
    };
    for (const ModeCase& m : modes) {
        write(m.text);
        // errorOf gives an empty string when nothing is thrown. The checks inside run only after a
        // successful construction, so the region of a failing row is not compared.
        EXPECT_EQ(errorOf([&] {
                      AliyunCredentials c(noMetadata);
                      EXPECT_EQ(c.region, m.region);
                      EXPECT_EQ(c.keys()->accessKeyId, "A");
                  }),
                  m.error)
            << m.text;
    }
    // ALI_PROFILE picks another profile; the first refresh reads the file again; a mode changed to EcsRamRole
    // while running keeps the keys and reports 0.
    write(R"({"current":"p","profiles":[{"name":"p","mode":"AK","access_key_id":"A","access_key_secret":"S"},)"
          R"({"name":"o","mode":"AK","access_key_id":"O","access_key_secret":"OS"}]})");
    EnvGuard other(Vars{{"ALI_PROFILE", "o"}});
    AliyunCredentials c(noMetadata);
    EXPECT_EQ(c.keys()->accessKeyId, "O");
    EXPECT_EQ(c.refresh(), 1);
    EXPECT_EQ(c.keys()->accessKeyId, "O");
    // The same profile now has a mode that brings no keys in the file, so refresh must reject the
    // change and not blank the keys in use.
    writeFile(config, R"({"current":"p","profiles":[{"name":"o","mode":"EcsRamRole"}]})");
    setMtime(config, time(nullptr) - 900);
    EXPECT_EQ(c.refresh(), 0);
    EXPECT_EQ(c.keys()->accessKeyId, "O");
    // With the file unchanged since the refused refresh, the next call reports 1 again and does
    // not repeat the failure.
    EXPECT_EQ(c.refresh(), 1);
}

// The metadata stand-in: http_standin.py serving a folder laid out as the services' paths.
class MetadataService : public ::testing::Test {
protected:
    // Skipping in SetUp also keeps the test body from running, so no test reaches start() without
    // an interpreter.
    void SetUp() override {
        if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
    }
    // Everything before the last slash is created as a folder first, so path must contain a slash.
    // Files can be replaced while the server runs, which is how the tests change an answer.
    void put(const std::string& path, const std::string& text) {
        runCommand("mkdir -p " + dir.file(path.substr(0, path.rfind('/'))));
        writeFile(dir.file(path), text);
    }
    void start() {
        server = std::make_unique<LoopbackServer>("http_standin.py", dir.file("root"), dir.file("log"));
        // A failed assertion here leaves only this method; the test that called it goes on with an
        // empty address.
        ASSERT_FALSE(server->port.empty());
        address = "127.0.0.1:" + server->port;
    }
    // The requests for what that the server logged, once there are expected of them (the server logs an answer
    // after sending it) or after a second.
    size_t requests(const std::string& what, size_t expected) {
        size_t n = 0;
        for (int i = 0; i < 20; ++i, usleep(50000)) {
            const std::string log = readFile(dir.file("log"));
            n = 0;
            for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at) ++n;
            if (n >= expected) break;
        }
        return n;
    }
    // Declared before the server because members are destroyed in reverse order: the process is
    // killed first, while the folder it serves and logs to still has its owner.
    testsupport::TempDir dir;
    std::unique_ptr<LoopbackServer> server;
    std::string address;
};

// Works in UTC because the formats used end in "Z"; local time would shift the expiry by the
// zone's offset.
std::string expiryIn(int64_t seconds, const char* format) {
    const time_t t = time(nullptr) + seconds;
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, format, &parts);
    return text;
}

TEST_F(MetadataService, AWSRoleCredentialsExpiryAndZone) {
    const std::string base = "root/latest/meta-data/iam/security-credentials/";
    // The index holds the role name, which becomes the last part of the path in the request for
    // the keys.
    put(base + "index", "role-a");
    // The compact date form is the one whose expiry is understood, and the number in "Other"
    // checks that fields which are not strings do no harm.
    put(base + "role-a", R"({"Code":"Success","AccessKeyId":"MK","SecretAccessKey":"MS","Token":"MT","Expiration":")" +
                             expiryIn(3600, "%Y%m%dT%H%M%SZ") + R"(","Other":5})");
    // The region is the zone without its newline and closing letter: "us-west-1c" becomes
    // "us-west-1".
    put("root/latest/meta-data/placement/availability-zone", "us-west-1c\n");
    start();
    auto env = cleanEnvironment(dir.path());
    // Stores a pointer into address, which therefore must not change until the guard has been
    // built.
    env["TESSARIN_AWS_METADATA"] = address.c_str();
    EnvGuard guard(env);
    const int all = AWSCredentials::kMetadata | AWSCredentials::kFiles | AWSCredentials::kEnvironment;
    AWSCredentials c(all);
    // A dot takes the place of a file path when the keys come from the metadata service.
    EXPECT_EQ(c.credentialSource, ".");
    EXPECT_EQ(c.keys()->accessKeyId, "MK");
    EXPECT_EQ(c.keys()->sessionToken, "MT");
    EXPECT_EQ(c.region, "us-west-1");
    // For metadata keys the stamp is the expiry time, not a file time. The margin of 5 seconds
    // covers what passes between writing the answer and this check.
    EXPECT_NEAR(static_cast<double>(c.stamp), static_cast<double>(time(nullptr) + 3600), 5);
    EXPECT_EQ(requests("GET /latest/meta-data/iam/security-credentials/role-a", 1), 1u);
    EXPECT_EQ(c.refresh(), 1);  // still valid: nothing asked
    EXPECT_EQ(requests("GET /latest/meta-data/iam/security-credentials/role-a", 1), 1u);
    // Under 300 s left: fetched again. An expiry in another form: fetched at every refresh.
    put(base + "role-a", R"({"Code":"Success","AccessKeyId":"MK2","SecretAccessKey":"MS2","Token":"MT2",)"
                         R"("Expiration":")" + expiryIn(3600, "%Y-%m-%dT%H:%M:%SZ") + R"("})");
    // With 200 seconds left the keys fall under the 300-second limit, so this refresh has to ask
    // the service although they have not expired yet.
    c.stamp = time(nullptr) + 200;
    EXPECT_EQ(c.refresh(), 1);
    EXPECT_EQ(c.keys()->accessKeyId, "MK2");
    EXPECT_EQ(c.refresh(), 1);
    // Three fetches: the construction, the refresh with 200 seconds left, and the one after it,
    // because the dashed date gave no usable expiry.
    EXPECT_EQ(requests("GET /latest/meta-data/iam/security-credentials/role-a", 3), 3u);
    // Keys in the environment win at construction even on an instance.
    EnvGuard keys(Vars{{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVS"}, {"AWS_DEFAULT_REGION", "r"}});
    AWSCredentials e(all);
    EXPECT_EQ(e.keys()->accessKeyId, "ENV");
    EXPECT_EQ(e.region, "r");
    EXPECT_EQ(e.refresh(), 1);
    // The preference for the environment holds at construction; with no valid expiry at hand, the
    // first refresh takes the keys of the service.
    EXPECT_EQ(e.keys()->accessKeyId, "MK2");
    // A failing answer: the metadata keys are not used.
    put(base + "role-a", R"({"Code":"Failure","AccessKeyId":"BAD"})");
    std::map<std::string, std::string> map;
    int64_t stamp = 0;
    EXPECT_EQ(fetchInstanceCredentials(map, stamp, address), -1);
    // The answer's fields are stored even though the call fails, so the result must be checked
    // before the map is used.
    EXPECT_EQ(map["AccessKeyId"], "BAD");
    // A service that cannot be reached gives -1 like a bad answer, not an exception.
    EXPECT_EQ(fetchInstanceCredentials(map, stamp, "127.0.0.1:1"), -1);
}

TEST_F(MetadataService, AliyunRamRole) {
    const std::string base = "root/latest/meta-data/ram/security-credentials/";
    put(base + "index", "role-r");
    put(base + "role-r", R"({"Code":"Success","AccessKeyId":"RK","AccessKeySecret":"RS","SecurityToken":"RT",)"
                         R"("Expiration":")" + expiryIn(3600, "%Y%m%dT%H%M%SZ") + R"("})");
    // This answer has no SecurityToken, which a role's temporary keys need.
    put(base + "named", R"({"Code":"Success","AccessKeyId":"NK","AccessKeySecret":"NS"})");
    put("root/latest/meta-data/region-id", "cn-shenzhen");
    start();
    auto env = cleanEnvironment(dir.path());
    env["TESSARIN_ALIYUN_METADATA"] = address.c_str();
    EnvGuard guard(env);
    const int all = AliyunCredentials::kMetadata | AliyunCredentials::kFiles | AliyunCredentials::kEnvironment;
    AliyunCredentials c(all);  // no configuration: RAM-role mode, role and region from the service
    EXPECT_EQ(c.keys()->accessKeyId, "RK");
    EXPECT_EQ(c.keys()->sessionToken, "RT");
    // In RAM-role mode "-internal" is appended to the region reported, and the OSS signer turns
    // such a region into the internal host.
    EXPECT_EQ(c.region, "cn-shenzhen-internal");
    EXPECT_EQ(c.credentialSource, ".");
    EXPECT_EQ(c.refresh(), 1);
    // A named role whose answer lacks the token: the fetch fails.
    CloudKeys keys;
    int64_t stamp = 0;
    EXPECT_EQ(fetchRamRoleCredentials(keys, "named", stamp, address), -1);
    // The keys are filled as far as the answer went, so after -1 the caller must not use them.
    EXPECT_EQ(keys.accessKeyId, "NK");
    // Mode AK without a region: the region from the service, without "-internal".
    runCommand("mkdir -p " + dir.file(".aliyun"));
    writeFile(dir.file(".aliyun/config.json"),
              R"({"current":"p","profiles":[{"name":"p","mode":"AK","access_key_id":"A","access_key_secret":"S"}]})");
    EXPECT_EQ(AliyunCredentials(all).region, "cn-shenzhen");
    writeFile(dir.file(".aliyun/config.json"),
              R"({"current":"p","profiles":[{"name":"p","mode":"EcsRamRole","region_id":"cn-beijing"}]})");
    // The suffix is added to a configured region as well, and that region is preferred over the
    // cn-shenzhen the service reports.
    EXPECT_EQ(AliyunCredentials(all).region, "cn-beijing-internal");
}

}  // namespace
