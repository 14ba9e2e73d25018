// Reads or writes the app's stored access token exactly where the app keeps it, for whole-process
// tests:  quillsay_token_tool store  (token on standard input)  |  quillsay_token_tool read
#include "platform/desktop/SecretStores.h"
#include "state/AppState.h"
#include "state/SettingsKeys.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString command = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    auto secrets = quillsay::desktop::createDesktopSecretStore();
    if (command == QLatin1String("store")) {
        std::string token;
        std::getline(std::cin, token);
        return secrets->store(quillsay::settingsKey::accessToken, QString::fromStdString(token)) ? 0 : 1;
    }
    if (command == QLatin1String("read")) {
        // Says only whether there is one: the token itself is never printed.
        std::puts(secrets->read(quillsay::settingsKey::accessToken) ? "present" : "absent");
        return 0;
    }
    std::fprintf(stderr, "usage: %s store|read\n", argv[0]);
    return 64;
}
