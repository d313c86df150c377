// Object stores: request signing and credentials for s3:// (AWS Signature Version 4) and oss:// (the OSS
// HMAC-SHA1 header signature), and the digest and text helpers both signers use.
//
// Credentials: one process-wide record per cloud (AWSCredentials, AliyunCredentials), built on first use from the
// places where the cloud's own tools keep them (files, the instance-metadata service, the environment) and
// refreshed before every signing (a changed credentials file is read again, metadata credentials are fetched
// again shortly before they expire). Key id, secret and token are one immutable snapshot that a refresh replaces
// and a signer reads in one atomic load, so a request is never signed with a mix of old and new keys.
//
// The regional endpoint domains and the metadata addresses are the settings TESSARIN_S3_DOMAIN,
// TESSARIN_OSS_DOMAIN, TESSARIN_AWS_METADATA and TESSARIN_ALIYUN_METADATA (defaults: the public values).
// Secrets are never printed: the request dump hides the Authorization and token headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/HTTPClient.h"

// ---- helpers (byte strings held in std::string) ----
std::string hmacSha256(const std::string& key, const std::string& data);
std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines);
std::string sha256(const std::string& data);
std::string sha256Lines(const std::vector<std::string>& lines);
std::string toHex(const std::string& bytes);
std::string toLower(std::string text);
std::string toUpper(std::string text);
// Without leading and trailing blanks and tabs.
std::string trim(const std::string& text);
bool endsWith(const std::string& text, const std::string& suffix);
std::string base64Line(const std::string& bytes);
// Decodes one line of standard base64 into out (sized to the text's length first, not shrunk); the byte count.
size_t base64Decode(const std::string& text, std::vector<unsigned char>& out);
std::string hmacSha1Base64(const std::string& key, const std::string& data);
std::string md5Base64(const std::string& data);

// The endpoint domains and metadata addresses in use (the settings, or the public values).
const std::string& s3EndpointDomain();
const std::string& ossEndpointDomain();
std::string awsMetadataAddress();
std::string aliyunMetadataAddress();

// One consistent set of keys.
struct CloudKeys {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
};

// Key id, secret and token shared between refreshing and signing threads.
class KeySnapshot {
public:
    std::shared_ptr<const CloudKeys> load() const { return std::atomic_load_explicit(&keys_, std::memory_order_acquire); }
    void store(CloudKeys keys) {
        std::atomic_store_explicit(&keys_, std::make_shared<const CloudKeys>(std::move(keys)),
                                   std::memory_order_release);
    }

private:
    std::shared_ptr<const CloudKeys> keys_ = std::make_shared<const CloudKeys>();
};

// Reads one section of an INI-style file into the map. 0: read; 1: the stamp says nothing changed (not looked at
// again within 300 s of its recorded modification time, or not modified since); -1: unreadable or malformed.
int loadProfileSection(const std::string& path, const std::string& section, std::map<std::string, std::string>& out,
                       int64_t* stamp = nullptr);
// Asks the AWS instance-metadata service at address (host[:port]) for the role credentials. 0: fetched;
// 1: the stamp (their expiry) leaves more than 300 s; -1: failed.
int fetchInstanceCredentials(std::map<std::string, std::string>& out, int64_t& stamp, const std::string& address);
// GET http://address + path from a metadata service (never through a proxy, connection closed); the body on
// status 200, else nothing.
std::optional<std::string> fetchMetadata(const std::string& address, const std::string& path);

// What the two clouds' credential records share: the keys, the refresh source and stamp, the region.
class CloudCredentials {
public:
    enum Source { kMetadata = 1, kFiles = 2, kEnvironment = 4 };
    std::shared_ptr<const CloudKeys> keys() const { return keys_.load(); }

    std::string region;            // never empty once built
    std::string credentialSource;  // the file the keys are read again from, "." for metadata, or empty
    std::string profile;
    int64_t stamp = 0;             // the file's modification time as read, or the metadata keys' expiry
    int sources;
    std::string metadataAddress;   // host[:port] of the instance-metadata service

protected:
    explicit CloudCredentials(int sources) : sources(sources) {}
    KeySnapshot keys_;
    std::mutex refreshMutex_;  // one refresh at a time; signers never wait for it
};

class AWSCredentials : public CloudCredentials {
public:
    // Gathers the keys and region; RuntimeError when none can be set up.
    AWSCredentials(int sources, const char* profile = nullptr);
    // The process-wide record (all sources), built on first use; the construction's error when it fails.
    static AWSCredentials& instance();
    // 1: current or renewed; 0: a renewal was due but failed (the old keys stay).
    int refresh();

    std::string configFile;
    std::string configSection;
};

// Signs a request with AWS Signature Version 4 (header form) for the service and region; now (seconds since the
// epoch, -1: the clock) is the request time.
void signS3Request(HTTPRequest& request, const std::string& service, const std::string& region, const CloudKeys& keys,
                   int64_t now = -1);

class AWSAuth : public HTTPAuth {
public:
    AWSAuth(AWSCredentials* credentials, std::string service) : credentials(credentials), service(std::move(service)) {}
    void authorize(HTTPRequest& request) override;
    // Learns the bucket's region (x-amz-bucket-region) or endpoint (<Endpoint> of the body), then the generic rules.
    void redirect(HTTPRequest& request, const HTTPResponse& response) override;

    AWSCredentials* credentials;
    std::string service;
    std::string region;
};

// Reads the profile (or the file's "current" one) of a JSON configuration held on the file's first line.
// 0: copied; 1: the stamp says nothing changed; -1: otherwise.
int loadAliyunProfile(const std::string& path, const std::string& profile, std::map<std::string, std::string>& out,
                      int64_t* stamp = nullptr);
// RAM-role credentials from the Aliyun metadata service. 0: fetched; 1: still valid; -1: failed.
int fetchRamRoleCredentials(CloudKeys& keys, const std::string& roleName, int64_t& stamp, const std::string& address);

class AliyunCredentials : public CloudCredentials {
public:
    AliyunCredentials(int sources, const char* profile = nullptr);
    static AliyunCredentials& instance();
    int refresh();

    std::string ramRoleName;
};

// Signs a request with the OSS header signature for the product and region; now as for signS3Request.
void signOSSRequest(HTTPRequest& request, const std::string& product, const std::string& region, const CloudKeys& keys,
                    int64_t now = -1);

class AliyunAuth : public HTTPAuth {
public:
    AliyunAuth(AliyunCredentials* credentials, std::string product)
        : credentials(credentials), product(std::move(product)) {}
    void authorize(HTTPRequest& request) override;

    AliyunCredentials* credentials;
    std::string product;
};
