/*
 * Tests the dictation history held by AppState, which is stored as one JSON array under a single
 * settings key. The tests cover adding with trimming, the hundred-item cap, deleting by id,
 * clearing, and copying to the clipboard. Each test builds AppState from the harness collaborators
 * with an inserting context and a fake clipboard. Because every build reads the shared defaults, a
 * second start stands in for a restart. Adds from another thread take effect only once the main
 * thread processes events. The JSON tests pin the stored shape, and show that entries the decoder
 * rejects are kept in the array, in their place, through later saves.
 */
#include "state/AppState.h"
#include "state/History.h"
#include "state/SettingsKeys.h"

#include "platform/MemoryDefaults.h"
#include "support/AppStateHarness.h"
#include "support/ContextFakes.h"
#include "support/Fakes.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quillsay {
namespace {

using namespace quillsay::testing;

class HistoryTest : public ::testing::Test, protected AppStateHarness {
protected:
    // Every call makes a new AppState that loads whatever history the defaults hold at that
    // moment.
    std::unique_ptr<AppState> start()
    {
        AppStateCollaborators c = collaborators();
        c.context = &context;
        c.clipboard = &clipboard;
        return std::make_unique<AppState>(c);
    }
    // Processes events after the add, so that any work the add queued has run before the test
    // inspects the result.
    void add(AppState& state, const QString& text, TalkMode mode = TalkMode::standard)
    {
        state.history().addToHistory(text, mode);
        QCoreApplication::processEvents();
    }
    // An absent key reads as an empty byte array, which keeps comparisons simple.
    QByteArray stored() const { return defaults.data(settingsKey::historyItems).value_or(QByteArray()); }

    InsertingContext context;
    FakeClipboard clipboard;
};

TEST_F(HistoryTest, AddTrimsAndStoresTheExactShapeAtOnce)
{
    auto state = start();
    const double before = HistoryItem::now();
    // The leading spaces and the trailing newline are trimmed, and the mode is stored as its
    // lower-case name.
    state->history().addToHistory(QStringLiteral("  word\n"), TalkMode::note);
    ASSERT_EQ(state->history().historyItems().size(), 1) << "on the main thread the text is stored before the call returns";
    const HistoryItem& item = state->history().historyItems().first();
    EXPECT_EQ(item.text, "word");
    EXPECT_EQ(item.mode, "note");
    EXPECT_NEAR(item.createdAt, before, 5.0);
    EXPECT_GT(item.createdAt, 7e8) << "seconds since 2001, not since 1970";
    EXPECT_LT(item.createdAt, 1.5e9);

    const QString json = QString::fromUtf8(stored());
    // The id must be an upper-case, dashed, unbraced UUID, and createdAt must be written with a
    // decimal point.
    const QRegularExpression shape(QStringLiteral(
        R"(^\[\{"id":"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}","text":"word","mode":"note","createdAt":\d+\.\d+\}\]$)"));
    EXPECT_TRUE(shape.match(json).hasMatch()) << json.toStdString();
    // The id begins after the eight characters [{"id":" and spans 36 characters, so it can be
    // checked against the item's own id.
    EXPECT_EQ(json.mid(8, 36), item.id.toString(QUuid::WithoutBraces).toUpper());
}

TEST_F(HistoryTest, AnAddFromAnotherThreadArrivesThroughTheMainThread)
{
    auto state = start();
    // The worker's add is handed to the main thread. Until events are processed the list stays
    // empty, and the write to storage comes with the queued add.
    std::unique_ptr<QThread> worker(QThread::create([&] { state->history().addToHistory(QStringLiteral("from afar"), TalkMode::standard); }));
    worker->start();
    ASSERT_TRUE(worker->wait(5000));
    EXPECT_TRUE(state->history().historyItems().isEmpty()) << "the history is only changed on its own thread";
    QCoreApplication::processEvents();
    ASSERT_EQ(state->history().historyItems().size(), 1);
    EXPECT_EQ(state->history().historyItems().first().text, QStringLiteral("from afar"));
    EXPECT_FALSE(stored().isEmpty());
}

TEST_F(HistoryTest, BlankTextAddsAndWritesNothing)
{
    auto state = start();
    // Whitespace of every kind trims to nothing, so no item is made and the key is never created.
    add(*state, QStringLiteral(" \n\t \r\n"));
    EXPECT_TRUE(state->history().historyItems().isEmpty());
    EXPECT_FALSE(defaults.contains(settingsKey::historyItems));
}

// The newest item sits first. After 101 adds, text 1 has been dropped from the end, and both the
// stored bytes and a restart give exactly the list in memory.
TEST_F(HistoryTest, KeepsTheNewestHundred)
{
    auto state = start();
    for (int i = 1; i <= 101; ++i)
        state->history().addToHistory(QStringLiteral("text %1").arg(i), TalkMode::standard);
    QCoreApplication::processEvents();
    ASSERT_EQ(state->history().historyItems().size(), 100);
    EXPECT_EQ(state->history().historyItems().first().text, "text 101");
    EXPECT_EQ(state->history().historyItems().last().text, "text 2");
    const auto decoded = decodeHistory(stored());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, state->history().historyItems());

    auto restarted = start();
    EXPECT_EQ(restarted->history().historyItems(), state->history().historyItems());
}

TEST_F(HistoryTest, DeleteRemovesByIdAndAlwaysRewrites)
{
    auto state = start();
    add(*state, QStringLiteral("one"));
    add(*state, QStringLiteral("two"));
    const HistoryItem one = state->history().historyItems().last();
    // Items are found by id, not by text or position.
    state->history().deleteHistoryItem(one);
    ASSERT_EQ(state->history().historyItems().size(), 1);
    EXPECT_EQ(state->history().historyItems().first().text, "two");

    // Already deleted: nothing changes, yet the stored array is written again.
    defaults.setData(settingsKey::historyItems, "stale");
    state->history().deleteHistoryItem(one);
    EXPECT_EQ(state->history().historyItems().size(), 1);
    EXPECT_EQ(decodeHistory(stored()), state->history().historyItems());
}

// Entries this version cannot read, each next to good ones: wrong id length, missing member, wrong
// type, not an object.
const std::pair<const char*, QByteArray> unreadableEntries[] = {
    {"id one digit short", R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964F","text":"a","mode":"note","createdAt":1})"},
    {"id one digit long", R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FFF","text":"a","mode":"note","createdAt":1})"},
    {"id without dashes", R"({"id":"6F9619FF8B86D011B42D00CF4FC964FF","text":"a","mode":"note","createdAt":1})"},
    {"braced id", R"({"id":"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}","text":"a","mode":"note","createdAt":1})"},
    {"no mode", R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FE","text":"no mode","createdAt":2})"},
    {"no id", R"({"text":"a","mode":"note","createdAt":1})"},
    {"date as text", R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FD","text":"a","mode":"x","createdAt":"3"})"},
    {"text as number", R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FC","text":7,"mode":"x","createdAt":3})"},
    {"null", "null"},
    {"number", "42"},
    {"string", R"("a \/ \u00e9 string")"},
    {"nested array", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FB"}, 2.50])"},
};

// Strips the brackets from a one-item array, giving the exact bytes one item encodes to, so
// expected arrays can be assembled from pieces.
QByteArray entryFor(const HistoryItem& item) { return encodeHistory({item}).mid(1).chopped(1); }

// One bad entry used to make the whole history unreadable, and the next save erased every good
// item. Now the good ones load, and the bad one stays in the stored array, byte for byte, in place.
TEST_F(HistoryTest, OneUnreadableEntryCostsOnlyItself)
{
    const HistoryItem older{QUuid::createUuid(), QStringLiteral("older"), QStringLiteral("email"), 100.5};
    const HistoryItem newer{QUuid::createUuid(), QStringLiteral("newer"), QStringLiteral("note"), 200.25};
    for (const auto& [name, bad] : unreadableEntries) {
        SCOPED_TRACE(name);
        // The bad entry is surrounded by a newline and spaces, which loading leaves alone.
        const QByteArray storedArray = "[" + entryFor(newer) + ",\n  " + bad + " ," + entryFor(older) + "]";
        defaults.setData(settingsKey::historyItems, storedArray);
        auto state = start();
        EXPECT_EQ(state->history().historyItems(), (QList<HistoryItem>{newer, older}));
        EXPECT_EQ(stored(), storedArray) << "loading leaves the stored data alone";

        add(*state, QStringLiteral("fresh"), TalkMode::email);
        ASSERT_EQ(state->history().historyItems().size(), 3);
        const HistoryItem fresh = state->history().historyItems().first();
        // After one add the whole array is rewritten. The new item goes first, and the bad entry
        // stays after newer and before older with its bytes unchanged, while the whitespace around
        // it is not kept.
        EXPECT_EQ(stored(), "[" + entryFor(fresh) + "," + entryFor(newer) + "," + bad + "," + entryFor(older) + "]");
        EXPECT_EQ(start()->history().historyItems(), (QList<HistoryItem>{fresh, newer, older})) << "a restart reads them all";
        // Removing the key lets the next case start from its own array.
        defaults.remove(settingsKey::historyItems);
    }
}

// The case that erased 99 items: a full history with one damaged entry.
TEST_F(HistoryTest, AFullHistoryWithADamagedEntryKeepsEveryGoodItemThroughSaves)
{
    QList<HistoryItem> items;
    QByteArray storedArray = "[";
    // Builds 99 readable items with falling times, placing the first unreadable entry after the
    // fiftieth item.
    for (int i = 0; i < 99; ++i) {
        items.push_back(HistoryItem{QUuid::createUuid(), QStringLiteral("text %1").arg(i), QStringLiteral("standard"),
                                    1000.0 - i});
        storedArray += entryFor(items.back()) + ",";
        if (i == 49)
            storedArray += unreadableEntries[0].second + ",";
    }
    // Turns the trailing comma into the closing bracket.
    storedArray.back() = ']';
    defaults.setData(settingsKey::historyItems, storedArray);

    auto state = start();
    EXPECT_EQ(state->history().historyItems(), items);
    // One add brings the list to a hundred, the cap, and one delete removes an item. The expected
    // list is edited the same way so that a restart can be compared with it.
    add(*state, QStringLiteral("the hundredth"));
    state->history().deleteHistoryItem(items[10]);
    items.removeAt(10);
    items.prepend(state->history().historyItems().first());
    EXPECT_EQ(start()->history().historyItems(), items);
    EXPECT_TRUE(stored().contains(unreadableEntries[0].second));
}

TEST_F(HistoryTest, ClearRemovesTheKey)
{
    auto state = start();
    add(*state, QStringLiteral("gone soon"));
    // Clearing removes the settings key itself rather than storing an empty array, so a restart
    // also finds nothing.
    state->history().clearHistory();
    EXPECT_TRUE(state->history().historyItems().isEmpty());
    EXPECT_FALSE(defaults.contains(settingsKey::historyItems));
    EXPECT_TRUE(start()->history().historyItems().isEmpty());
}

TEST_F(HistoryTest, CopyPutsTheTextOnTheClipboardForKeeping)
{
    auto state = start();
    add(*state, QStringLiteral("reuse me"));
    const HistoryItem item = state->history().historyItems().first();
    // The clipboard starts out holding an image. After the copy it holds a single format, the
    // text, so the copy replaces what was there.
    clipboard.contents.formats = {{"image/png", "png"}};
    state->history().copyHistoryItem(item);
    EXPECT_EQ(clipboard.contents.formats.size(), 1u);
    EXPECT_EQ(clipboard.string(), QStringLiteral("reuse me"));
    EXPECT_FALSE(clipboard.lastWriteTransient) << "a copy the user asked for is for keeping";
}

TEST(HistoryJson, DecodingRules)
{
    struct Case {
        const char* name;
        QByteArray json;
        std::optional<int> items; // none: not a history array at all
    };
    // An array in which one entry has a wrong type or a bad id still decodes, just with fewer
    // items. Only input that is not an array, or not JSON at all, gives no value. A lower-case id,
    // an integer time and extra members are all accepted. A notTranscribed entry needs a file and
    // no text, and its locale must be a string.
    const Case cases[] = {
        {"lower-case id", R"([{"id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","text":"a","mode":"x","createdAt":3}])", 1},
        {"integer date", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"a","mode":"x","createdAt":3}])", 1},
        {"extra member", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"a","mode":"x","createdAt":3,"k":1}])", 1},
        {"empty array", "[]", 0},
        {"braced id", R"([{"id":"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}","text":"a","mode":"x","createdAt":3}])", 0},
        {"not a uuid", R"([{"id":"nope","text":"a","mode":"x","createdAt":3}])", 0},
        {"date as text", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"a","mode":"x","createdAt":"3"}])", 0},
        {"object", R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF"})", std::nullopt},
        {"truncated", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"a","mo)", std::nullopt},
        {"garbage", "\x01\x02", std::nullopt},
        {"not transcribed", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","mode":"x","createdAt":3,"notTranscribed":{"file":"/r.m4a","reason":"r"}}])", 1},
        {"not transcribed, no file", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","mode":"x","createdAt":3,"notTranscribed":{"reason":"r"}}])", 0},
        {"not transcribed, with text", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":"a","mode":"x","createdAt":3,"notTranscribed":{"file":"/r.m4a","reason":"r"}}])", 0},
        {"not transcribed, locale a number", R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","mode":"x","createdAt":3,"notTranscribed":{"file":"/r.m4a","reason":"r","locale":4}}])", 0},
    };
    for (const Case& c : cases) {
        const auto decoded = decodeHistory(c.json);
        EXPECT_EQ(decoded.has_value(), c.items.has_value()) << c.name;
        if (decoded && c.items) {
            EXPECT_EQ(decoded->size(), *c.items) << c.name;
        }
    }

    // Encoding escapes the slash and the quotes, keeps the non-ASCII mark as it is, and writes the
    // time unrounded.
    const QList<HistoryItem> items{{QUuid::createUuid(), QStringLiteral("a/b \"q\" ✓"), QStringLiteral("prompt"), 12.625}};
    const QByteArray encoded = encodeHistory(items);
    EXPECT_TRUE(encoded.contains(R"("text":"a\/b \"q\" ✓")")) << encoded.toStdString();
    EXPECT_TRUE(encoded.contains(R"("createdAt":12.625)"));
    EXPECT_EQ(decodeHistory(encoded), items);

    // A dictation that was not transcribed comes back whole, with or without the optional parts.
    QList<HistoryItem> unsent{HistoryItem::make(QString(), QStringLiteral("email")), HistoryItem::make(QString(), QStringLiteral("note"))};
    // The first recording fills every optional part, one of them with an empty string. The second
    // leaves them unset, so both empty and absent values must survive the round trip.
    unsent[0].notTranscribed = UnsentRecording{QStringLiteral("/tmp/a.m4a"), QStringLiteral("status 503"),
                                               QStringLiteral("Dear [_CURSOR_]"), QString(), QStringLiteral("de_DE")};
    unsent[1].notTranscribed = UnsentRecording{QStringLiteral("/tmp/b.m4a"), QString(), std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(decodeHistory(encodeHistory(unsent)), unsent);
}

// Where an unreadable entry goes when the items around it change: it stays after the readable item
// stored before it; when that one is deleted it moves up to the next newer one kept; it goes only
// when nothing older than it is kept (its item fell off the end of the list).
TEST(HistoryJson, UnreadableEntriesKeepTheirPlace)
{
    QList<HistoryItem> g;
    // Four readable items with times zero to three, kept in list order g0 to g3.
    for (int i = 0; i < 4; ++i)
        g.push_back(HistoryItem{QUuid::createUuid(), QStringLiteral("g%1").arg(i), QStringLiteral("note"), double(i)});
    const HistoryItem added{QUuid::createUuid(), QStringLiteral("added"), QStringLiteral("note"), 9};
    // Three objects carrying none of the item members, so the decoder cannot read them and treats
    // them as unreadable entries.
    const QByteArray lead = R"({"lead":1})", mid = R"({"mid":2})", tail = R"({"tail":3})";
    // Stored: lead, g0, mid, g1, g2, tail, g3 ... read as: letters are items, words are unreadable entries.
    const QList<QByteArray> stored{lead, entryFor(g[0]), mid, entryFor(g[1]), entryFor(g[2]), tail, entryFor(g[3])};
    const QByteArray previous = "[" + stored.join(',') + "]";
    struct Case {
        const char* name;
        QList<HistoryItem> items;
        QList<QByteArray> expected;
    };
    const auto e = [](const HistoryItem& item) { return entryFor(item); };
    const Case cases[] = {
        {"nothing changed", g, stored},
        {"an item added at the front", {added, g[0], g[1], g[2], g[3]},
         {e(added), lead, e(g[0]), mid, e(g[1]), e(g[2]), tail, e(g[3])}},
        {"the item before one deleted", {g[1], g[2], g[3]}, {lead, mid, e(g[1]), e(g[2]), tail, e(g[3])}},
        {"the oldest fell off", {added, g[0], g[1], g[2]}, {e(added), lead, e(g[0]), mid, e(g[1]), e(g[2]), tail}},
        {"the item before the tail entry fell off too", {added, g[0], g[1]}, {e(added), lead, e(g[0]), mid, e(g[1])}},
        {"every item gone", {}, {lead}},
    };
    // Given the previous bytes, encodeHistory splices each unreadable entry back after the
    // readable item that preceded it. lead, having no item before it, stays right after any newly
    // added item in every case, even when no item is left. The newly added item goes before lead.
    for (const Case& c : cases)
        EXPECT_EQ(encodeHistory(c.items, previous), "[" + c.expected.join(',') + "]") << c.name;
}

} // namespace
} // namespace quillsay
