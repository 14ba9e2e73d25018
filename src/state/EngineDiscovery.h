#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace quillsay {

class HttpSession;

// A Whisper-compatible server that answered on this computer.
struct FoundEngine {
    QString address;    // what the recognition address takes: an API base or the server's own endpoint
    QString kind;       // what it is, in words
    QStringList models; // what it lists, transcription models first; empty when it has no list

    bool operator==(const FoundEngine&) const = default;
};

// The models an engine's address lists at .../models, transcription models first.
struct ModelList {
    bool hasList = false; // false: the address names a server's own endpoint, which has none
    QStringList models;
    QString problem;      // why the list could not be read, for the user; empty when it was
};

// Looks for Whisper-compatible servers on loopback (127.0.0.1 and ::1), on the ports such servers
// use unless told otherwise: an OpenAI-compatible one lists its models at /v1/models, whisper.cpp's
// answers its own page at /. Every request is bounded by a short deadline, so a port that accepts
// and never answers still lets the search end. Runs on the main thread without blocking it.
class EngineDiscovery : public QObject {
    Q_OBJECT

public:
    struct Options {
        QList<int> ports = usualPorts();
        QStringList hosts{QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
        std::chrono::milliseconds timeout{1500};
    };

    explicit EngineDiscovery(HttpSession& http, QObject* parent = nullptr);
    EngineDiscovery(HttpSession& http, Options options, QObject* parent = nullptr);
    ~EngineDiscovery() override;

    // whisper.cpp 8080, speaches and vLLM 8000, faster-whisper servers 9000, LocalAI 8080, and the
    // ports such servers' guides suggest beside them.
    static QList<int> usualPorts();

    // Starts a search unless one runs; finished() follows once every port has answered or timed out.
    void search();
    bool isSearching() const;
    const QList<FoundEngine>& found() const { return m_found; }

    // Reads the models of an address as the service would ask for them, with the key when given.
    void listModels(const QString& address, const QString& key, std::function<void(const ModelList&)> completion);

    // Where an address's models are: absent when it names a server's own endpoint.
    static QString modelsUrl(const QString& address);

signals:
    void finished();

private:
    struct Probe;
    void probeFinished(const std::shared_ptr<Probe>& probe);

    HttpSession& m_http;
    Options m_options;
    int m_pending = 0;
    QList<FoundEngine> m_found;
    QList<std::shared_ptr<Probe>> m_probes;
};

} // namespace quillsay
