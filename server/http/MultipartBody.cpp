/*
 * Splits a multipart/form-data body that is already in memory into parts keyed by name.
 * multipartBoundary takes the boundary from the Content-Type, and parseMultipart walks the body
 * from one delimiter to the next, reading each part's name, filename and content type through
 * headerParameter. Any structural fault gives no result at all, not the parts read so far.
 */
#include "http/MultipartBody.h"

#include <algorithm>
#include <cctype>

namespace quillsay::server {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The unsigned char cast keeps std::tolower defined for bytes above 127.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A parameter of a header value such as `form-data; name="file"; filename="a.m4a"`.
std::optional<std::string> headerParameter(std::string_view value, std::string_view name)
{
    // Scanning starts at the first ';', so the leading value is never taken as a parameter;
    // position marks the ';' before the item being read.
    std::size_t position = value.find(';');
    while (position != std::string_view::npos) {
        std::string_view rest = value.substr(position + 1);
        const std::size_t end = rest.find(';');
        std::string_view item = trimmed(rest.substr(0, end));
        position = end == std::string_view::npos ? end : position + 1 + end;
        const std::size_t equals = item.find('=');
        // Items without '=' or of another name are skipped, and the first match wins: asking for
        // filename in form-data; name="file"; filename="a.m4a" skips the name item and gives
        // a.m4a.
        if (equals == std::string_view::npos || !equalsIgnoringCase(trimmed(item.substr(0, equals)), name))
            continue;
        std::string_view parameterValue = trimmed(item.substr(equals + 1));
        if (parameterValue.size() >= 2 && parameterValue.front() == '"' && parameterValue.back() == '"')
            parameterValue = parameterValue.substr(1, parameterValue.size() - 2);
        return std::string(parameterValue);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType)
{
    const std::size_t semicolon = contentType.find(';');
    if (!equalsIgnoringCase(trimmed(contentType.substr(0, semicolon)), "multipart/form-data"))
        return std::nullopt;
    auto boundary = headerParameter(contentType, "boundary");
    // An empty boundary, or one longer than 200 characters, is refused.
    if (!boundary || boundary->empty() || boundary->size() > 200)
        return std::nullopt;
    return boundary;
}

std::optional<httplib::MultipartFormDataMap> parseMultipart(std::string_view body, std::string_view boundary)
{
    const std::string delimiter = "--" + std::string(boundary);
    // A later delimiter must follow CRLF, and that CRLF belongs to the delimiter, not to the
    // content of the part before it.
    const std::string separator = "\r\n" + delimiter;
    httplib::MultipartFormDataMap parts;

    // The preamble before the first delimiter is ignored.
    std::size_t position = body.starts_with(delimiter) ? 0 : body.find(separator);
    if (position == std::string_view::npos)
        return std::nullopt;
    position += body.starts_with(delimiter) && position == 0 ? delimiter.size() : separator.size();
    for (;;) {
        // "--" right after a delimiter closes the body; anything after it is not read.
        if (body.substr(position).starts_with("--"))
            return parts; // the closing delimiter
        // Transport padding, then the line break ending the delimiter line.
        while (position < body.size() && (body[position] == ' ' || body[position] == '\t'))
            ++position;
        if (!body.substr(position).starts_with("\r\n"))
            return std::nullopt;
        position += 2;

        const std::size_t headersEnd = body.find("\r\n\r\n", position);
        const std::size_t contentEnd = body.find(separator, position);
        // A part without headers has its blank line at once.
        const bool noHeaders = body.substr(position).starts_with("\r\n");
        // The blank line must come before the next delimiter, or the one found belongs to a later
        // part.
        if (contentEnd == std::string_view::npos || (!noHeaders && (headersEnd == std::string_view::npos || headersEnd > contentEnd)))
            return std::nullopt;
        const std::string_view headers = noHeaders ? std::string_view() : body.substr(position, headersEnd - position);
        const std::size_t contentStart = noHeaders ? position + 2 : headersEnd + 4;

        httplib::MultipartFormData part;
        std::size_t lineStart = 0;
        // The last header line runs to the end of headers, after which lineStart passes its size
        // and the loop ends; lines without a colon are ignored.
        while (lineStart <= headers.size() && !headers.empty()) {
            const std::size_t lineEnd = std::min(headers.find("\r\n", lineStart), headers.size());
            const std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string_view name = trimmed(line.substr(0, colon));
                const std::string_view value = trimmed(line.substr(colon + 1));
                if (equalsIgnoringCase(name, "Content-Disposition")) {
                    part.name = headerParameter(value, "name").value_or("");
                    part.filename = headerParameter(value, "filename").value_or("");
                } else if (equalsIgnoringCase(name, "Content-Type")) {
                    part.content_type = std::string(value);
                }
            }
            lineStart = lineEnd + 2;
        }
        // A part without headers has no name, so it always ends the parse with nothing.
        if (part.name.empty())
            return std::nullopt;
        // For --b CRLF Content-Disposition: form-data; name="x" CRLF CRLF hi CRLF --b--, part x
        // holds hi, and the next round finds "--" and returns.
        part.content = std::string(body.substr(contentStart, contentEnd - contentStart));
        parts.emplace(part.name, std::move(part));
        position = contentEnd + separator.size();
    }
}

} // namespace quillsay::server
