/*
 * Tests buildUploadBody, which writes a multipart/form-data body from a boundary, text fields and
 * audio bytes. It also tests uploadContentType, which names the same boundary in the header value.
 * Text parts come first in a fixed order, then the file part, then the closing boundary line.
 */
#include "service/UploadBody.h"

#include <gtest/gtest.h>

namespace quillsay {
namespace {

// A fixed boundary lets the whole expected body be spelled out.
const std::string B = "0F3C2A7E-9B1D-4C55-8A21-3E4F5A6B7C8D";

TEST(UploadBody, OnlyTheFilePartWhenNothingElseIsPresent)
{
    UploadFields fields;
    fields.fileName = "quillsay-last-recording.m4a";
    // The length is given explicitly so the embedded NUL, CR LF and dashes stay in; the test
    // expects them copied unchanged.
    const std::string audio("\x00\x01\xff\r\n--", 7);
    EXPECT_EQ(buildUploadBody(B, fields, audio),
              "--" + B + "\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"quillsay-last-recording.m4a\"\r\n"
              "Content-Type: audio/m4a\r\n\r\n" + audio + "\r\n--" + B + "--\r\n");
    EXPECT_EQ(uploadContentType(B), "multipart/form-data; boundary=" + B);
}

TEST(UploadBody, TextPartsInTheirOrderEmptyOnesIncludedUnescaped)
{
    UploadFields fields;
    fields.mode = "email";
    fields.keyboardLocale = "en_US";
    // A field that is set but empty still produces a part with an empty value; the first test
    // shows unset fields produce no part.
    fields.selection = "";
    fields.fullText = "Dear team [_CURSOR_]\n\"quoted\" ünïcode";
    fields.fileName = "a.m4a";
    const std::string expected =
        "--" + B + "\r\nContent-Disposition: form-data; name=\"fullText\"\r\n\r\nDear team [_CURSOR_]\n\"quoted\" ünïcode\r\n"
        "--" + B + "\r\nContent-Disposition: form-data; name=\"selection\"\r\n\r\n\r\n"
        "--" + B + "\r\nContent-Disposition: form-data; name=\"keyboardLocale\"\r\n\r\nen_US\r\n"
        "--" + B + "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nemail\r\n"
        "--" + B + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.m4a\"\r\nContent-Type: audio/m4a\r\n\r\nAUDIO\r\n"
        "--" + B + "--\r\n";
    EXPECT_EQ(buildUploadBody(B, fields, "AUDIO"), expected);

    fields.screenContext = "Inbox";
    const std::string withScreen = buildUploadBody(B, fields, "AUDIO");
    // When present, screenContext is placed between selection and keyboardLocale.
    EXPECT_LT(withScreen.find("name=\"selection\""), withScreen.find("name=\"screenContext\""));
    EXPECT_LT(withScreen.find("name=\"screenContext\""), withScreen.find("name=\"keyboardLocale\""));
}

} // namespace
} // namespace quillsay
