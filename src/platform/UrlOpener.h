#pragma once

#include <QUrl>

namespace quillsay {

// Opens a web page in the user's default browser.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual bool openURL(const QUrl& url) = 0;
};

} // namespace quillsay
