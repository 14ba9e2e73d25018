/*
 * Builds the service's HTML pages. escapeHtml replaces the five characters that matter in element
 * content and quoted attributes, and htmlPage wraps the caller's markup in one fixed document with
 * inline styles, putting the escaped title in both the head and the heading.
 */
#include "http/Html.h"

namespace quillsay::server {

std::string escapeHtml(std::string_view text)
{
    std::string escaped;
    // Reserves only the input size; each escaped character adds more, so "a<b" grows from 3 to 6
    // characters as "a&lt;b".
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string htmlPage(std::string_view title, std::string_view bodyMarkup)
{
    std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";
    // The title is escaped here and again for the heading, so callers pass plain text rather than
    // markup.
    page += escapeHtml(title);
    page += R"( · Quillsay (local)</title>
<style>
body { font-family: system-ui, sans-serif; max-width: 36rem; margin: 3rem auto; padding: 0 1rem; line-height: 1.5; }
label { display: block; margin-top: 0.8rem; }
input[type=email], input[type=password] { width: 100%; padding: 0.4rem; box-sizing: border-box; }
button { margin-top: 1rem; margin-right: 0.5rem; padding: 0.4rem 1rem; }
.note { color: #555; font-size: 0.9rem; }
.error { color: #a00; }
table { border-collapse: collapse; } td { padding: 0.2rem 1rem 0.2rem 0; }
</style>
</head>
<body>
<h1>)";
    page += escapeHtml(title);
    page += "</h1>\n";
    // Inserted verbatim, so any user-supplied value inside the body must already have gone through
    // escapeHtml before reaching here.
    page += bodyMarkup;
    page += "\n<p class=\"note\">Served by quillsay-server, the local development service.</p>\n</body>\n</html>\n";
    return page;
}

} // namespace quillsay::server
