#pragma once

#include <utility>

// In-memory stand-ins for the accessibility, clipboard, key and workspace seams.

#include "platform/Accessibility.h"
#include "platform/KeyEventPoster.h"
#include "platform/Clipboard.h"
#include "platform/Workspace.h"

#include <QHash>
#include <QString>

#include <algorithm>
#include <functional>
#include <optional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace quillsay::testing {

// An element built from a table of attributes. Attribute names default to the table's keys;
// names = std::nullopt makes them unreadable.
class FakeElement final : public AXElement {
public:
    AXResult attributeValue(const QString& attribute) override
    {
        ++reads;
        if (beforeRead)
            beforeRead(*this, attribute);
        auto it = attributes.constFind(attribute);
        if (it == attributes.constEnd())
            return {AXError::noValue, {}};
        return *it;
    }
    std::optional<QStringList> attributeNames() override
    {
        if (!namesReadable)
            return std::nullopt;
        if (names)
            return *names;
        return attributes.keys();
    }

    FakeElement& set(const QString& name, AXValue value)
    {
        attributes.insert(name, AXResult{AXError::success, std::move(value)});
        return *this;
    }
    FakeElement& fail(const QString& name, AXError error)
    {
        attributes.insert(name, AXResult{error, {}});
        return *this;
    }

    QHash<QString, AXResult> attributes;
    std::optional<QStringList> names; // overrides the keys when set
    bool namesReadable = true;
    int reads = 0;
    // Plays an application that changes the element while it is being watched.
    std::function<void(FakeElement&, const QString& attribute)> beforeRead;
};

using FakeElementRef = std::shared_ptr<FakeElement>;

inline FakeElementRef makeElement(const std::optional<QString>& role = std::nullopt)
{
    auto element = std::make_shared<FakeElement>();
    if (role)
        element->set(QStringLiteral("AXRole"), *role);
    return element;
}

inline QList<AccessibleRef> elementList(std::initializer_list<FakeElementRef> items)
{
    QList<AccessibleRef> list;
    for (const auto& item : items)
        list << item;
    return list;
}

// Links children to a parent in both directions.
inline void adopt(const FakeElementRef& parent, std::initializer_list<FakeElementRef> children)
{
    QList<AccessibleRef> list;
    for (const auto& child : children) {
        child->set(QStringLiteral("AXParent"), AccessibleRef(parent));
        list << child;
    }
    parent->set(QStringLiteral("AXChildren"), list);
}

class FakeAccessibility final : public Accessibility {
public:
    FakeAccessibility() : systemWide(std::make_shared<FakeElement>()) {}
    bool isProcessTrusted(bool prompt) override
    {
        if (prompt)
            ++prompts;
        return trusted;
    }
    AccessibleRef systemWideElement() override { return systemWide; }
    void focus(const FakeElementRef& element) { systemWide->set(QStringLiteral("AXFocusedUIElement"), AccessibleRef(element)); }

    bool trusted = true;
    int prompts = 0;
    FakeElementRef systemWide;
};

// A clipboard that holds a list of formats; a copy chord hook lets a test play the target application.
class FakeClipboard final : public Clipboard {
public:
    std::optional<QString> string() override
    {
        for (const auto& [name, data] : contents.formats) {
            if (name == QLatin1String("text/plain;charset=utf-8"))
                return QString::fromUtf8(data);
        }
        return std::nullopt;
    }
    void clearContents() override
    {
        contents = {};
        ++changes;
    }
    bool setTransientString(const QString& text) override
    {
        const bool written = setString(text);
        lastWriteTransient = written;
        // A desktop that copies every new clipboard for itself reads it a moment later.
        desktopReadPending = written && desktopReadsEveryCopy;
        return written;
    }
    bool setString(const QString& text) override
    {
        lastWriteTransient = false;
        if (refuseWrites)
            return false;
        contents.formats = {{QStringLiteral("text/plain;charset=utf-8"), (corruptWrites ? text + "?" : text).toUtf8()}};
        ++changes;
        return true;
    }
    std::uint64_t changeCount() override { return changes; }
    ClipboardSnapshot snapshot() override
    {
        ClipboardSnapshot taken = contents;
        if (frozenFormats > 0) {
            // A frozen owner: only the formats before the frozen ones could be read.
            taken.formats.resize(taken.formats.size() - std::min(taken.formats.size(), frozenFormats));
            taken.complete = false;
        }
        return taken;
    }
    bool restore(const ClipboardSnapshot& snapshot) override
    {
        ++restores;
        contents.formats = snapshot.formats; // what is put back is whole again
        ++changes;
        return !refuseRestore;
    }
    void expectRead() override { readSinceExpect = false; }
    bool waitForRead(std::chrono::milliseconds) override
    {
        ++waits;
        if (std::exchange(desktopReadPending, false))
            readSinceExpect = true;
        return readSinceExpect;
    }

    // What another application does: owns the clipboard with one plain text.
    void holdText(const QString& text)
    {
        contents.formats = {{QStringLiteral("text/plain;charset=utf-8"), text.toUtf8()}};
        ++changes;
    }

    ClipboardSnapshot contents;
    std::uint64_t changes = 0;
    bool refuseWrites = false;
    bool corruptWrites = false;
    bool refuseRestore = false;
    bool readSinceExpect = false;
    bool desktopReadsEveryCopy = false;
    bool desktopReadPending = false;
    bool lastWriteTransient = false;
    std::size_t frozenFormats = 0; // trailing formats the owner never hands over
    int restores = 0;
    int waits = 0;
};

class RecordingKeyPoster final : public KeyEventPoster {
public:
    bool releaseHeldModifiers() override
    {
        events.push_back("release-held");
        return false;
    }
    bool waitUntilKeysReleased(std::chrono::milliseconds) override
    {
        events.push_back("wait-release");
        return !keyHeld;
    }
    bool post(Key key, bool down) override
    {
        static const char* names[] = {"mod", "shift", "v", "c"};
        if (missingKey && *missingKey == key)
            return false;
        events.push_back(std::string(names[static_cast<int>(key)]) + (down ? "-down" : "-up"));
        if (onPost)
            onPost(key, down);
        return true;
    }
    void flush() override {}

    std::vector<std::string> events;
    std::function<void(Key, bool)> onPost;
    bool keyHeld = false;              // a key stays held past every wait
    std::optional<Key> missingKey;     // a key the keyboard does not have
};

class FakeWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override { return frontmost; }
    bool activate(const RunningApplication& application) override
    {
        activated.push_back(application);
        if (refuseActivation)
            return false;
        frontmost = application;
        return true;
    }
    bool openURL(const QUrl& url) override
    {
        opened.push_back(url);
        return true;
    }
    std::optional<RunningApplication> frontmost;
    std::vector<RunningApplication> activated;
    bool refuseActivation = false;
    std::vector<QUrl> opened;
};

} // namespace quillsay::testing
