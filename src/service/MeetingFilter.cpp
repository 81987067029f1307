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

// The member under key when it is present and not null.
const AgentJSON* given(const AgentJSON& arguments, std::string_view key) {
    const AgentJSON& value = arguments[key];
    return value.isNull() ? nullptr : &value;
}

}  // namespace

MeetingFilter::MeetingFilter(const AgentJSON& arguments) {
    if (const AgentJSON* project = given(arguments, "project_id"))
        project_ = Project{upperCasedString(*project)};
    if (const AgentJSON* after = given(arguments, "after")) after_ = dateOr(*after, distantPast);
    if (const AgentJSON* before = given(arguments, "before")) before_ = dateOr(*before, distantFuture);
    if (const AgentJSON* participant = given(arguments, "participant")) {
        const std::string* text = participant->string();
        participant_.emplace(text != nullptr ? std::string_view(*text) : std::string_view());
    }
}

bool MeetingFilter::passes(const AgentJSON& meeting) const {
    // Both absent counts as equal, so a meeting without a project never matches a given one.
    if (project_ && upperCasedString(meeting["projectID"]) != project_->id) return false;
    if (after_ || before_) {
        const AgentTime created = dateOr(meeting["createdAt"], distantPast);
        if (after_ && created < *after_) return false;
        if (before_ && !(created < *before_)) return false;
    }
    if (participant_) {
        const JSONArray* participants = meeting["participants"].array();
        if (participants == nullptr) return false;
        for (const AgentJSON& person : *participants) {
            const std::string* name = person.string();
            if (participant_->foundIn(name != nullptr ? std::string_view(*name) : std::string_view()))
                return true;
        }
        return false;
    }
    return true;
}

}  // namespace qivo
