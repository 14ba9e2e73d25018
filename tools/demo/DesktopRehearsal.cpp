#include "DesktopRehearsal.h"

#include "AccessibleUi.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

namespace quillsay::demo {
namespace {

// Quillsay's application name on the accessibility bus, and its settings window's title.
const QString quillsayApplication = QStringLiteral("Quillsay");
const QString settingsWindowTitle = QStringLiteral("Quillsay Settings");

// Reverses the escapes the app prints for control characters and backslashes in outside text.
QString unescapeConsoleText(const QString& text)
{
    QString plain;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('\\') || i + 1 >= text.size()) {
            plain += text[i];
            continue;
        }
        const QChar kind = text[++i];
        const qsizetype digits = kind == QLatin1Char('x') ? 2 : kind == QLatin1Char('u') ? 4 : 0;
        if (digits && i + digits < text.size()) {
            plain += QChar(char16_t(text.mid(i + 1, digits).toUShort(nullptr, 16)));
            i += digits;
        } else if (kind == QLatin1Char('n')) {
            plain += QLatin1Char('\n');
        } else if (kind == QLatin1Char('r')) {
            plain += QLatin1Char('\r');
        } else if (kind == QLatin1Char('t')) {
            plain += QLatin1Char('\t');
        } else {
            plain += kind;
        }
    }
    return plain;
}

QRegularExpression lineStartingWith(const QString& text)
{
    return QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(text));
}

bool makePrivateFolder(const QString& path)
{
    if (!QDir().mkpath(path))
        return false;
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A field of the sign-in view: the element with that name that is not its label.
AccessibleMatch field(const QString& name)
{
    return [name](const Accessible& element) {
        const QString role = element.roleName();
        return element.name() == name && role != QLatin1String("label") && element.isShowing()
               && element.text().has_value();
    };
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

} // namespace

DesktopRehearsal::DesktopRehearsal(RehearsalSetup setup) : m_setup(std::move(setup)) {}

DesktopRehearsal::~DesktopRehearsal()
{
    stopApp();
    m_windows.clear();
    stopService();
}

void DesktopRehearsal::closeWindows() { m_windows.clear(); }

bool DesktopRehearsal::fail(const QString& problem)
{
    m_problem = problem;
    if (m_setup.narrate)
        m_setup.narrate(QStringLiteral("✗ ") + problem);
    return false;
}

QString DesktopRehearsal::talkFieldsLogPath() const { return m_setup.workFolder + QStringLiteral("/talk-fields.jsonl"); }

QList<QJsonObject> DesktopRehearsal::receivedFields() const
{
    QFile file(talkFieldsLogPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QJsonObject> received;
    const QByteArray all = file.readAll().trimmed();
    if (!all.isEmpty()) {
        for (const QByteArray& line : all.split('\n'))
            received << QJsonDocument::fromJson(line).object();
    }
    return received;
}

QString DesktopRehearsal::settingsFilePath() const
{
    return m_setup.workFolder + QStringLiteral("/config/quillsay/settings.json");
}

bool DesktopRehearsal::addAccount(const QString& email, const QString& password, const QString& plan)
{
    const int status = runToEnd(m_setup.serverProgram,
                                {QStringLiteral("--database"), m_setup.workFolder + QStringLiteral("/server.sqlite"),
                                 QStringLiteral("--add-user"), email, QStringLiteral("--plan"), plan},
                                nullptr, (password + QLatin1Char('\n')).toUtf8());
    // 2: the account exists already.
    if (status != 0 && status != 2)
        return fail(QStringLiteral("quillsay-server could not add the account %1 (status %2)").arg(email).arg(status));
    return true;
}

bool DesktopRehearsal::startService(const QStringList& extraArguments)
{
    stopService();
    m_service = std::make_unique<ChildProcess>(QStringLiteral("quillsay-server"));
    QStringList arguments{QStringLiteral("--database"), m_setup.workFolder + QStringLiteral("/server.sqlite"),
                          QStringLiteral("--talk-fields-log"), talkFieldsLogPath()};
    arguments += extraArguments;
    if (!m_service->start(m_setup.serverProgram, arguments))
        return fail(QStringLiteral("quillsay-server did not start"));
    const auto listening = m_service->waitForLine(QRegularExpression(QStringLiteral("listening")), 15000);
    if (!listening)
        return fail(QStringLiteral("quillsay-server is not listening (are ports 3000, 4200 and 5410 free?): ")
                    + m_service->lines().join(QLatin1Char('\n')));
    if (m_setup.narrate)
        m_setup.narrate(*listening);
    return true;
}

void DesktopRehearsal::stopService()
{
    if (m_service)
        m_service->stop();
}

QProcessEnvironment DesktopRehearsal::appEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString& work = m_setup.workFolder;
    if (m_setup.development) {
        environment.insert(QStringLiteral("ENVIRONMENT"), QStringLiteral("development"));
    } else {
        // As installed: no development mode, a home of its own, the service found by Quillsay.
        environment.remove(QStringLiteral("ENVIRONMENT"));
        environment.insert(QStringLiteral("HOME"), work + QStringLiteral("/home"));
        environment.insert(QStringLiteral("QUILLSAY_SERVER"), m_setup.serverProgram);
    }
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), work + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), work + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), work + QStringLiteral("/state"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), work + QStringLiteral("/cache"));
    // The runtime folder is Quillsay's own, but the compositor's socket stays where the session
    // put it: a display named relative to the runtime folder is given by its whole path.
    const QString display = environment.value(QStringLiteral("WAYLAND_DISPLAY"));
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    if (!display.isEmpty() && !display.startsWith(QLatin1Char('/')) && !runtime.isEmpty())
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), runtime + QLatin1Char('/') + display);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), work + QStringLiteral("/runtime"));
    return environment;
}

bool DesktopRehearsal::startApp(const QJsonObject& initialSettings)
{
    stopApp();
    const QString& work = m_setup.workFolder;
    for (const QString& folder : {QStringLiteral("/config/quillsay"), QStringLiteral("/data"), QStringLiteral("/state"),
                                  QStringLiteral("/cache"), QStringLiteral("/runtime"), QStringLiteral("/home")}) {
        if (!makePrivateFolder(work + folder))
            return fail(QStringLiteral("cannot create ") + work + folder);
    }
    if (!initialSettings.isEmpty()) {
        QFile settings(settingsFilePath());
        if (!settings.open(QIODevice::WriteOnly) || settings.write(QJsonDocument(initialSettings).toJson()) < 0)
            return fail(QStringLiteral("cannot write ") + settingsFilePath());
        settings.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    m_app = std::make_unique<ChildProcess>(QStringLiteral("quillsay"));
    if (!m_app->start(m_setup.appProgram, {}, appEnvironment()))
        return fail(QStringLiteral("quillsay did not start"));
    if (!m_app->waitForLine(QRegularExpression(QStringLiteral("Quillsay is running")), 20000))
        return fail(QStringLiteral("quillsay did not come up:\n") + m_app->lines().join(QLatin1Char('\n')));
    const auto shortcut = m_app->waitForLine(QRegularExpression(QStringLiteral("^(✅|❌) Shortcut")), 5000);
    if (!shortcut || shortcut->startsWith(QStringLiteral("❌")))
        return fail(QStringLiteral("Quillsay has no shortcut: ") + shortcut.value_or(QStringLiteral("(nothing said)")));
    if (m_setup.narrate)
        m_setup.narrate(QStringLiteral("Quillsay runs: ") + *shortcut);
    return true;
}

void DesktopRehearsal::stopApp()
{
    if (m_app)
        m_app->stop();
}

bool DesktopRehearsal::signInThroughView(const QString& email, const QString& password)
{
    if (!connectToAccessibilityBus())
        return fail(QStringLiteral("no accessibility bus"));
    const auto emailField = waitForElement(quillsayApplication, field(QStringLiteral("Email")), 20000);
    const auto passwordField = findElement(quillsayApplication, field(QStringLiteral("Password")));
    if (!emailField || !passwordField)
        return fail(QStringLiteral("the sign-in view's fields are not on the screen"));
    if (waylandSession()) {
        // No keys can be sent from outside: the fields are filled and the button pressed the way a
        // screen reader's user does it.
        const qsizetype mark = m_app->lineCount();
        const auto logIn = findElement(quillsayApplication, roleAndName(QStringLiteral("push button"), QStringLiteral("Log In")));
        if (!logIn)
            return fail(QStringLiteral("the sign-in view has no Log In button on the screen"));
        if (!emailField->setText(email) || !passwordField->setText(password))
            return fail(QStringLiteral("the sign-in view's fields do not take text over the accessibility bus"));
        if (!waitUntil([&] { return emailField->text() == email; }, 3000))
            return fail(QStringLiteral("the e-mail field shows \"%1\"").arg(emailField->text().value_or(QString())));
        logIn->press();
        if (m_setup.narrate)
            m_setup.narrate(QStringLiteral("Filled in %1 and the password in the sign-in view, pressed Log In").arg(email));
        const auto signedIn = m_app->waitForLine(lineStartingWith(QStringLiteral("✅ Logged in as ")), 20000, mark);
        if (!signedIn)
            return fail(QStringLiteral("not signed in"));
        if (m_setup.narrate)
            m_setup.narrate(*signedIn);
        return true;
    }
    if (!activateWindow(settingsWindowTitle))
        return false;
    // The keyboard goes to the e-mail field, then Return moves on to the password and signs in.
    const qsizetype mark = m_app->lineCount();
    emailField->grabFocus();
    QThread::msleep(200);
    runToEnd(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), email});
    if (!waitUntil([&] { return emailField->text() == email; }, 3000))
        return fail(QStringLiteral("the e-mail field shows \"%1\" after typing").arg(emailField->text().value_or(QString())));
    pressKeys(QStringLiteral("Return"));
    QThread::msleep(200);
    runToEnd(QStringLiteral("xdotool"),
             {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), password});
    pressKeys(QStringLiteral("Return"));
    if (m_setup.narrate)
        m_setup.narrate(QStringLiteral("Typed %1 and the password into the sign-in view, pressed Return").arg(email));
    const auto signedIn = m_app->waitForLine(lineStartingWith(QStringLiteral("✅ Logged in as ")), 20000, mark);
    if (!signedIn) {
        const auto error = findElement(quillsayApplication, roleAndName(QStringLiteral("label"), QStringLiteral("Sign-in error")));
        return fail(QStringLiteral("not signed in; the view says: ")
                    + (error ? error->text().value_or(QString()) : QStringLiteral("(nothing)")));
    }
    if (m_setup.narrate)
        m_setup.narrate(*signedIn);
    return true;
}

bool DesktopRehearsal::chooseThisComputerInView()
{
    if (!connectToAccessibilityBus())
        return fail(QStringLiteral("no accessibility bus"));
    const auto choice = waitForElement(quillsayApplication, roleAndName(QStringLiteral("radio button"),
                                                                        QStringLiteral("This computer")), 20000);
    if (!choice)
        return fail(QStringLiteral("the sign-in view offers no \"This computer\""));
    const qsizetype mark = m_app->lineCount();
    if (!choice->press())
        return fail(QStringLiteral("\"This computer\" could not be pressed"));
    if (m_setup.narrate)
        m_setup.narrate(QStringLiteral("Chose \"This computer\" in the sign-in view"));
    const auto signedIn = m_app->waitForLine(lineStartingWith(QStringLiteral("✅ Logged in as ")), 60000, mark);
    if (!signedIn) {
        const auto status = findElement(quillsayApplication, roleAndName(QStringLiteral("label"),
                                                                         QStringLiteral("Service on this computer")));
        return fail(QStringLiteral("not signed in to the service on this computer; the view says: ")
                    + (status ? status->text().value_or(QString()) : QStringLiteral("(nothing)")));
    }
    if (m_setup.narrate)
        m_setup.narrate(*signedIn);
    return true;
}

bool DesktopRehearsal::waylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
           && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool DesktopRehearsal::activateWindow(const QString& title)
{
    // Sway brings any window forward on request through its control socket, native or X; the
    // other compositors only X windows, through XWayland's window manager.
    if (waylandSession() && !qEnvironmentVariableIsEmpty("SWAYSOCK")) {
        QString escaped = QRegularExpression::escape(title);
        escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
        if (runToEnd(QStringLiteral("swaymsg"), {QStringLiteral("[title=\"^%1\"] focus").arg(escaped)}) != 0)
            return fail(QStringLiteral("the window \"%1\" could not be brought to the front").arg(title));
        return true;
    }
    const int status = runToEnd(QStringLiteral("xdotool"),
                                {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--limit"),
                                 QStringLiteral("1"), QStringLiteral("--name"), QLatin1Char('^') + title,
                                 QStringLiteral("windowactivate"), QStringLiteral("--sync")},
                                // A window just started may take this long to be mapped on a
                                // machine busy with the whole suite (zenity once took over 10 s).
                                nullptr, {}, 45000);
    if (status != 0)
        return fail(QStringLiteral("the window \"%1\" could not be brought to the front").arg(title));
    return true;
}

namespace {

// The process environment of a GTK window: a native Wayland client in a Wayland session.
QProcessEnvironment gtkEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (DesktopRehearsal::waylandSession())
        environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    return environment;
}

// The window of a GTK program with this title, once the compositor has made it the active one.
std::optional<Accessible> activeWindowTitled(const QString& program, const QString& title, int timeoutMs)
{
    return waitForElement(program, [title](const Accessible& element) {
        return element.name() == title && element.isActive();
    }, timeoutMs);
}

} // namespace

bool DesktopRehearsal::openTextWindow(const QString& title, const QString& text, const QString& application)
{
    QStringList arguments{QStringLiteral("--entry"), QStringLiteral("--title=") + title, QStringLiteral("--text=Write here"),
                          QStringLiteral("--entry-text=") + text};
    // GTK's own option: the class the window manager is told. The program's name stays zenity,
    // which is how the accessibility bus finds the window.
    if (!application.isEmpty())
        arguments << QStringLiteral("--class=") + application;
    if (waylandSession()) {
        auto window = std::make_unique<ChildProcess>(QStringLiteral("zenity"));
        if (!window->start(QStringLiteral("zenity"), arguments, gtkEnvironment()))
            return fail(QStringLiteral("zenity did not start"));
        m_windows.push_back(std::move(window));
        // A new window gets the keyboard; nothing outside can give it to a native window later.
        const auto shown = activeWindowTitled(QStringLiteral("zenity"), title, 15000);
        if (!shown)
            return fail(QStringLiteral("the text window \"%1\" never became the active window").arg(title));
        const auto entry = findElementIn(*shown, showingText(QStringLiteral("text")));
        if (!entry || entry->text() != text)
            return fail(QStringLiteral("the text window does not show \"%1\"").arg(text));
        // GTK may select the whole text when the window gets the focus: the cursor goes to the end.
        const int end = int(text.size());
        if (!entry->setCaret(end) || !waitUntil([&] { return entry->caret() == end; }, 3000))
            return fail(QStringLiteral("the cursor could not be put at the end of \"%1\"").arg(text));
        if (m_setup.narrate)
            m_setup.narrate(QStringLiteral("A native GTK window \"%1\" holds \"%2\", the cursor at its end").arg(title, text));
        return true;
    }
    auto window = std::make_unique<ChildProcess>(QStringLiteral("zenity"));
    if (!window->start(QStringLiteral("zenity"), arguments))
        return fail(QStringLiteral("zenity did not start"));
    m_windows.push_back(std::move(window));
    if (!activateWindow(title))
        return false;
    // GTK selects a field's whole text when its window gets the focus: the cursor goes to the end.
    pressKeys(QStringLiteral("End"));
    if (!waitUntil([&] { return textWindowContents() == text; }, 10000))
        return fail(QStringLiteral("the text window does not show \"%1\"").arg(text));
    if (m_setup.narrate)
        m_setup.narrate(QStringLiteral("A GTK window \"%1\" holds \"%2\", the cursor at its end").arg(title, text));
    return true;
}

bool DesktopRehearsal::openMessageWindow(const QString& title, const QString& message)
{
    auto window = std::make_unique<ChildProcess>(QStringLiteral("zenity"));
    if (!window->start(QStringLiteral("zenity"),
                       {QStringLiteral("--info"), QStringLiteral("--title=") + title, QStringLiteral("--text=") + message},
                       gtkEnvironment()))
        return fail(QStringLiteral("zenity did not start"));
    m_windows.push_back(std::move(window));
    if (waylandSession()) {
        if (!activeWindowTitled(QStringLiteral("zenity"), title, 15000))
            return fail(QStringLiteral("the window \"%1\" never became the active window").arg(title));
        return true;
    }
    return activateWindow(title);
}

std::optional<QString> DesktopRehearsal::textWindowContents()
{
    const auto entry = findElement(QStringLiteral("zenity"), showingText(QStringLiteral("text")));
    return entry ? entry->text() : std::nullopt;
}

std::optional<QString> DesktopRehearsal::speak(const QString& sentence, const QString& fileName)
{
    const QString path = m_setup.workFolder + QLatin1Char('/') + fileName;
    if (runToEnd(QStringLiteral("flite"), {QStringLiteral("-voice"), QStringLiteral("slt"), QStringLiteral("-t"), sentence,
                                           QStringLiteral("-o"), path})
        != 0) {
        fail(QStringLiteral("flite could not say \"%1\"").arg(sentence));
        return std::nullopt;
    }
    return path;
}

bool DesktopRehearsal::pressKeys(const QString& keys)
{
    return runToEnd(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}) == 0;
}

QByteArray DesktopRehearsal::clipboardAs(const QString& target)
{
    QByteArray data;
    if (waylandSession()) {
        runToEnd(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline"), QStringLiteral("--type"), target}, &data);
        return data;
    }
    runToEnd(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"),
                                       QStringLiteral("-t"), target},
             &data);
    return data;
}

bool DesktopRehearsal::setClipboardText(const QString& text)
{
    // The type is given: wl-copy's own guess from the content can come out as garbage.
    if (waylandSession())
        return runToEnd(QStringLiteral("wl-copy"), {QStringLiteral("--type"), QStringLiteral("text/plain;charset=utf-8")},
                        nullptr, text.toUtf8())
               == 0;
    return runToEnd(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-i")},
                    nullptr, text.toUtf8())
           == 0;
}

bool DesktopRehearsal::toggle()
{
    QProcess command;
    command.setProcessEnvironment(appEnvironment());
    command.setProcessChannelMode(QProcess::MergedChannels);
    command.start(m_setup.appProgram, {QStringLiteral("--toggle")});
    if (!command.waitForFinished(10000)) {
        command.kill();
        command.waitForFinished(3000);
        return fail(QStringLiteral("quillsay --toggle did not finish"));
    }
    if (command.exitStatus() != QProcess::NormalExit || command.exitCode() != 0)
        return fail(QStringLiteral("quillsay --toggle ended with status %1: %2")
                        .arg(command.exitCode())
                        .arg(QString::fromUtf8(command.readAll())));
    return true;
}

DictationOutcome DesktopRehearsal::dictate(const QString& speechFile, int answerTimeoutMs)
{
    DictationOutcome outcome;
    const qsizetype mark = m_app->lineCount();
    const auto collect = [&] {
        const QStringList all = m_app->lines();
        outcome.appLines = all.mid(mark);
        for (const QString& line : std::as_const(outcome.appLines)) {
            if (line.startsWith(QStringLiteral("⏱ [Latency]")))
                outcome.latencyLines << line;
            // The app prints the transcription on one line, its control characters escaped.
            if (line.startsWith(QStringLiteral("Transcription: ")))
                outcome.transcription = unescapeConsoleText(line.mid(15));
        }
    };

    // In a Wayland session the shortcut cannot be grabbed: the user binds `quillsay --toggle`.
    const bool byCommand = waylandSession();
    const QString press = byCommand ? QStringLiteral("Ran quillsay --toggle") : QStringLiteral("Pressed Alt+Space");
    const auto startOrStop = [&] { return byCommand ? toggle() : pressKeys(QStringLiteral("alt+space")); };
    startOrStop();
    if (!m_app->waitForLine(lineStartingWith(QStringLiteral("Current keyboard language: ")), 5000, mark)) {
        collect();
        outcome.ending = DictationOutcome::Ending::didNotStart;
        return outcome;
    }
    if (m_setup.narrate)
        m_setup.narrate(press + QStringLiteral(": recording"));
    // The capture is running; a moment of silence before and after the speech, as when a person talks.
    QThread::msleep(400);
    runToEnd(QStringLiteral("paplay"), {speechFile}, nullptr, {}, 120000);
    QThread::msleep(400);
    startOrStop();
    if (m_setup.narrate)
        m_setup.narrate(QStringLiteral("Played the speech into the microphone; ") + press.toLower() + QStringLiteral(" again"));

    if (!m_app->waitForLine(lineStartingWith(QStringLiteral("⏱ [Latency] API response received")), answerTimeoutMs, mark)) {
        collect();
        outcome.ending = DictationOutcome::Ending::noAnswer;
        return outcome;
    }
    const auto ending = m_app->waitForLine(
        QRegularExpression(QStringLiteral("^(⏱ \\[Latency\\] (Text inserted|No text focus|Insert failed)|Upload failed)")),
        5000, mark);
    collect();
    if (!ending)
        outcome.ending = DictationOutcome::Ending::noTranscription;
    else if (ending->contains(QStringLiteral("Text inserted")))
        outcome.ending = DictationOutcome::Ending::inserted;
    else if (ending->contains(QStringLiteral("No text focus")))
        outcome.ending = DictationOutcome::Ending::showedPanel;
    else if (ending->contains(QStringLiteral("Insert failed")))
        outcome.ending = DictationOutcome::Ending::insertFailed;
    else
        outcome.ending = DictationOutcome::Ending::uploadFailed;
    return outcome;
}

QString describe(DictationOutcome::Ending ending)
{
    switch (ending) {
    case DictationOutcome::Ending::inserted:
        return QStringLiteral("text inserted at the cursor");
    case DictationOutcome::Ending::showedPanel:
        return QStringLiteral("no text field: shown in the result panel");
    case DictationOutcome::Ending::insertFailed:
        return QStringLiteral("insertion failed: shown in the result panel");
    case DictationOutcome::Ending::uploadFailed:
        return QStringLiteral("the upload failed");
    case DictationOutcome::Ending::noTranscription:
        return QStringLiteral("answered without a transcription");
    case DictationOutcome::Ending::didNotStart:
        return QStringLiteral("the recording did not start");
    case DictationOutcome::Ending::noAnswer:
        return QStringLiteral("no answer from the service");
    }
    return {};
}

} // namespace quillsay::demo
