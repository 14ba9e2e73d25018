#pragma once

#include "account/SignInThrottle.h"
#include "http/ClientRateLimit.h"
#include "http/ServerOptions.h"
#include "http/TalkFieldsLog.h"
#include "speech/RecognitionEngine.h"
#include "store/AccountStore.h"
#include "store/AnalyticsStore.h"
#include "store/AuthorizationCodes.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quillsay::server {

class TextPolisher;

// How long a page code is good for: one the app puts in a link is used at once by the browser it
// opens; one in a page's form waits for the user to read the page.
inline constexpr std::chrono::seconds kPageLinkLifetime{60};
inline constexpr std::chrono::seconds kPageFormLifetime{std::chrono::minutes(30)};

// What the routes share: the options, the stores and the recognition engine.
struct ServiceContext {
    const ServerOptions& options;
    AccountStore& accounts;
    AuthorizationCodes& codes;
    AnalyticsStore& analytics;
    RecognitionEngine& recognizer;
    Store& store;
    TalkFieldsLog* talkFields = nullptr; // set when --talk-fields-log asks for it
    TextPolisher* polisher = nullptr;    // set when --polish-url asks for it
    std::atomic<std::int64_t> analyticsBatchesSeen{0};

    // Password guessing is slowed per account and, later, per client address, with the counts in
    // the store that every service process shares.
    SignInThrottle accountSignIns{store, "account", {5, std::chrono::seconds(60), std::chrono::minutes(15)}};
    SignInThrottle addressSignIns{store, "address", {20, std::chrono::seconds(60), std::chrono::minutes(15)}};
    // Analytics per client address: batches (a burst of the per-minute rate) and bytes.
    ClientRateLimit analyticsBatches{static_cast<double>(options.analyticsBatchesPerMinute),
                                     static_cast<double>(options.analyticsBatchesPerMinute)};
    ClientRateLimit analyticsBytes{4.0 * 1024 * 1024, 4.0 * 1024 * 1024};
};

} // namespace quillsay::server
