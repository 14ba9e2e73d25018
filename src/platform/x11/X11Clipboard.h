#pragma once

#include "platform/DesktopClipboard.h"

#include <memory>

namespace quillsay::x11 {

// The CLIPBOARD selection, owned and read from a thread with its own X connection, so that other
// applications' requests are answered while the caller waits (for the paste to be fetched, say).
//
// A snapshot fetches every format the owner offers; restoring it makes this process the owner of
// those formats. TEXT is always served from the UTF-8 data.
class X11Clipboard final : public DesktopClipboard {
public:
    struct Options {
        std::chrono::milliseconds requestTimeout{300};  // one format from another owner
        std::chrono::milliseconds snapshotBudget{1000}; // all formats of one snapshot
        // The X server's echo of our own property change, which gives the time of taking the
        // clipboard; a server that answers nothing else in this time has bigger troubles.
        std::chrono::milliseconds serverTimeTimeout{500};
    };

    // Connects to the display named by DISPLAY; isAvailable() tells whether that worked.
    X11Clipboard();
    explicit X11Clipboard(const Options& options);
    ~X11Clipboard() override;

    bool isAvailable() const;


    class Owner;

private:
    std::optional<QString> readText() override;
    ClipboardSnapshot readAll() override;
    bool offer(Formats formats) override;
    bool withdraw() override;

    std::unique_ptr<Owner> m_owner;
};

} // namespace quillsay::x11
