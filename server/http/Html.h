#pragma once

#include <string>
#include <string_view>

namespace quillsay::server {

// Escapes text for HTML element content and quoted attribute values.
std::string escapeHtml(std::string_view text);

// A whole page around already escaped body markup.
std::string htmlPage(std::string_view title, std::string_view bodyMarkup);

} // namespace quillsay::server
