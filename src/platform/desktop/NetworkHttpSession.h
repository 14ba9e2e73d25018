#pragma once

#include "platform/HttpSession.h"

#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>

class QNetworkReply;
class QTimer;

namespace quillsay::desktop {

// HttpSession over one QNetworkAccessManager on the main thread. Each running reply is kept in a
// registry with its own deadline timer, so tasks can be listed, cancelled and timed out.
class NetworkHttpSession final : public QObject, public HttpSession {
    Q_OBJECT

public:
    explicit NetworkHttpSession(QObject* parent = nullptr);
    ~NetworkHttpSession() override;

    TaskId send(const HttpRequest& request, Completion completion) override;
    std::vector<RunningTask> runningTasks() const override;
    void cancel(TaskId id) override;

private:
    struct Task {
        QNetworkReply* reply = nullptr;
        QTimer* deadline = nullptr;
        Completion completion;
        qint64 maxResponseBytes = 0;
        HttpResult::Failure endedBy = HttpResult::Failure::none;
    };

    void abortTask(TaskId id, HttpResult::Failure reason);
    void finish(TaskId id);

    QNetworkAccessManager m_manager;
    QHash<TaskId, Task> m_tasks;
    TaskId m_nextId = 1;
};

} // namespace quillsay::desktop
