// Outcome: what a bridge operation gave, as one comparable text: "= " and the value's text, the
// failure's code and message, or the kind of another error; and the failure's details.
#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "platform/Clock.h"

namespace qivo::test {

struct Outcome {
    std::string text;
    AgentJSON details;
};

inline Outcome outcomeOf(const std::function<AgentJSON()>& action) {
    try {
        return {"= " + action().text(), {}};
    } catch (const AgentFailure& failure) {
        return {failure.errorDescription(), failure.details()};
    } catch (const JSONParseError&) {
        return {"JSONParseError", {}};
    } catch (const platform::CancelledError&) {
        return {"CancelledError", {}};
    } catch (const std::system_error& error) {
        return {"system_error " + std::to_string(error.code().value()), {}};
    }
}

}  // namespace qivo::test
