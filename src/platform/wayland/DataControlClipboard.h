#pragma once

#include "platform/DesktopClipboard.h"

#include <QString>

#include <chrono>
#include <memory>

namespace quillsay::wayland {

// The seat's clipboard in a Wayland session, through the compositor's data-control protocol (the
// ext_ one when offered, else the wlroots one, which KWin speaks too). The app's own windows go
// through XWayland, so this keeps a Wayland connection of its own, dispatched on a thread of its own:
// other applications' requests for the text are answered while the caller waits for the paste to be
// fetched, and an owner or reader that stops answering never blocks the caller beyond a time limit.
//
// A snapshot reads every type the owner offers; restoring it makes this process the owner of
// exactly those types. A read counts once the reader has emptied the pipe.
class DataControlClipboard final : public DesktopClipboard {
public:
    struct Options {
        std::chrono::milliseconds requestTimeout{300};  // one type from another owner
        std::chrono::milliseconds snapshotBudget{1000}; // all types of one snapshot
        std::chrono::milliseconds connectTimeout{500};  // the compositor's first answers
        // A reader that takes nothing for this long is dropped, so a frozen one costs nothing more.
        std::chrono::milliseconds stalledReaderLimit{10000};
    };

    static inline const QString extProtocol = QStringLiteral("ext_data_control_manager_v1");
    static inline const QString wlrProtocol = QStringLiteral("zwlr_data_control_manager_v1");

    // Which data-control protocol the compositor named by WAYLAND_DISPLAY offers (extProtocol or
    // wlrProtocol), or empty: no display, no seat, no such global, or no answer within the time-out.
    static QString availableProtocol(std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

    // Connects to the compositor named by WAYLAND_DISPLAY; isAvailable() tells whether that worked.
    DataControlClipboard();
    explicit DataControlClipboard(const Options& options);
    ~DataControlClipboard() override;

    bool isAvailable() const;
    // The protocol in use (see availableProtocol()), empty when unavailable.
    QString protocol() const;


    class Engine;

private:
    std::optional<QString> readText() override;
    ClipboardSnapshot readAll() override;
    bool offer(Formats formats) override;
    bool withdraw() override;

    std::unique_ptr<Engine> m_engine;
};

} // namespace quillsay::wayland
