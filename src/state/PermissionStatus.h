/*
 * Where each permission stands, as the Permissions state reports it.
 */
#pragma once

namespace quillsay {

enum class PermissionStatus { unknown, notDetermined, denied, restricted, authorized };

} // namespace quillsay
