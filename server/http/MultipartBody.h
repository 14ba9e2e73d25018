#pragma once

// Reads a multipart/form-data body (RFC 7578) into named parts. The whole body is in memory
// already (its size is bounded before it is read).

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillsay::server {

// The boundary parameter of a multipart/form-data content type, when there is one.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// The parts by name, or nothing when the body is not well formed (no closing delimiter, a part
// without a name or without the blank line after its headers).
std::optional<httplib::MultipartFormDataMap> parseMultipart(std::string_view body, std::string_view boundary);

} // namespace quillsay::server
