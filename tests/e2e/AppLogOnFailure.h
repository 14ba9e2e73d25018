#pragma once

// When an end-to-end case fails, what Quillsay printed during it is shown after the failure: the
// reason a dictation went wrong is in the app's own account of it, which the case's checks do not see.

#include "ChildProcess.h"

#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace quillsay::testing {

class AppLogOnFailure final : public ::testing::EmptyTestEventListener {
public:
    // app() gives the running app, or nullptr; it may be a new one in each case.
    explicit AppLogOnFailure(std::function<demo::ChildProcess*()> app) : m_app(std::move(app)) {}

    // Registered once per test program; gtest owns and deletes the listener.
    static void install(std::function<demo::ChildProcess*()> app)
    {
        ::testing::UnitTest::GetInstance()->listeners().Append(new AppLogOnFailure(std::move(app)));
    }

    void OnTestStart(const ::testing::TestInfo&) override
    {
        demo::ChildProcess* app = m_app();
        m_startApp = app;
        m_startLine = app ? app->lineCount() : 0;
    }

    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        demo::ChildProcess* app = m_app();
        if (!info.result()->Failed() || !app)
            return;
        const QStringList lines = app->lines();
        const qsizetype from = app == m_startApp ? std::min(m_startLine, lines.size()) : 0;
        constexpr qsizetype shown = 60;
        const qsizetype first = std::max(from, lines.size() - shown);
        std::fprintf(stderr, "e2e: what Quillsay printed during %s.%s:\n", info.test_suite_name(), info.name());
        for (qsizetype i = first; i < lines.size(); ++i)
            std::fprintf(stderr, "e2e: app: %s\n", qUtf8Printable(lines[i]));
    }

private:
    std::function<demo::ChildProcess*()> m_app;
    demo::ChildProcess* m_startApp = nullptr;
    qsizetype m_startLine = 0;
};

} // namespace quillsay::testing
