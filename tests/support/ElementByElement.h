#pragma once

#include "platform/Accessibility.h"

namespace quillsay::testing {

// The accessibility seam without its bulk read: a window is read element by element, one request
// at a time, as the screen context was read before the bulk reader. What the bulk read must match.
class ElementByElement final : public Accessibility {
public:
    explicit ElementByElement(Accessibility& inner) : m_inner(inner) {}
    bool isProcessTrusted(bool prompt) override { return m_inner.isProcessTrusted(prompt); }
    AccessibleRef systemWideElement() override { return m_inner.systemWideElement(); }
    void perform(const std::function<void()>& work) override { m_inner.perform(work); }

private:
    Accessibility& m_inner;
};

} // namespace quillsay::testing
