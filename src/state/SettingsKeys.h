#pragma once

#include <QString>

namespace quillsay {

// Keys of the persisted settings; their names and value types are the storage format.
namespace settingsKey {
inline const QString accessToken = QStringLiteral("settings.accessToken");
inline const QString playSoundEffects = QStringLiteral("settings.playSoundEffects");
inline const QString useScreenContext = QStringLiteral("settings.useScreenContext");
inline const QString selectedMode = QStringLiteral("settings.selectedMode");
inline const QString userData = QStringLiteral("settings.userData");
inline const QString periodStartDate = QStringLiteral("settings.periodStartDate");
inline const QString periodEndDate = QStringLiteral("settings.periodEndDate");
inline const QString periodWordsUsed = QStringLiteral("settings.periodWordsUsed");
inline const QString periodWordsLimit = QStringLiteral("settings.periodWordsLimit");
inline const QString lifetimeWordsUsed = QStringLiteral("settings.lifetimeWordsUsed");
inline const QString startAtLogin = QStringLiteral("settings.startAtLogin");
inline const QString driftnoteEntitlement = QStringLiteral("settings.driftnoteEntitlement");
// Both default to on; versions without streaming ignore them.
inline const QString streamRecordings = QStringLiteral("settings.streamRecordings");
inline const QString showLiveWords = QStringLiteral("settings.showLiveWords");
inline const QString historyItems = QStringLiteral("history.items");
// Data: the JSON array of Dictionary.h's stored form.
inline const QString dictionaryEntries = QStringLiteral("dictionary.entries");
// The Modes page's "In this application, use this mode" table (JSON); absent means the defaults.
inline const QString applicationModeRules = QStringLiteral("applicationModes.rules");
inline const QString shortcutKeyCode = QStringLiteral("shortcut.keyCode");
inline const QString shortcutModifiers = QStringLiteral("shortcut.modifiers");
inline const QString shortcutHoldToTalk = QStringLiteral("shortcut.holdToTalk");
// What recognises speech in the service on this computer: "built-in" (absent too) or "server".
inline const QString recognition = QStringLiteral("settings.recognition");
// The Whisper-compatible server: an API base (http://127.0.0.1:8000/v1) or its endpoint
// (http://127.0.0.1:8080/inference), and the model; an empty model lets the service ask the server.
inline const QString recognitionURL = QStringLiteral("settings.recognitionURL");
inline const QString recognitionModel = QStringLiteral("settings.recognitionModel");
// Polishing by a language model: off unless true; the chat server's address and model.
inline const QString polishEnabled = QStringLiteral("settings.polishEnabled");
inline const QString polishURL = QStringLiteral("settings.polishURL");
inline const QString polishModel = QStringLiteral("settings.polishModel");
} // namespace settingsKey

} // namespace quillsay
