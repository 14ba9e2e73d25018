#pragma once

#include "platform/HttpSession.h"

#include <QObject>
#include <QUrl>

#include <map>
#include <vector>

namespace quillsay::desktop {

// The app's requests, with one rule for those to the service on this computer: none goes out
// before the program on its port has proved, with a fresh challenge, that it is this user's own
// service (LocalServiceIdentity.h). Requests that arrive while a proof runs wait for that proof;
// every later one gets a new proof, so a restarted service, or another program on the port after
// it, is noticed before the next token, password or recording is sent. A request whose proof
// fails ends as a transport failure that says why; nothing of it was sent.
class LocalServiceGate final : public QObject, public HttpSession {
    Q_OBJECT

public:
    // serviceBase: the origin of the service on this computer's API; other URLs pass straight on.
    LocalServiceGate(HttpSession& network, QUrl serviceBase, QObject* parent = nullptr);
    ~LocalServiceGate() override;

    TaskId send(const HttpRequest& request, Completion completion) override;
    std::vector<RunningTask> runningTasks() const override;
    void cancel(TaskId id) override;

private:
    struct Task {
        QUrl url;
        HttpRequest request; // kept until it is sent
        Completion completion;
        std::optional<TaskId> sent; // the network's task, once sent
    };

    bool guards(const QUrl& url) const;
    void forward(TaskId id);
    void startProof();
    void proofEnded(bool proven);

    HttpSession& m_network;
    QUrl m_serviceBase;
    std::map<TaskId, Task> m_tasks;
    std::vector<TaskId> m_waiting; // for the proof that runs
    bool m_proving = false;
    TaskId m_nextId = 1;
};

} // namespace quillsay::desktop
