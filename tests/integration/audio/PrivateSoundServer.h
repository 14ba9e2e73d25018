#pragma once

// A PulseAudio server of a test's own, with a null sink and (optionally) a virtual microphone fed
// by its monitor: a test may stop (SIGSTOP), resume or kill it without touching the session's
// server that other tests record from.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTest>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

class PrivateSoundServer {
public:
    // folder: an empty folder the server may keep its socket and runtime files in.
    explicit PrivateSoundServer(const QString& folder, bool withMicrophone = true)
        : m_folder(folder), m_withMicrophone(withMicrophone)
    {
    }
    ~PrivateSoundServer() { stop(); }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // Empty on success, else what went wrong.
    QString start()
    {
        const QString socket = QDir(m_folder).filePath(QStringLiteral("pa.sock"));
        QFile config(QDir(m_folder).filePath(QStringLiteral("pulse.pa")));
        if (!config.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write the server's configuration");
        QString lines = QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                                       "load-module module-null-sink sink_name=private_speaker\n")
                            .arg(socket);
        if (m_withMicrophone)
            lines += QStringLiteral("load-module module-remap-source source_name=private_microphone "
                                    "master=private_speaker.monitor\n"
                                    "set-default-source private_microphone\n");
        else
            lines += QStringLiteral("set-default-source private_speaker.monitor\n");
        config.write(lines.toUtf8());
        config.close();

        // Its own runtime folder (one server per folder) and no session bus (the session's server
        // holds the bus name).
        const QString runtime = QDir(m_folder).filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.remove(QStringLiteral("PULSE_SERVER"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
        m_server.setProcessEnvironment(environment);
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(QStringLiteral("pulseaudio"), {"--daemonize=no", "--exit-idle-time=-1", "-n", "-F",
                                                      config.fileName(), "--log-target=stderr"});
        if (!m_server.waitForStarted(5000))
            return QStringLiteral("pulseaudio did not start");
        // The socket's file comes a moment before the server listens on it: ready is when a
        // connection is taken.
        if (!QTest::qWaitFor([&] { return accepts(socket); }, 10000))
            return QStringLiteral("pulseaudio takes no connection: ") + QString::fromUtf8(m_server.readAll());
        m_address = "unix:" + socket.toUtf8();
        return {};
    }

    QByteArray address() const { return m_address; }

    // Something to hear: noise played into the server's speaker, which its microphone hears, for as
    // long as player runs. Whether it started.
    bool playNoise(QProcess& player) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), QString::fromUtf8(m_address));
        player.setProcessEnvironment(environment);
        player.setStandardInputFile(QStringLiteral("/dev/urandom"));
        player.start(QStringLiteral("pacat"), {"--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                               "--latency-msec=10", "--volume=65536"});
        return player.waitForStarted(5000);
    }
    void freeze() { signal(SIGSTOP); }
    void thaw() { signal(SIGCONT); }
    void stop()
    {
        if (m_server.state() == QProcess::NotRunning)
            return;
        thaw();
        m_server.kill();
        m_server.waitForFinished(5000);
    }

private:
    static bool accepts(const QString& socketPath)
    {
        const QByteArray path = QFile::encodeName(socketPath);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (std::size_t(path.size()) >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    void signal(int number)
    {
        if (m_server.processId() > 0)
            ::kill(static_cast<pid_t>(m_server.processId()), number);
    }

    QString m_folder;
    bool m_withMicrophone;
    QProcess m_server;
    QByteArray m_address;
};
