/*
 * Test helpers that drive a live Wayland desktop and read its state back. They start child
 * programs: a text entry (zenity for GTK or a Qt fixture), a foot terminal that reads one line,
 * and a clipboard owner. TextField and ConsentUser find accessible objects on the AT-SPI bus by
 * process id or by portal backend name, searching the tree depth-first. Every AT-SPI walk first
 * takes one process-wide mutex and then makes sure libatspi is initialized. ConsentUser polls from
 * its own thread and presses the portal dialog's allow or refuse button, while seatHasKeyboard and
 * seatKeymap each open a short Wayland connection and run roundtrips until the seat's events have
 * arrived.
 */
#include "WaylandDesktop.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QThread>

#include <atspi/atspi.h>
#include <wayland-client.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <mutex>

namespace quillsay::wayland::testing {

namespace {

// libatspi is not thread-safe, and the consent user watches from a thread of its own.
std::mutex& atspiMutex()
{
    // A function-local static, so the mutex is built on first use from whichever thread gets here
    // first.
    static std::mutex mutex;
    return mutex;
}

void ensureAtspi()
{
    // call_once runs atspi_init a single time even if the test thread and a ConsentUser thread
    // arrive together.
    static std::once_flag once;
    std::call_once(once, [] { atspi_init(); });
}

// Owns one reference.
struct Ref {
    // The owned pointer, or null when empty; only a non-null pointer is unreffed on destruction.
    AtspiAccessible* object = nullptr;
    explicit Ref(AtspiAccessible* o = nullptr) : object(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object(other.object) { other.object = nullptr; }
    // Swapping hands the old pointer to other, which releases it when destroyed; in `found =
    // Ref(...)` the temporary unrefs whatever found held before.
    Ref& operator=(Ref&& other) noexcept
    {
        std::swap(object, other.object);
        return *this;
    }
    ~Ref()
    {
        if (object)
            g_object_unref(object);
    }
    explicit operator bool() const { return object != nullptr; }
};

// Takes ownership of a GLib-allocated string and frees it; null text gives an empty QString.
QString takeString(gchar* text)
{
    const QString result = text ? QString::fromUtf8(text) : QString();
    g_free(text);
    return result;
}

QString nameOf(AtspiAccessible* object)
{
    // Errors are not collected, so a failed lookup yields an empty name.
    return takeString(atspi_accessible_get_name(object, nullptr));
}

AtspiRole roleOf(AtspiAccessible* object)
{
    return atspi_accessible_get_role(object, nullptr);
}

bool hasState(AtspiAccessible* object, AtspiStateType state)
{
    // The state set is a new object that must be unreffed after the check.
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    const bool has = states && atspi_state_set_contains(states, state);
    if (states)
        g_object_unref(states);
    return has;
}

// Depth-first search below object (not object itself) for the first match.
Ref findBelow(AtspiAccessible* object, const std::function<bool(AtspiAccessible*)>& match, int depth = 0)
{
    // Caps recursion at 30 levels below the starting object; deeper objects are never matched.
    if (depth > 30)
        return Ref();
    const int count = atspi_accessible_get_child_count(object, nullptr);
    for (int i = 0; i < count; ++i) {
        // Each child is a new reference that Ref releases unless it is returned as the match.
        Ref child(atspi_accessible_get_child_at_index(object, i, nullptr));
        if (!child)
            continue;
        if (match(child.object))
            return child;
        // Searches a child's whole subtree before its next sibling, so the result is the first
        // match in preorder.
        if (Ref found = findBelow(child.object, match, depth + 1))
            return found;
    }
    return Ref();
}

// The applications on the bus.
template <typename Visit> void forEachApplication(Visit visit)
{
    Ref desktop(atspi_get_desktop(0));
    if (!desktop)
        return;
    const int count = atspi_accessible_get_child_count(desktop.object, nullptr);
    for (int i = 0; i < count; ++i) {
        Ref app(atspi_accessible_get_child_at_index(desktop.object, i, nullptr));
        // Returning true from visit stops the scan; app is unreffed after each visit, so a visitor
        // that keeps it must take its own reference.
        if (app && visit(app.object))
            return;
    }
}

Ref applicationOf(qint64 pid)
{
    Ref found;
    forEachApplication([&](AtspiAccessible* app) {
        if (qint64(atspi_accessible_get_process_id(app, nullptr)) != pid)
            return false;
        // The extra reference keeps the application alive after forEachApplication drops its own
        // Ref.
        found = Ref(static_cast<AtspiAccessible*>(g_object_ref(app)));
        return true;
    });
    return found;
}

Ref entryOf(qint64 pid)
{
    Ref app = applicationOf(pid);
    if (!app)
        return Ref();
    // The first editable text or entry object in the application's tree, in depth-first order.
    return findBelow(app.object, [](AtspiAccessible* o) {
        const AtspiRole role = roleOf(o);
        return (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY) && hasState(o, ATSPI_STATE_EDITABLE);
    });
}

bool nameHasWord(const QString& name, const QStringList& words)
{
    // Underscores are removed and the name split on spaces, so words match whole and
    // case-insensitively; "_Allow Access" becomes {"Allow", "Access"} and matches "allow".
    const QStringList parts = QString(name).remove(QLatin1Char('_')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        if (parts.contains(word, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// The first object of a portal backend's windows with the role whose name has one of words.
Ref portalDialogObject(AtspiRole role, const QStringList& words)
{
    Ref found;
    forEachApplication([&](AtspiAccessible* app) {
        // Only applications whose accessible name begins with xdg-desktop-portal are searched.
        if (!nameOf(app).startsWith(QLatin1String("xdg-desktop-portal")))
            return false;
        found = findBelow(app, [&](AtspiAccessible* o) {
            return roleOf(o) == role && hasState(o, ATSPI_STATE_VISIBLE) && nameHasWord(nameOf(o), words);
        });
        // Stops at the first backend holding a match; later backends are not searched.
        return bool(found);
    });
    return found;
}

Ref portalDialogButton(const QStringList& words) { return portalDialogObject(ATSPI_ROLE_PUSH_BUTTON, words); }

bool press(AtspiAccessible* object)
{
    // Action index 0 is the object's first action; the call reports whether it ran.
    AtspiAction* action = atspi_accessible_get_action_iface(object);
    if (!action)
        return false;
    const bool done = atspi_action_do_action(action, 0, nullptr);
    g_object_unref(action);
    return done;
}

// Buttons named with Share or Allow grant consent; Cancel or Deny refuse it.
const QStringList kAllowWords{QStringLiteral("Share"), QStringLiteral("Allow")};
const QStringList kRefuseWords{QStringLiteral("Cancel"), QStringLiteral("Deny")};

void startChild(QProcess& process, const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    // Waits up to 5 seconds for startup; callers only see a failed start through the process
    // state.
    process.waitForStarted(5000);
}

void stopChild(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // Asks politely first and kills only if the child is still running after 3 seconds.
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

} // namespace

Desktop currentDesktop()
{
    // Anything other than a Wayland session with a display name set counts as unknown.
    if (qEnvironmentVariable("XDG_SESSION_TYPE") != QLatin1String("wayland") || qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return Desktop::unknown;
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    // Checked in the order KDE, GNOME, sway, so a value like "ubuntu:GNOME" gives gnome.
    if (desktop.contains(QLatin1String("KDE"), Qt::CaseInsensitive))
        return Desktop::kde;
    if (desktop.contains(QLatin1String("GNOME"), Qt::CaseInsensitive))
        return Desktop::gnome;
    if (desktop.contains(QLatin1String("sway"), Qt::CaseInsensitive))
        return Desktop::sway;
    return Desktop::unknown;
}

QString desktopName(Desktop desktop)
{
    switch (desktop) {
    case Desktop::kde: return QStringLiteral("KDE");
    case Desktop::gnome: return QStringLiteral("GNOME");
    case Desktop::sway: return QStringLiteral("sway");
    case Desktop::unknown: break;
    }
    return QStringLiteral("unknown");
}

TextField::TextField(Toolkit toolkit, const QString& initialText)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Dropping NO_AT_BRIDGE lets the child publish on the accessibility bus, which entryOf needs
    // to find its entry.
    environment.remove(QStringLiteral("NO_AT_BRIDGE"));
    if (toolkit == Toolkit::gtk) {
        environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        startChild(m_process, QStringLiteral("zenity"),
                   {QStringLiteral("--entry"), QStringLiteral("--title=Quillsay target"), QStringLiteral("--text=Target"),
                    QStringLiteral("--entry-text=") + initialText},
                   environment);
    } else {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        // Forces Qt's accessibility bridge on so the fixture's line edit appears on the bus.
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        // The Qt fixture's path comes from the build as a macro.
        startChild(m_process, QStringLiteral(QUILLSAY_QT_TEXT_FIXTURE),
                   {QStringLiteral("--kind"), QStringLiteral("line"), QStringLiteral("--text"), initialText}, environment);
    }
}

TextField::~TextField() { stopChild(m_process); }

bool TextField::waitUntilClosed(int timeoutMs)
{
    // A child that has already exited counts as closed without waiting.
    return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
}

bool TextField::waitUntilFocused(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Polls every 50 ms and gives up early if the child exits; the sleep is outside the lock so a
    // ConsentUser thread can run in between.
    while (timer.elapsed() < timeoutMs && m_process.state() == QProcess::Running) {
        {
            std::lock_guard lock(atspiMutex());
            ensureAtspi();
            // Looked up afresh on every poll because the entry may not be on the bus yet.
            Ref entry = entryOf(m_process.processId());
            if (entry && hasState(entry.object, ATSPI_STATE_FOCUSED))
                return true;
        }
        QThread::msleep(50);
    }
    return false;
}

std::optional<QString> TextField::text()
{
    std::lock_guard lock(atspiMutex());
    ensureAtspi();
    Ref entry = entryOf(m_process.processId());
    if (!entry)
        return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(entry.object);
    if (!text)
        return std::nullopt;
    GError* error = nullptr;
    // Offsets 0 to -1 ask for the whole text.
    gchar* value = atspi_text_get_text(text, 0, -1, &error);
    g_object_unref(text);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return takeString(value);
}

bool TextField::moveCursorToEnd()
{
    std::lock_guard lock(atspiMutex());
    ensureAtspi();
    Ref entry = entryOf(m_process.processId());
    if (!entry)
        return false;
    AtspiText* text = atspi_accessible_get_text_iface(entry.object);
    if (!text)
        return false;
    // The caret goes to offset equal to the character count, after the last character; for "abc"
    // that is offset 3.
    const int length = atspi_text_get_character_count(text, nullptr);
    const bool moved = atspi_text_set_caret_offset(text, length, nullptr);
    g_object_unref(text);
    return moved;
}

QString TextField::waitForText(const QString& expected, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QString last;
    while (timer.elapsed() < timeoutMs) {
        // A failed read counts as empty text; the last value read is returned even on timeout so
        // callers can report what they saw.
        last = text().value_or(QString());
        if (last == expected)
            break;
        QThread::msleep(10);
    }
    return last;
}

FootLineReader::FootLineReader(const QString& outputFile)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // foot runs sh, which reads one line and writes it to outputFile without a trailing newline.
    startChild(m_process, QStringLiteral("foot"),
               {QStringLiteral("--title=Quillsay terminal"), QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("read line; printf '%s' \"$line\" > '%1'").arg(outputFile)},
               environment);
}

FootLineReader::~FootLineReader() { stopChild(m_process); }

ClipboardText::ClipboardText(const QString& text)
{
    // Mutter offers no data-control: its Wayland clients get the clipboard of XWayland's owners.
    const bool x11 = currentDesktop() == Desktop::gnome;
    // On GNOME the text is owned through XWayland with xclip; elsewhere wl-copy owns it in the
    // foreground.
    if (x11)
        startChild(m_process, QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-i"});
    else
        startChild(m_process, QStringLiteral("wl-copy"), {"--foreground", "--type", "text/plain;charset=utf-8"});
    // Closing stdin after writing marks the end of the text for the copier.
    m_process.write(text.toUtf8());
    m_process.waitForBytesWritten(3000);
    m_process.closeWriteChannel();
    // The owner is in place once another client reads the text back.
    QElapsedTimer timer;
    timer.start();
    // Polls up to 10 seconds while the copier runs; m_owned stays false if the text is never read
    // back.
    while (timer.elapsed() < 10000 && m_process.state() == QProcess::Running) {
        QProcess reader;
        if (x11)
            reader.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"});
        else
            reader.start(QStringLiteral("wl-paste"), {"--no-newline"});
        reader.waitForFinished(3000);
        // Ownership counts only when a reader exits with 0 and returns exactly the text written.
        if (reader.exitCode() == 0 && QString::fromUtf8(reader.readAllStandardOutput()) == text) {
            m_owned = true;
            return;
        }
        QThread::msleep(20);
    }
}

ClipboardText::~ClipboardText() { stopChild(m_process); }

ConsentUser::ConsentUser(Answer answer) : m_answer(answer)
{
    // The watcher starts at construction and runs until finish sets m_stop or a button is pressed.
    m_thread = std::thread([this] { watch(); });
}

ConsentUser::~ConsentUser() { finish(); }

// Safe to call more than once: join runs only while the thread is joinable, and the result says
// whether a button was pressed.
bool ConsentUser::finish()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    return m_answered;
}

void ConsentUser::watch()
{
    // Binds to one of the static lists, which outlive the thread.
    const QStringList& words = m_answer == Answer::allow ? kAllowWords : kRefuseWords;
    while (!m_stop) {
        {
            std::lock_guard lock(atspiMutex());
            ensureAtspi();
            if (Ref button = portalDialogButton(words)) {
                // GNOME's dialog grants the keyboard only with "Allow remote interaction" ticked
                // (Share may already be clickable without it), so a person ticks it first.
                Ref box = m_answer == Answer::allow
                              ? portalDialogObject(ATSPI_ROLE_CHECK_BOX, {QStringLiteral("Allow")})
                              : Ref{};
                // Only allowing on GNOME requires the checkbox; elsewhere the button may be
                // pressed without one.
                const bool boxNeeded = m_answer == Answer::allow && currentDesktop() == Desktop::gnome;
                // An unticked box is pressed first and given up to one second to become checked;
                // the button is pressed on a later pass.
                if (box && !hasState(box.object, ATSPI_STATE_CHECKED)) {
                    press(box.object);
                    QElapsedTimer ticking;
                    ticking.start();
                    while (!hasState(box.object, ATSPI_STATE_CHECKED) && ticking.elapsed() < 1000)
                        QThread::msleep(20);
                } else if ((box || !boxNeeded) && hasState(button.object, ATSPI_STATE_SENSITIVE) &&
                           press(button.object)) {
                    // Set only when the button was sensitive and its action ran.
                    m_answered = true;
                }
            }
        }
        // Otherwise the dialog is looked for again after 50 ms, until finish stops the loop.
        if (m_answered)
            return;
        QThread::msleep(50);
    }
}

bool seatHasKeyboard()
{
    // A null name connects to the display named by the environment.
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return false;
    struct State {
        wl_seat* seat = nullptr;
        std::uint32_t capabilities = 0;
    } state;
    // Only the capabilities event is used; the seat name is ignored.
    static const wl_seat_listener seatListener = {
        [](void* data, wl_seat*, std::uint32_t capabilities) { static_cast<State*>(data)->capabilities = capabilities; },
        [](void*, wl_seat*, const char*) {}};
    static const wl_registry_listener registryListener = {
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
            auto* state = static_cast<State*>(data);
            if (!state->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
                // Binds only the first seat advertised, at version 2.
                state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 2));
                wl_seat_add_listener(state->seat, &seatListener, state);
            }
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &state);
    // The first roundtrip delivers the globals and binds the seat; the second delivers its
    // capabilities.
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);
    // Stays false when no seat was found, since capabilities start at 0.
    const bool keyboard = state.capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
    if (state.seat)
        wl_seat_destroy(state.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return keyboard;
}

QString seatKeymap()
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return {};
    struct State {
        wl_seat* seat = nullptr;
        wl_keyboard* keyboard = nullptr;
        QString keymap;
    } state;
    static const wl_keyboard_listener keyboardListener = {
        [](void* data, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t size) {
            // The keymap arrives as a file descriptor; it is mapped read-only and closed whether
            // or not mapping worked.
            void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                static_cast<State*>(data)->keymap = QString::fromUtf8(static_cast<const char*>(map), int(size)).trimmed();
                munmap(map, size);
            }
            close(fd);
        },
        [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
        [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
        [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
        [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
        [](void*, wl_keyboard*, std::int32_t, std::int32_t) {}};
    static const wl_seat_listener seatListener = {
        [](void* data, wl_seat* seat, std::uint32_t capabilities) {
            auto* state = static_cast<State*>(data);
            // Requests a keyboard only once, for the first capabilities event that offers one.
            if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !state->keyboard) {
                state->keyboard = wl_seat_get_keyboard(seat);
                wl_keyboard_add_listener(state->keyboard, &keyboardListener, state);
            }
        },
        [](void*, wl_seat*, const char*) {}};
    static const wl_registry_listener registryListener = {
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
            auto* state = static_cast<State*>(data);
            if (!state->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
                // Binds the seat at version 4.
                state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 4));
                wl_seat_add_listener(state->seat, &seatListener, state);
            }
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &state);
    // Three roundtrips: one binds the seat, one gets its capabilities and the keyboard, one
    // delivers the keymap; if any step is missing the result is empty.
    for (int i = 0; i < 3; ++i)
        wl_display_roundtrip(display);
    if (state.keyboard)
        wl_keyboard_destroy(state.keyboard);
    if (state.seat)
        wl_seat_destroy(state.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return state.keymap;
}

bool consentDialogShown()
{
    std::lock_guard lock(atspiMutex());
    ensureAtspi();
    // True while any portal backend shows a visible button named with Share or Allow.
    return bool(portalDialogButton(kAllowWords));
}

} // namespace quillsay::wayland::testing
