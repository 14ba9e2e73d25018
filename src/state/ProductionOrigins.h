#pragma once

#include "service/Environment.h"

namespace quillsay {

class SettingsStore;

// The production origins, with the overrides a packager or administrator put in the settings file
// ("settings.productionServiceBaseURL" and its siblings). Only absolute https:// URLs are taken:
// anything else is ignored with one warning line, because the password and the token go there.
ServiceOrigins productionOriginsFromSettings(const SettingsStore& defaults);

} // namespace quillsay
