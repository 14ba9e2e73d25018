// The pure parts of polishing: which answers of a language model count as the dictated text
// rewritten, and where a --polish-url sends the request.

#include "polish/PolishPlausibility.h"
#include "polish/PolishRequest.h"
#include "polish/TextPolisher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quillsay::server {
namespace {

TEST(PolishPlausibility, TakesRewritesAndRefusesEverythingElse)
{
    const std::string dictated = "so um the release moves to friday i think and uh the budget stays at forty thousand";
    struct Case {
        const char* name;
        std::string answer;
        bool taken;
    };
    const Case cases[] = {
        {"punctuation and capitals", "So um, the release moves to Friday, I think, and uh, the budget stays at forty thousand.", true},
        {"fillers gone", "So the release moves to Friday, I think, and the budget stays at forty thousand.", true},
        {"the same text", dictated, true},
        {"empty", "", false},
        {"only punctuation", "...", false},
        {"a reply", "Sure! Here is the release moves to Friday I think and the budget stays at forty thousand.", false},
        {"a reply, in other words", "Certainly: the release moves to Friday and the budget stays at forty thousand.", false},
        {"the instructions said back", "Dictated text: the release moves to Friday, I think, and the budget stays at forty thousand.",
         false},
        {"much longer", "So the release moves to Friday, I think, and the budget stays at forty thousand. The team will "
                        "also need to review the roadmap, the hiring plan and the office move before then.",
         false},
        {"a summary", "Release Friday, budget 40k.", false},
        {"made-up words of the same length", "The launch slips to next week while funding remains steady near forty grand.", false},
        {"an answer instead of a rewrite", "That sounds like a sensible plan for the release and the budget overall.", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!implausibility(dictated, c.answer), c.taken) << c.name << ": " << implausibility(dictated, c.answer).value_or("taken");

    // Words the dictation itself holds are no sign of a reply.
    EXPECT_FALSE(implausibility("sure here is the file you asked for", "Sure, here is the file you asked for."));
    EXPECT_FALSE(implausibility("move the cursor to the end", "Move the cursor to the end."));
}

TEST(PolishUrl, NamesTheChatEndpoint)
{
    struct Case {
        const char* url;
        const char* origin;
        const char* path;
        const char* modelsPath;
    };
    const Case accepted[] = {
        {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080", "/v1/chat/completions", "/v1/models"},
        {"http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434", "/v1/chat/completions", "/v1/models"},
        {"https://api.example.org/v1/chat/completions", "https://api.example.org", "/v1/chat/completions", "/v1/models"},
        {"http://box:8000/llm/chat", "http://box:8000", "/llm/chat", ""},
    };
    for (const Case& c : accepted) {
        const ServerEndpoint endpoint = polishEndpoint(c.url);
        EXPECT_EQ(endpoint.origin, c.origin) << c.url;
        EXPECT_EQ(endpoint.path, c.path) << c.url;
        EXPECT_EQ(endpoint.modelsPath, c.modelsPath) << c.url;
    }
    try {
        polishEndpoint("http://user:secret@host/v1");
        ADD_FAILURE() << "a URL with a password was taken";
    } catch (const std::invalid_argument& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("--polish-url"), std::string::npos) << refusal.what();
        EXPECT_NE(std::string(refusal.what()).find("--polish-key-file"), std::string::npos) << refusal.what();
    }
}

// Only the edges of a long field go along: the end before the cursor, the start after it.
TEST(PolishRequest, CarriesTheFieldAroundTheCursorTrimmed)
{
    std::string longBefore;
    for (int i = 0; i < 200; ++i)
        longBefore += "early" + std::to_string(i) + " ";
    std::string longAfter;
    for (int i = 0; i < 200; ++i)
        longAfter += " late" + std::to_string(i);
    const PolishInput input{TalkMode::Email, "the numbers follow tomorrow", longBefore + "Dear Anna,[_CURSOR_]" + longAfter};
    const nlohmann::json body = nlohmann::json::parse(chatRequestBody(std::string("qwen2.5-3b"), input));
    EXPECT_EQ(body["model"], "qwen2.5-3b");
    const std::string message = body["messages"][1]["content"];
    EXPECT_NE(message.find("Dear Anna,"), std::string::npos) << message;
    EXPECT_NE(message.find("late0 late1"), std::string::npos) << message;
    EXPECT_NE(message.find("the numbers follow tomorrow"), std::string::npos) << message;
    EXPECT_EQ(message.find("early0 "), std::string::npos) << "the start of a long field went along";
    EXPECT_EQ(message.find("late199"), std::string::npos) << "the end of a long field went along";
    EXPECT_LT(message.size(), 2000u);
    EXPECT_FALSE(nlohmann::json::parse(chatRequestBody(std::nullopt, input)).contains("model"));
}

} // namespace
} // namespace quillsay::server
