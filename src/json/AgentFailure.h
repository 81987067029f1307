// AgentFailure: code, message and details of every refusal the program reports; thrown as an
// exception. `json()` adds the recovery advice of the code ("retryable", "recommended_action",
// "retry_after_ms"), recomputed every time, so advice never travels over the bridge.
#pragma once

#include <exception>
#include <string>

#include "json/AgentJSON.h"

namespace qivo {

class AgentFailure : public std::exception {
  public:
    AgentFailure(std::string code, std::string message, AgentJSON details = {});
    // Reads a failure back from a bridge reply; anything unreadable stays "bridge_failed".
    static AgentFailure fromJSON(const AgentJSON& json);

    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const AgentJSON& details() const noexcept { return details_; }

    // code + ": " + message
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    AgentJSON json() const;

    friend bool operator==(const AgentFailure& a, const AgentFailure& b) {
        return a.code_ == b.code_ && a.message_ == b.message_ && a.details_ == b.details_;
    }

  private:
    std::string code_;
    std::string message_;
    AgentJSON details_;
    std::string description_;
};

// The recovery advice of a code.
struct RecoveryAdvice {
    bool retryable;
    const char* recommendedAction;
};
RecoveryAdvice recoveryAdvice(std::string_view code) noexcept;

// Shorthand for the most common failure.
inline AgentFailure invalidArguments(std::string message) {
    return AgentFailure("invalid_arguments", std::move(message));
}

// A tool of a module that the settings switch off, or that this build of the app lacks.
inline AgentFailure moduleUnavailable() {
    return AgentFailure("module_unavailable", "This module is disabled or absent from this Qivo build");
}

}  // namespace qivo
