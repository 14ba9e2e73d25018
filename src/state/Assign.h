#pragma once

namespace quillsay {

// Assigns and reports whether the value changed, so that a published field's signal is emitted
// only for real changes.
template <typename T>
bool assign(T& field, const T& value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace quillsay
