#pragma once

// The pieces the account tests share: a capture of standard output, waiting on the event loop,
// and an AppState wired to a real HTTP session.

#include "platform/UrlOpener.h"
#include "platform/desktop/NetworkHttpSession.h"
#include "state/AppState.h"
#include "hotkey/HotKey.h"
#include "state/SettingsKeys.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace quillsay::testing {

// Runs the event loop until the condition holds or the time is up; gives the condition.
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 15000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Lets the event loop run for a while, for checks that something does not happen.
inline void settle(int milliseconds = 200)
{
    waitUntil([] { return false; }, milliseconds);
}

// Sends this process's standard output to a file until stopped, then gives what was written.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        char name[] = "/tmp/quillsay-stdout-XXXXXX";
        m_file = mkstemp(name);
        unlink(name);
        m_saved = dup(STDOUT_FILENO);
        dup2(m_file, STDOUT_FILENO);
    }
    ~StdoutCapture() { stop(); }

    QString stop()
    {
        if (m_saved >= 0) {
            std::fflush(stdout);
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
            m_saved = -1;
            std::string text;
            lseek(m_file, 0, SEEK_SET);
            char buffer[4096];
            ssize_t n;
            while ((n = read(m_file, buffer, sizeof buffer)) > 0)
                text.append(buffer, static_cast<std::size_t>(n));
            close(m_file);
            m_text = QString::fromStdString(text);
            // Shown again, so a failing test's log still has the app's lines.
            std::fputs(text.c_str(), stdout);
        }
        return m_text;
    }

private:
    int m_file = -1;
    int m_saved = -1;
    QString m_text;
};

// An AppState as the app builds it, with in-memory stores and a real HTTP session.
struct AccountHarness : AppStateHarness {
    explicit AccountHarness(ServiceOrigins serviceOrigins) : origins(std::move(serviceOrigins)) {}

    std::unique_ptr<AppState> start() { return std::make_unique<AppState>(collaborators()); }

    AppStateCollaborators collaborators()
    {
        AppStateCollaborators c = AppStateHarness::collaborators();
        c.http = &http;
        c.urlOpener = &opener;
        c.hotKeys = &hotKeys;
        c.origins = origins;
        c.requestTimeout = requestTimeout;
        return c;
    }

    std::optional<QString> storedToken() { return secrets.read(settingsKey::accessToken); }

    ServiceOrigins origins;
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
    RecordingUrlOpener opener;
    desktop::NetworkHttpSession http;
    HotKeysController hotKeys; // without a registrar unless a test sets one
};

inline ServiceOrigins originsFor(const std::string& api, const std::string& web = "http://127.0.0.1:9",
                                 const std::string& authorize = "http://127.0.0.1:9/oauth/authorize")
{
    return {api, web, authorize, api + "/analytics"};
}

} // namespace quillsay::testing
