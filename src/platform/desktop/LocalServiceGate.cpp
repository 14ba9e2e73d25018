/*
 * Wraps an HttpSession so that requests to the local service run only after proveLocalService has
 * confirmed it, while other requests go straight through. Each request gets the gate's own TaskId
 * in m_tasks. Guarded requests wait in m_waiting, and one proof at a time settles the whole
 * waiting batch, which is then forwarded or failed. A completion is always taken out of m_tasks
 * before it is called.
 */
#include "platform/desktop/LocalServiceGate.h"

#include "platform/desktop/LocalServiceIdentity.h"

#include <QPointer>

namespace quillsay::desktop {

LocalServiceGate::LocalServiceGate(HttpSession& network, QUrl serviceBase, QObject* parent)
    : QObject(parent), m_network(network), m_serviceBase(std::move(serviceBase))
{
}

LocalServiceGate::~LocalServiceGate()
{
    // Requests already sent are cancelled on the network; the QPointer checks in the callbacks
    // stop any completion that arrives late.
    for (auto& [id, task] : m_tasks)
        if (task.sent)
            m_network.cancel(*task.sent);
}

bool LocalServiceGate::guards(const QUrl& url) const
{
    return url.port(80) == m_serviceBase.port(80) &&
           (url.host() == m_serviceBase.host() || url.host() == QLatin1String("localhost") ||
            url.host() == QLatin1String("::1"));
}

HttpSession::TaskId LocalServiceGate::send(const HttpRequest& request, Completion completion)
{
    const TaskId id = m_nextId++;
    m_tasks[id] = Task{request.url, request, std::move(completion), std::nullopt};
    if (!guards(request.url)) {
        forward(id);
        return id;
    }
    m_waiting.push_back(id);
    // A request that arrives during a proof joins that proof's batch.
    if (!m_proving)
        startProof();
    return id;
}

void LocalServiceGate::forward(TaskId id)
{
    Task& task = m_tasks.at(id);
    // The request is moved out because only the network needs it from now on; task.sent marks the
    // task as handed over.
    const HttpRequest request = std::move(task.request);
    task.request = {};
    QPointer<LocalServiceGate> self(this);
    task.sent = m_network.send(request, [self, id](const HttpResult& result) {
        if (!self)
            return;
        const auto found = self->m_tasks.find(id);
        if (found == self->m_tasks.end())
            return;
        // The entry is erased before the completion runs, so the completion can send or cancel
        // again without meeting this task.
        const Completion completion = std::move(found->second.completion);
        self->m_tasks.erase(found);
        completion(result);
    });
}

void LocalServiceGate::startProof()
{
    m_proving = true;
    QPointer<LocalServiceGate> self(this);
    proveLocalService(m_network, m_serviceBase, [self](bool proven) {
        if (self)
            self->proofEnded(proven);
    });
}

void LocalServiceGate::proofEnded(bool proven)
{
    m_proving = false;
    // Taken out at once: requests sent from the completions below start a fresh list and a fresh
    // proof, because m_proving is already false.
    const std::vector<TaskId> waiting = std::exchange(m_waiting, {});
    const QString problem = proven ? QString() : unprovenLocalServiceProblem(m_serviceBase.port(80));
    for (const TaskId id : waiting) {
        const auto found = m_tasks.find(id);
        if (found == m_tasks.end())
            continue; // cancelled meanwhile
        if (proven) {
            forward(id);
            continue;
        }
        const Completion completion = std::move(found->second.completion);
        m_tasks.erase(found);
        HttpResult refused;
        refused.failure = HttpResult::Failure::transport;
        refused.errorDescription = problem;
        // A failed proof ends each waiting request with a transport failure that carries the
        // port's problem text.
        completion(refused);
    }
}

std::vector<HttpSession::RunningTask> LocalServiceGate::runningTasks() const
{
    std::vector<RunningTask> tasks;
    // Lists waiting and sent tasks alike.
    for (const auto& [id, task] : m_tasks)
        tasks.push_back({id, task.url});
    return tasks;
}

void LocalServiceGate::cancel(TaskId id)
{
    const auto found = m_tasks.find(id);
    if (found == m_tasks.end())
        return;
    if (found->second.sent) {
        // Its completion comes from the network with Failure::cancelled.
        m_network.cancel(*found->second.sent);
        return;
    }
    // Still waiting for its proof: it ends here, from the event loop like every completion.
    Completion completion = std::move(found->second.completion);
    m_tasks.erase(found);
    // Queued on this object, so the completion never runs inside cancel itself and does not run if
    // the gate is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [completion = std::move(completion)] {
            HttpResult cancelled;
            cancelled.failure = HttpResult::Failure::cancelled;
            cancelled.errorDescription = QStringLiteral("cancelled");
            completion(cancelled);
        },
        Qt::QueuedConnection);
}

} // namespace quillsay::desktop
