#include "platform/desktop/NetworkHttpSession.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace quillsay::desktop {
namespace {

// Errors that mean no complete HTTP response arrived, even when a status line was read.
bool isTransportError(QNetworkReply::NetworkError error)
{
    const int code = static_cast<int>(error);
    if (error == QNetworkReply::NoError)
        return false;
    // 201-299 are content errors and 401-499 server errors, and a 400 status shows up as
    // "invalid operation": all of them come from an HTTP status.
    const bool fromStatus = (code >= 201 && code <= 299) || (code >= 401 && code <= 499) ||
                            error == QNetworkReply::ProtocolInvalidOperationError;
    return !fromStatus;
}

} // namespace

NetworkHttpSession::NetworkHttpSession(QObject* parent) : QObject(parent)
{
    // Qt follows redirects by default, to other hosts too, with the Authorization header and the
    // body: a redirect must come back to us as an answer instead.
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

NetworkHttpSession::~NetworkHttpSession()
{
    // Completions are not called for tasks still running when the session goes away.
    for (Task& task : m_tasks) {
        task.reply->disconnect(this);
        task.reply->abort();
        task.reply->deleteLater();
    }
}

HttpSession::TaskId NetworkHttpSession::send(const HttpRequest& request, Completion completion)
{
    Q_ASSERT(QThread::currentThread() == thread());
    const TaskId id = m_nextId++;

    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);

    Task task;
    task.completion = std::move(completion);
    task.maxResponseBytes = request.maxResponseBytes;
    if (request.method == "GET")
        task.reply = m_manager.get(networkRequest);
    else
        task.reply = m_manager.sendCustomRequest(networkRequest, request.method, request.body);

    // One deadline from now to the last byte: progress never pushes it back, so an answer dripped
    // a byte at a time still ends when the caller's time is up.
    task.deadline = new QTimer(task.reply);
    task.deadline->setSingleShot(true);
    task.deadline->setTimerType(Qt::PreciseTimer);
    task.deadline->setInterval(request.timeout);
    connect(task.deadline, &QTimer::timeout, this, [this, id] { abortTask(id, HttpResult::Failure::timedOut); });
    task.deadline->start();

    connect(task.reply, &QNetworkReply::downloadProgress, this, [this, id](qint64 received, qint64 total) {
        const auto it = m_tasks.constFind(id);
        if (it != m_tasks.constEnd() && (received > it->maxResponseBytes || total > it->maxResponseBytes))
            abortTask(id, HttpResult::Failure::tooLarge);
    });
    connect(task.reply, &QNetworkReply::finished, this, [this, id] { finish(id); });

    m_tasks.insert(id, std::move(task));
    return id;
}

std::vector<HttpSession::RunningTask> NetworkHttpSession::runningTasks() const
{
    std::vector<RunningTask> tasks;
    tasks.reserve(m_tasks.size());
    for (auto it = m_tasks.constBegin(); it != m_tasks.constEnd(); ++it)
        tasks.push_back({it.key(), it->reply->request().url()});
    return tasks;
}

void NetworkHttpSession::cancel(TaskId id)
{
    abortTask(id, HttpResult::Failure::cancelled);
}

void NetworkHttpSession::abortTask(TaskId id, HttpResult::Failure reason)
{
    auto it = m_tasks.find(id);
    if (it == m_tasks.end() || it->endedBy != HttpResult::Failure::none)
        return;
    it->endedBy = reason;
    // abort() emits finished(), which hands the result on.
    it->reply->abort();
}

void NetworkHttpSession::finish(TaskId id)
{
    auto it = m_tasks.find(id);
    if (it == m_tasks.end())
        return;
    Task task = std::move(*it);
    m_tasks.erase(it);
    task.deadline->stop();

    HttpResult result;
    QNetworkReply* reply = task.reply;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    switch (task.endedBy) {
    case HttpResult::Failure::timedOut:
        result.failure = HttpResult::Failure::timedOut;
        result.errorDescription = QStringLiteral("The request timed out.");
        break;
    case HttpResult::Failure::cancelled:
        result.failure = HttpResult::Failure::cancelled;
        result.errorDescription = QStringLiteral("cancelled");
        break;
    case HttpResult::Failure::tooLarge:
        result.failure = HttpResult::Failure::tooLarge;
        result.errorDescription = QStringLiteral("The response is too large.");
        break;
    default:
        if (isTransportError(reply->error()) || !status.isValid()) {
            result.failure = HttpResult::Failure::transport;
            result.errorDescription = reply->errorString();
        } else if (status.toInt() >= 300 && status.toInt() <= 399) {
            // A failure rather than a status, so no caller reads it as the service's verdict (a
            // refused token would sign the user out); each handles it like a lost connection.
            result.failure = HttpResult::Failure::transport;
            result.errorDescription =
                QStringLiteral("The server redirected the request (HTTP %1); redirects are not followed.").arg(status.toInt());
        } else {
            result.status = status.toInt();
            result.body = reply->readAll();
        }
        break;
    }
    reply->deleteLater();

    // Completions always run from the event loop, never inside send() or cancel().
    QMetaObject::invokeMethod(
        this, [completion = std::move(task.completion), result] { if (completion) completion(result); },
        Qt::QueuedConnection);
}

} // namespace quillsay::desktop
