#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace quillsay {

struct HttpRequest {
    QByteArray method = QByteArrayLiteral("GET");
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // One deadline for the whole exchange, from sending to the last byte of the answer: a server
    // that keeps trickling bytes does not keep the request alive past it.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // A body longer than this is not read to the end: the task fails instead.
    qint64 maxResponseBytes = 16 * 1024 * 1024;
};

// What came back: an HTTP response with any status, or no response at all.
struct HttpResult {
    enum class Failure { none, timedOut, cancelled, tooLarge, transport };

    Failure failure = Failure::none;
    QString errorDescription;  // set when there is no response
    int status = 0;            // HTTP status when there is a response
    QByteArray body;

    bool isHttpResponse() const { return failure == Failure::none; }
};

// Runs HTTP requests. Every completion runs exactly once, on the main thread, also for a task that
// is cancelled or times out. Redirects are never followed: the token, the recording and the field's
// text go to the URL the caller gave and nowhere else, and a 3xx answer ends the task as a
// Failure::transport whose description says the server redirected it.
class HttpSession {
public:
    using TaskId = std::uint64_t;
    using Completion = std::function<void(const HttpResult&)>;

    struct RunningTask {
        TaskId id = 0;
        QUrl url;
    };

    virtual ~HttpSession() = default;

    virtual TaskId send(const HttpRequest& request, Completion completion) = 0;
    virtual std::vector<RunningTask> runningTasks() const = 0;
    // Ends a running task; its completion reports Failure::cancelled. Unknown ids are ignored.
    virtual void cancel(TaskId id) = 0;

    // Cancels every running task whose URL path contains the text; gives how many.
    int cancelTasksWithPathContaining(const QString& text)
    {
        int cancelled = 0;
        for (const RunningTask& task : runningTasks()) {
            if (task.url.path().contains(text)) {
                cancel(task.id);
                ++cancelled;
            }
        }
        return cancelled;
    }
};

} // namespace quillsay
