#pragma once

#include <QString>

namespace quillsay {

// The settings window's pages, in sidebar order.
enum class SettingsPage { account, general, modes, permissions, shortcut, dictionary, history };

// The page's title, which is also its raw value.
inline QString title(SettingsPage page)
{
    switch (page) {
    case SettingsPage::account: return QStringLiteral("Account");
    case SettingsPage::general: return QStringLiteral("General");
    case SettingsPage::modes: return QStringLiteral("Modes");
    case SettingsPage::permissions: return QStringLiteral("Permissions");
    case SettingsPage::shortcut: return QStringLiteral("Shortcut");
    case SettingsPage::dictionary: return QStringLiteral("Dictionary");
    case SettingsPage::history: return QStringLiteral("History");
    }
    return {};
}

} // namespace quillsay
