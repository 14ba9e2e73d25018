// A process that tracks numbered events as a user session would and lets its client deliver them,
// for the durability test that kills it at random moments. Standard output: "t N" once the track
// call of event N has returned, "all" when every event is tracked, "drained" when the queue is
// empty (then it exits).
//
//   quillsay_analytics_child FOLDER URL FIRST LAST ATTEMPT paced|burst
//
// paced: one event every 2 ms while the client flushes every 50 ms; burst: every event at once
// with no timed flush, so a full queue is being delivered after "all".

#include "analytics/AnalyticsClient.h"
#include "platform/desktop/JsonDefaultsStore.h"

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s FOLDER URL FIRST LAST ATTEMPT paced|burst\n", argv[0]);
        return 64;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int first = std::stoi(argv[3]);
    const int last = std::stoi(argv[4]);
    const int attempt = std::stoi(argv[5]);
    const bool paced = std::string(argv[6]) == "paced";

    quillsay::desktop::JsonDefaultsStore identity(QDir(folder).filePath(QStringLiteral("Analytics.json")));
    quillsay::analytics::AnalyticsClientOptions options;
    options.token = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    options.flushIntervalSeconds = paced ? 0.05 : 0;
    options.serverURL = argv[2];
    options.databaseFolder = QDir(folder).filePath(QStringLiteral("cache"));
    options.identityStore = &identity;
    quillsay::analytics::AnalyticsClient client(std::move(options));

    for (int n = first; n <= last; ++n) {
        client.track("Durability", {{"n", n}, {"attempt", attempt}});
        std::printf("t %d\n", n);
        std::fflush(stdout);
        if (paced)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("all\n");
    std::fflush(stdout);
    for (;;) {
        client.flushAndWait(); // stores what is queued, then sends
        if (client.store().count(quillsay::analytics::RecordKind::events) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("drained\n");
    std::fflush(stdout);
    return 0;
}
