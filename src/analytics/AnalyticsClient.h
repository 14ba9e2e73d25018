#pragma once

#include "analytics/EventStore.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

class QThread;

namespace quillsay {
class SerialQueue;
class SettingsStore;
} // namespace quillsay

namespace quillsay::analytics {

class CallJournal;
class Delivery;

// What the records say about this machine and this build.
struct DeviceDescription {
    int screenWidth = 0;
    int screenHeight = 0;
    std::string osName = "Linux";
    std::string osVersion;
    std::string manufacturer;
    std::string model;
    std::string appVersion = "Unknown";
    std::string appBuild = "Unknown";
};

struct AnalyticsClientOptions {
    std::string token;
    double flushIntervalSeconds = 60;
    std::string serverURL;               // records go to serverURL + "/track/" and its siblings
    QString databaseFolder;              // where the queue database and the call journal live
    SettingsStore* identityStore = nullptr; // the "Analytics" defaults suite
    DeviceDescription device;
    // Seconds since 1970 for the delivery schedule (tests move it forward instead of waiting).
    std::function<double()> clock;
    bool useIPAddressForGeoLocation = true;
    bool verbose = false; // debug lines such as "Sending batch of data"
};

// The analytics client: turns calls into records, keeps them in the queue database and delivers
// them in batches. Every public call returns at once; the work runs on the serial tracking queue
// and on the network thread. A call has reached the call journal on disk when it returns.
class AnalyticsClient {
public:
    // The client's initialize: loads the identity, opens the database, starts the flush timer.
    explicit AnalyticsClient(AnalyticsClientOptions options);
    ~AnalyticsClient();
    AnalyticsClient(const AnalyticsClient&) = delete;
    AnalyticsClient& operator=(const AnalyticsClient&) = delete;

    // `properties` is an object or null.
    void track(const std::string& event, nlohmann::json properties = nullptr);
    void identify(const std::string& distinctId, bool usePeople = true, std::function<void()> completion = {});
    void peopleSet(nlohmann::json properties);
    void reset();

    void setFlushInterval(double seconds);
    double flushInterval() const { return m_flushInterval.load(); }
    // Starts a flush cycle now.
    void flush();
    // Waits until every call so far is stored, then for one whole flush cycle.
    void flushAndWait();
    // Waits until every call so far is stored.
    void waitUntilStored();
    // Stores what is queued and stops the network thread; later calls are only journaled.
    void shutdown();

    const std::string& apiToken() const { return m_options.token; }
    const std::string& name() const { return m_name; }
    std::string serverURL() const;
    // The records still queued and those to come go to serverURL from now on (the user chose
    // another service).
    void setServerURL(const std::string& serverURL);
    std::string distinctId() const;
    std::string anonymousId() const;
    std::optional<std::string> userId() const;
    bool hadPersistedDistinctId() const;
    struct NetworkState {
        double networkRequestsAllowedAfterTime = 0;
        int networkConsecutiveFailures = 0;
        std::int64_t requestsSent = 0;
        bool flushScheduled = false; // the delivery's timer will flush (records are waiting)
    };
    NetworkState networkState() const;
    EventStore& store() { return *m_store; }
    const nlohmann::json& automaticProperties() const { return m_automaticProperties; }

private:
    struct Identity {
        std::string distinctId;
        std::string anonymousId;
        std::optional<std::string> userId;
        std::optional<std::string> alias;
        std::optional<std::string> peopleDistinctId;
        bool hadPersistedDistinctId = false;
        nlohmann::json superProperties = nlohmann::json::object();
        nlohmann::json timedEvents = nlohmann::json::object();
        bool optOutStatus = false;
    };

    void loadIdentity();
    void persistIdentity(const Identity& identity);
    QString key(const char* item) const;
    // Journals the call and queues it for the tracking queue, both in call order.
    void record(nlohmann::json call);
    void apply(const nlohmann::json& call);
    void applyTrack(const std::string& event, const nlohmann::json& properties, std::int64_t timeMs,
                    std::uint32_t position);
    void store(RecordKind kind, const nlohmann::json& record, std::uint32_t position);
    nlohmann::json metadata(RecordKind kind);
    void afterApplied(std::uint32_t position);
    void startNewSession();

    AnalyticsClientOptions m_options;
    std::string m_name;
    std::atomic<double> m_flushInterval;
    nlohmann::json m_automaticProperties;

    mutable std::shared_mutex m_identityLock;
    Identity m_identity;
    std::optional<Identity> m_persisted; // what the suite holds; tracking queue (and start-up) only

    // Tracking-queue state.
    std::string m_sessionId;
    std::int64_t m_sessionStartEpoch = 0;
    std::int64_t m_eventsCounter = 0;
    std::int64_t m_peopleCounter = 0;
    bool m_unstoredInJournal = false;

    mutable std::mutex m_callMutex; // journal position, journal file, queue order, the delivery pointer
    std::uint32_t m_nextPosition = 1;
    std::atomic<std::uint32_t> m_lastApplied{0};
    bool m_stopped = false;

    std::unique_ptr<EventStore> m_store;
    std::unique_ptr<CallJournal> m_journal;
    std::unique_ptr<SerialQueue> m_trackingQueue;
    std::unique_ptr<QThread> m_networkThread;
    Delivery* m_delivery = nullptr; // lives on the network thread
    NetworkState m_finalNetworkState;
};

} // namespace quillsay::analytics
