/*
 * Pins how date() reads Internet date-times and how formatDate() writes them. The first test runs
 * a table of texts, each with the instant it stands for or nothing when it must be refused; the
 * second formats instants and reads one back through date().
 */
#include "platform/Dates.h"

#include <gtest/gtest.h>

namespace qivo {
namespace {

TEST(Dates, InternetDateTimes) {
    using namespace std::chrono;
    const auto base = sys_days(2024y / May / 1) + 10h;
    // An offset is taken away to reach UTC: 10:00 at +02:00 is 08:00, so base - 2h. Digits past
    // the microsecond are cut, not rounded: .123456789 gives 123456us, where rounding would give
    // 123457.
    const struct {
        const char* text;
        std::optional<AgentTime> time;
    } cases[] = {
        {"2024-05-01T10:00:00Z", base},
        {"2024-05-01T10:00:00.250+02:00", base - 2h + 250ms},
        {"2024-05-01T10:00:00+03:00", base - 3h},
        {"2024-05-01T10:00:00-01:30", base + 90min},
        {"2024-05-01T10:00:00.123456789Z", base + 123456us},
        {"0000-01-01T00:00:00Z", AgentTime(sys_days(year(0) / January / 1))},
        {"9999-12-31T23:59:59.999999+14:00",
         AgentTime(sys_days(9999y / December / 31) + 9h + 59min + 59s + 999999us)},
        {"2024-05-01t10:00:00z", base},
        {"2024-02-29T00:00:00Z", AgentTime(sys_days(2024y / February / 29))},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
        {"2024-05-01T10:00Z", std::nullopt},
        {"2024-05-01T10:00:00.Z", std::nullopt},
        {"2024-05-01 10:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T10:00:00+0200", std::nullopt},
        {"2024-05-01T10:00:00Z ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(date(c.text), c.time);
    }
}

TEST(Dates, FormatsUTCWithWholeSeconds) {
    using namespace std::chrono;
    const AgentTime t = sys_days(2024y / May / 1) + 8h + 5min + 9s + 750ms;
    EXPECT_EQ(formatDate(t), "2024-05-01T08:05:09Z");
    EXPECT_EQ(date(formatDate(t)), AgentTime(floor<seconds>(t)));
    // Half a second before 1970 must floor to the earlier second; truncating toward zero would
    // print 1970-01-01T00:00:00Z.
    EXPECT_EQ(formatDate(AgentTime(sys_days(1969y / December / 31) + 23h + 59min + 59s + 500ms)),
              "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace qivo
