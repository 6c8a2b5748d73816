/*
 * Builds completions and checks them, so that every dialect ends under a single set of rules. The
 * two small builders give other replies the OpenAI-compatible shape, and
 * local_ai_answer_from_completion judges that shape: first whether the model finished, then
 * whether its text is JSON. lmstudio_native_answer makes the checks only its own format needs,
 * then passes a built completion through the same function.
 */
#include "ai/local_ai_stream/answer.h"

#include <optional>
#include <string_view>
#include <utility>

#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/text.h"

namespace quillet::ai::local_ai_stream {

namespace {

constexpr std::string_view kFence = "```";

Error invalid() { return fail_code_only(err::localAiResponseInvalid); }
Error incomplete() { return fail_code_only(err::localAiResponseIncomplete); }

uint64_t token_count(const json::Value* usage, std::string_view key) {
  const json::Value* v = usage ? usage->find(key) : nullptr;
  return v && v->is_u64() ? v->as_u64() : 0;
}

// The text inside one fenced block, or nothing when the fence is malformed.
std::optional<std::string> unfence(std::string_view text) {
  // Two line breaks are needed, one after the opening fence and one before the closing fence.
  // "```json\n{}\n```" splits into "```json", "{}" and "```", while "```{}```" has no line break
  // and is refused.
  const size_t first_lf = text.find('\n');
  if (first_lf == std::string_view::npos) return std::nullopt;
  const std::string_view opening = text.substr(0, first_lf);
  const std::string_view rest = text.substr(first_lf + 1);
  const size_t last_lf = rest.rfind('\n');
  if (last_lf == std::string_view::npos) return std::nullopt;
  const std::string opening_line = trim_unicode_whitespace(opening);
  if (opening_line != "```" && opening_line != "```json" && opening_line != "```JSON") return std::nullopt;
  if (trim_unicode_whitespace(rest.substr(last_lf + 1)) != kFence) return std::nullopt;
  return trim_unicode_whitespace(rest.substr(0, last_lf));
}

}  // namespace

json::Value local_ai_completion(json::Value finish_reason, std::string content, json::Value usage) {
  json::Object message;
  message.insert("content", json::Value(std::move(content)));
  json::Object choice;
  choice.insert("finish_reason", std::move(finish_reason));
  choice.insert("message", json::Value(std::move(message)));
  json::Array choices;
  choices.emplace_back(std::move(choice));
  json::Object completion;
  completion.insert("choices", json::Value(std::move(choices)));
  completion.insert("usage", std::move(usage));
  return json::Value(std::move(completion));
}

json::Value local_ai_usage(json::Value prompt_tokens, json::Value completion_tokens) {
  json::Object usage;
  usage.insert("prompt_tokens", std::move(prompt_tokens));
  usage.insert("completion_tokens", std::move(completion_tokens));
  return json::Value(std::move(usage));
}

Result<LocalAiAnswer> local_ai_answer_from_completion(const json::Value& completion) {
  // Static, so that `first` can refer to a living null value when there is no usable choice.
  static const json::Value null_value;
  const json::Value* choices = completion.find("choices");
  const json::Value& first =
      choices && choices->is_array() && !choices->as_array().empty() ? choices->as_array().front() : null_value;
  const json::Value* finish = first.find("finish_reason");
  const json::Value* message = first.find("message");
  const json::Value* refusal = message ? message->find("refusal") : nullptr;
  // Checked before the content, so a reply cut off with "finish_reason":"length" and half a JSON
  // text is reported as incomplete, not invalid. A refusal counts even next to "stop"; a null one
  // does not.
  if (!finish || !finish->is_string() || finish->as_string() != "stop" || (refusal && !refusal->is_null()))
    return incomplete();

  const json::Value* content = message ? message->find("content") : nullptr;
  if (!content || !content->is_string()) return invalid();
  std::string text = trim_unicode_whitespace(content->as_string());
  if (text.empty()) return invalid();
  if (std::string_view(text).starts_with(kFence)) {
    auto inner = unfence(text);
    if (!inner) return invalid();
    text = std::move(*inner);
  }
  // Parsed only as a check: the parsed value is dropped and the answer keeps the model's own text,
  // inner spacing included.
  if (auto parsed = json::parse_json_value(text); !parsed) return fail_coded(err::localAiResponseInvalid, parsed.error());

  const json::Value* usage = completion.find("usage");
  LocalAiAnswer answer;
  answer.text = std::move(text);
  answer.prompt_tokens = token_count(usage, "prompt_tokens");
  answer.completion_tokens = token_count(usage, "completion_tokens");
  return answer;
}

Result<LocalAiAnswer> lmstudio_native_answer(const json::Value& result) {
  const json::Value* stats = result.find("stats");
  const json::Value* total = stats ? stats->find("total_output_tokens") : nullptr;
  if (!total || !total->is_u64()) return invalid();
  const json::Value* output = result.find("output");
  if (!output || !output->is_array()) return invalid();
  std::string text;
  // All types are checked before any text is gathered, so an output of another kind fails the
  // whole result, and the second loop can read "type" without checking it again.
  for (const json::Value& item : output->as_array()) {
    const json::Value* type = item.find("type");
    if (!type || !type->is_string() || (type->as_string() != "message" && type->as_string() != "reasoning"))
      return incomplete();
  }
  // A total of 8191 goes on; 8192 stops here, even if the text happens to be whole JSON.
  if (total->as_u64() >= kLocalAiMaxOutputTokens) return incomplete();
  for (const json::Value& item : output->as_array()) {
    if (item.find("type")->as_string() != "message") continue;
    if (const json::Value* content = item.find("content"); content && content->is_string())
      text += content->as_string();
  }
  const json::Value* input_tokens = stats->find("input_tokens");
  // "stop" is supplied here because the checks above have settled that the model finished. If no
  // message had string content, the joined text is empty and is then refused as invalid.
  return local_ai_answer_from_completion(
      local_ai_completion("stop", std::move(text), local_ai_usage(input_tokens ? *input_tokens : json::Value(), *total)));
}

}  // namespace quillet::ai::local_ai_stream
