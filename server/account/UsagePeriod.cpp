/*
 * Computes calendar-month periods in UTC from seconds since 1970 with the C++20 chrono calendar
 * types, and reads the wall clock in the same unit.
 */
#include "account/UsagePeriod.h"

#include <chrono>

namespace quillsay::server {

UsagePeriod monthContaining(std::int64_t secondsSince1970)
{
    using namespace std::chrono;
    // floor rounds toward earlier days, so negative times before 1970 still land on the right day.
    const sys_days day = floor<days>(sys_seconds(seconds(secondsSince1970)));
    const year_month month = year_month_day(day).year() / year_month_day(day).month();
    const sys_days first = sys_days(month / 1);
    // Adding one month rolls December over into January of the next year.
    const sys_days next = sys_days((month + months(1)) / 1);
    return {duration_cast<seconds>(first.time_since_epoch()).count(),
            duration_cast<seconds>(next.time_since_epoch()).count()};
}

std::int64_t secondsNow()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace quillsay::server
