/*
 * Turns bytes into base64 text through an OpenSSL filter BIO stacked on a memory BIO, and text
 * back into bytes through an EVP decoding context. Both directions feed OpenSSL pieces that fit an
 * int, so very long input takes several turns of the loop. When the BIOs or the context cannot be
 * had, the result is an empty string.
 */
#include "base/io/Base64.h"

#include <memory>

#include "base/OpenSSL.h"

std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks) {
    const OpenSSLApi& ssl = openssl();
    BIO* b64 = ssl.BIO_new(ssl.BIO_f_base64());
    BIO* mem = ssl.BIO_new(ssl.BIO_s_mem());
    if (!b64 || !mem) {
        ssl.BIO_free(b64);
        ssl.BIO_free(mem);
        return std::string();
    }
    // Has to precede the first write, since the filter puts in line breaks as it encodes.
    if (noLineBreaks) ssl.BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = ssl.BIO_push(b64, mem);
    const char* p = static_cast<const char*>(bytes);
    // BIO_write takes an int length.
    while (length > 0) {
        int n = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
        int w = ssl.BIO_write(chain, p, n);
        if (w <= 0) break;
        p += w;
        length -= static_cast<size_t>(w);
    }
    (void)ssl.BIO_ctrl(chain, BIO_CTRL_FLUSH, 0, nullptr);  // BIO_flush
    char* out = nullptr;
    long n = ssl.BIO_ctrl(mem, BIO_CTRL_INFO, 0, &out);  // BIO_get_mem_data
    // out points into the buffer of mem, so the text is copied before BIO_free_all releases both
    // BIOs.
    std::string text(out ? out : "", out ? static_cast<size_t>(n) : 0);
    ssl.BIO_free_all(chain);
    return text;
}

std::string base64Decode(std::string_view text) {
    const OpenSSLApi& ssl = openssl();
    std::unique_ptr<EVP_ENCODE_CTX, decltype(ssl.EVP_ENCODE_CTX_free)> ctx(ssl.EVP_ENCODE_CTX_new(),
                                                                           ssl.EVP_ENCODE_CTX_free);
    if (!ctx) return std::string();
    ssl.EVP_DecodeInit(ctx.get());
    std::string out;
    // An upper bound, cut to the real size at the end: 8 characters reserve 6 + 3 + 80 = 89 bytes
    // and decode to at most 6.
    out.resize(text.size() / 4 * 3 + 3 + 80);
    size_t total = 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        int n = left > (1u << 28) ? (1 << 28) : static_cast<int>(left);
        int produced = 0;
        if (ssl.EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[total]), &produced, in, n) < 0)
            return std::string();
        total += static_cast<size_t>(produced);
        in += n;
        left -= static_cast<size_t>(n);
    }
    int produced = 0;
    if (ssl.EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(&out[total]), &produced) < 0)
        return std::string();
    total += static_cast<size_t>(produced);
    out.resize(total);
    return out;
}
