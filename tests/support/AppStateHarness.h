#pragma once

// An AppState for tests: the in-memory stores and recording fakes it talks to, and the
// collaborators that point at them. A test adds what its case needs (a recorder factory, a
// clipboard, an HTTP session) to what collaborators() gives, or replaces one of the fakes.

#include "platform/MemoryDefaults.h"
#include "state/AppState.h"
#include "support/Fakes.h"

#include <memory>

namespace quillsay::testing {

struct AppStateHarness {
    AppStateCollaborators collaborators()
    {
        AppStateCollaborators c;
        c.defaults = &defaults;
        c.secrets = &secrets;
        c.analytics = &analytics;
        c.settingsPresenter = &presenter;
        c.permissions = &permissions;
        c.loginItem = &loginItem;
        return c;
    }

    std::unique_ptr<AppState> start() { return std::make_unique<AppState>(collaborators()); }

    MemoryDefaults defaults;
    MemorySecretStore secrets;
    RecordingAnalytics analytics;
    RecordingPresenter presenter;
    FakePermissionProbe permissions;
    FakeLoginItem loginItem;
};

} // namespace quillsay::testing
