// MeetingFilter: the "project_id", "after", "before" and "participant" filters that the meeting
// list, title lookup and search share. A filter applies when its key is present and not null; a
// meeting without a readable "createdAt" counts as the distant past, an unreadable "after" bound as
// the distant past and an unreadable "before" bound as the distant future ("after" inclusive,
// "before" exclusive). A participant matches when one of the meeting's participants contains it
// ignoring case in the process locale; a meeting without participants never matches.
// Thread rules: a prepared MeetingFilter is immutable; share it between threads freely.
// Failures: none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/AgentJSON.h"
#include "library/MeetingRows.h"
#include "platform/Dates.h"
#include "platform/TitleFold.h"

namespace qivo {

class MeetingFilter {
  public:
    // Reads the filters out of the arguments once, for loops over many meetings.
    explicit MeetingFilter(const AgentJSON& arguments);

    bool passes(const AgentJSON& meeting) const;
    // The same of the meeting of a row of the list.
    bool passes(const MeetingRows& rows, std::size_t row) const;

  private:
    // The rule itself, over the meeting's "projectID" and "createdAt" when they are strings and its
    // participants when they are an array (`participants` is called only when a participant filter
    // applies, and gives false for no array).
    template <typename Participants>
    bool passes(std::optional<std::string_view> projectID, std::optional<std::string_view> createdAt,
                Participants participants) const;

    struct Project {
        std::optional<std::string> id;  // upper-cased; none when the argument is not a string
    };
    std::optional<Project> project_;
    std::optional<AgentTime> after_;
    std::optional<AgentTime> before_;
    std::optional<unicode::CaselessNeedle> participant_;
};

}  // namespace qivo
