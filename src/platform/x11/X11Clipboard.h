#pragma once

#include "platform/Pasteboard.h"

#include <memory>

namespace quillsay::x11 {

// The CLIPBOARD selection, owned and read from a thread with its own X connection, so that other
// applications' requests are answered while the caller waits (for the paste to be fetched, say).
//
// Text is offered as UTF8_STRING, text/plain;charset=utf-8, text/plain, STRING and TEXT; transient
// text also with x-kde-passwordManagerHint = "secret", so clipboard managers do not keep it. A
// snapshot fetches every format the owner offers; restoring it makes this process the owner of
// those formats.
class X11Clipboard final : public Pasteboard {
public:
    struct Options {
        std::chrono::milliseconds requestTimeout{300};  // one format from another owner
        std::chrono::milliseconds snapshotBudget{1000}; // all formats of one snapshot
    };

    // Connects to the display named by DISPLAY; isAvailable() tells whether that worked.
    X11Clipboard();
    explicit X11Clipboard(const Options& options);
    ~X11Clipboard() override;

    bool isAvailable() const;

    std::optional<QString> string() override;
    void clearContents() override;
    bool setString(const QString& text) override;
    bool setTransientString(const QString& text) override;
    std::uint64_t changeCount() override;
    PasteboardSnapshot snapshot() override;
    bool restore(const PasteboardSnapshot& snapshot) override;
    void expectRead() override;
    bool waitForRead(std::chrono::milliseconds timeout) override;

    class Owner;

private:
    std::unique_ptr<Owner> m_owner;
};

} // namespace quillsay::x11
