#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quillsay {

// Every format the clipboard held at one moment, in the owner's order, so it can be put back whole.
struct ClipboardSnapshot {
    std::vector<std::pair<QString, QByteArray>> formats; // format name (a MIME type or target), data
    // False when the owner did not hand over everything it offers within the time limit (a frozen
    // application): formats then holds only what could be read, possibly nothing.
    bool complete = true;
    bool isEmpty() const { return formats.empty(); }
};

// The general clipboard (the desktop clipboard), shared with every other application.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The plain-text string it holds, if any.
    virtual std::optional<QString> string() = 0;
    virtual void clearContents() = 0;
    // Offers text as its plain-text contents; false when the clipboard cannot be taken.
    virtual bool setString(const QString& text) = 0;
    // The same for text only passing through (a paste): clipboard managers are asked not to keep it.
    virtual bool setTransientString(const QString& text) { return setString(text); }

    // Grows by one every time the contents change hands (written by this process or another).
    virtual std::uint64_t changeCount() = 0;

    virtual ClipboardSnapshot snapshot() = 0;
    // Puts a snapshot back; an empty snapshot leaves the clipboard empty.
    virtual bool restore(const ClipboardSnapshot& snapshot) = 0;

    // Marks the moment after which a read of the contents counts for waitForRead().
    virtual void expectRead() = 0;
    // Waits until another application has read the contents since expectRead(), or the time-out;
    // true when it did.
    virtual bool waitForRead(std::chrono::milliseconds timeout) = 0;
};

} // namespace quillsay
