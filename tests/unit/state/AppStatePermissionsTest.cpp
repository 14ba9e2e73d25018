/*
 * Tests how AppState checks microphone and accessibility permissions, records analytics events
 * when a permission becomes granted, opens the permissions settings page, shows the permissions
 * alert and follows the launch-at-login setting. Each test builds an AppState through start(),
 * which wires the harness collaborators with this fixture's fakes, then sets the fake probe's
 * answers and drives calls on permissions() or settings(). Answers from requests and alerts are
 * posted to the main thread's event queue and take effect only after runQueuedCalls drains it.
 * That is why several tests assert once before draining the queue and again after it.
 * PermissionService notifications are fired by hand, so a re-check can be triggered both while the
 * state lives and after it is destroyed.
 */
#include "state/AppState.h"
#include "state/Permissions.h"
#include "state/Settings.h"
#include "state/SettingsKeys.h"

#include "platform/MemoryDefaults.h"
#include "platform/PermissionService.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// Calls the completion later, from another thread, as a real platform does.
class LateMicrophoneProbe final : public PermissionProbe {
public:
    // Reports a denied microphone and an always-trusted accessibility state, and keeps the
    // microphone completion instead of answering, so the test decides when and on which thread the
    // answer arrives.
    PermissionStatus microphoneStatus() override { return PermissionStatus::denied; }
    // A second request replaces the stored completion, so answerFromAnotherThread always answers
    // the latest request.
    void requestMicrophoneAccess(std::function<void(bool)> completion) override { pending = std::move(completion); }
    bool isAccessibilityTrusted(bool) override { return true; }
    void answerFromAnotherThread(bool granted)
    {
        // Joining means the completion has finished before this returns, so anything it posted to
        // the main thread is waiting in the queue for runQueuedCalls.
        std::thread([this, granted] { pending(granted); }).join();
    }
    std::function<void(bool)> pending;
};

// Runs the calls posted to the main thread, which is where permission answers and the permissions
// alert are applied.
void runQueuedCalls() { QCoreApplication::processEvents(); }

// Event names are a prefix followed by the permission name, for example "App Permission Granted:
// Microphone".
const QString granted = QStringLiteral("App Permission Granted: ");
const QString deniedEvent = QStringLiteral("App Permission Denied: ");

class AppStatePermissionsTest : public ::testing::Test, protected AppStateHarness {
protected:
    // Puts a token in the secret store and an encoded user in the defaults, so the next start
    // counts as signed in and its page choice depends on permissions rather than defaulting to the
    // account page.
    void signIn()
    {
        secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
        defaults.setData(settingsKey::userData,
                         QByteArray::fromStdString(encodeRecord(UserResponse{7, "ada@example.com", {"user"}, std::nullopt})));
    }
    // With no probe given, the fixture's FakePermissionProbe is used, so tests set its fields
    // before calling start().
    std::unique_ptr<AppState> start(PermissionProbe* permissionProbe = nullptr)
    {
        AppStateCollaborators c = collaborators();
        c.analytics = &analytics;
        c.permissions = permissionProbe ? permissionProbe : &probe;
        c.alerts = &alerts;
        c.permissionService = &service;
        return std::make_unique<AppState>(c);
    }

    // Keeps the permission events apart; takes the place of the harness's recorder.
    PermissionEvents analytics;
    // Its microphone, accessibilityTrusted, grantMicrophoneOnRequest and trustAfterPrompt fields
    // script the answers, and its counters record the prompts and requests.
    FakePermissionProbe probe;
    ScriptedAlerts alerts;
    // The tests raise changes themselves through notifyPermissionChange.
    PermissionService service{PermissionService::Watch::nothing};
};

// Start-up records a granted event only for the permissions that are authorized, microphone first,
// and asks for the permissions page whenever either one is missing. For example, a restricted
// microphone with trusted accessibility gives only the Accessibility event and one permissions
// page. notDetermined also counts as missing.
TEST_F(AppStatePermissionsTest, StartUpChecksAndAsksForThePermissionsPageOnlyWhenOneIsMissing)
{
    struct Case {
        PermissionStatus microphone;
        bool trusted;
        QStringList events;
        bool opensPermissionsPage;
    };
    const std::vector<Case> cases = {
        {PermissionStatus::authorized, true, {granted + "Microphone", granted + "Accessibility"}, false},
        {PermissionStatus::restricted, true, {granted + "Accessibility"}, true},
        {PermissionStatus::denied, false, {}, true},
        {PermissionStatus::authorized, false, {granted + "Microphone"}, true},
        {PermissionStatus::notDetermined, true, {granted + "Accessibility"}, true},
    };
    signIn();
    for (const Case& c : cases) {
        probe.microphone = c.microphone;
        probe.accessibilityTrusted = c.trusted;
        // Events and pages collect across starts, so they are cleared before each case.
        analytics.events.clear();
        presenter.pages.clear();
        auto state = start();
        EXPECT_EQ(state->permissions().microphonePermissionStatus(), c.microphone);
        // Accessibility status comes only from the trust flag: trusted gives authorized and
        // untrusted gives denied.
        EXPECT_EQ(state->permissions().accessibilityPermissionStatus(),
                  c.trusted ? PermissionStatus::authorized : PermissionStatus::denied);
        EXPECT_EQ(analytics.events, c.events) << "microphone " << int(c.microphone) << ", trusted " << c.trusted;
        EXPECT_EQ(presenter.pages, c.opensPermissionsPage ? std::vector<SettingsPage>{SettingsPage::permissions}
                                                          : std::vector<SettingsPage>{});
        EXPECT_EQ(probe.accessibilityPrompts, 0) << "checking never prompts";
    }
}

// Trace of the test: denied gives no event, and authorized checked twice gives one Microphone
// event. Granting accessibility while the microphone drops to denied adds Accessibility.
// Authorizing the microphone again adds a second Microphone event, because it left authorized in
// between.
TEST_F(AppStatePermissionsTest, GrantedIsSentOnEachChangeIntoAuthorizedOnly)
{
    probe.microphone = PermissionStatus::denied;
    probe.accessibilityTrusted = false;
    auto state = start();
    state->permissions().checkPermissions();
    EXPECT_TRUE(analytics.events.isEmpty());

    probe.microphone = PermissionStatus::authorized;
    state->permissions().checkPermissions();
    state->permissions().checkPermissions();
    EXPECT_EQ(analytics.events, QStringList{granted + "Microphone"});

    probe.microphone = PermissionStatus::denied;
    probe.accessibilityTrusted = true;
    state->permissions().checkPermissions();
    probe.microphone = PermissionStatus::authorized;
    state->permissions().checkPermissions();
    EXPECT_EQ(analytics.events,
              (QStringList{granted + "Microphone", granted + "Accessibility", granted + "Microphone"}));
}

// missingPermissions reads the probe again without a prior checkPermissions call, so each case
// sees the values it just set. Names are listed in a fixed order, Microphone before Accessibility,
// and unknown or restricted microphone states count as missing.
TEST_F(AppStatePermissionsTest, MissingPermissionsChecksFirstAndKeepsTheOrder)
{
    struct Case {
        PermissionStatus microphone;
        bool trusted;
        QStringList missing;
    };
    const std::vector<Case> cases = {
        {PermissionStatus::authorized, true, {}},
        {PermissionStatus::restricted, true, {"Microphone"}},
        {PermissionStatus::unknown, true, {"Microphone"}},
        {PermissionStatus::authorized, false, {"Accessibility"}},
        {PermissionStatus::denied, false, {"Microphone", "Accessibility"}},
    };
    auto state = start();
    for (const Case& c : cases) {
        probe.microphone = c.microphone;
        probe.accessibilityTrusted = c.trusted;
        // Returns whether everything is granted together with the names of what is missing.
        const auto [allGranted, missing] = state->permissions().missingPermissions();
        EXPECT_EQ(allGranted, c.missing.isEmpty());
        EXPECT_EQ(missing, c.missing);
        EXPECT_NE(state->permissions().accessibilityPermissionStatus(), PermissionStatus::notDetermined);
    }
}

// The probe grants synchronously here, yet the status must not change until the queued call runs.
TEST_F(AppStatePermissionsTest, MicrophoneRequestAppliesItsAnswerOnTheMainThread)
{
    probe.microphone = PermissionStatus::denied;
    auto state = start();
    analytics.events.clear();

    probe.grantMicrophoneOnRequest = true;
    state->permissions().requestMicrophonePermission();
    // Status is still denied at this point, because the answer is only applied after the queue
    // runs.
    EXPECT_EQ(state->permissions().microphonePermissionStatus(), PermissionStatus::denied) << "applied only from the main queue";
    runQueuedCalls();
    EXPECT_EQ(state->permissions().microphonePermissionStatus(), PermissionStatus::authorized);
    EXPECT_EQ(analytics.events, QStringList{granted + "Microphone"});

    // Already authorized: no second event.
    state->permissions().requestMicrophonePermission();
    runQueuedCalls();
    EXPECT_EQ(analytics.events.size(), 1);

    probe.grantMicrophoneOnRequest = false;
    state->permissions().requestMicrophonePermission();
    runQueuedCalls();
    EXPECT_EQ(state->permissions().microphonePermissionStatus(), PermissionStatus::denied);
    EXPECT_EQ(analytics.events.size(), 1);
    // Three requests reached the probe, including the one made while already authorized, so
    // requesting never skips asking the probe.
    EXPECT_EQ(probe.microphoneRequests, 3);
}

// A completion that outlives its AppState must not touch it: the answer is queued from another
// thread after the state is destroyed, and nothing is recorded when the queue runs.
TEST_F(AppStatePermissionsTest, MicrophoneAnswerFromAnotherThreadAfterTheStateIsGoneDoesNothing)
{
    LateMicrophoneProbe late;
    {
        auto state = start(&late);
        state->permissions().requestMicrophonePermission();
        late.answerFromAnotherThread(true);
        runQueuedCalls();
        EXPECT_EQ(state->permissions().microphonePermissionStatus(), PermissionStatus::authorized);

        // This second request leaves a stored completion pending while the state goes out of scope
        // at the closing brace.
        state->permissions().requestMicrophonePermission();
    }
    analytics.events.clear();
    late.answerFromAnotherThread(true);
    runQueuedCalls();
    EXPECT_TRUE(analytics.events.isEmpty());
}

// Each request prompts once. The trust read after the prompt is applied through the queue, and a
// granted event is sent only when that trust turns the status into authorized.
TEST_F(AppStatePermissionsTest, AccessibilityRequestPromptsAndAppliesTheTrustItSees)
{
    probe.accessibilityTrusted = false;
    auto state = start();
    analytics.events.clear();

    probe.trustAfterPrompt = false;
    state->permissions().requestAccessibilityPermission();
    runQueuedCalls();
    EXPECT_EQ(probe.accessibilityPrompts, 1);
    EXPECT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::denied);
    EXPECT_TRUE(analytics.events.isEmpty());

    probe.trustAfterPrompt = true;
    state->permissions().requestAccessibilityPermission();
    EXPECT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::denied) << "applied only from the main queue";
    runQueuedCalls();
    EXPECT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::authorized);
    EXPECT_EQ(analytics.events, QStringList{granted + "Accessibility"});
}

// Answer 0 picks the first button, "Open Settings", which opens the permissions page and prints a
// message, while answer 1 picks "Cancel". The text uses "permission" for one name, and joins two
// names with "and" under "permissions". A denied event is sent for each missing name, in the order
// given.
TEST_F(AppStatePermissionsTest, PermissionsAlertNamesWhatIsMissing)
{
    struct Case {
        QStringList missing;
        int answer;
        QString informativeText;
        bool opensPermissionsPage;
    };
    const std::vector<Case> cases = {
        {{"Microphone"}, 0, "Quillsay needs Microphone permission to record. Would you like to open Settings?", true},
        {{"Accessibility"}, 1, "Quillsay needs Accessibility permission to record. Would you like to open Settings?", false},
        {{"Microphone", "Accessibility"}, 1,
         "Quillsay needs Microphone and Accessibility permissions to record. Would you like to open Settings?", false},
        {{"Microphone", "Accessibility"}, 0,
         "Quillsay needs Microphone and Accessibility permissions to record. Would you like to open Settings?", true},
    };
    signIn();
    auto state = start();
    for (const Case& c : cases) {
        analytics.events.clear();
        presenter.pages.clear();
        alerts.shown.clear();
        // The scripted alert returns this button index for the next alert it shows.
        alerts.answers = {c.answer};

        ::testing::internal::CaptureStdout();
        state->permissions().showPermissionsAlert(c.missing);
        EXPECT_TRUE(alerts.shown.empty()) << "the alert is queued, not run at once";
        runQueuedCalls();
        // Output is captured across the queue run, because the "Going to permissions..." message
        // is printed when the alert is answered.
        const std::string printed = ::testing::internal::GetCapturedStdout();

        ASSERT_EQ(alerts.shown.size(), 1u);
        const Alerts::Alert& alert = alerts.shown[0];
        EXPECT_EQ(alert.message, "Permissions Required");
        EXPECT_EQ(alert.informativeText, c.informativeText);
        EXPECT_EQ(alert.style, Alerts::Style::warning);
        EXPECT_EQ(alert.buttons, (QStringList{"Open Settings", "Cancel"}));

        QStringList expectedEvents;
        for (const QString& name : c.missing)
            expectedEvents << deniedEvent + name;
        EXPECT_EQ(analytics.events, expectedEvents);
        EXPECT_EQ(presenter.pages, c.opensPermissionsPage ? std::vector<SettingsPage>{SettingsPage::permissions}
                                                          : std::vector<SettingsPage>{});
        EXPECT_EQ(printed.find("Going to permissions...") != std::string::npos, c.opensPermissionsPage);
    }
}

// The notification re-checks right away, since the statuses are asserted with no queue run in
// between. After the state is reset, the same notification must not reach it.
TEST_F(AppStatePermissionsTest, PermissionChangeReChecksWhileTheStateLives)
{
    auto state = start();
    ASSERT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::authorized);
    probe.accessibilityTrusted = false;
    probe.microphone = PermissionStatus::denied;
    service.notifyPermissionChange();
    EXPECT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::denied);
    EXPECT_EQ(state->permissions().microphonePermissionStatus(), PermissionStatus::denied);

    state.reset();
    service.notifyPermissionChange(); // the hook holds the state weakly
    // Reaching this line without a crash is the whole check.
    SUCCEED();
}

// Launch at login is registered on a first start, where the setting defaults to on. It is
// registered or unregistered only when the login item's status differs from the requested one.
TEST_F(AppStatePermissionsTest, LaunchAtLoginFollowsTheSetting)
{
    auto state = start();
    EXPECT_EQ(loginItem.registrations, 1) << "a first start registers";

    state->settings().setStartAtLogin(true);
    EXPECT_EQ(loginItem.registrations, 1) << "already enabled: no second registration";

    state->settings().setStartAtLogin(false);
    EXPECT_EQ(loginItem.unregistrations, 1);
    state->settings().setStartAtLogin(false);
    EXPECT_EQ(loginItem.unregistrations, 1) << "not enabled: no unregister call";
    EXPECT_EQ(defaults.boolean(settingsKey::startAtLogin), false);
}

// Register and unregister errors are printed with the item's message, and the chosen value is
// still stored and reported.
TEST_F(AppStatePermissionsTest, LaunchAtLoginFailuresArePrintedAndTheChoiceIsKept)
{
    loginItem.registerError = QStringLiteral("cannot write the entry");
    ::testing::internal::CaptureStdout();
    auto state = start();
    state->settings().setStartAtLogin(true);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Failed to register app for launch at login: cannot write the entry"), std::string::npos);
    EXPECT_TRUE(state->settings().startAtLogin());
    EXPECT_EQ(defaults.boolean(settingsKey::startAtLogin), true);

    // The unregister path is only taken while the item is enabled, so the fake is set to enabled
    // before asking to turn it off.
    loginItem.current = LoginItem::Status::enabled;
    loginItem.unregisterError = QStringLiteral("cannot remove the entry");
    ::testing::internal::CaptureStdout();
    state->settings().setStartAtLogin(false);
    printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Failed to unregister app for launch at login: cannot remove the entry"), std::string::npos);
    EXPECT_EQ(defaults.boolean(settingsKey::startAtLogin), false);
}

} // namespace
} // namespace quillsay
