/*
 * Records analytics calls (track, identify, people set, reset) and turns them into stored event
 * and people records that a separate Delivery object sends. Each call is stamped with a rising
 * position under m_callMutex, appended to an on-disk journal, and handed to a serial tracking
 * queue. There, apply() updates the identity and builds the record, and store() inserts it. On
 * start, journaled calls past the store's applied position are replayed before any new call, and
 * the journal is emptied once it is large and fully applied. Identity sits behind a shared lock
 * and is mirrored into a settings store, and Delivery runs on its own network thread.
 */
#include "analytics/AnalyticsClient.h"

#include "analytics/CallJournal.h"
#include "analytics/Delivery.h"
#include "platform/SerialQueue.h"
#include "platform/SettingsStore.h"

#include <QDateTime>
#include <QDir>
#include <QRandomGenerator>
#include <QThread>
#include <QUuid>

#include <cstdio>

namespace quillsay::analytics {
namespace {

using json = nlohmann::json;

// The journal is emptied once everything in it is stored and it has grown past this size.
constexpr std::int64_t kJournalTrimBytes = 64 * 1024;

// Wall-clock seconds with a millisecond fraction, so 1234 ms gives 1.234; it is the default clock
// and the timestamp passed to each insert.
double nowSeconds()
{
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Serves as the anonymous id, and as the distinct id until an identify call replaces it.
std::string newDeviceId()
{
    return "$device:" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// The buffer holds two 8-digit hex words plus the terminating null, so snprintf never truncates
// and the result is always 16 lowercase hex characters.
std::string randomHex16()
{
    char text[17];
    QRandomGenerator* random = QRandomGenerator::system();
    std::snprintf(text, sizeof text, "%08x%08x", random->generate(), random->generate());
    return text;
}

// Keeps the automatic properties from carrying empty strings when the device description leaves a
// field blank.
std::string orUnknown(const std::string& value)
{
    return value.empty() ? std::string("Unknown") : value;
}

} // namespace

// Identity and session are set up before the store and queue exist, so calls replayed from the
// journal already see the loaded identity; the network thread starts last.
AnalyticsClient::AnalyticsClient(AnalyticsClientOptions options)
    : m_options(std::move(options)), m_name(m_options.token), m_flushInterval(m_options.flushIntervalSeconds)
{
    if (!m_options.clock)
        m_options.clock = nowSeconds;

    const DeviceDescription& device = m_options.device;
    // These are the base layer of every tracked event; super properties and the caller's
    // properties are merged over them in applyTrack.
    m_automaticProperties = {
        {"$screen_height", device.screenHeight},
        {"$screen_width", device.screenWidth},
        {"$os", device.osName},
        {"$os_version", orUnknown(device.osVersion)},
        {"$app_build_number", orUnknown(device.appBuild)},
        {"$app_version_string", orUnknown(device.appVersion)},
        {"$lib", "cpp"},
        {"$lib_version", "1.0.0"},
        {"$manufacturer", orUnknown(device.manufacturer)},
        {"$model", orUnknown(device.model)},
    };

    loadIdentity();
    startNewSession();

    m_store = std::make_unique<EventStore>(m_options.databaseFolder, m_options.token);
    m_trackingQueue = std::make_unique<SerialQueue>();
    if (m_store->isOpen()) {
        // The journal lives beside the store's database file, with the same name but ".journal" in
        // place of ".sqlite"; it exists only if the store opened and the journal is usable.
        const QString journalName = EventStore::fileName(m_options.token).replace(QStringLiteral(".sqlite"),
                                                                                   QStringLiteral(".journal"));
        m_journal = std::make_unique<CallJournal>(QDir(m_options.databaseFolder).filePath(journalName));
        if (!m_journal->isUsable())
            m_journal.reset();
    }
    if (m_journal) {
        // Calls journaled by an earlier run but never stored (it was killed) are stored now, first.
        std::vector<json> pending;
        // The last journal position whose effect the store already holds; lower positions must not
        // be applied again.
        std::uint32_t applied = m_store->appliedPosition();
        std::uint32_t last = 0;
        std::vector<json> calls;
        for (const std::string& line : m_journal->readLines()) {
            // Parsing without exceptions yields a discarded value for a bad line, so malformed
            // lines or lines without an unsigned "p" are skipped instead of aborting the start.
            json call = json::parse(line, nullptr, false);
            if (call.is_object() && call.contains("p") && call["p"].is_number_unsigned()) {
                last = std::max(last, call["p"].get<std::uint32_t>());
                calls.push_back(std::move(call));
            }
        }
        if (calls.empty() && applied != 0) {
            // The journal was emptied but the run ended before its position was reset.
            m_store->markApplied(0);
            applied = 0;
        }
        // With journal positions 1 to 5 and applied 3, only calls 4 and 5 are replayed.
        for (json& call : calls) {
            if (call["p"].get<std::uint32_t>() > applied)
                pending.push_back(std::move(call));
        }
        // In that example the next call gets position 6; with an empty journal and applied 0 it
        // gets 1.
        m_nextPosition = std::max(last, applied) + 1;
        m_lastApplied = applied;
        if (!pending.empty()) {
            std::printf("🔄 Analytics: storing %zu calls left from the last run\n", pending.size());
            // Queued from the constructor, before any record() call can run, so the serial queue
            // applies the replayed calls ahead of every new one.
            m_trackingQueue->async([this, pending = std::move(pending)] {
                for (const json& call : pending)
                    apply(call);
            });
        }
    }

    m_networkThread = std::make_unique<QThread>();
    m_networkThread->setObjectName(QString::fromStdString("com.quillsay.analytics." + m_name + ".network"));
    Delivery::Options delivery;
    delivery.serverURL = m_options.serverURL;
    delivery.useIPAddressForGeoLocation = m_options.useIPAddressForGeoLocation;
    delivery.clock = m_options.clock;
    delivery.verbose = m_options.verbose;
    // Delivery is owned by its thread: it is deleted through deleteLater when the thread finishes,
    // never directly by the client.
    m_delivery = new Delivery(*m_store, delivery);
    m_delivery->moveToThread(m_networkThread.get());
    QObject::connect(m_networkThread.get(), &QThread::finished, m_delivery, &QObject::deleteLater);
    m_networkThread->start();
    // Sends the starting interval to the Delivery now that it exists on its thread.
    setFlushInterval(m_flushInterval.load());
}

AnalyticsClient::~AnalyticsClient()
{
    shutdown();
}

// Runs once; after m_stopped is set, record() still journals calls but no longer queues them, so
// they are replayed on the next start.
void AnalyticsClient::shutdown()
{
    {
        std::lock_guard lock(m_callMutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    // Drains the tracking queue first so every applied call reaches the store before delivery
    // stops.
    m_trackingQueue->waitUntilIdle();
    Delivery* delivery = m_delivery;
    // The caller blocks until stop() has run on the network thread, so this must not be called
    // from that thread.
    QMetaObject::invokeMethod(m_delivery, [delivery] { delivery->stop(); }, Qt::BlockingQueuedConnection);
    {
        std::lock_guard lock(m_callMutex);
        // The snapshot is taken under the same lock that clears m_delivery, so networkState()
        // switches from live values to this snapshot in one step.
        m_finalNetworkState = {delivery->networkRequestsAllowedAfterTime(), delivery->networkConsecutiveFailures(),
                               delivery->requestsSent(), false};
        m_delivery = nullptr; // deleted with its thread
    }
    // Finishing the thread triggers the Delivery's deleteLater.
    m_networkThread->quit();
    m_networkThread->wait();
}

// Identity ---------------------------------------------------------------------------------------

QString AnalyticsClient::key(const char* item) const
{
    // Token "abc" and item "UserId" give "analytics-abc-UserId", so clients with different tokens
    // keep separate settings.
    return QStringLiteral("analytics-") + QString::fromStdString(m_name) + QLatin1Char('-') + QLatin1String(item);
}

void AnalyticsClient::loadIdentity()
{
    Identity identity;
    // Missing or unparsable data becomes an empty object, and hadPersistedDistinctId is derived
    // from a non-empty stored DistinctID rather than read back.
    if (SettingsStore* store = m_options.identityStore) {
        const auto text = [&](const char* item) -> std::optional<std::string> {
            const auto value = store->string(key(item));
            return value ? std::optional<std::string>(value->toStdString()) : std::nullopt;
        };
        const auto object = [&](const char* item) {
            const auto data = store->data(key(item));
            json value = data ? json::parse(data->toStdString(), nullptr, false) : json::object();
            return value.is_object() ? value : json::object();
        };
        if (auto distinct = text("DistinctID"); distinct && !distinct->empty()) {
            identity.distinctId = *distinct;
            identity.hadPersistedDistinctId = true;
        }
        identity.anonymousId = text("AnonymousId").value_or("");
        identity.userId = text("UserId");
        identity.alias = text("Alias");
        identity.peopleDistinctId = text("PeopleDistinctID");
        identity.superProperties = object("superProperties");
        identity.timedEvents = object("timedEvents");
        identity.optOutStatus = store->boolean(key("OptOutStatus")).value_or(false);
    }
    // With nothing stored, a new device id becomes both the anonymous and the distinct id.
    if (identity.anonymousId.empty())
        identity.anonymousId = newDeviceId();
    if (identity.distinctId.empty())
        identity.distinctId = identity.anonymousId;
    {
        std::unique_lock lock(m_identityLock);
        m_identity = identity;
    }
    // On the first call m_persisted is empty, so every key is written.
    persistIdentity(identity);
}

void AnalyticsClient::persistIdentity(const Identity& identity)
{
    SettingsStore* store = m_options.identityStore;
    if (!store)
        return;
    // Each write rewrites the suite's file, so only what changed is written.
    const Identity* before = m_persisted ? &*m_persisted : nullptr;
    // A key is skipped only when a previous snapshot exists, the value is unchanged and the key's
    // presence in the store matches whether a value is set; an unset value with a leftover key
    // still gets removed.
    const auto setText = [&](const char* item, const std::optional<std::string>& value,
                             const std::optional<std::string>& old, bool known) {
        if (known && value == old && store->contains(key(item)) == value.has_value())
            return;
        if (value)
            store->setString(key(item), QString::fromStdString(*value));
        else
            store->remove(key(item));
    };
    const bool known = before != nullptr;
    setText("DistinctID", identity.distinctId, known ? std::optional(before->distinctId) : std::nullopt, known);
    setText("PeopleDistinctID", identity.peopleDistinctId, known ? before->peopleDistinctId : std::nullopt, known);
    setText("AnonymousId", identity.anonymousId, known ? std::optional(before->anonymousId) : std::nullopt, known);
    setText("UserId", identity.userId, known ? before->userId : std::nullopt, known);
    setText("Alias", identity.alias, known ? before->alias : std::nullopt, known);
    // The remaining fields are compared only against the previous snapshot, not against the store.
    if (!known || before->hadPersistedDistinctId != identity.hadPersistedDistinctId)
        store->setBoolean(key("HadPersistedDistinctId"), identity.hadPersistedDistinctId);
    if (!known || before->superProperties != identity.superProperties)
        store->setData(key("superProperties"), QByteArray::fromStdString(identity.superProperties.dump()));
    if (!known || before->timedEvents != identity.timedEvents)
        store->setData(key("timedEvents"), QByteArray::fromStdString(identity.timedEvents.dump()));
    if (!known || before->optOutStatus != identity.optOutStatus)
        store->setBoolean(key("OptOutStatus"), identity.optOutStatus);
    // Becomes the baseline for the next diff.
    m_persisted = identity;
}

// These getters take the shared lock and return copies, so callers on any thread see a whole
// identity update or none of it.
std::string AnalyticsClient::distinctId() const
{
    std::shared_lock lock(m_identityLock);
    return m_identity.distinctId;
}

std::string AnalyticsClient::anonymousId() const
{
    std::shared_lock lock(m_identityLock);
    return m_identity.anonymousId;
}

std::optional<std::string> AnalyticsClient::userId() const
{
    std::shared_lock lock(m_identityLock);
    return m_identity.userId;
}

bool AnalyticsClient::hadPersistedDistinctId() const
{
    std::shared_lock lock(m_identityLock);
    return m_identity.hadPersistedDistinctId;
}

// Calls ------------------------------------------------------------------------------------------

void AnalyticsClient::track(const std::string& event, json properties)
{
    std::string name = event;
    if (name.empty()) {
        std::fprintf(stderr, "track called with empty event parameter. using 'unnamed_event'\n");
        name = "unnamed_event";
    }
    // The timestamp is taken at call time, so an event carries when it was called, not when the
    // queue applied it.
    record({{"op", "track"},
            {"name", std::move(name)},
            {"properties", properties.is_object() ? std::move(properties) : json::object()},
            {"time", QDateTime::currentMSecsSinceEpoch()}});
}

void AnalyticsClient::identify(const std::string& distinctId, bool usePeople, std::function<void()> completion)
{
    // Empty or whitespace-only ids are rejected without recording anything or running the
    // completion.
    if (distinctId.find_first_not_of(" \t\r\n") == std::string::npos) {
        std::fprintf(stderr, "cannot identify blank distinct id\n");
        return;
    }
    record({{"op", "identify"}, {"id", distinctId}, {"use_people", usePeople}, {"time", QDateTime::currentMSecsSinceEpoch()}});
    // Queued after the identify call on the same serial queue, so the completion runs once the new
    // identity is in place.
    if (completion)
        m_trackingQueue->async(std::move(completion));
}

void AnalyticsClient::peopleSet(json properties)
{
    record({{"op", "people_set"},
            {"properties", properties.is_object() ? std::move(properties) : json::object()},
            {"time", QDateTime::currentMSecsSinceEpoch()}});
}

void AnalyticsClient::reset()
{
    record({{"op", "reset"}, {"time", QDateTime::currentMSecsSinceEpoch()}});
}

// Holding the lock across numbering, journaling and queuing keeps queue order equal to position
// order.
void AnalyticsClient::record(json call)
{
    std::lock_guard lock(m_callMutex);
    call["p"] = m_nextPosition++;
    if (m_journal)
        m_journal->append(call.dump());
    if (m_stopped)
        return; // stored on the next start
    m_trackingQueue->async([this, call = std::move(call)] { apply(call); });
}

// Tracking queue ---------------------------------------------------------------------------------

void AnalyticsClient::apply(const json& call)
{
    // An op other than the four handled ones does nothing, and its position is not marked applied.
    const std::string op = call.value("op", "");
    const auto position = call["p"].get<std::uint32_t>();
    const std::int64_t time = call.value("time", std::int64_t{0});

    if (op == "track") {
        applyTrack(call.value("name", "unnamed_event"), call["properties"], time, position);
    } else if (op == "identify") {
        // Starts from a copy of the current identity, so the anonymous id, super properties and
        // timed events carry over.
        Identity next;
        {
            std::shared_lock lock(m_identityLock);
            next = m_identity;
        }
        const std::string id = call.value("id", "");
        // Only a real change emits "$identify", carrying the anonymous id; otherwise just the
        // position is recorded.
        const bool changed = id != next.distinctId;
        next.userId = id;
        next.distinctId = id;
        // A call without "use_people" counts as true.
        if (call.value("use_people", true))
            next.peopleDistinctId = id;
        {
            std::unique_lock lock(m_identityLock);
            m_identity = next;
        }
        persistIdentity(next);
        if (changed)
            applyTrack("$identify", {{"$anon_distinct_id", next.anonymousId}}, time, position);
        else
            store(RecordKind::events, nullptr, position);
    } else if (op == "people_set") {
        std::string distinct;
        {
            std::shared_lock lock(m_identityLock);
            // People updates address the people distinct id when one is set, and otherwise the
            // distinct id.
            distinct = m_identity.peopleDistinctId.value_or(m_identity.distinctId);
        }
        json update = {{"$token", m_options.token},
                       {"$time", time},
                       {"$distinct_id", distinct},
                       {"$set", call["properties"]},
                       {"$metadata", metadata(RecordKind::people)}};
        store(RecordKind::people, update, position);
    } else if (op == "reset") {
        // Only hadPersistedDistinctId survives; user id, alias, people id, super and timed data
        // and opt-out return to Identity's defaults.
        Identity next;
        {
            std::shared_lock lock(m_identityLock);
            next.hadPersistedDistinctId = m_identity.hadPersistedDistinctId;
        }
        next.anonymousId = newDeviceId();
        next.distinctId = next.anonymousId;
        {
            std::unique_lock lock(m_identityLock);
            m_identity = next;
        }
        persistIdentity(next);
        // A new session id also restarts both sequence counters.
        startNewSession();
        store(RecordKind::events, nullptr, position);
    }
}

// Precedence runs automatic, then super, then given properties, then the fixed keys: a given "$os"
// overrides the automatic one, but a given "token" or "distinct_id" is overwritten.
void AnalyticsClient::applyTrack(const std::string& event, const json& given, std::int64_t timeMs, std::uint32_t position)
{
    Identity identity;
    {
        std::shared_lock lock(m_identityLock);
        identity = m_identity;
    }
    json properties = m_automaticProperties;
    properties.update(identity.superProperties);
    if (given.is_object())
        properties.update(given);
    properties["token"] = m_options.token;
    properties["time"] = timeMs;
    properties["distinct_id"] = identity.distinctId;
    if (!identity.anonymousId.empty())
        properties["$device_id"] = identity.anonymousId;
    if (identity.userId)
        properties["$user_id"] = *identity.userId;
    if (identity.hadPersistedDistinctId)
        properties["$had_persisted_distinct_id"] = true;
    properties["$metadata"] = metadata(RecordKind::events);
    store(RecordKind::events, {{"event", event}, {"properties", std::move(properties)}}, position);
}

// Stores a record (or, for null, only the journal position) and trims the journal when it can.
void AnalyticsClient::store(RecordKind kind, const json& record, std::uint32_t position)
{
    // Without a journal (another process owns it) the position belongs to that process.
    const auto journalPosition = m_journal ? std::optional<std::uint32_t>(position) : std::nullopt;
    // A null record comes from a call that changes only state, so only its position is marked.
    if (record.is_null()) {
        if (journalPosition)
            m_store->markApplied(position);
    } else if (m_store->insert(kind, record.dump(), nowSeconds(), journalPosition) == InsertResult::failed) {
        // Left in the journal for the next start.
        m_unstoredInJournal = true;
    } else {
        std::lock_guard lock(m_callMutex);
        if (m_delivery)
            m_delivery->recordsQueued();
    }
    m_lastApplied = position;
    // Trimming needs a journal, no unstored calls and at least 64 KiB of journal.
    if (!m_journal || m_unstoredInJournal || m_journal->size() < kJournalTrimBytes)
        return;
    std::lock_guard lock(m_callMutex);
    // With m_nextPosition 8, position 7 trims and position 6 does not.
    if (m_nextPosition - 1 != position)
        return; // more calls are waiting; trim at a later one
    // Truncate first, then reset the position: a crash in between leaves an empty journal with a
    // stale position, which the next start recognises; the other order would store calls twice.
    m_journal->truncate();
    m_store->markApplied(0);
    // Reset under the lock so the next record() gets 1, matching the empty journal and applied
    // position 0.
    m_nextPosition = 1;
}

json AnalyticsClient::metadata(RecordKind kind)
{
    // Each kind counts separately from 1 after every session start, so the first event and the
    // first people update are both 1.
    const std::int64_t sequence = kind == RecordKind::people ? ++m_peopleCounter : ++m_eventsCounter;
    return {{"$event_id", randomHex16()},
            {"$session_id", m_sessionId},
            {"$session_seq_id", sequence},
            {"$session_start_sec", m_sessionStartEpoch}};
}

void AnalyticsClient::startNewSession()
{
    m_sessionId = randomHex16();
    m_sessionStartEpoch = QDateTime::currentSecsSinceEpoch();
    m_eventsCounter = 0;
    m_peopleCounter = 0;
}

// Delivery ---------------------------------------------------------------------------------------

void AnalyticsClient::setFlushInterval(double seconds)
{
    // Stored before taking the lock, so the value is kept even when no Delivery exists; the queued
    // call runs on the network thread.
    m_flushInterval = seconds;
    std::lock_guard lock(m_callMutex);
    if (Delivery* delivery = m_delivery)
        QMetaObject::invokeMethod(delivery, [delivery, seconds] { delivery->setFlushInterval(seconds); });
}

std::string AnalyticsClient::serverURL() const
{
    std::lock_guard lock(m_callMutex);
    return m_options.serverURL;
}

void AnalyticsClient::setServerURL(const std::string& serverURL)
{
    std::lock_guard lock(m_callMutex);
    m_options.serverURL = serverURL;
    // Unlike the flush interval, this calls the Delivery directly on the caller's thread.
    if (m_delivery)
        m_delivery->setServerURL(serverURL);
}

void AnalyticsClient::flush()
{
    std::lock_guard lock(m_callMutex);
    // Only asks for a flush and returns without waiting.
    if (m_delivery)
        m_delivery->requestFlush();
}

void AnalyticsClient::waitUntilStored()
{
    m_trackingQueue->waitUntilIdle();
}

void AnalyticsClient::flushAndWait()
{
    // Draining the queue first puts every earlier call in the store before the flush starts.
    waitUntilStored();
    Delivery* delivery;
    {
        std::lock_guard lock(m_callMutex);
        delivery = m_delivery;
    }
    // The wait happens outside m_callMutex, so record() and the setters are not blocked while the
    // flush cycle runs.
    if (delivery)
        delivery->waitForCycle(delivery->requestFlush());
}

AnalyticsClient::NetworkState AnalyticsClient::networkState() const
{
    std::lock_guard lock(m_callMutex);
    // After shutdown the snapshot taken there is returned, with flushScheduled false.
    if (!m_delivery)
        return m_finalNetworkState;
    return {m_delivery->networkRequestsAllowedAfterTime(), m_delivery->networkConsecutiveFailures(),
            m_delivery->requestsSent(), m_delivery->flushScheduled()};
}

} // namespace quillsay::analytics
