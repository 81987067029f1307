/*
 * Turns date-time text into a UTC time point in microseconds, and a time point back into text.
 * Reading is done with a cursor: small helpers test the text at a shared position and advance it
 * only on a match, so the parser chains them and gives up at the first mismatch. Fields are
 * checked for range only after the whole text has matched, then combined and shifted by the zone
 * offset.
 */
#include "platform/Dates.h"

#include <cstdint>
#include <cstdio>

namespace qivo {

namespace {

// Reads exactly n digits at pos; advances pos.
bool digits(std::string_view s, std::size_t& pos, int n, int& value) {
    if (pos + static_cast<std::size_t>(n) > s.size()) return false;
    value = 0;
    for (int i = 0; i < n; ++i) {
        char c = s[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Moved only once all n digits matched; after a failure value may hold part of a number.
    pos += static_cast<std::size_t>(n);
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// With fractional false, a '.' after the seconds fails as a missing zone; with true, the '.' is
// required.
std::optional<AgentTime> parseDateTime(std::string_view s, bool fractional) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int year, month, day, hour, minute, second;
    if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !digits(s, pos, 2, day)) {
        return std::nullopt;
    }
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
        return std::nullopt;
    }
    microseconds fraction{0};
    if (fractional) {
        if (!expect(s, pos, '.')) return std::nullopt;
        std::size_t start = pos;
        std::int64_t micros = 0;
        int kept = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the microsecond are read and dropped.
            if (kept < 6) {
                micros = micros * 10 + (s[pos] - '0');
                ++kept;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales a short fraction to microseconds: ".5" leaves micros 5 and kept 1, and five more
        // tenfold steps give 500000.
        for (; kept < 6; ++kept) micros *= 10;
        fraction = microseconds(micros);
    }
    minutes offset{0};
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = minutes(sign * (oh * 60 + om));
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    // Chrono arithmetic would silently roll hour 24 into the next day, so ranges are refused here,
    // as are 2023-02-29 and a leap second's 60.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // The offset is local time minus UTC, hence subtracted: 10:00:00-05:30 has offset -330 minutes
    // and becomes 15:30:00 UTC.
    return AgentTime(sys_days(ymd)) + hours(hour) + minutes(minute) + seconds(second) + fraction - offset;
}

}  // namespace

std::optional<AgentTime> date(std::string_view text) {
    if (auto t = parseDateTime(text, false)) return t;
    return parseDateTime(text, true);
}

std::string formatDate(AgentTime time) {
    using namespace std::chrono;
    // floor, unlike a cast, rounds towards the past before 1970 too: half a second before the
    // epoch prints as 1969-12-31T23:59:59Z, and the time of day below is never negative.
    const auto secondsSinceEpoch = floor<seconds>(time);
    const auto day = floor<days>(secondsSinceEpoch);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> clock(secondsSinceEpoch - day);
    char buffer[32];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace qivo
