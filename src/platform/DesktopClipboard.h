#pragma once

#include "platform/Clipboard.h"
#include "platform/ClipboardThread.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillsay {

// What a desktop clipboard's backend reports from its thread, for callers on others: the changes
// of hands and the reads of our text.
class ClipboardActivity {
public:
    // This process took or gave up the clipboard.
    void ownChanged() { ++m_ownChanges; }
    // Another program took the clipboard.
    void foreignChanged() { ++m_foreignChanges; }
    // A reader took the whole of our text: it has it.
    void textTaken();

    std::uint64_t changeCount() const { return m_ownChanges + m_foreignChanges; }
    void expectRead();
    bool waitForRead(std::chrono::milliseconds timeout);

private:
    std::atomic<std::uint64_t> m_ownChanges{0};
    std::atomic<std::uint64_t> m_foreignChanges{0};
    std::mutex m_mutex;
    std::condition_variable m_taken;
    int m_reads = 0;
};

// The front half every desktop clipboard shares: which formats plain text is offered in, how a
// snapshot is put back, the accounting of changes and reads, and the thread the work runs on. A
// backend implements only how bytes are offered and read, on that thread, where other programs'
// requests are answered while the caller waits.
class DesktopClipboard : public Clipboard {
public:
    using Formats = std::vector<std::pair<QString, QByteArray>>;

    // Plain text in every format X and Wayland readers ask for (STRING in Latin-1, the rest UTF-8).
    static Formats textFormats(const QString& text);

    std::optional<QString> string() final;
    void clearContents() final;
    bool setString(const QString& text) final;
    // Clipboard managers are asked not to keep it (x-kde-passwordManagerHint = "secret").
    bool setTransientString(const QString& text) final;
    std::uint64_t changeCount() final { return m_activity.changeCount(); }
    ClipboardSnapshot snapshot() final;
    bool restore(const ClipboardSnapshot& snapshot) final;
    void expectRead() final { m_activity.expectRead(); }
    // True once a reader has taken the whole text; what it does with it afterwards is the
    // caller's to wait for.
    bool waitForRead(std::chrono::milliseconds timeout) final { return m_activity.waitForRead(timeout); }

protected:
    // Where the backend reports what happens on its thread.
    ClipboardActivity& activity() { return m_activity; }
    // The thread the backend keeps its connection on; the backend starts it once connected and
    // stops it before it lets the connection go.
    ClipboardThread& clipboardThread() { return m_thread; }

    // These run on that thread.
    virtual std::optional<QString> readText() = 0;
    virtual ClipboardSnapshot readAll() = 0;
    // Takes the clipboard with exactly these formats (none: an empty clipboard of ours).
    virtual bool offer(Formats formats) = 0;
    // Gives our clipboard up, leaving a newer one of another program alone.
    virtual bool withdraw() = 0;

private:
    // Runs work on the backend's thread and waits for it; does nothing when it does not run.
    void onClipboardThread(const std::function<void()>& work) { m_thread.run(work); }

    ClipboardActivity m_activity;
    ClipboardThread m_thread;
};

} // namespace quillsay
