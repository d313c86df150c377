// The data-series codecs of CRAM: each data series and each aux tag of a container is read through a codec the
// compression header describes (codec id and parameter bytes), from the core block's bit stream or from an
// external block of the slice.
//
// Decoders are made by cram_codec_new_decoder from compression-header parameters and belong to their
// compression header. Encoders are made by cram_codec_new_encoder from value statistics (or fixed parameters),
// append to their output block and store their description in a compression header. Every read is bounded by its block: a decode that runs out of data, meets a missing
// block or an invalid code returns -1 (what was read before stays consumed). Messages about malformed
// parameters go to the standard error stream. Threading: a codec is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

struct CramBlock;
struct CramSlice;
struct cram_stats;

enum CramCodecId : int {
    E_NULL = 0, E_EXTERNAL = 1, E_GOLOMB = 2, E_HUFFMAN = 3, E_BYTE_ARRAY_LEN = 4, E_BYTE_ARRAY_STOP = 5,
    E_BETA = 6, E_SUBEXP = 7, E_GOLOMB_RICE = 8, E_GAMMA = 9
};

// What a codec produces: 32-bit integers, bytes, a byte string into a caller buffer, or a byte string appended
// to a caller block.
enum CramValueKind : int { VALUE_INT = 1, VALUE_LONG = 2, VALUE_BYTE = 3, VALUE_BYTES = 4, VALUE_BYTES_BLOCK = 5 };

struct CramHuffmanCode {
    int32_t symbol;
    int32_t p;       // subtracted from a code value of this entry's length gives that code's position
    int32_t code;
    int32_t len;
};

struct CramCodec {
    int codec = E_NULL;
    int kind = VALUE_INT;
    CramBlock* out = nullptr;   // an encoder's output block

    virtual ~CramCodec() = default;
    // Decodes *count values into out: int32_t for VALUE_INT/LONG, bytes for VALUE_BYTE/BYTES (cap bytes room),
    // a CramBlock for VALUE_BYTES_BLOCK. Byte-array codecs set *count to the bytes produced. 0 or -1.
    virtual int decode(CramSlice* slice, CramBlock* in, void* out, int* count, int cap = 1 << 30) = 0;
    // The content id the codec reads (-1: the core bit stream, -2: none); second: the value codec's.
    virtual int blockIds(int* second) const;
    // Encoders: appends count values (int32_t or bytes by kind) to the output block; 0 or -1.
    virtual int encode(CramSlice* slice, const void* in, int count);
    // Encoders: appends prefix (when given), ITF8 codec id, ITF8 parameter size and the parameters to b;
    // the bytes appended, or -1.
    virtual int store(CramBlock* b, const char* prefix, int version);
};

// Parameters of a BYTE_ARRAY_LEN encoder: the sub-codecs' ids and their parameter data.
struct CramByteArrayLenParams {
    int len_codec = E_EXTERNAL;
    const void* len_dat = nullptr;
    int val_codec = E_EXTERNAL;
    const void* val_dat = nullptr;
};

// An encoder; null when st is given with nvals 0 (no values). Parameter data: EXTERNAL a const int32_t
// content id; HUFFMAN none (st); BETA none (st) or const int32_t {min, max}; BYTE_ARRAY_STOP const int32_t
// {stop byte, content id}; BYTE_ARRAY_LEN a CramByteArrayLenParams. An id without encoder prints
// "Unimplemented codec of type %s\n" and aborts (only a caller's choice leads there).
CramCodec* cram_codec_new_encoder(int id, cram_stats* st, int kind, const void* dat, int version);
// Appends the low n bits of v (1..32) at the block's bit cursor, most significant first; 0 or -1.
int cram_put_bits(CramBlock* b, int n, uint32_t v);

CramCodec* cram_codec_new_decoder(int id, const uint8_t* data, int size, int kind, int version);
void cram_codec_free(CramCodec* c);
const char* cram_codec_name(int id);
int cram_codec_block_ids(const CramCodec* c, int* second);

// Bit reading from a block's bit cursor (byte, bit), most significant bit first. -1 when the block ends.
int cram_get_bits(CramBlock* b, int n, uint32_t* value);

// The slice's external block with that content id, or null (defined with the slice, cram_decode.cpp).
CramBlock* cram_get_block_by_id(CramSlice* s, int id);
