#include "platform/desktop/RestartBackoff.h"

#include <gtest/gtest.h>

namespace quillsay::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RestartBackoff, PausesGrowToTheLimitAndStartOverAfterASteadyRun)
{
    RestartBackoff backoff(seconds(1), seconds(8), seconds(60));
    const struct {
        milliseconds ranFor;
        milliseconds pause;
    } runs[] = {
        {seconds(5), seconds(1)},   // the first end
        {seconds(0), seconds(2)},   // dies again at once: each pause twice the last
        {seconds(3), seconds(4)},
        {seconds(1), seconds(8)},
        {seconds(0), seconds(8)},   // held at the limit
        {seconds(59), seconds(8)},  // just short of a steady run
        {seconds(60), seconds(1)},  // it had run a good while: from the start again
        {seconds(0), seconds(2)},
    };
    for (const auto& run : runs)
        EXPECT_EQ(backoff.nextPause(run.ranFor), run.pause) << "after a run of " << run.ranFor.count() << " ms";
}

} // namespace
} // namespace quillsay::desktop
