#include "UploadBody.h"

#include <random>

namespace quillsay::testing {
namespace {

std::string upperCaseUuid()
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::random_device device;
    std::string uuid;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            uuid += '-';
        int digit = static_cast<int>(device() & 0xF);
        if (i == 12)
            digit = 4; // version 4
        if (i == 16)
            digit = 8 | (digit & 3); // RFC 4122 variant
        uuid += kHex[digit];
    }
    return uuid;
}

} // namespace

Upload buildUpload(const UploadParts& parts)
{
    Upload upload{upperCaseUuid(), {}};
    auto textPart = [&](const char* name, const std::optional<std::string>& value) {
        if (!value)
            return;
        upload.body += "--" + upload.boundary + "\r\n";
        upload.body += std::string("Content-Disposition: form-data; name=\"") + name + "\"\r\n\r\n";
        upload.body += *value + "\r\n";
    };
    textPart("fullText", parts.fullText);
    textPart("selection", parts.selection);
    textPart("screenContext", parts.screenContext);
    textPart("keyboardLocale", parts.keyboardLocale);
    textPart("mode", parts.mode);
    textPart("dictionary", parts.dictionary);
    if (parts.fileBytes) {
        upload.body += "--" + upload.boundary + "\r\n";
        upload.body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + parts.fileName + "\"\r\n";
        upload.body += "Content-Type: audio/m4a\r\n\r\n";
        upload.body += *parts.fileBytes;
        upload.body += "\r\n";
    }
    upload.body += "--" + upload.boundary + "--\r\n";
    return upload;
}

} // namespace quillsay::testing
