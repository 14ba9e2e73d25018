#pragma once

// An AppState for the settings views: in-memory stores, recorded analytics and scripted
// permissions, with a signed-in user unless a test signs out.

#include "hotkey/HotKey.h"
#include "platform/MemoryDefaults.h"
#include "platform/UrlOpener.h"
#include "state/Account.h"
#include "state/AppState.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <memory>

namespace quillsay::testing {

struct SettingsHarness : AppStateHarness {
    // registrar: where the hot key is registered; none leaves it unregistered.
    explicit SettingsHarness(HotKeyRegistrar* registrar = nullptr) : hotKeys(registrar)
    {
        AppStateCollaborators c = collaborators();
        c.urlOpener = &pages;
        c.hotKeys = &hotKeys;
        c.origins = ServiceOrigins{"http://127.0.0.1:9", "https://web.example", "https://partner.example/authorize",
                                   "http://127.0.0.1:9/analytics"};
        state = std::make_unique<AppState>(c);
    }

    void signIn(const std::optional<Subscription>& subscription = std::nullopt)
    {
        UserResponse user;
        user.id = 42;
        user.email = "ada@example.org";
        user.subscription = subscription;
        state->account().setAccessToken(QStringLiteral("token-1"));
        state->account().setUser(user);
    }

    RecordingUrlOpener pages;
    HotKeysController hotKeys;
    std::unique_ptr<AppState> state;
};

// The text of the visible label with this object name under a widget.
inline QString labelText(const QWidget& root, const QString& name)
{
    auto* label = root.findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<no label %1>").arg(name);
}

// Every visible label text under a widget, in creation order.
inline QStringList visibleTexts(const QWidget& root)
{
    QStringList texts;
    for (auto* label : root.findChildren<QLabel*>())
        if (label->isVisibleTo(&root) && !label->text().isEmpty())
            texts << label->text();
    for (auto* button : root.findChildren<QAbstractButton*>())
        if (button->isVisibleTo(&root) && !button->text().isEmpty())
            texts << button->text();
    return texts;
}

} // namespace quillsay::testing
