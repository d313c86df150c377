/*
 * Saves and loads a model as '#' header lines followed by an encoded block. Encoding cuts the text
 * into pieces, deflates each into a member of an ar archive and, when kModelSealKeyEnv names a key
 * file, seals the whole archive for that key. Decoding tells the two forms apart by their first
 * eight bytes and undoes the steps in reverse, with the private key named by kModelOpenKeyEnv for
 * a sealed model. Results reach the caller's strings only at the end, so a failed load leaves
 * header and model unchanged.
 */
#include "base/io/ModelFile.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/OpenSSL.h"
#include "base/io/ArchiveIOHandle.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryIOHandle.h"

namespace {

constexpr char kSealMagic[] = "TSNSEAL1";
// The string constants end in a zero byte that the file does not carry, so the sizes count only
// the eight characters.
constexpr size_t kSealMagicSize = 8;
constexpr size_t kIvSize = 16;
constexpr char kArchiveMagic[] = "!<arch>\n";
constexpr size_t kArchiveMagicSize = 8;
constexpr char kMemberPrefix[] = "model.";
// Pieces of the model text per member: keeps every zlib call and member far below the format limits.
constexpr size_t kPieceSize = size_t(256) << 20;

struct EvpPkeyFree {
    void operator()(EVP_PKEY* k) const { openssl().EVP_PKEY_free(k); }
};
struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { openssl().EVP_CIPHER_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;

// Never prompt for a passphrase: an encrypted key simply fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

// Null when the file cannot be opened or holds no usable key. The file is opened before openssl()
// is called, so a wrong path fails without needing OpenSSL.
PkeyPtr readKey(const char* path, bool wantPrivate) {
    FILE* f = fopen(path, "r");
    if (!f) return nullptr;
    const OpenSSLApi& ssl = openssl();
    EVP_PKEY* key = wantPrivate ? ssl.PEM_read_PrivateKey(f, nullptr, noPassphrase, nullptr)
                                : ssl.PEM_read_PUBKEY(f, nullptr, noPassphrase, nullptr);
    if (!key && !wantPrivate) {
        // A private key file also holds the public key.
        rewind(f);
        key = ssl.PEM_read_PrivateKey(f, nullptr, noPassphrase, nullptr);
    }
    fclose(f);
    return PkeyPtr(key);
}

bool deflateText(const char* data, size_t size, std::string& out) {
    // compressBound gives the worst case, so one compress2 call is enough. That call sets bound to
    // the real size, and the second resize trims the string to it.
    uLongf bound = compressBound(static_cast<uLong>(size));
    out.resize(bound);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(data),
                  static_cast<uLong>(size), Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    out.resize(bound);
    return true;
}

// Inflates one complete zlib stream and appends it; false on damage or trailing bytes.
bool inflateAppend(const char* data, size_t size, std::string& out) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(size);
    char buffer[65536];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buffer, sizeof buffer - zs.avail_out);
        // A full buffer may mean that more output is waiting although all input is consumed; only
        // spare room shows that the stream was cut off.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated stream
    } while (rc != Z_STREAM_END);
    // On failure out may already hold part of the text, so readArchive passes a scratch string.
    bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return ok;
}

bool buildArchive(const std::string& model, std::string& archive) {
    auto* buffer = new MallocIOHandle();
    ArchiveWriter writer(buffer);  // owns buffer
    // Rounds up: 600 MiB gives pieces of 256, 256 and 88 MiB. An empty model still gets one
    // member, because readArchive rejects an archive without members.
    size_t pieces = std::max<size_t>(1, (model.size() + kPieceSize - 1) / kPieceSize);
    for (size_t i = 0; i < pieces; ++i) {
        size_t begin = i * kPieceSize;
        size_t length = std::min(kPieceSize, model.size() - begin);
        std::string packed;
        if (!deflateText(model.data() + begin, length, packed)) return false;
        if (writer.add(kMemberPrefix + std::to_string(i), packed) != 0) return false;
    }
    if (writer.close() != 0) return false;
    archive.assign(buffer->data(), buffer->length());
    return true;
}

bool readArchive(const char* data, size_t size, std::string& model) {
    if (size < kArchiveMagicSize || memcmp(data, kArchiveMagic, kArchiveMagicSize) != 0) return false;
    MemoryIOHandle handle(data, size);
    std::vector<ArchiveMember> members;
    if (!ArchiveIOHandle::list(&handle, &members)) return false;
    std::string text;
    size_t expected = 0;
    for (const ArchiveMember& m : members) {
        // Members must be model.0, model.1 and so on in file order; a gap, a swap or a foreign
        // member fails instead of giving wrong text.
        if (m.name != kMemberPrefix + std::to_string(expected)) return false;
        // Two non-negative int64_t values added as uint64_t cannot wrap, so a huge size cannot
        // pass as a small sum.
        if (m.offset < 0 || m.size < 0 || static_cast<uint64_t>(m.offset) + static_cast<uint64_t>(m.size) > size)
            return false;
        if (!inflateAppend(data + m.offset, static_cast<size_t>(m.size), text)) return false;
        ++expected;
    }
    if (expected == 0) return false;
    model.swap(text);
    return true;
}

// Feeds a sealing or opening cipher any length of input: one update call takes at most an int's worth of bytes.
// The output lands at dst + produced, which advances.
bool cipherUpdate(int (*update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int), EVP_CIPHER_CTX* ctx,
                  const unsigned char* src, size_t left, unsigned char* dst, size_t& produced) {
    while (left > 0) {
        // At most 1 GiB per call leaves room in an int for written, which can exceed n by bytes
        // held over from the call before.
        int n = static_cast<int>(std::min<size_t>(left, 1 << 30));
        int written = 0;
        if (update(ctx, dst + produced, &written, src, n) != 1) return false;
        produced += static_cast<size_t>(written);
        src += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the magic, the wrapped key's length as four little-endian bytes, the wrapped key, the IV
// and the ciphertext, in the order unseal reads them. EVP_SealInit makes a random AES key and IV
// and encrypts the AES key with the public key. A 2048-bit RSA key gives 256 wrapped bytes, a
// length field of 00 01 00 00 and a header of 8 + 4 + 256 + 16 = 284 bytes.
bool seal(const std::string& plain, EVP_PKEY* key, std::string& out) {
    const OpenSSLApi& ssl = openssl();
    CipherCtxPtr ctx(ssl.EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int keySize = ssl.EVP_PKEY_get_size(key);
    if (keySize <= 0) return false;
    std::vector<unsigned char> wrapped(static_cast<size_t>(keySize));
    unsigned char* wrappedPtr = wrapped.data();
    int wrappedLength = 0;
    unsigned char iv[kIvSize];
    EVP_PKEY* keys[1] = {key};
    if (ssl.EVP_SealInit(ctx.get(), ssl.EVP_aes_256_cbc(), &wrappedPtr, &wrappedLength, iv, keys, 1) != 1) return false;

    out.assign(kSealMagic, kSealMagicSize);
    uint32_t length = static_cast<uint32_t>(wrappedLength);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    out.append(reinterpret_cast<const char*>(wrapped.data()), static_cast<size_t>(wrappedLength));
    out.append(reinterpret_cast<const char*>(iv), kIvSize);

    size_t header = out.size();
    // Padding adds 1 to 16 bytes, so 100 bytes become 112; the spare room is cut off at the end.
    // dst is taken after this resize, which may move the string.
    out.resize(header + plain.size() + 2 * EVP_MAX_BLOCK_LENGTH);
    unsigned char* dst = reinterpret_cast<unsigned char*>(&out[header]);
    size_t produced = 0;
    if (!cipherUpdate(ssl.EVP_EncryptUpdate, ctx.get(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      dst, produced))
        return false;
    int written = 0;
    if (ssl.EVP_SealFinal(ctx.get(), dst + produced, &written) != 1) return false;
    produced += static_cast<size_t>(written);
    out.resize(header + produced);
    return true;
}

// The caller has matched the magic, so size is at least eight. An unset or empty variable is a
// failure here, whereas in encodeContainer it means an unsealed model.
bool unseal(const char* data, size_t size, std::string& plain) {
    const char* keyPath = getenv(kModelOpenKeyEnv);
    if (!keyPath || !*keyPath) return false;
    PkeyPtr key = readKey(keyPath, true);
    if (!key) return false;

    size_t pos = kSealMagicSize;
    if (size < pos + 4) return false;
    uint32_t wrappedLength = 0;
    // Plain char may be signed: without the cast to unsigned char, a byte of 0x80 would be
    // sign-extended and set the bytes above it.
    for (int i = 0; i < 4; ++i) wrappedLength |= static_cast<uint32_t>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
    pos += 4;
    // The order matters: wrappedLength is checked against the remaining bytes first, so that the
    // last subtraction cannot wrap.
    if (wrappedLength == 0 || wrappedLength > size - pos || size - pos - wrappedLength < kIvSize) return false;
    const unsigned char* wrapped = reinterpret_cast<const unsigned char*>(data + pos);
    pos += wrappedLength;
    const unsigned char* iv = reinterpret_cast<const unsigned char*>(data + pos);
    pos += kIvSize;

    const OpenSSLApi& ssl = openssl();
    CipherCtxPtr ctx(ssl.EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (ssl.EVP_OpenInit(ctx.get(), ssl.EVP_aes_256_cbc(), wrapped, static_cast<int>(wrappedLength), iv, key.get()) != 1)
        return false;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(data + pos);
    size_t left = size - pos;
    std::string out(left + EVP_MAX_BLOCK_LENGTH, '\0');
    unsigned char* dst = reinterpret_cast<unsigned char*>(out.data());
    size_t produced = 0;
    if (!cipherUpdate(ssl.EVP_DecryptUpdate, ctx.get(), src, left, dst, produced)) return false;
    int written = 0;
    if (ssl.EVP_OpenFinal(ctx.get(), dst + produced, &written) != 1) return false;
    produced += static_cast<size_t>(written);
    out.resize(produced);
    plain.swap(out);
    return true;
}

// Every line of a non-empty header must begin with '#' so that the reader finds where the model starts.
bool headerReadable(const std::string& header) {
    // A blank line is refused: in "#a\n\n#b" the second line starts with '\n'. A last line without
    // a newline passes, as saveModelFile adds one.
    size_t pos = 0;
    while (pos < header.size()) {
        if (header[pos] != '#') return false;
        size_t nl = header.find('\n', pos);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return true;
}

bool encodeContainer(const std::string& model, std::string& encoded) {
    std::string archive;
    if (!buildArchive(model, archive)) return false;
    const char* keyPath = getenv(kModelSealKeyEnv);
    if (!keyPath || !*keyPath) {
        encoded.swap(archive);
        return true;
    }
    // A named key that cannot be used is an error: writing the model unsealed instead would be a surprise.
    PkeyPtr key = readKey(keyPath, false);
    if (!key) return false;
    std::string sealed;
    if (!seal(archive, key.get(), sealed)) return false;
    encoded.swap(sealed);
    return true;
}

bool decodeContainer(const char* data, size_t size, std::string& model) {
    // The data decides, not the environment, so an unsealed archive loads with or without an open
    // key.
    if (size >= kSealMagicSize && memcmp(data, kSealMagic, kSealMagicSize) == 0) {
        std::string archive;
        if (!unseal(data, size, archive)) return false;
        return readArchive(archive.data(), archive.size(), model);
    }
    return readArchive(data, size, model);
}

}  // namespace

bool encodeModelData(const std::string& model, std::string& encoded) {
    // OpenSSL's per-thread error queue is left empty for whoever checks it next (OpenSSL is loaded only for
    // sealed models).
    bool ok = encodeContainer(model, encoded);
    if (!ok && opensslLoaded()) openssl().ERR_clear_error();
    return ok;
}

bool decodeModelData(const char* data, size_t size, std::string& model) {
    bool ok = decodeContainer(data, size, model);
    if (!ok && opensslLoaded()) openssl().ERR_clear_error();
    return ok;
}

bool loadModelFile(const std::string& path, std::string& header, std::string& model) {
    // A stale errno could be taken for ENOTDIR below or printed as the reason.
    errno = 0;
    IOHandle* h = IOHandle::create(path.c_str(), "r");
    // ENOTDIR means that a component before the last is not a directory: for "set.a/m1" with set.a
    // an archive file, member m1 is opened. The slash tests leave out paths with an empty archive
    // or member name, such as "/m1" and "set.a/".
    if (!h && errno == ENOTDIR) {
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0 && slash + 1 < path.size())
            h = ArchiveIOHandle::openMember(path.substr(0, slash).c_str(), path.substr(slash + 1).c_str());
        else
            errno = ENOTDIR;
    }
    if (!h) {
        int e = errno ? errno : ENOENT;
        fprintf(stderr, "Failed to load model file %s: %s\n", path.c_str(), strerror(e));
        return false;
    }
    std::unique_ptr<IOHandle> handle(h);
    std::string data;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        int64_t n = handle->read(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (n == 0) break;
        if (n < 0) {
            fprintf(stderr, "Failed to load model file %s: %s\n", path.c_str(), handle->strerror());
            return false;
        }
        data.append(buffer.data(), static_cast<size_t>(n));
    }
    handle->close();

    std::string lines;
    size_t pos = 0;
    // Neither magic begins with '#', so the scan stops at the encoded block: for "#v=1\n!<arch>"
    // pos ends at 5.
    while (pos < data.size() && data[pos] == '#') {
        size_t nl = data.find('\n', pos);
        size_t end = nl == std::string::npos ? data.size() : nl + 1;
        lines.append(data, pos, end - pos);
        pos = end;
    }
    std::string text;
    if (!decodeModelData(data.data() + pos, data.size() - pos, text)) {
        fputs("Failed to decode model data\n", stderr);
        return false;
    }
    // The header lines are added to what the caller passed, while the model is replaced.
    header += lines;
    model.swap(text);
    return true;
}

bool saveModelFile(const std::string& path, const std::string& header, const std::string& model) {
    std::string encoded;
    // Encoding comes before create(), so a bad header or key leaves an existing file as it was.
    if (!headerReadable(header) || !encodeModelData(model, encoded)) {
        fputs("Failed to encode model data\n", stderr);
        return false;
    }
    errno = 0;
    std::unique_ptr<IOHandle> h(IOHandle::create(path.c_str(), "w"));
    if (!h) {
        int e = errno ? errno : EIO;
        fprintf(stderr, "Failed to create model file %s: %s\n", path.c_str(), strerror(e));
        return false;
    }
    std::string head = header;
    // Without this newline the magic would join the last header line and be skipped with it on
    // loading.
    if (!head.empty() && head.back() != '\n') head += '\n';
    bool ok = h->write(head.data(), static_cast<int64_t>(head.size())) == static_cast<int64_t>(head.size()) &&
              h->write(encoded.data(), static_cast<int64_t>(encoded.size())) == static_cast<int64_t>(encoded.size());
    // close() stands first so that it runs after a failed write too, and its own failure counts as
    // a failed save.
    ok = h->close() == 0 && ok;
    if (!ok) {
        const char* reason = h->error() ? h->strerror() : strerror(EIO);
        fprintf(stderr, "Failed to write to model file %s: %s\n", path.c_str(), reason);
        return false;
    }
    return true;
}
