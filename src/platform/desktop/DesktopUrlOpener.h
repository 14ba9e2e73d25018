#pragma once

#include "platform/UrlOpener.h"

namespace quillsay::desktop {

// The desktop's default browser, through the XDG URL handlers (xdg-open or the portal).
class DesktopUrlOpener final : public UrlOpener {
public:
    bool openURL(const QUrl& url) override;
};

} // namespace quillsay::desktop
