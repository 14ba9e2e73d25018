/*
 * Hands the URL to QDesktopServices::openUrl and returns whether it succeeded.
 */
#include "platform/desktop/DesktopUrlOpener.h"

#include <QDesktopServices>

namespace quillsay::desktop {

bool DesktopUrlOpener::openURL(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

} // namespace quillsay::desktop
