#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace quillsay {

// The accessibility interface as the context code reads it: elements with named attributes, in
// the vocabulary of the "AX" role and attribute names ("AXRole", "AXValue", "AXTextField", ...).
// Backends present their own toolkit's objects under these names, so the decision rules run
// unchanged on every desktop.

// Error codes of an attribute read, with the values the accessibility interface uses for them.
enum class AXError : int {
    success = 0,
    failure = -25200,
    illegalArgument = -25201,
    invalidUIElement = -25202,
    cannotComplete = -25204,
    attributeUnsupported = -25205,
    notImplemented = -25208,
    apiDisabled = -25211,
    noValue = -25212,
};

QString describe(AXError error); // e.g. "-25204 (cannotComplete)"

class AXElement;
using AccessibleRef = std::shared_ptr<AXElement>;

// A text range in user-perceived characters.
struct AXRange {
    qint64 location = 0;
    qint64 length = 0;
    bool operator==(const AXRange&) const = default;
};

// One entry of "AXCustomContent".
struct AXCustomContent {
    QString label;
    QString value;
};

// The value of an attribute. A read counts only when it succeeds with the type the reader expects;
// anything else is treated as absent.
using AXValue = std::variant<std::monostate, QString, double, bool, AccessibleRef, QList<AccessibleRef>, AXRange,
                             QList<AXCustomContent>>;

struct AXResult {
    AXError error = AXError::noValue;
    AXValue value;

    bool succeeded() const { return error == AXError::success; }
    template <typename T>
    std::optional<T> as() const
    {
        if (error != AXError::success || !std::holds_alternative<T>(value))
            return std::nullopt;
        return std::get<T>(value);
    }
};

class AXElement {
public:
    virtual ~AXElement() = default;
    virtual AXResult attributeValue(const QString& attribute) = 0;
    // The names of the attributes this element has; none when they cannot be read.
    virtual std::optional<QStringList> attributeNames() = 0;

    // Typed shortcuts: absent on failure or another type.
    std::optional<QString> string(const QString& attribute) { return attributeValue(attribute).as<QString>(); }
    AccessibleRef element(const QString& attribute)
    {
        return attributeValue(attribute).as<AccessibleRef>().value_or(nullptr);
    }
    std::optional<QList<AccessibleRef>> elements(const QString& attribute)
    {
        return attributeValue(attribute).as<QList<AccessibleRef>>();
    }
};

// Limits on reading a whole subtree: how many elements, until when, and a stop asked between
// reads. What was read when one is reached is kept.
struct AXTreeBounds {
    int elementsLeft = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::function<bool()> stopRequested;

    bool reached() const
    {
        return elementsLeft <= 0 || std::chrono::steady_clock::now() >= deadline || (stopRequested && stopRequested());
    }
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // Whether Quillsay may read other applications' elements; with prompt, also asks to allow it.
    virtual bool isProcessTrusted(bool prompt) = 0;
    // The element standing for the whole desktop: "AXFocusedUIElement", "AXFocusedWindow".
    virtual AccessibleRef systemWideElement() = 0;
    // Runs work where element reads are cheapest (a backend may serialise them on one thread) and
    // waits for it. Reads made outside still work, only slower.
    virtual void perform(const std::function<void()>& work) { work(); }
    // The subtree under root with "AXValue", "AXDescription", "AXTitle" and "AXChildren" read ahead
    // in bulk, as far as bounds allow (taking elements from them); its elements answer those from
    // memory. None when the backend has no bulk read: root is then read element by element.
    virtual AccessibleRef readTextTree(const AccessibleRef& root, AXTreeBounds& bounds)
    {
        (void)root;
        (void)bounds;
        return nullptr;
    }
};

} // namespace quillsay
