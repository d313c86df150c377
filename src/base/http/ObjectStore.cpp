#include "base/http/ObjectStore.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/Exception.h"
#include "base/OpenSSL.h"
#include "base/StringUtil.h"
#include "base/Switches.h"
#include "base/io/Base64.h"

namespace {

constexpr const char* kAmzDateFormat = "%Y%m%dT%H%M%SZ";

int64_t clockNow() { return static_cast<int64_t>(time(nullptr)); }

std::string formatUTC(int64_t seconds, const char* format) {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, format, &parts);
    return text;
}

// The expiry of metadata credentials in the "%Y%m%dT%H%M%SZ" form; false when the text has another form.
bool parseExpiration(const std::string& text, int64_t& out) {
    tm parts{};
    const char* end = strptime(text.c_str(), kAmzDateFormat, &parts);
    if (!end || *end) return false;
    out = static_cast<int64_t>(timegm(&parts));
    return true;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string valueOf(const std::map<std::string, std::string>& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// HOME when the environment may be used and it is set, else the effective user's home directory.
std::optional<std::string> homeDirectory(bool useEnvironment) {
    if (useEnvironment)
        if (const char* home = getenv("HOME")) return std::string(home);
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
}

const char* environment(bool enabled, const char* name) { return enabled ? getenv(name) : nullptr; }

// The stamp rule of the refreshable files: 1 when the file need not be looked at, -1 when its status cannot be
// read, 0 (with the stamp moved to its modification time) when it must be read again.
int checkStamp(const std::string& path, int64_t* stamp) {
    if (!stamp) return 0;
    if (*stamp + 300 >= clockNow()) return 1;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    if (static_cast<int64_t>(st.st_mtime) <= *stamp) return 1;
    *stamp = static_cast<int64_t>(st.st_mtime);
    return 0;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimSpace(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && isSpace(s[a])) ++a;
    while (b > a && isSpace(s[b - 1])) --b;
    return s.substr(a, b - a);
}

std::string settingOr(const std::optional<std::string>& setting, const char* fallback) {
    return setting ? *setting : std::string(fallback);
}

// Publishes a process-wide record built outside the lock; a record published meanwhile by another thread wins.
template <class Record>
Record& publish(std::atomic<Record*>& published, std::mutex& mutex) {
    if (Record* r = published.load(std::memory_order_acquire)) return *r;
    auto fresh = std::make_unique<Record>(Record::kMetadata | Record::kFiles | Record::kEnvironment);
    std::lock_guard<std::mutex> lock(mutex);
    if (Record* r = published.load(std::memory_order_acquire)) return *r;
    published.store(fresh.get(), std::memory_order_release);
    return *fresh.release();
}

}  // namespace

// ---- helpers ----

std::string hmacSha256(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const OpenSSLApi& ssl = openssl();
    ssl.HMAC(ssl.EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines) {
    return hmacSha256(key, joinLines(lines));
}

std::string sha256(const std::string& data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    openssl().SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string sha256Lines(const std::vector<std::string>& lines) { return sha256(joinLines(lines)); }

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string toLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string toUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string trim(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    return text.substr(a, b - a);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string base64Line(const std::string& bytes) { return base64Encode(bytes.data(), bytes.size(), true); }

size_t base64Decode(const std::string& text, std::vector<unsigned char>& out) {
    out.resize(std::max(out.size(), text.size()));
    if (text.empty()) return 0;
    const int n = openssl().EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return 0;
    // EVP_DecodeBlock counts the padding as decoded zero bytes.
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
    return static_cast<size_t>(n) - pad;
}

std::string hmacSha1Base64(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const OpenSSLApi& ssl = openssl();
    ssl.HMAC(ssl.EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    return base64Encode(out, n, true);
}

std::string md5Base64(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const OpenSSLApi& ssl = openssl();
    ssl.EVP_Digest(data.data(), data.size(), out, &n, ssl.EVP_md5(), nullptr);
    return base64Encode(out, n, true);
}

const std::string& s3EndpointDomain() {
    static const std::string domain = settingOr(startupSwitches().TESSARIN_S3_DOMAIN, ".amazonaws.com");
    return domain;
}

const std::string& ossEndpointDomain() {
    static const std::string domain = settingOr(startupSwitches().TESSARIN_OSS_DOMAIN, ".aliyuncs.com");
    return domain;
}

// Read when a credentials record is built (the environment as it is then).
std::string awsMetadataAddress() {
    return settingOr(StartupSwitches::fromEnvironment().TESSARIN_AWS_METADATA, "169.254.169.254");
}

std::string aliyunMetadataAddress() {
    return settingOr(StartupSwitches::fromEnvironment().TESSARIN_ALIYUN_METADATA, "100.100.100.200");
}

// ---- metadata services ----

std::optional<std::string> fetchMetadata(const std::string& address, const std::string& path) {
    HTTPClient client;
    HTTPAuth plain;
    HTTPRequest r;
    r.method = "GET";
    r.scheme = "http";
    const size_t colon = address.rfind(':');
    r.host = colon == std::string::npos ? address : address.substr(0, colon);
    if (colon != std::string::npos) r.port = address.substr(colon + 1);
    r.path = path;
    r.noProxy = 1;
    r.closeConnection = 1;
    HTTPResponse response;
    if (!client.request(r, response, plain) || response.status != 200) return std::nullopt;
    return std::move(response.content);
}

int fetchInstanceCredentials(std::map<std::string, std::string>& out, int64_t& stamp, const std::string& address) {
    if (clockNow() + 299 < stamp) return 1;
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    const auto role = fetchMetadata(address, base);
    if (!role) return -1;
    const auto answer = fetchMetadata(address, base + *role);
    if (!answer) return -1;
    const nlohmann::json doc = nlohmann::json::parse(*answer, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    for (const auto& [name, value] : doc.items())
        if (value.is_string()) out[name] = value.get<std::string>();
    if (valueOf(out, "Code") != "Success") return -1;
    const std::string expiration = valueOf(out, "Expiration");
    int64_t expiry = 0;
    if (!expiration.empty() && parseExpiration(expiration, expiry)) stamp = expiry;
    return 0;
}

// ---- AWS credentials ----

int loadProfileSection(const std::string& path, const std::string& section, std::map<std::string, std::string>& out,
                       int64_t* stamp) {
    if (const int s = checkStamp(path, stamp); s != 0) return s;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    bool inSection = false;
    std::string key;
    size_t keyIndent = 0;
    char buffer[1024];
    int result = 0;
    while (fgets(buffer, sizeof buffer, f)) {
        const std::string raw(buffer);
        size_t indent = 0;
        while (indent < raw.size() && isSpace(raw[indent])) ++indent;
        const std::string line = trimSpace(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            inSection = trimSpace(line.substr(1, line.size() - 2)) == section;
            key.clear();
            continue;
        }
        if (!inSection) continue;
        if (!key.empty() && indent > keyIndent) {
            out[key] += "\n" + line;
            continue;
        }
        const size_t sep = line.find_first_of(":=");
        if (sep == std::string::npos) {
            result = -1;
            break;
        }
        std::string name = line.substr(0, sep);
        while (!name.empty() && isSpace(name.back())) name.pop_back();
        size_t v = sep + 1;
        while (v < line.size() && isSpace(line[v])) ++v;
        out[name] = line.substr(v);
        key = name;
        keyIndent = indent;
    }
    fclose(f);
    return result;
}

AWSCredentials::AWSCredentials(int sources, const char* profileName) : CloudCredentials(sources) {
    const bool env = sources & kEnvironment;
    metadataAddress = awsMetadataAddress();
    const char* chosen = profileName ? profileName : environment(env, "AWS_PROFILE");
    profile = chosen ? chosen : "default";
    configSection = chosen ? "profile " + profile : "default";
    const auto home = homeDirectory(env);
    CloudKeys keys;
    if (sources & kFiles) {
        std::map<std::string, std::string> config;
        if (const char* path = environment(env, "AWS_CONFIG_FILE")) {
            configFile = path;
            if (loadProfileSection(configFile, configSection, config) != 0)
                throw RuntimeError("Failed to load from AWS_CONFIG_FILE " + configFile);
        } else if (home) {
            configFile = *home + "/.aws/config";
            if (loadProfileSection(configFile, configSection, config) != 0) configFile.clear();
        }
        if (!config.empty()) {
            keys = {valueOf(config, "aws_access_key_id"), valueOf(config, "aws_secret_access_key"),
                    valueOf(config, "aws_session_token")};
            region = valueOf(config, "region");
        }
        std::map<std::string, std::string> credentials;
        if (const char* path = environment(env, "AWS_SHARED_CREDENTIALS_FILE")) {
            credentialSource = path;
            if (loadProfileSection(credentialSource, profile, credentials, &stamp) != 0)
                throw RuntimeError("Failed to load from AWS_SHARED_CREDENTIALS_FILE " + credentialSource);
        } else if (home) {
            credentialSource = *home + "/.aws/credentials";
            if (loadProfileSection(credentialSource, profile, credentials, &stamp) != 0) credentialSource.clear();
        }
        if (!credentials.empty())
            keys = {valueOf(credentials, "aws_access_key_id"), valueOf(credentials, "aws_secret_access_key"),
                    valueOf(credentials, "aws_session_token")};
    }
    if ((sources & kMetadata) && credentialSource.empty()) {
        credentialSource = ".";
        std::map<std::string, std::string> answer;
        if (fetchInstanceCredentials(answer, stamp, metadataAddress) != 0) credentialSource.clear();
        if (!answer.empty())
            keys = {valueOf(answer, "AccessKeyId"), valueOf(answer, "SecretAccessKey"), valueOf(answer, "Token")};
    }
    const char* id = environment(env, "AWS_ACCESS_KEY_ID");
    const char* secret = environment(env, "AWS_SECRET_ACCESS_KEY");
    if (id || secret) {
        if (!id || !secret)
            throw RuntimeError("Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
        const char* token = getenv("AWS_SESSION_TOKEN");
        keys = {id, secret, token ? token : ""};
    }
    if (keys.accessKeyId.empty() || keys.secretAccessKey.empty()) throw RuntimeError("No aws credential configured");
    if (const char* r = environment(env, "AWS_DEFAULT_REGION")) region = r;
    if (region.empty() && (sources & kMetadata)) {
        if (auto zone = fetchMetadata(metadataAddress, "/latest/meta-data/placement/availability-zone")) {
            while (!zone->empty() && !(zone->back() >= '0' && zone->back() <= '9')) zone->pop_back();
            region = *zone;
        }
    }
    if (region.empty()) region = "us-east-1";
    keys_.store(std::move(keys));
}

AWSCredentials& AWSCredentials::instance() {
    static std::atomic<AWSCredentials*> published{nullptr};
    static std::mutex mutex;
    return publish(published, mutex);
}

int AWSCredentials::refresh() {
    if (credentialSource.empty()) return 1;
    // One refresh at a time; a signer that finds another refreshing signs with the keys in place.
    std::unique_lock<std::mutex> lock(refreshMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 1;
    std::map<std::string, std::string> map;
    if (credentialSource == ".") {
        const int s = fetchInstanceCredentials(map, stamp, metadataAddress);
        if (s != 0) return s < 0 ? 0 : 1;
        keys_.store({valueOf(map, "AccessKeyId"), valueOf(map, "SecretAccessKey"), valueOf(map, "Token")});
        return 1;
    }
    const int s = loadProfileSection(credentialSource, profile, map, &stamp);
    if (s != 0) return s < 0 ? 0 : 1;
    keys_.store({valueOf(map, "aws_access_key_id"), valueOf(map, "aws_secret_access_key"),
                 valueOf(map, "aws_session_token")});
    return 1;
}

// ---- S3 signing ----

void signS3Request(HTTPRequest& r, const std::string& service, const std::string& region, const CloudKeys& keys,
                   int64_t now) {
    const std::string time = formatUTC(now < 0 ? clockNow() : now, kAmzDateFormat);
    const std::string date = time.substr(0, 8);
    const std::string payloadHash = toHex(sha256(r.body));
    r.headers["X-Amz-Date"] = time;
    r.headers["X-Amz-Content-SHA256"] = payloadHash;
    if (!keys.sessionToken.empty()) r.headers["X-Amz-Security-Token"] = keys.sessionToken;
    r.method = toUpper(r.method);
    const std::string& domain = s3EndpointDomain();
    if (!endsWith(r.host, domain)) r.host += "." + service + "." + region + domain;
    r.headers["Host"] = r.host;

    std::map<std::string, std::string> canonical;
    for (const auto& [name, value] : r.headers) {
        const std::string lower = toLower(name);
        if (lower == "host" || lower == "content-type" || lower.rfind("x-amz-", 0) == 0) canonical[lower] = trim(value);
    }
    std::string signedHeaders;
    std::vector<std::string> lines = {r.method, r.path, r.query};
    for (const auto& [name, value] : canonical) {
        lines.push_back(name + ":" + value);
        signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
    }
    lines.push_back("");
    lines.push_back(signedHeaders);
    lines.push_back(payloadHash);
    const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
    const std::vector<std::string> toSign = {"AWS4-HMAC-SHA256", time, scope, toHex(sha256Lines(lines))};
    std::string key = hmacSha256("AWS4" + keys.secretAccessKey, date);
    key = hmacSha256(key, region);
    key = hmacSha256(key, service);
    key = hmacSha256(key, "aws4_request");
    r.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + keys.accessKeyId + "/" + scope +
                                 ", SignedHeaders=" + signedHeaders +
                                 ", Signature=" + toHex(hmacSha256Lines(key, toSign));
}

void AWSAuth::authorize(HTTPRequest& r) {
    credentials->refresh();
    signS3Request(r, service, region.empty() ? credentials->region : region, *credentials->keys());
}

void AWSAuth::redirect(HTTPRequest& r, const HTTPResponse& response) {
    auto it = response.headers.find("x-amz-bucket-region");
    if (it != response.headers.end()) {
        const size_t cut = r.host.find("." + service + ".");
        if (cut != std::string::npos) r.host.resize(cut);
        region = it->second;
    }
    const size_t open = response.content.find("<Endpoint>");
    if (open != std::string::npos) {
        const size_t close = response.content.find("</Endpoint>", open);
        if (close != std::string::npos) r.host = response.content.substr(open + 10, close - open - 10);
    }
    HTTPAuth::redirect(r, response);
}

// ---- Aliyun credentials ----

int loadAliyunProfile(const std::string& path, const std::string& profile, std::map<std::string, std::string>& out,
                      int64_t* stamp) {
    if (const int s = checkStamp(path, stamp); s != 0) return s;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    std::string first;
    for (int c; (c = fgetc(f)) != EOF && c != '\n';) first += static_cast<char>(c);
    fclose(f);
    const nlohmann::json doc = nlohmann::json::parse(first, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    std::string wanted = profile;
    if (wanted.empty()) {
        auto current = doc.find("current");
        if (current == doc.end() || !current->is_string()) return -1;
        wanted = current->get<std::string>();
    }
    auto profiles = doc.find("profiles");
    if (profiles == doc.end() || !profiles->is_structured()) return -1;
    for (const auto& element : *profiles) {
        if (!element.is_object()) return -1;
        auto name = element.find("name");
        if (name == element.end() || !name->is_string() || name->get<std::string>() != wanted) continue;
        for (const auto& [member, value] : element.items())
            if (value.is_string()) out[member] = value.get<std::string>();
        return 0;
    }
    return -1;
}

int fetchRamRoleCredentials(CloudKeys& keys, const std::string& roleName, int64_t& stamp, const std::string& address) {
    if (clockNow() + 299 < stamp) return 1;
    std::string path = "/latest/meta-data/ram/security-credentials/";
    if (!roleName.empty()) {
        path += roleName;
    } else {
        const auto role = fetchMetadata(address, path);
        if (!role) return -1;
        path += *role;
    }
    const auto answer = fetchMetadata(address, path);
    if (!answer) return -1;
    const nlohmann::json doc = nlohmann::json::parse(*answer, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    auto code = doc.find("Code");
    if (code == doc.end() || !code->is_string() || code->get<std::string>() != "Success") return -1;
    if (auto expiration = doc.find("Expiration"); expiration != doc.end()) {
        if (!expiration->is_string()) return -1;
        int64_t expiry = 0;
        if (parseExpiration(expiration->get<std::string>(), expiry)) stamp = expiry;
    }
    for (auto [member, target] : {std::pair{"AccessKeyId", &keys.accessKeyId},
                                  std::pair{"AccessKeySecret", &keys.secretAccessKey},
                                  std::pair{"SecurityToken", &keys.sessionToken}}) {
        auto value = doc.find(member);
        if (value == doc.end() || !value->is_string()) return -1;
        *target = value->get<std::string>();
    }
    return 0;
}

AliyunCredentials::AliyunCredentials(int sources, const char* profileName) : CloudCredentials(sources) {
    const bool env = sources & kEnvironment;
    metadataAddress = aliyunMetadataAddress();
    const char* chosen = profileName ? profileName : environment(env, "ALI_PROFILE");
    profile = chosen ? chosen : "";
    std::map<std::string, std::string> map;
    if (sources & kFiles) {
        if (const auto home = homeDirectory(env)) {
            credentialSource = *home + "/.aliyun/config.json";
            if (loadAliyunProfile(credentialSource, profile, map) != 0) credentialSource.clear();
        }
    }
    const std::string mode = map.empty() ? "EcsRamRole" : valueOf(map, "mode");
    CloudKeys keys;
    if (mode == "AK" || mode == "StsToken") {
        keys = {valueOf(map, "access_key_id"), valueOf(map, "access_key_secret"), valueOf(map, "sts_token")};
        region = valueOf(map, "region_id");
    } else if (mode == "EcsRamRole") {
        ramRoleName = valueOf(map, "ram_role_name");
        region = valueOf(map, "region_id");
        credentialSource = ".";
        if (!(sources & kMetadata) || fetchRamRoleCredentials(keys, ramRoleName, stamp, metadataAddress) != 0)
            credentialSource.clear();
    } else {
        throw RuntimeError("Unsupported auth mode " + mode);
    }
    if (keys.accessKeyId.empty() || keys.secretAccessKey.empty())
        throw RuntimeError("No aliyun credential configured");
    if (region.empty() && (sources & kMetadata))
        if (auto id = fetchMetadata(metadataAddress, "/latest/meta-data/region-id")) region = *id;
    if (region.empty()) region = "cn-hangzhou";
    if (mode == "EcsRamRole") region += "-internal";
    keys_.store(std::move(keys));
}

AliyunCredentials& AliyunCredentials::instance() {
    static std::atomic<AliyunCredentials*> published{nullptr};
    static std::mutex mutex;
    return publish(published, mutex);
}

int AliyunCredentials::refresh() {
    if (credentialSource.empty()) return 1;
    std::unique_lock<std::mutex> lock(refreshMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 1;
    if (credentialSource == ".") {
        CloudKeys keys;
        const int s = fetchRamRoleCredentials(keys, ramRoleName, stamp, metadataAddress);
        if (s != 0) return s < 0 ? 0 : 1;
        keys_.store(std::move(keys));
        return 1;
    }
    std::map<std::string, std::string> map;
    const int s = loadAliyunProfile(credentialSource, profile, map, &stamp);
    if (s != 0) return s < 0 ? 0 : 1;
    const std::string mode = valueOf(map, "mode");
    if (mode != "AK" && mode != "StsToken") return 0;
    keys_.store({valueOf(map, "access_key_id"), valueOf(map, "access_key_secret"), valueOf(map, "sts_token")});
    return 1;
}

// ---- OSS signing ----

void signOSSRequest(HTTPRequest& r, const std::string& product, const std::string& region, const CloudKeys& keys,
                    int64_t now) {
    const std::string date = formatUTC(now < 0 ? clockNow() : now, "%a, %d %b %Y %H:%M:%S %Z");
    r.headers["Date"] = date;
    std::string contentMD5, contentType;
    if (!r.body.empty()) {
        contentMD5 = md5Base64(r.body);
        r.headers["Content-MD5"] = contentMD5;
        contentType = r.headers["Content-Type"];
    } else {
        r.headers.erase("Content-MD5");
        r.headers.erase("Content-Type");
    }
    if (!keys.sessionToken.empty())
        r.headers["X-OSS-Security-Token"] = keys.sessionToken;
    else
        r.headers.erase("X-OSS-Security-Token");
    r.method = toUpper(r.method);
    const std::string& domain = ossEndpointDomain();
    std::string bucket;
    if (endsWith(r.host, domain)) {
        bucket = r.host.substr(0, r.host.find('.'));
    } else {
        bucket = r.host;
        r.host += "." + product + "-" + region + domain;
    }
    if (r.path.empty()) r.path = "/";
    r.headers["Host"] = r.host;
    std::string ossHeaders;
    for (const auto& [name, value] : r.headers) {
        const std::string lower = toLower(name);
        if (lower.rfind("x-oss-", 0) == 0) ossHeaders += lower + ":" + value + "\n";
    }
    std::string resource = "/" + bucket + r.path;
    if (!r.query.empty()) {
        std::map<std::string, std::string> params;
        parseKeyValueMap(r.query, params, "&", "=");
        char sep = '?';
        for (const auto& [name, value] : params) {
            resource += sep + name + "=" + value;
            sep = '&';
        }
    }
    const std::string toSign = r.method + "\n" + contentMD5 + "\n" + contentType + "\n" + date + "\n" + ossHeaders +
                               resource;
    r.headers["Authorization"] = "OSS " + keys.accessKeyId + ":" + hmacSha1Base64(keys.secretAccessKey, toSign);
}

void AliyunAuth::authorize(HTTPRequest& r) {
    credentials->refresh();
    signOSSRequest(r, product, credentials->region, *credentials->keys());
}
