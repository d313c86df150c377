#include "base/io/Base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return std::string();
    }
    if (noLineBreaks) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    const char* p = static_cast<const char*>(bytes);
    // BIO_write takes an int length.
    while (length > 0) {
        int n = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
        int w = BIO_write(chain, p, n);
        if (w <= 0) break;
        p += w;
        length -= static_cast<size_t>(w);
    }
    (void)BIO_flush(chain);
    char* out = nullptr;
    long n = BIO_get_mem_data(mem, &out);
    std::string text(out ? out : "", out ? static_cast<size_t>(n) : 0);
    BIO_free_all(chain);
    return text;
}

std::string base64Decode(std::string_view text) {
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!ctx) return std::string();
    EVP_DecodeInit(ctx.get());
    std::string out;
    out.resize(text.size() / 4 * 3 + 3 + 80);
    size_t total = 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        int n = left > (1u << 28) ? (1 << 28) : static_cast<int>(left);
        int produced = 0;
        if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[total]), &produced, in, n) < 0)
            return std::string();
        total += static_cast<size_t>(produced);
        in += n;
        left -= static_cast<size_t>(n);
    }
    int produced = 0;
    if (EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(&out[total]), &produced) < 0)
        return std::string();
    total += static_cast<size_t>(produced);
    out.resize(total);
    return out;
}
