// The rANS block method of CRAM 3.0: four interleaved 32-bit states, byte-wise renormalisation, frequencies on
// a 12-bit scale, with an order-0 (one table) or order-1 (one table per preceding byte) model.
//
// Stream: order byte, 4-byte length of what follows the first 9 bytes, 4-byte uncompressed length, the
// frequency tables, the four initial states, the renormalisation bytes (all little-endian).
// The decoders check everything they read against the stream's end and fail (false) on a corrupt stream; they
// never read past it. Threading: no shared state; the order-1 tables are per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Order 1 when asked and the input has 4 bytes or more, else order 0. False only for an empty input.
bool rans_compress(const uint8_t* in, size_t n, int order, std::vector<uint8_t>& out);
bool rans_compress_O0(const uint8_t* in, size_t n, std::vector<uint8_t>& out);
bool rans_compress_O1(const uint8_t* in, size_t n, std::vector<uint8_t>& out);
// Order 0 when the first byte is 0, else order 1. False for a corrupt stream.
bool rans_uncompress(const uint8_t* in, size_t n, std::vector<uint8_t>& out);
bool rans_uncompress_O0(const uint8_t* in, size_t n, std::vector<uint8_t>& out);
bool rans_uncompress_O1(const uint8_t* in, size_t n, std::vector<uint8_t>& out);
// The same into a buffer the caller provides (capacity at least the stream's stored length, which
// rans_uncompressed_size reads; -1 when the stream is too short to tell).
int64_t rans_uncompressed_size(const uint8_t* in, size_t n);
bool rans_uncompress_into(const uint8_t* in, size_t n, uint8_t* out, size_t capacity);
