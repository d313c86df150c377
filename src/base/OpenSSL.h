// The OpenSSL routines the toolkit calls: TLS for the remote streams, the digests and signatures of the object
// stores, base64 and the sealed model files.
//
// The program is not linked with libssl and libcrypto: `openssl()` opens them (the sonames of the headers built
// against) at its first call, once under a lock, and returns the table of their routines, each with the type
// the headers declare. A run that opens no remote file, decodes no base64 and reads no sealed model never maps
// them, and pays neither their loading, relocation and constructors at every start nor their pages. OpenSSL's
// macros over its control calls are spelt out by the callers (SSL_ctrl, SSL_CTX_ctrl, BIO_ctrl).
// Thread-safe. When a library cannot be opened or lacks a routine, every call of `openssl()` throws
// RuntimeError with the loader's reason.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// The routines of libcrypto, then those of libssl.
#define TESSARIN_OPENSSL_CRYPTO(X)                                                                                  \
    X(ERR_get_error) X(ERR_error_string_n) X(ERR_clear_error) X(X509_verify_cert_error_string) X(HMAC)             \
    X(EVP_sha256) X(EVP_sha1) X(EVP_md5) X(SHA256) X(EVP_Digest) X(EVP_DecodeBlock) X(BIO_new) X(BIO_f_base64)     \
    X(BIO_s_mem) X(BIO_free) X(BIO_set_flags) X(BIO_push) X(BIO_write) X(BIO_ctrl) X(BIO_free_all)                 \
    X(EVP_ENCODE_CTX_new) X(EVP_ENCODE_CTX_free) X(EVP_DecodeInit) X(EVP_DecodeUpdate) X(EVP_DecodeFinal)          \
    X(PEM_read_PrivateKey) X(PEM_read_PUBKEY) X(EVP_PKEY_free) X(EVP_PKEY_get_size) X(EVP_CIPHER_CTX_new)          \
    X(EVP_CIPHER_CTX_free) X(EVP_aes_256_cbc) X(EVP_SealInit) X(EVP_EncryptUpdate) X(EVP_SealFinal)                \
    X(EVP_OpenInit) X(EVP_DecryptUpdate) X(EVP_OpenFinal)
#define TESSARIN_OPENSSL_SSL(X)                                                                                     \
    X(OPENSSL_init_ssl) X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_verify)  \
    X(SSL_CTX_load_verify_locations) X(SSL_CTX_set_default_verify_paths) X(SSL_new) X(SSL_free) X(SSL_set_fd)      \
    X(SSL_ctrl) X(SSL_set_hostflags) X(SSL_set1_host) X(SSL_connect) X(SSL_get_error) X(SSL_get_verify_result)     \
    X(SSL_pending) X(SSL_read) X(SSL_write) X(SSL_shutdown)

struct OpenSSLApi {
#define TESSARIN_OPENSSL_FIELD(name) decltype(&::name) name = nullptr;
    TESSARIN_OPENSSL_CRYPTO(TESSARIN_OPENSSL_FIELD)
    TESSARIN_OPENSSL_SSL(TESSARIN_OPENSSL_FIELD)
#undef TESSARIN_OPENSSL_FIELD
};

// The routines, the libraries opened at the first call (see above).
const OpenSSLApi& openssl();

// Whether the libraries have been opened in this process (by `openssl()`).
bool opensslLoaded();
