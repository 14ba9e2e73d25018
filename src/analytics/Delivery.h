#pragma once

#include "analytics/EventStore.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <functional>
#include <string>

class QNetworkAccessManager;
class QTimer;

namespace quillsay::analytics {

// Seconds to wait before the next request. `retryAfter` is the answer's "Retry-After" in seconds
// (0 when absent); from the second failure in a row the wait grows as 2^(failures-1)·60 plus
// `jitter` (0–29), kept between 60 and 600 seconds, unless the service asks for longer.
double retryDelaySeconds(int consecutiveFailures, double retryAfter, int jitter);

// "Retry-After" as whole seconds; 0 when absent or not a number.
double parseRetryAfter(const QByteArray& header);

// Sends the queued records in batches over HTTP. Lives on the client's network thread, where its
// timer runs the flush cycle. The timer runs only while records wait: one flush a flush interval
// after a record is queued, then again while some are left (after a failure, no earlier than the
// back-off allows). An empty queue keeps nothing running, so an idle app does not wake for it.
class Delivery : public QObject {
    Q_OBJECT

public:
    struct Options {
        std::string serverURL;
        bool useIPAddressForGeoLocation = true;
        int batchSize = 50;
        std::function<double()> clock; // seconds since 1970
        bool verbose = false;
    };
    Delivery(EventStore& store, Options options);
    ~Delivery() override;

    // Any thread: asks for a flush cycle and gives a ticket for waitForCycle.
    std::uint64_t requestFlush();
    // Returns once a whole cycle that started after the ticket was given has finished.
    void waitForCycle(std::uint64_t ticket);

    // Any thread: a record was queued; a flush follows within the flush interval.
    void recordsQueued();

    // Any thread: the batches sent from now on go to serverURL.
    void setServerURL(const std::string& serverURL);

    // Network-thread side.
    void setFlushInterval(double seconds);
    void stop();

    double networkRequestsAllowedAfterTime() const { return m_allowedAfter.load(); }
    int networkConsecutiveFailures() const { return m_failures.load(); }
    std::int64_t requestsSent() const { return m_requests.load(); }
    // Whether a flush by the timer is coming.
    bool flushScheduled() const { return m_scheduled.load(); }

private:
    void runRequestedCycles();
    // Starts the timer when records wait and none is due yet; stops it when none wait.
    void scheduleFlush();
    void flushCycle();
    struct Answer {
        int status = 0;
        QByteArray body;
        double retryAfter = 0;
        QString error;
    };
    // Sends one batch of one kind; false when the batch failed (the rows stay).
    bool sendBatch(RecordKind kind, const std::vector<StoredRecord>& rows);
    Answer post(const QString& url, const QByteArray& body);

    EventStore& m_store;
    Options m_options;
    mutable std::mutex m_urlMutex; // m_options.serverURL, which any thread may change
    QNetworkAccessManager* m_network = nullptr;
    QTimer* m_timer = nullptr;
    double m_intervalSeconds = 0; // 0: the timer never runs, flushes happen only on request
    std::atomic<bool> m_scheduled{false};
    std::atomic<double> m_allowedAfter{0};
    std::atomic<int> m_failures{0};
    std::atomic<std::int64_t> m_requests{0};
    bool m_stopping = false;
    bool m_running = false; // a cycle is in progress (its request waits in a nested event loop)
    std::mutex m_cycleMutex;
    std::condition_variable m_cycleDone;
    std::uint64_t m_requested = 0;
    std::uint64_t m_completed = 0;
};

} // namespace quillsay::analytics
