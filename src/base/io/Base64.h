// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding), as the HTTP authorisation headers, the object-store
// signers and the embedded UMI models use it. Encoding goes through OpenSSL's base64 filter. Thread-safe;
// neither function throws, but for the RuntimeError of an OpenSSL library that cannot be loaded (base/OpenSSL.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The base64 text of the bytes. Without noLineBreaks a line break follows every 64 characters and the end of
// the text (none for empty input); with it the text is one line without a line break.
std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks);

// The decoded bytes (their count is the string's size). Line breaks and other white space are skipped, so text
// with or without line breaks is accepted. Text that is not base64 gives an empty result.
std::string base64Decode(std::string_view text);
