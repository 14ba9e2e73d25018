/*
 * Finds local speech-to-text servers and lists a server's models. search() probes every host and
 * port of the options with two requests each, /v1/models and /, counting answers in a shared Probe
 * and in m_pending. When the last probe is complete, probeFinished turns the answers into
 * FoundEngine entries in host and port order and emits finished. A model list marks an
 * OpenAI-compatible server; without one, a page mentioning whisper marks a whisper.cpp server.
 * listModels derives the list address from a configured endpoint and reports the models or a
 * problem through its completion.
 */
#include "state/EngineDiscovery.h"

#include "platform/HttpSession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

namespace quillsay {
namespace {

// A model list or a server's page is small; a port that streams something else is cut off.
constexpr qint64 maxAnswerBytes = 1024 * 1024;

struct ParsedModels {
    bool isList = false;
    QStringList models;
    QString server; // what the list says of the server, when it says anything
};

bool transcribes(const QJsonObject& model)
{
    // A model's own task field decides when present; only without one is the id searched for
    // "whisper" or "transcribe" in any case.
    const QString task = model.value(QStringLiteral("task")).toString();
    if (!task.isEmpty())
        return task == QLatin1String("automatic-speech-recognition");
    const QString id = model.value(QStringLiteral("id")).toString();
    return id.contains(QLatin1String("whisper"), Qt::CaseInsensitive) ||
           id.contains(QLatin1String("transcribe"), Qt::CaseInsensitive);
}

// OpenAI's list: {"object":"list","data":[{"id":...},...]}.
ParsedModels parseModels(const QByteArray& body)
{
    ParsedModels parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // Anything without a "data" array is not a list, and isList stays false.
    if (!document.isObject() || !document.object().value(QStringLiteral("data")).isArray())
        return parsed;
    parsed.isList = true;
    QStringList others;
    bool hasTasks = false;
    for (const QJsonValue& value : document.object().value(QStringLiteral("data")).toArray()) {
        const QJsonObject model = value.toObject();
        const QString id = model.value(QStringLiteral("id")).toString();
        if (id.isEmpty())
            continue;
        hasTasks = hasTasks || model.contains(QStringLiteral("task"));
        // One model owned by "vllm" is enough to name the server vLLM; task fields without that
        // name it speaches.
        if (model.value(QStringLiteral("owned_by")).toString() == QLatin1String("vllm"))
            parsed.server = QStringLiteral("vLLM");
        (transcribes(model) ? parsed.models : others) << id;
    }
    // speaches says of each model what it does.
    if (hasTasks && parsed.server.isEmpty())
        parsed.server = QStringLiteral("speaches");
    // Transcription models are listed first and the others after, each group in the server's
    // order.
    parsed.models << others;
    return parsed;
}

QString origin(const QString& host, int port)
{
    return QStringLiteral("http://%1:%2").arg(host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host).arg(port);
}

} // namespace

struct EngineDiscovery::Probe {
    QString origin;
    // Counts this probe's two requests down to zero.
    int answersDue = 2;
    std::optional<HttpResult> models;
    std::optional<HttpResult> page;
};

EngineDiscovery::EngineDiscovery(HttpSession& http, QObject* parent) : EngineDiscovery(http, Options{}, parent) {}

EngineDiscovery::EngineDiscovery(HttpSession& http, Options options, QObject* parent)
    : QObject(parent), m_http(http), m_options(std::move(options))
{
}

EngineDiscovery::~EngineDiscovery()
{
    // Completions of requests still under way must not reach a discovery that is gone; the
    // QPointer in each sees to that, and the requests themselves end by their deadline.
}

QList<int> EngineDiscovery::usualPorts() { return {8080, 8000, 9000, 8001, 8081, 5000, 5092, 10300}; }

bool EngineDiscovery::isSearching() const { return m_pending > 0; }

void EngineDiscovery::search()
{
    // A second call while answers are still due does nothing, so m_probes is not cleared under
    // running requests.
    if (isSearching())
        return;
    m_found.clear();
    m_probes.clear();
    for (const QString& host : m_options.hosts) {
        for (int port : m_options.ports) {
            auto probe = std::make_shared<Probe>();
            probe->origin = origin(host, port);
            m_probes << probe;
        }
    }
    m_pending = static_cast<int>(m_probes.size());
    // With no hosts or no ports, finished is emitted at once.
    if (m_pending == 0) {
        emit finished();
        return;
    }
    QPointer<EngineDiscovery> self(this);
    for (const std::shared_ptr<Probe>& probe : m_probes) {
        const struct {
            QString path;
            std::optional<HttpResult> Probe::*answer;
        } asks[] = {{QStringLiteral("/v1/models"), &Probe::models}, {QStringLiteral("/"), &Probe::page}};
        for (const auto& ask : asks) {
            HttpRequest request;
            request.url = QUrl(probe->origin + ask.path);
            request.timeout = m_options.timeout;
            request.maxResponseBytes = maxAnswerBytes;
            // Each completion stores its answer through the member pointer and holds the probe by
            // shared_ptr, so the probe outlives the discovery if need be; only a probe's second
            // answer calls probeFinished, and only while the discovery exists.
            m_http.send(request, [self, probe, answer = ask.answer](const HttpResult& result) {
                (*probe).*answer = result;
                if (--probe->answersDue == 0 && self)
                    self->probeFinished(probe);
            });
        }
    }
}

void EngineDiscovery::probeFinished(const std::shared_ptr<Probe>& probe)
{
    (void)probe;
    // The result is built only once every probe has both answers.
    if (--m_pending > 0)
        return;
    // In the order of the hosts and ports, and a server that answers on both loopback addresses once.
    QStringList seenPorts;
    for (const std::shared_ptr<Probe>& each : m_probes) {
        FoundEngine engine;
        // A model list takes precedence; the page is looked at only when no list was found.
        if (each->models && each->models->isHttpResponse() && each->models->status == 200) {
            const ParsedModels parsed = parseModels(each->models->body);
            if (parsed.isList) {
                engine.address = each->origin + QStringLiteral("/v1");
                engine.kind = parsed.server.isEmpty() ? QStringLiteral("OpenAI-compatible server")
                                                      : parsed.server + QStringLiteral(" (OpenAI-compatible)");
                engine.models = parsed.models;
            }
        }
        if (engine.address.isEmpty() && each->page && each->page->isHttpResponse() && each->page->status == 200 &&
            each->page->body.toLower().contains("whisper")) {
            engine.address = each->origin + QStringLiteral("/inference");
            engine.kind = QStringLiteral("whisper.cpp server");
        }
        if (engine.address.isEmpty())
            continue;
        // Servers are told apart by port and kind, so one server reached through two hosts on the
        // same port is reported once, from the first host.
        const QString port = QUrl(each->origin).port() > 0 ? QString::number(QUrl(each->origin).port()) : QString();
        if (seenPorts.contains(port + engine.kind))
            continue;
        seenPorts << port + engine.kind;
        m_found << engine;
    }
    m_probes.clear();
    emit finished();
}

QString EngineDiscovery::modelsUrl(const QString& address)
{
    QUrl url(address.trimmed());
    if (!url.isValid() || url.host().isEmpty())
        return {};
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    static const QRegularExpression version(QStringLiteral("(^|/)v[0-9]+$"));
    if (path.isEmpty() || version.match(path).hasMatch()) {
        path += QStringLiteral("/models");
    } else {
        // An endpoint of the OpenAI wire has its models beside it; any other path is a server's
        // own endpoint without a list.
        bool besideList = false;
        for (const QLatin1String endpoint : {QLatin1String("/audio/transcriptions"), QLatin1String("/chat/completions")}) {
            if (path.endsWith(endpoint)) {
                path = path.left(path.size() - endpoint.size()) + QStringLiteral("/models");
                besideList = true;
            }
        }
        if (!besideList)
            return {};
    }
    url.setPath(path);
    // Any query of the configured address is dropped from the list address.
    url.setQuery(QString());
    return url.toString();
}

void EngineDiscovery::listModels(const QString& address, const QString& key, std::function<void(const ModelList&)> completion)
{
    const QString where = modelsUrl(address);
    // An address without a list is answered at once, on the caller's stack, with a default
    // ModelList; only the lists built in the callback set hasList.
    if (where.isEmpty()) {
        completion(ModelList{});
        return;
    }
    HttpRequest request;
    request.url = QUrl(where);
    // Listing waits twice the discovery timeout.
    request.timeout = m_options.timeout * 2;
    request.maxResponseBytes = maxAnswerBytes;
    if (!key.isEmpty())
        request.headers << std::pair{QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + key.toUtf8()};
    m_http.send(request, [where, completion](const HttpResult& result) {
        ModelList list;
        list.hasList = true;
        // A transport failure, a status other than 200 and a body that is no list each give a
        // problem sentence instead of models.
        if (!result.isHttpResponse()) {
            list.problem = QStringLiteral("No answer from ") + where + QStringLiteral(": ") + result.errorDescription;
        } else if (result.status != 200) {
            list.problem = QStringLiteral("%1 answered with status %2").arg(where).arg(result.status);
        } else {
            const ParsedModels parsed = parseModels(result.body);
            if (parsed.isList)
                list.models = parsed.models;
            else
                list.problem = where + QStringLiteral(" gives no model list");
        }
        completion(list);
    });
}

} // namespace quillsay
