#pragma once

// Checks on text the service stores: it must be well-formed UTF-8 without control characters, so
// every reader of the database can decode it and no line or field can be forged with it.

#include <optional>
#include <string>
#include <string_view>

namespace quillsay::server {

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Valid UTF-8 without C0 controls, DEL or C1 controls (tabs and line breaks included).
bool isCleanText(std::string_view text);

// The one form an e-mail address is stored and looked up in: surrounding white space removed,
// Unicode case folded and composed (NFC). Nothing when it is not a plausible address: not clean
// text, no single @ with something on both sides, white space, <, > or " inside, or over 254 bytes.
std::optional<std::string> normalizedEmail(std::string_view email);

} // namespace quillsay::server
