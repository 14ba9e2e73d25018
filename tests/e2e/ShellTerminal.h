#pragma once

// What the end-to-end suites dictate into besides GTK windows: a shell in a real terminal on the
// X11 desktop, whose screen is read over the accessibility bus as a screen reader reads it.
#include "AccessibleUi.h"
#include "ChildProcess.h"
#include "SignedInApp.h"

#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace quillsay::testing {

// The text of the first showing element with a Text interface and this role in the application.
inline std::optional<QString> shownText(const QString& application, const QString& role)
{
    const auto element = demo::findElement(application, demo::showingText(role));
    if (!element)
        return std::nullopt;
    element->forgetCached();
    return element->text();
}

// The last line of a screen that holds something.
inline QString lastLineOf(const QString& screen)
{
    const QStringList lines = screen.split(QLatin1Char('\n'));
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (!lines[i].trimmed().isEmpty())
            return lines[i].trimmed();
    }
    return {};
}

// `sh` in lxterminal, its window titled title, its prompt the one given.
class ShellTerminal {
public:
    ShellTerminal(const QString& title, const QString& prompt) : m_title(title), m_prompt(prompt) {}

    // Started and showing its prompt.
    bool start(int timeoutMs = 15000)
    {
        QProcessEnvironment shell = QProcessEnvironment::systemEnvironment();
        shell.insert(QStringLiteral("PS1"), m_prompt);
        m_process.start(QStringLiteral("lxterminal"),
                        {QStringLiteral("--no-remote"), QStringLiteral("--title=") + m_title, QStringLiteral("-e"),
                         QStringLiteral("sh")},
                        shell);
        return waitUntil([this] { return screen().contains(m_prompt); }, timeoutMs);
    }

    // In front, its command line empty.
    bool bringToFrontEmpty()
    {
        return demo::runToEnd(QStringLiteral("xdotool"), {"search", "--sync", "--limit", "1", "--name", "^" + m_title,
                                                          "windowactivate", "--sync"}) == 0
               && demo::runToEnd(QStringLiteral("xdotool"), {"key", "ctrl+u"}) == 0
               && waitUntil([this] { return lastLine() == m_prompt.trimmed(); }, 10000);
    }

    QString screen() const
    {
        return shownText(QStringLiteral("lxterminal"), QStringLiteral("terminal")).value_or(QString());
    }
    QString lastLine() const { return lastLineOf(screen()); }
    const QString& prompt() const { return m_prompt; }

private:
    QString m_title;
    QString m_prompt;
    demo::ChildProcess m_process{QStringLiteral("terminal")};
};

} // namespace quillsay::testing
