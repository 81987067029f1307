/*
 * Writes and parses the single JSON line that carries a bridge request. The writer joins fixed
 * keys by hand and lets AgentJSON append each value; the parser checks the required members before
 * it fills an AgentRequest, so a bad line throws and yields no partial request.
 */
#include "bridge/AgentRequest.h"

#include <utility>

namespace qivo {

std::string AgentRequest::line(std::int64_t contractVersion, std::string_view token, std::string_view tool,
                               const AgentJSON& arguments) {
    // Keys in sorted order, as the canonical writer would put them.
    std::string text = "{\"arguments\":";
    arguments.appendText(text);
    text += ",\"contractVersion\":";
    AgentJSON::integer(contractVersion).appendText(text);
    text += ",\"token\":";
    AgentJSON(token).appendText(text);
    text += ",\"tool\":";
    AgentJSON(tool).appendText(text);
    // The newline ends the message: BridgeLineReader hands over a line only once it has found one.
    text += "}\n";
    return text;
}

AgentRequest AgentRequest::decode(std::string_view line) {
    AgentJSON json = AgentJSON::decode(line);
    JSONObject* object = json.object();
    if (object == nullptr) throw JSONParseError("A bridge request must be an object");

    AgentRequest request;
    AgentJSON* token = object->find("token");
    AgentJSON* tool = object->find("tool");
    AgentJSON* arguments = object->find("arguments");
    if (token == nullptr || token->string() == nullptr)
        throw JSONParseError("A bridge request needs a token");
    if (tool == nullptr || tool->string() == nullptr) throw JSONParseError("A bridge request needs a tool");
    if (arguments == nullptr) throw JSONParseError("A bridge request needs arguments");
    // A null version counts as absent and leaves the optional empty, which BridgeServer's
    // comparison with its own version then refuses.
    if (const AgentJSON* version = object->find("contractVersion");
        version != nullptr && !version->isNull()) {
        request.contractVersion = version->int64();
        if (!request.contractVersion)
            throw JSONParseError("A bridge request's contractVersion must be an integer");
    }
    request.token = *token->string();
    request.tool = *tool->string();
    // Moved out of the local JSON tree, which is dropped on return, so large arguments need no
    // copy.
    request.arguments = std::move(*arguments);
    return request;
}

}  // namespace qivo
