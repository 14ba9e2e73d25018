// What the settings window asks of AppState besides the settings themselves: web pages in the
// browser and the page-view event of its sidebar.

#include "platform/UrlOpener.h"
#include "state/AppState.h"

#include <cstdio>

namespace quillsay {

bool AppState::openWebPage(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        std::printf("❌ Not a web address: %s\n", qUtf8Printable(address));
        return false;
    }
    if (!m_urlOpener)
        return false;
    return m_urlOpener->openURL(url);
}

void AppState::trackSettingsView(SettingsPage page, const QString& source)
{
    if (m_analytics)
        m_analytics->trackSettingsView(title(page), source);
}

} // namespace quillsay
