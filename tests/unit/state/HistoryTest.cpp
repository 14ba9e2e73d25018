#include "state/AppState.h"

#include "platform/MemoryDefaults.h"
#include "support/ContextFakes.h"
#include "support/Fakes.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace quillsay {
namespace {

using namespace quillsay::testing;

class HistoryTest : public ::testing::Test {
protected:
    std::unique_ptr<AppState> start()
    {
        AppStateCollaborators c;
        c.defaults = &defaults;
        c.secrets = &secrets;
        c.context = &context;
        c.pasteboard = &pasteboard;
        return std::make_unique<AppState>(c);
    }
    void add(AppState& state, const QString& text, TalkMode mode = TalkMode::standard)
    {
        state.addToHistory(text, mode);
        QCoreApplication::processEvents();
    }
    QByteArray stored() const { return defaults.data(settingsKey::historyItems).value_or(QByteArray()); }

    MemoryDefaults defaults;
    MemorySecretStore secrets;
    InsertingContext context;
    FakePasteboard pasteboard;
};

TEST_F(HistoryTest, AddTrimsQueuesAndStoresTheExactShape)
{
    auto state = start();
    state->addToHistory(QStringLiteral("  word\n"), TalkMode::note);
    EXPECT_TRUE(state->historyItems().isEmpty()) << "the change is queued on the main thread";
    const double before = HistoryItem::now();
    QCoreApplication::processEvents();
    ASSERT_EQ(state->historyItems().size(), 1);
    const HistoryItem& item = state->historyItems().first();
    EXPECT_EQ(item.text, "word");
    EXPECT_EQ(item.mode, "note");
    EXPECT_NEAR(item.createdAt, before, 5.0);
    EXPECT_GT(item.createdAt, 7e8) << "seconds since 2001, not since 1970";
    EXPECT_LT(item.createdAt, 1.5e9);

    const QString json = QString::fromUtf8(stored());
    const QRegularExpression shape(QStringLiteral(
        R"(^\[\{"id":"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}","text":"word","mode":"note","createdAt":\d+\.\d+\}\]$)"));
    EXPECT_TRUE(shape.match(json).hasMatch()) << json.toStdString();
    EXPECT_EQ(json.mid(8, 36), item.id.toString(QUuid::WithoutBraces).toUpper());
}

TEST_F(HistoryTest, BlankTextAddsAndWritesNothing)
{
    auto state = start();
    add(*state, QStringLiteral(" \n\t \r\n"));
    EXPECT_TRUE(state->historyItems().isEmpty());
    EXPECT_FALSE(defaults.contains(settingsKey::historyItems));
}

TEST_F(HistoryTest, KeepsTheNewestHundred)
{
    auto state = start();
    for (int i = 1; i <= 101; ++i)
        state->addToHistory(QStringLiteral("text %1").arg(i), TalkMode::standard);
    QCoreApplication::processEvents();
    ASSERT_EQ(state->historyItems().size(), 100);
    EXPECT_EQ(state->historyItems().first().text, "text 101");
    EXPECT_EQ(state->historyItems().last().text, "text 2");
    const auto decoded = decodeHistory(stored());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, state->historyItems());

    auto restarted = start();
    EXPECT_EQ(restarted->historyItems(), state->historyItems());
}

TEST_F(HistoryTest, DeleteRemovesByIdAndAlwaysRewrites)
{
    auto state = start();
    add(*state, QStringLiteral("one"));
    add(*state, QStringLiteral("two"));
    const HistoryItem one = state->historyItems().last();
    state->deleteHistoryItem(one);
    ASSERT_EQ(state->historyItems().size(), 1);
    EXPECT_EQ(state->historyItems().first().text, "two");

    // Already deleted: nothing changes, yet the stored array is written again.
    defaults.setData(settingsKey::historyItems, "stale");
    state->deleteHistoryItem(one);
    EXPECT_EQ(state->historyItems().size(), 1);
    EXPECT_EQ(decodeHistory(stored()), state->historyItems());
}

TEST_F(HistoryTest, MalformedStoreStartsEmptyAndIsReplacedAtTheNextSave)
{
    const QByteArray malformed =
        R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"ok","mode":"note","createdAt":1},)"
        R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FE","text":"no mode","createdAt":2}])";
    defaults.setData(settingsKey::historyItems, malformed);
    auto state = start();
    EXPECT_TRUE(state->historyItems().isEmpty());
    EXPECT_EQ(stored(), malformed) << "loading leaves the stored data alone";
    add(*state, QStringLiteral("fresh"), TalkMode::email);
    const auto decoded = decodeHistory(stored());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1);
    EXPECT_EQ(decoded->first().text, "fresh");
    EXPECT_EQ(decoded->first().mode, "email");
}

TEST_F(HistoryTest, ClearRemovesTheKey)
{
    auto state = start();
    add(*state, QStringLiteral("gone soon"));
    state->clearHistory();
    EXPECT_TRUE(state->historyItems().isEmpty());
    EXPECT_FALSE(defaults.contains(settingsKey::historyItems));
    EXPECT_TRUE(start()->historyItems().isEmpty());
}

TEST_F(HistoryTest, CopyPutsTheTextOnTheClipboardForKeeping)
{
    auto state = start();
    add(*state, QStringLiteral("reuse me"));
    const HistoryItem item = state->historyItems().first();
    pasteboard.contents.formats = {{"image/png", "png"}};
    state->copyHistoryItem(item);
    EXPECT_EQ(pasteboard.contents.formats.size(), 1u);
    EXPECT_EQ(pasteboard.string(), QStringLiteral("reuse me"));
    EXPECT_FALSE(pasteboard.lastWriteTransient) << "a copy the user asked for is for keeping";
}

TEST(HistoryJson, DecodingRules)
{
    struct Case {
        const char* name;
        QByteArray json;
        bool decodes;
    };
    const Case cases[] = {
        {"lower-case id", R"([{"id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","text":"a","mode":"x","createdAt":3}])", true},
        {"integer date", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"a","mode":"x","createdAt":3}])", true},
        {"extra member", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"a","mode":"x","createdAt":3,"k":1}])", true},
        {"empty array", "[]", true},
        {"braced id", R"([{"id":"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}","text":"a","mode":"x","createdAt":3}])", false},
        {"not a uuid", R"([{"id":"nope","text":"a","mode":"x","createdAt":3}])", false},
        {"date as text", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"a","mode":"x","createdAt":"3"}])", false},
        {"object", R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF"})", false},
        {"garbage", "\x01\x02", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeHistory(c.json).has_value(), c.decodes) << c.name;

    const QList<HistoryItem> items{{QUuid::createUuid(), QStringLiteral("a/b \"q\" ✓"), QStringLiteral("prompt"), 12.625}};
    const QByteArray encoded = encodeHistory(items);
    EXPECT_TRUE(encoded.contains(R"("text":"a\/b \"q\" ✓")")) << encoded.toStdString();
    EXPECT_TRUE(encoded.contains(R"("createdAt":12.625)"));
    EXPECT_EQ(decodeHistory(encoded), items);
}

} // namespace
} // namespace quillsay
