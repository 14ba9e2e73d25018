/*
 * Starts from the built-in production origins and replaces each one whose settings key holds an
 * absolute https URL. A missing or empty value keeps the default with no message; any other value
 * keeps it and prints one warning line to stderr.
 */
#include "state/ProductionOrigins.h"

#include "platform/SettingsStore.h"

#include <cstdio>

namespace quillsay {

ServiceOrigins productionOriginsFromSettings(const SettingsStore& defaults)
{
    ServiceOrigins origins = defaultProductionOrigins();
    const struct {
        const char* key;
        // The member pointer lets one loop write whichever field of origins this key names.
        std::string ServiceOrigins::*origin;
    } overrides[] = {
        {"settings.productionServiceBaseURL", &ServiceOrigins::serviceBaseURL},
        {"settings.productionWebBaseURL", &ServiceOrigins::webBaseURL},
        {"settings.productionPartnerAuthorizeURL", &ServiceOrigins::partnerAuthorizeURL},
        {"settings.productionAnalyticsBaseURL", &ServiceOrigins::analyticsBaseURL},
    };
    for (const auto& o : overrides) {
        const auto value = defaults.string(QString::fromLatin1(o.key));
        if (!value || value->isEmpty())
            continue;
        const std::string url = value->toStdString();
        if (isAbsoluteHttpsURL(url))
            origins.*o.origin = url;
        else
            std::fprintf(stderr, "⚠️ Ignoring %s: only an absolute https:// URL is accepted\n", o.key);
    }
    return origins;
}

} // namespace quillsay
