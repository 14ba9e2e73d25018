#pragma once

#include "service/Environment.h"

#include <QString>

#include <optional>

namespace quillsay {

class SettingsStore;

// Keys of the service choice, beside the production origin overrides.
namespace settingsKey {
// "this-computer", "server" or "hosted"; absent until the user chooses (the hosted service).
inline const QString service = QStringLiteral("settings.service");
// The address of "A server": https://, or http:// to a loopback address.
inline const QString serverURL = QStringLiteral("settings.serverURL");
// Where that server's web pages and partner sign-in page are, when not under serverURL (a
// quillsay-server without a proxy in front serves them on ports of their own).
inline const QString serverWebURL = QStringLiteral("settings.serverWebURL");
inline const QString serverAuthorizeURL = QStringLiteral("settings.serverAuthorizeURL");
// The e-mail of the account on the service on this computer.
inline const QString localServiceAccount = QStringLiteral("settings.localServiceAccount");
} // namespace settingsKey

// The secret store's key of the password of the account on the service on this computer.
inline const QString localServicePasswordSecret = QStringLiteral("localService.password");

QString serviceChoiceValue(ServiceChoice choice);
// The stored choice; absent when none was made or the stored text is unknown.
std::optional<ServiceChoice> storedServiceChoice(const SettingsStore& defaults);

// The origins of a choice: the hosted ones with the settings' overrides, the service on this
// computer, or the stored server's (absent when its address is missing or refused).
std::optional<ServiceOrigins> originsForChoice(ServiceChoice choice, const SettingsStore& defaults);

// What the app talks to outside development mode: the stored choice's origins, else the hosted
// service's.
ServiceOrigins chosenServiceOrigins(const SettingsStore& defaults);

} // namespace quillsay
