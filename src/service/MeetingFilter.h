// MeetingFilter: the "project_id", "after", "before" and "participant" filters that the meeting
// list, title lookup and search share. A filter applies when its key is present and not null; a
// meeting without a readable "createdAt" counts as the distant past, an unreadable "after" bound as
// the distant past and an unreadable "before" bound as the distant future ("after" inclusive,
// "before" exclusive). A participant matches when one of the meeting's participants contains it
// ignoring case in the process locale; a meeting without participants never matches.
// Thread rules: a prepared MeetingFilter is immutable; share it between threads freely.
// Failures: none.
#pragma once

#include <optional>
#include <string>

#include "json/AgentJSON.h"
#include "platform/Dates.h"
#include "platform/TitleFold.h"

namespace qivo {

class MeetingFilter {
  public:
    // Reads the filters out of the arguments once, for loops over many meetings.
    explicit MeetingFilter(const AgentJSON& arguments);

    bool passes(const AgentJSON& meeting) const;

  private:
    struct Project {
        std::optional<std::string> id;  // upper-cased; none when the argument is not a string
    };
    std::optional<Project> project_;
    std::optional<AgentTime> after_;
    std::optional<AgentTime> before_;
    std::optional<unicode::CaselessNeedle> participant_;
};

}  // namespace qivo
