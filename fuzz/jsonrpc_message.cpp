// One JSON-RPC message text, read and answered as the stdio server does, by a server whose tool
// service validates the arguments and echoes them. Reading raises only ProtocolError (parse error or
// invalid request); every answer is one line of JSON holding "jsonrpc" "2.0", exactly one of
// "result" or "error", and the request's id as sent, or no id at all when none could be read. The id
// scanner for lines too long to parse finds the same id in every request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "mcp/JSONRPC.h"
#include "mcp/MCPAdapter.h"

namespace {

using namespace qivo;
using qivo::fuzz::require;

class EchoService : public ToolService {
  public:
    std::vector<const AgentTool*> availableTools() const override {
        std::vector<const AgentTool*> tools;
        for (const AgentTool& tool : AgentTools::all()) tools.push_back(&tool);
        return tools;
    }
    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token) override {
        AgentTools::validate(tool, arguments, false);
        return AgentJSON::object({{"tool", tool}, {"arguments", arguments}});
    }
};

void checkAnswer(const std::string& text, const std::optional<mcp::RequestId>& id) {
    require(text.find('\n') == std::string::npos);
    const AgentJSON answer = AgentJSON::decode(text);
    const JSONObject* members = answer.object();
    require(members != nullptr);
    require(answer["jsonrpc"] == AgentJSON("2.0"));
    require(members->contains("result") != members->contains("error"));
    require(members->size() == (id ? 3u : 2u));
    if (!id) return;
    // The id goes out as it came in: a string as the same string, an integer with all its digits.
    const AgentJSON sent = AgentJSON::decode(id->text());
    require(sent.string() != nullptr || sent.number().has_value());
    require(answer["id"] == sent);
    require(text.find("\"id\":" + id->text() + ",") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static EchoService service;
    static const auto server = mcp::makeServer(service, true);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    mcp::Message message;
    try {
        message = mcp::parseMessage(text);
    } catch (const mcp::ProtocolError& error) {
        require(error.code() == mcp::ErrorCode::parseError || error.code() == mcp::ErrorCode::invalidRequest);
        require(error.code() == mcp::ErrorCode::invalidRequest || !error.id());
        checkAnswer(mcp::errorText(error.id(), error.code(), error.message()), error.id());
        return 0;
    }
    require(message.params.isNull() || message.params.object() != nullptr);
    if (message.kind != mcp::Message::Kind::request) {
        require(!message.id);
        return 0;
    }
    require(message.id.has_value());
    // A request too long to keep is refused with the id that the scanner finds: the same one.
    mcp::MessageIdScanner scanner;
    scanner.feed(text);
    require(scanner.id() == message.id);
    const std::optional<std::string> response = server->respond(message, {});
    require(response.has_value());
    checkAnswer(*response, message.id);
    return 0;
}
