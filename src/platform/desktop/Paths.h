#pragma once

#include <QString>

namespace quillsay::desktop {

// Per-user folders after the XDG base directory rules: a variable that is unset, empty or not an
// absolute path falls back to its default under the home folder.
QString configFolder();  // $XDG_CONFIG_HOME/quillsay
QString dataFolder();    // $XDG_DATA_HOME/quillsay
QString cacheFolder();   // $XDG_CACHE_HOME/quillsay
QString stateFolder();   // $XDG_STATE_HOME/quillsay
QString logFolder();     // $XDG_STATE_HOME/quillsay/logs
QString serviceKeysFolder(); // $XDG_RUNTIME_DIR/quillsay/keys, else $XDG_STATE_HOME/quillsay/keys
QString serviceOptionsFile(); // $XDG_RUNTIME_DIR/quillsay/service.env, else in $XDG_STATE_HOME/quillsay
QString autostartFolder(); // $XDG_CONFIG_HOME/autostart, shared by every application

// Makes Quillsay's existing folders owner-only; earlier versions made them readable by everyone.
void tightenPrivateFolders();

} // namespace quillsay::desktop
