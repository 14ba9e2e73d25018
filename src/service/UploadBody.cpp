/*
 * Builds a dictation upload as one multipart string: each present text field becomes a part with
 * only a Content-Disposition header, in a fixed order, then the audio file part and the closing
 * boundary. uploadContentType gives the matching header value.
 */
#include "service/UploadBody.h"

namespace quillsay {

std::string buildUploadBody(std::string_view boundary, const UploadFields& fields, std::string_view fileBytes)
{
    const auto textPartsSize = [&fields] {
        std::size_t size = 0;
        for (const auto* value : {&fields.fullText, &fields.selection, &fields.screenContext, &fields.keyboardLocale, &fields.mode,
                                  &fields.dictionary})
            size += *value ? (*value)->size() + 128 : 0;
        return size;
    };
    std::string body;
    // One allocation for the whole body: a ten-minute recording is about 2 MB.
    body.reserve(fileBytes.size() + textPartsSize() + fields.fileName.size() + 4 * boundary.size() + 256);

    const auto textPart = [&](const char* name, const std::optional<std::string>& value) {
        // An absent field adds nothing, but an empty string still yields a part with an empty
        // value.
        if (!value)
            return;
        body += "--";
        body += boundary;
        body += "\r\nContent-Disposition: form-data; name=\"";
        body += name;
        body += "\"\r\n\r\n";
        body += *value;
        body += "\r\n";
    };
    textPart("fullText", fields.fullText);
    textPart("selection", fields.selection);
    textPart("screenContext", fields.screenContext);
    textPart("keyboardLocale", fields.keyboardLocale);
    textPart("mode", fields.mode);
    textPart("dictionary", fields.dictionary);

    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
    body += fields.fileName;
    body += "\"\r\nContent-Type: audio/m4a\r\n\r\n";
    body += fileBytes;
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    return body;
}

std::string uploadContentType(std::string_view boundary)
{
    return std::string("multipart/form-data; boundary=") + std::string(boundary);
}

} // namespace quillsay
