/*
 * Reads the filter arguments once and then tests many meetings against them. One template holds
 * the rule, and the two public overloads feed it from parsed JSON or from a row of the registry,
 * so both sources are judged alike. Participants are fetched through a callback, and only after
 * the project and the dates have passed.
 */
#include "service/MeetingFilter.h"

#include "library/LocalLibrary.h"

namespace qivo {

namespace {

constexpr AgentTime distantPast = AgentTime::min();
constexpr AgentTime distantFuture = AgentTime::max();

AgentTime dateOr(const AgentJSON& value, AgentTime fallback) {
    const std::string* text = value.string();
    if (text == nullptr) return fallback;
    return date(*text).value_or(fallback);
}

std::optional<std::string> upperCasedString(const AgentJSON& value) {
    const std::string* text = value.string();
    if (text == nullptr) return std::nullopt;
    return LocalLibrary::upperCased(*text);
}

// The view points into the JSON value and must not outlive it.
std::optional<std::string_view> stringOf(const AgentJSON& value) {
    const std::string* text = value.string();
    return text != nullptr ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The member under key when it is present and not null.
const AgentJSON* given(const AgentJSON& arguments, std::string_view key) {
    const AgentJSON& value = arguments[key];
    return value.isNull() ? nullptr : &value;
}

}  // namespace

MeetingFilter::MeetingFilter(const AgentJSON& arguments) {
    // A value that is not a string still sets the filter, with no id inside; it then passes only
    // meetings without a project string.
    if (const AgentJSON* project = given(arguments, "project_id"))
        project_ = Project{upperCasedString(*project)};
    if (const AgentJSON* after = given(arguments, "after")) after_ = dateOr(*after, distantPast);
    if (const AgentJSON* before = given(arguments, "before")) before_ = dateOr(*before, distantFuture);
    if (const AgentJSON* participant = given(arguments, "participant")) {
        const std::string* text = participant->string();
        // A value of another type becomes an empty needle, not a missing filter, so a meeting
        // without a participant list is still refused.
        participant_.emplace(text != nullptr ? std::string_view(*text) : std::string_view());
    }
}

template <typename Participants>
bool MeetingFilter::passes(std::optional<std::string_view> projectID,
                           std::optional<std::string_view> createdAt, Participants participants) const {
    // Both absent counts as equal, so a meeting without a project never matches a given one.
    if (project_) {
        // After this test either both ids exist or neither does, which is what allows the
        // dereference on the next line.
        if (projectID.has_value() != project_->id.has_value()) return false;
        if (projectID && LocalLibrary::upperCased(*projectID) != *project_->id) return false;
    }
    if (after_ || before_) {
        // With after at 12:00 and before at 13:00, a meeting created at 12:00 passes and one
        // created at 13:00 does not.
        const AgentTime created = createdAt ? date(*createdAt).value_or(distantPast) : distantPast;
        if (after_ && created < *after_) return false;
        if (before_ && !(created < *before_)) return false;
    }
    if (participant_) {
        bool found = false;
        const bool listed = participants([&](std::string_view name) {
            // The walk can not be stopped from here, so names after the first match skip the
            // search.
            if (!found && participant_->foundIn(name)) found = true;
        });
        return listed && found;
    }
    return true;
}

bool MeetingFilter::passes(const AgentJSON& meeting) const {
    return passes(stringOf(meeting["projectID"]), stringOf(meeting["createdAt"]), [&meeting](auto&& each) {
        const JSONArray* participants = meeting["participants"].array();
        if (participants == nullptr) return false;
        // An entry that is not a string is offered as an empty name.
        for (const AgentJSON& person : *participants) each(stringOf(person).value_or(std::string_view()));
        return true;
    });
}

bool MeetingFilter::passes(const MeetingRows& rows, std::size_t row) const {
    return passes(rows.projectID(row), rows.createdAt(row), [&rows, row](auto&& each) {
        // Keeps its storage from row to row; one per thread, so that concurrent filters do not
        // share it.
        thread_local std::vector<std::string_view> names;
        const bool listed = rows.participants(row, names);
        for (const std::string_view name : names) each(name);
        return listed;
    });
}

}  // namespace qivo
