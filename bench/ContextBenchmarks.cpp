// Speed of the context service on the real desktop pieces; run inside scripts/desktop-session:
//   scripts/desktop-session --isolate -- build/bench/quillsay_context_bench
// Each benchmark reports the 50th and 95th percentile of its single runs as counters (ms).
#include "context/ContextService.h"
#include "platform/Logger.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11KeyPoster.h"
#include "platform/x11/X11Workspace.h"
#include "support/ElementByElement.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "Percentiles.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace quillsay {
namespace {

struct Desktop {
    QTemporaryDir logFolder;
    Logger logger{logFolder.path(), QDate::currentDate()};
    atspi::AtspiAccessibility accessibility;
    x11::X11Clipboard clipboard;
    x11::X11KeyPoster keys;
    x11::X11Workspace workspace;
    ContextService service{ContextService::Seams{&accessibility, &clipboard, &keys, &workspace, nullptr, &logger}};
};

Desktop* desktop()
{
    static Desktop* shared = qEnvironmentVariableIsEmpty("DISPLAY") ? nullptr : new Desktop;
    return shared;
}

// A window for one benchmark: the Qt fixture (a focused edit and filler labels), which says when
// it is ready, or a GTK dialog, ready once its field has the focus.
class FixtureWindow {
public:
    explicit FixtureWindow(const QStringList& arguments) : FixtureWindow(QStringLiteral(QUILLSAY_QT_TEXT_FIXTURE), arguments, true) {}
    FixtureWindow(const QString& program, const QStringList& arguments, bool saysReady)
    {
        m_process.start(program, arguments);
        m_ready = !saysReady && m_process.waitForStarted(5000);
        QElapsedTimer timer;
        timer.start();
        while (saysReady && timer.elapsed() < 60000) {
            m_process.waitForReadyRead(100);
            while (m_process.canReadLine()) {
                if (m_process.readLine().startsWith("ready "))
                    m_ready = true;
            }
            if (m_ready)
                break;
        }
    }
    ~FixtureWindow()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    bool ready() const { return m_ready; }

private:
    QProcess m_process;
    bool m_ready = false;
};

using quillsay::bench::reportPercentiles;

double timed(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

void waitForTextFocus(Desktop& d)
{
    for (int i = 0; i < 200 && !d.service.getCurrentTextContext().hasTextFocus; ++i)
        QThread::msleep(50);
}

// range(0) labels; range(1) = 1: the focus listener's cache is dropped before each run, so the focus is
// searched for; range(2) = 1: the edit comes after the labels (a walk visits them all first).
void BM_TextContextWithCursor(benchmark::State& state)
{
    Desktop* d = desktop();
    if (!d)
        return state.SkipWithError("needs the desktop of scripts/desktop-session");
    FixtureWindow window({"--kind", "line", "--text", "hello world", "--labels", QString::number(state.range(0)),
                          "--edit-position", state.range(2) ? "last" : "first"});
    if (!window.ready())
        return state.SkipWithError("the fixture window did not come up");
    waitForTextFocus(*d);
    std::vector<double> runs;
    for (auto _ : state) {
        TextContext context;
        if (state.range(1))
            d->accessibility.forgetFocus();
        runs.push_back(timed([&] { context = d->service.getTextContextWithCursor(); }));
        if (!context.hasTextFocus)
            return state.SkipWithError("focus not found (a walk stops at its time budget)");
    }
    reportPercentiles(state, runs);
    state.SetLabel(("focus found by " + d->accessibility.lastFocusSource()).toStdString());
}
BENCHMARK(BM_TextContextWithCursor)->Args({1000, 0, 1})->Args({1000, 1, 0})->Args({1000, 1, 1})->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_InsertText(benchmark::State& state)
{
    Desktop* d = desktop();
    if (!d)
        return state.SkipWithError("needs the desktop of scripts/desktop-session");
    FixtureWindow window({"--kind", "line", "--text", ""});
    if (!window.ready())
        return state.SkipWithError("the fixture window did not come up");
    QProcess previous;
    previous.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"});
    previous.write("the user's clipboard");
    previous.waitForBytesWritten(3000);
    previous.closeWriteChannel();
    previous.waitForFinished(3000);
    QThread::msleep(200);
    std::vector<double> runs;
    for (auto _ : state) {
        bool pasted = false;
        runs.push_back(timed([&] { pasted = d->service.insertText(QStringLiteral("x")); }));
        if (!pasted)
            return state.SkipWithError("insertText failed");
    }
    reportPercentiles(state, runs);
}
BENCHMARK(BM_InsertText)->Iterations(100)->Unit(benchmark::kMillisecond);

using quillsay::testing::ElementByElement;

int elementsIn(const AccessibleRef& element)
{
    int count = 1;
    for (const AccessibleRef& child : element->elements(QStringLiteral("AXChildren")).value_or(QList<AccessibleRef>{}))
        count += elementsIn(child);
    return count;
}

// The elements of the focused field's window.
int windowElements(Desktop& d)
{
    AccessibleRef current = d.accessibility.systemWideElement()->element(QStringLiteral("AXFocusedUIElement"));
    while (current && current->string(QStringLiteral("AXRole")) != QStringLiteral("AXWindow"))
        current = current->element(QStringLiteral("AXParent"));
    AXTreeBounds unbounded;
    unbounded.elementsLeft = 1000000;
    const AccessibleRef read = current ? d.accessibility.readTextTree(current, unbounded) : nullptr;
    return read ? elementsIn(read) : current ? elementsIn(current) : 0;
}

enum Toolkit { qt, gtk };
enum Reading { elementByElement, asTheAppReads };

// range(0) toolkit; range(1) the window's size in elements (about: a Qt label or a GTK form field
// with its caption each count); range(2) how it is read: element by element as before, or as the
// app reads it now (in bulk where libatspi does not already hold the window's structure).
void BM_ScreenContext(benchmark::State& state)
{
    Desktop* d = desktop();
    if (!d)
        return state.SkipWithError("needs the desktop of scripts/desktop-session");
    const int size = int(state.range(1));
    std::unique_ptr<FixtureWindow> window;
    if (state.range(0) == qt) {
        window = std::make_unique<FixtureWindow>(
            QStringList{"--kind", "line", "--text", "hello", "--labels", QString::number(size)});
    } else {
        // zenity's form: a caption and an entry per field, the first entry focused.
        QStringList arguments{"--forms", "--title=Many fields", "--text=Form"};
        for (int i = 0; i < size / 2; ++i)
            arguments << QStringLiteral("--add-entry=field %1").arg(i);
        window = std::make_unique<FixtureWindow>(QStringLiteral("zenity"), arguments, false);
    }
    if (!window->ready())
        return state.SkipWithError("the window did not come up");
    waitForTextFocus(*d);
    ElementByElement slow(d->accessibility);
    ContextService elementwise{ContextService::Seams{&slow, &d->clipboard, &d->keys, &d->workspace, nullptr, &d->logger}};
    ContextService& service = state.range(2) == asTheAppReads ? d->service : elementwise;
    std::vector<double> runs;
    qsizetype characters = 0;
    for (auto _ : state) {
        std::optional<QString> screen;
        runs.push_back(timed([&] { screen = service.captureScreenContext(); }));
        if (!screen)
            return state.SkipWithError("no screen context (the field lost the focus?)");
        characters = screen->size();
    }
    reportPercentiles(state, runs);
    state.counters["chars"] = double(characters);
    state.counters["elements"] = double(windowElements(*d));
    state.SetLabel(std::string(state.range(0) == qt ? "Qt" : "GTK") + (state.range(2) == asTheAppReads ? ", now" : ", before (element by element)"));
}
// Before and after in one run.
BENCHMARK(BM_ScreenContext)
    ->ArgsProduct({{qt, gtk}, {1000, 5000}, {elementByElement}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenContext)->ArgsProduct({{qt, gtk}, {1000, 5000}, {asTheAppReads}})->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quillsay

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
