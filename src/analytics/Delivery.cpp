#include "analytics/Delivery.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillsay::analytics {
namespace {

const char* pathOf(RecordKind kind)
{
    switch (kind) {
    case RecordKind::events:
        return "/track/";
    case RecordKind::people:
        return "/people/";
    case RecordKind::groups:
        return "/groups/";
    }
    return "/track/";
}

constexpr int kAnswerTimeoutMs = 120 * 1000;

} // namespace

double retryDelaySeconds(int consecutiveFailures, double retryAfter, int jitter)
{
    double delay = std::max(0.0, retryAfter);
    if (consecutiveFailures >= 2) {
        // Past 2^9·60 the clamp decides anyway; the cap keeps the power finite.
        const int exponent = std::min(consecutiveFailures - 1, 10);
        double backOff = std::pow(2.0, exponent) * 60.0 + jitter;
        backOff = std::clamp(backOff, 60.0, 600.0);
        delay = std::max(delay, backOff);
    }
    return delay;
}

double parseRetryAfter(const QByteArray& header)
{
    bool ok = false;
    const double seconds = header.trimmed().toDouble(&ok);
    return ok && std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

Delivery::Delivery(EventStore& store, Options options) : m_store(store), m_options(std::move(options))
{
    if (!m_options.clock)
        m_options.clock = [] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
}

Delivery::~Delivery() = default;

void Delivery::setServerURL(const std::string& serverURL)
{
    std::lock_guard lock(m_urlMutex);
    m_options.serverURL = serverURL;
}

void Delivery::setFlushInterval(double seconds)
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, [this] {
            m_scheduled = false;
            requestFlush();
        });
    }
    // A new interval replaces the running timer.
    m_timer->stop();
    m_scheduled = false;
    m_intervalSeconds = std::max(0.0, seconds);
    scheduleFlush();
}

void Delivery::recordsQueued()
{
    // A flush already coming sends this record too (the cycle reads the store when it runs, and
    // looks again when it ends): no need to wake the network thread for each record.
    if (m_scheduled)
        return;
    QMetaObject::invokeMethod(this, &Delivery::scheduleFlush, Qt::QueuedConnection);
}

void Delivery::scheduleFlush()
{
    if (!m_timer || m_stopping || m_intervalSeconds <= 0 || m_running)
        return;
    const bool waiting = m_store.count(RecordKind::events) > 0 || m_store.count(RecordKind::people) > 0 ||
                         m_store.count(RecordKind::groups) > 0;
    if (!waiting) {
        m_timer->stop();
        m_scheduled = false;
        return;
    }
    if (m_timer->isActive())
        return; // records queued since are sent with the ones already waiting
    // During a back-off the flush would send nothing before the wait is over.
    const double untilAllowed = m_allowedAfter.load() - m_options.clock();
    const double delay = std::max(m_intervalSeconds, untilAllowed);
    m_timer->start(static_cast<int>(std::lround(std::min(delay, 24.0 * 3600.0) * 1000.0)));
    m_scheduled = true;
}

void Delivery::stop()
{
    m_stopping = true;
    if (m_timer)
        m_timer->stop();
    m_scheduled = false;
    // A request still waiting for its answer ends now; its rows stay for the next start.
    if (m_network) {
        for (QNetworkReply* reply : m_network->findChildren<QNetworkReply*>())
            reply->abort();
    }
    {
        std::lock_guard lock(m_cycleMutex);
        m_completed = m_requested;
    }
    m_cycleDone.notify_all();
}

std::uint64_t Delivery::requestFlush()
{
    std::uint64_t ticket;
    {
        std::lock_guard lock(m_cycleMutex);
        ticket = ++m_requested;
    }
    QMetaObject::invokeMethod(this, &Delivery::runRequestedCycles, Qt::QueuedConnection);
    return ticket;
}

void Delivery::waitForCycle(std::uint64_t ticket)
{
    std::unique_lock lock(m_cycleMutex);
    m_cycleDone.wait(lock, [&] { return m_completed >= ticket; });
}

void Delivery::runRequestedCycles()
{
    // A request waits for its answer in a nested event loop, where the timer or another request
    // can call in again: the running cycle then simply goes round once more.
    if (m_running || m_stopping)
        return;
    m_running = true;
    for (;;) {
        std::uint64_t target;
        {
            std::lock_guard lock(m_cycleMutex);
            target = m_requested;
            if (m_completed >= target)
                break;
        }
        flushCycle();
        {
            std::lock_guard lock(m_cycleMutex);
            m_completed = target;
        }
        m_cycleDone.notify_all();
    }
    m_running = false;
    scheduleFlush();
}

void Delivery::flushCycle()
{
    for (RecordKind kind : {RecordKind::events, RecordKind::people, RecordKind::groups}) {
        for (;;) {
            if (m_stopping || m_options.clock() < m_allowedAfter.load())
                return;
            // The oldest rows, at most one batch of them.
            const std::vector<StoredRecord> batch = m_store.read(kind, m_options.batchSize);
            if (batch.empty())
                break;
            if (!sendBatch(kind, batch))
                break;
        }
    }
}

bool Delivery::sendBatch(RecordKind kind, const std::vector<StoredRecord>& rows)
{
    if (m_options.verbose)
        std::printf("Sending batch of data\n");
    QByteArray body = "[";
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const StoredRecord& row : rows) {
        if (body.size() > 1)
            body += ',';
        body.append(row.data.data(), static_cast<qsizetype>(row.data.size()));
        ids.push_back(row.id);
    }
    body += ']';

    std::string serverURL;
    {
        std::lock_guard lock(m_urlMutex);
        serverURL = m_options.serverURL;
    }
    const QString url = QString::fromStdString(serverURL) + QLatin1String(pathOf(kind)) + QStringLiteral("?ip=") +
                        (m_options.useIPAddressForGeoLocation ? QLatin1Char('1') : QLatin1Char('0'));
    const Answer answer = post(url, body);
    ++m_requests;
    const int jitter = static_cast<int>(QRandomGenerator::global()->bounded(30));

    if (answer.status == 200 && !answer.body.isEmpty()) {
        m_failures = 0;
        m_allowedAfter = m_options.clock() + retryDelaySeconds(0, answer.retryAfter, jitter);
        const auto parsed = nlohmann::json::parse(answer.body.constData(), answer.body.constData() + answer.body.size(),
                                                  nullptr, false);
        if (parsed.is_number() && parsed.get<double>() == 0)
            std::printf(" api rejected some items\n");
        m_store.remove(kind, ids);
        return true;
    }

    const int failures = ++m_failures;
    m_allowedAfter = m_options.clock() + retryDelaySeconds(failures, answer.retryAfter, jitter);
    const QString reason = !answer.error.isEmpty() ? answer.error
                           : answer.status != 200  ? QStringLiteral("HTTP status %1").arg(answer.status)
                                                   : QStringLiteral("empty answer");
    std::fprintf(stderr, "⚠️ API request to %s has failed with reason %s\n", qPrintable(url), qPrintable(reason));
    std::fflush(stdout);
    return false;
}

Delivery::Answer Delivery::post(const QString& url, const QByteArray& body)
{
    if (!m_network) {
        m_network = new QNetworkAccessManager(this);
        // The batches hold the user's e-mail and what they did: they go to the configured address
        // and nowhere else. Qt would follow a redirect to any host, body and all.
        m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setTransferTimeout(kAnswerTimeoutMs);
    // On a kept-alive connection Qt writes the body after the headers in a second segment, which
    // waits for the peer's delayed acknowledgement (about 40 ms a batch). A fresh connection per
    // batch is faster, and batches are minutes apart in normal use.
    request.setRawHeader("Connection", "close");
    QNetworkReply* reply = m_network->post(request, body);
    if (!reply->isFinished()) {
        QEventLoop wait;
        connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    }
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.retryAfter = parseRetryAfter(reply->rawHeader("Retry-After"));
    if (answer.status == 0)
        answer.error = reply->errorString();
    else if (answer.status >= 300 && answer.status < 400)
        answer.error = QStringLiteral("the server redirected the batch (HTTP %1); redirects are not followed").arg(answer.status);
    reply->deleteLater();
    return answer;
}

} // namespace quillsay::analytics
