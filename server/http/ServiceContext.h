#pragma once

#include "http/ServerOptions.h"
#include "speech/SpeechRecognizer.h"
#include "store/AccountStore.h"
#include "store/AnalyticsStore.h"
#include "store/AuthorizationCodes.h"

#include <atomic>
#include <cstdint>

namespace quillsay::server {

// What the routes share: the options, the stores and the recogniser.
struct ServiceContext {
    const ServerOptions& options;
    AccountStore& accounts;
    AuthorizationCodes& codes;
    AnalyticsStore& analytics;
    SpeechRecognizer& recognizer;
    std::atomic<std::int64_t> analyticsBatchesSeen{0};
};

} // namespace quillsay::server
