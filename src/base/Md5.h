// Md5: the MD5 digest (RFC 1321), for checksums that file formats carry (reference sequences of CRAM, the
// header digests of merged VCF parts). Our own small routine: a digest needs no cryptographic library to be
// loaded. Not for security.
// Threading: an Md5 is used by one thread at a time; md5Digest has no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

// A digest taken over bytes given in any number of pieces: update(...)* then final(). After final() the object
// starts over, as if new.
class Md5 {
public:
    Md5() { reset(); }
    void update(const void* data, size_t n);
    // The 16-byte digest of every byte given since the start.
    void final(uint8_t out[16]);

private:
    void reset();

    uint32_t h_[4];
    uint64_t length_;          // bytes given so far
    unsigned char pending_[64];
    size_t npending_;          // bytes of pending_ in use (< 64)
};

// The 16-byte digest of n bytes.
void md5Digest(const void* data, size_t n, uint8_t out[16]);
