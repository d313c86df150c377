// Md5: the MD5 digest (RFC 1321), for checksums that file formats carry (reference sequences of CRAM).
// Our own small routine: the digest of a reference span needs no cryptographic library to be loaded.
// Not for security. Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

// The 16-byte digest of n bytes.
void md5Digest(const void* data, size_t n, uint8_t out[16]);
