/*
 * Turns the stored service choice into the origins that requests go to. The choice is kept as one
 * of three texts. A server choice also needs a stored address that passes checkServerAddress, and
 * it may name separate web and sign-in page addresses. When anything is missing or refused,
 * chosenServiceOrigins falls back to the hosted origins.
 */
#include "state/ServiceChoice.h"

#include "platform/SettingsStore.h"
#include "state/ProductionOrigins.h"

#include <cstdio>

namespace quillsay {

QString serviceChoiceValue(ServiceChoice choice)
{
    switch (choice) {
    case ServiceChoice::thisComputer:
        return QStringLiteral("this-computer");
    case ServiceChoice::server:
        return QStringLiteral("server");
    case ServiceChoice::hosted:
        // hosted falls through to the return after the switch, which also answers for any value
        // outside the enum.
        break;
    }
    return QStringLiteral("hosted");
}

std::optional<ServiceChoice> storedServiceChoice(const SettingsStore& defaults)
{
    const auto value = defaults.string(settingsKey::service);
    if (!value)
        return std::nullopt;
    // A stored text that matches none of the three gives no choice, the same as no stored text.
    for (ServiceChoice choice : {ServiceChoice::hosted, ServiceChoice::thisComputer, ServiceChoice::server}) {
        if (*value == serviceChoiceValue(choice))
            return choice;
    }
    return std::nullopt;
}

std::optional<ServiceOrigins> originsForChoice(ServiceChoice choice, const SettingsStore& defaults)
{
    switch (choice) {
    case ServiceChoice::hosted:
        return productionOriginsFromSettings(defaults);
    case ServiceChoice::thisComputer:
        return localServiceOrigins();
    case ServiceChoice::server:
        break;
    }
    // Only the server choice reaches this point.
    const auto address = defaults.string(settingsKey::serverURL);
    if (!address)
        return std::nullopt;
    ServerAddressCheck check = checkServerAddress(address->toStdString());
    if (!check.origins) {
        std::fprintf(stderr, "⚠️ Ignoring settings.serverURL: %s\n", check.problem.c_str());
        // A refused address gives no origins, so callers fall back; the reason is printed to
        // stderr.
        return std::nullopt;
    }
    // The same rule for the pages: the password goes to the partner page, the token to the web pages.
    const struct {
        const QString& key;
        std::string ServiceOrigins::*origin;
        const char* suffix;
    } pages[] = {{settingsKey::serverWebURL, &ServiceOrigins::webBaseURL, ""},
                 {settingsKey::serverAuthorizeURL, &ServiceOrigins::partnerAuthorizeURL, "/oauth/authorize"}};
    // A page that is unset or empty keeps the address derived from serverURL. A refused page
    // address is only reported and does not fail the choice. A valid serverAuthorizeURL becomes
    // its checked base URL followed by "/oauth/authorize".
    for (const auto& page : pages) {
        const auto value = defaults.string(page.key);
        if (!value || value->isEmpty())
            continue;
        const ServerAddressCheck pageCheck = checkServerAddress(value->toStdString());
        if (pageCheck.origins)
            check.origins.value().*page.origin = pageCheck.origins->serviceBaseURL + page.suffix;
        else
            std::fprintf(stderr, "⚠️ Ignoring %s: %s\n", qUtf8Printable(page.key), pageCheck.problem.c_str());
    }
    return check.origins;
}

ServiceOrigins chosenServiceOrigins(const SettingsStore& defaults)
{
    const auto choice = storedServiceChoice(defaults);
    if (choice) {
        if (auto origins = originsForChoice(*choice, defaults))
            return *origins;
    }
    // Reached when no choice is stored, or when a server choice's address is missing or refused.
    return productionOriginsFromSettings(defaults);
}

} // namespace quillsay
