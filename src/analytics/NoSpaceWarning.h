#pragma once

namespace quillsay::analytics {

// A full disk is reported once, by whichever file hits it first (the call journal or the queue
// database), until a record can be stored again.
void warnNoSpace(const char* detail);
void clearNoSpaceWarning();

} // namespace quillsay::analytics
