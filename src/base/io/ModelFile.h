// The model-file container: trained models (JSON bundles) are stored as text behind optional '#' header lines.
//
// File layout: the header lines (each beginning with '#', each ending in a line end), then the encoded model:
// an `ar` archive whose members "model.0", "model.1", ... hold consecutive pieces of the model text, each
// compressed as a zlib stream. The archive may be sealed: "TSNSEAL1", the 32-bit little-endian length of the
// wrapped key, the key wrapped with the recipient's RSA public key, the 16-byte IV, then the archive encrypted
// with AES-256-CBC (OpenSSL's EVP_Seal/EVP_Open envelope).
//
// Keys are never built in. Sealing uses the public key (PEM) in the file named by the environment variable
// TESSARIN_MODEL_SEAL_KEY; without it models are written unsealed. Opening a sealed model uses the private key
// (PEM, not passphrase-protected) named by TESSARIN_MODEL_OPEN_KEY. Unsealed models are always readable.
//
// The functions print their own diagnostics on the standard error stream and return false; they never throw.
// They keep no state and may be called from any thread (the environment is read at each call).
#pragma once

#include <cstddef>
#include <string>

constexpr const char* kModelSealKeyEnv = "TESSARIN_MODEL_SEAL_KEY";
constexpr const char* kModelOpenKeyEnv = "TESSARIN_MODEL_OPEN_KEY";

// Reads a model file: the leading lines that begin with '#' are appended to header (line ends included), the
// rest is decoded into model (replaced). A path that cannot be opened because a leading part of it is a file
// is read as an archive path and a member name, split at the last '/'. On failure prints
// "Failed to load model file %s: %s\n" (path, system error text) or "Failed to decode model data\n" and
// returns false, leaving header and model unchanged.
bool loadModelFile(const std::string& path, std::string& header, std::string& model);

// Writes a model file, replacing an existing one: the header (a line end added when it lacks one; an empty
// header writes nothing), then the encoded model. Every header line must begin with '#', or the file could not
// be read back. On failure prints "Failed to encode model data\n", "Failed to create model file %s: %s\n" or
// "Failed to write to model file %s: %s\n" and returns false.
bool saveModelFile(const std::string& path, const std::string& header, const std::string& model);

// The container without the file and the header, for callers that hold model data in memory. Both print
// nothing; false when the data cannot be encoded (e.g. an unreadable seal key) or decoded (damaged data, a
// sealed container without or with the wrong opening key).
bool encodeModelData(const std::string& model, std::string& encoded);
bool decodeModelData(const char* data, size_t size, std::string& model);
