#pragma once
// How an AI run reaches its AI: the Gemini API with the stored keys, Gemini Web in
// the connector's browser, or a local AI server. Requests, settings and stored rows
// carry it as its name; the code inside takes it as AiTransport, read once where the
// text comes in.

#include <array>
#include <optional>
#include <string_view>

namespace quillet {

enum class AiTransport { api, browser, local };

struct AiTransportRow {
  AiTransport transport;
  // The text of requests, settings and run documents.
  std::string_view name;
  // The connector id an AI metadata job of the transport stores; a local job's is
  // this prefix and the server's provider ("local-ai-ollama").
  std::string_view connector_id;
  // The version an AI metadata job stores beside it; a browser job stores the
  // version of the connector it ran on, so none here.
  std::string_view connector_version;
};

inline constexpr std::array<AiTransportRow, 3> kAiTransports{{
    {AiTransport::api, "api", "gemini-api", "builtin-v2"},
    {AiTransport::browser, "browser", "gemini-web", ""},
    {AiTransport::local, "local", "local-ai-", "builtin-v1"},
}};

constexpr const AiTransportRow& ai_transport_row(AiTransport transport) {
  return kAiTransports[static_cast<std::size_t>(transport)];
}
static_assert(ai_transport_row(AiTransport::api).transport == AiTransport::api &&
              ai_transport_row(AiTransport::browser).transport == AiTransport::browser &&
              ai_transport_row(AiTransport::local).transport == AiTransport::local);

constexpr std::string_view ai_transport_name(AiTransport transport) { return ai_transport_row(transport).name; }

// The transport of its exact name ("api", "browser", "local"); none for any other text.
constexpr std::optional<AiTransport> parse_ai_transport(std::string_view name) {
  for (const AiTransportRow& row : kAiTransports)
    if (row.name == name) return row.transport;
  return std::nullopt;
}

}  // namespace quillet
