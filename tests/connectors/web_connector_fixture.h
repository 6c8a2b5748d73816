#pragma once
// A stand-in Gemini Web connector run by Node. In a browser session it takes each
// request the host renames into the session's requests/ folder (a name with a
// leading dot is one still being written), reads the job document the request
// names, does what the test configured for it and renames its response into
// responses/; it ends once the finish marker exists or on its cancel, unless its
// profile folder holds "stubborn", when only a kill ends it. A request it cannot
// read is answered {"ok":false,"message":"unreadable <name>"}. With `hold_answers`
// it says so as each request comes ({"type":"progress","message":"answer held"})
// and takes it up only once its profile folder holds "go" (a cancel ends the wait).
//
// What it does with a job is a WebReply: the first rule that matches the job, else
// the script's `otherwise`; with `job_directs` the job document itself (written by
// the test) holds the reply's fields. A run outside a session (a one-shot job)
// fails or waits for its cancel as its reply says, and otherwise ends at once.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "connectors/installed_connector.h"
#include "connectors/package_fixture.h"
#include "connectors/registry.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "models/automation/resolved_connector.h"
#include "services/services.h"

namespace quillet::connectors::test {

// One row of a metadata batch answer, for each manifest item whose file name
// starts with `file_prefix` (the first such row); its "filename" is the item's
// identity token.
struct WebRow {
  std::string file_prefix;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
};

// What the session does with one job, in this order: fails the session with
// `crash`, leaves the job unanswered with `hang`, writes the answer stream to the
// job's resultPath (`padding` spaces and a line break, then `result`; or, with
// `rows`, a metadata batch answer over the manifest's items), then responds with
// `response`. A job document that directs (WebScript::job_directs) may also say
// "quota" (report the account's quota used up first), "linkTo" (leave a link to
// that file in the response's place) and "awaits" (respond only once that file
// exists, within ten seconds; else {"ok":false,"message":"alone"}).
struct WebReply {
  std::string crash;
  bool hang = false;
  std::string result;
  std::size_t padding = 0;
  std::vector<WebRow> rows;
  std::string response = R"({"ok":true})";

  static WebReply answering(std::string result) {
    WebReply r;
    r.result = std::move(result);
    return r;
  }
  static WebReply hanging() {
    WebReply r;
    r.hang = true;
    return r;
  }
  static WebReply crashing(std::string message) {
    WebReply r;
    r.crash = std::move(message);
    return r;
  }
};

// A reply for the jobs whose prompt holds `prompt_has` and whose manifest has an
// item whose file name starts with `file_prefix` (an empty condition holds always).
struct WebRule {
  std::string prompt_has;
  std::string file_prefix;
  WebReply reply;
};

struct WebScript {
  std::vector<WebRule> rules;
  WebReply otherwise;
  // Each job the session read, one JSON line {"folder","session","job"}: the job
  // document's folder name, the session folder's parent's name and the document.
  // A path relative to the connector's profile folder, or absolute; empty: none.
  std::string log;
  bool job_directs = false;
  // Each request copied into its diagnostics folder as request.json.
  bool keep_requests = false;
  // The session emits {"type":"working"} as it starts.
  bool announce = false;
  // Each request waits, said to be held, until the profile folder holds "go".
  bool hold_answers = false;
};

// The answer stream line carrying `response_text` as the model's answer.
inline std::string gemini_response_line(const std::string& response_text) {
  return R"({"type":"gemini_response","response":)" + json::write_compact(json::Value(response_text)) + "}\n";
}

inline json::Value web_reply_json(const WebReply& reply) {
  json::Array rows;
  for (const WebRow& row : reply.rows) {
    json::Array keywords;
    for (const std::string& k : row.keywords) keywords.push_back(json::Value(k));
    rows.push_back(json::Object{{"prefix", json::Value(row.file_prefix)},
                                {"title", json::Value(row.title)},
                                {"description", json::Value(row.description)},
                                {"keywords", json::Value(std::move(keywords))}});
  }
  return json::Object{{"crash", json::Value(reply.crash)},
                      {"hang", json::Value(reply.hang)},
                      {"result", json::Value(reply.result)},
                      {"padding", json::Value(static_cast<std::uint64_t>(reply.padding))},
                      {"rows", json::Value(std::move(rows))},
                      {"response", json::Value(reply.response)}};
}

// The connector's entry module for `script`.
inline std::string web_connector_source(const WebScript& script) {
  json::Array rules;
  for (const WebRule& rule : script.rules)
    rules.push_back(json::Object{{"prompt", json::Value(rule.prompt_has)},
                                 {"file", json::Value(rule.file_prefix)},
                                 {"reply", web_reply_json(rule.reply)}});
  const json::Value config = json::Object{{"rules", json::Value(std::move(rules))},
                                          {"otherwise", web_reply_json(script.otherwise)},
                                          {"log", json::Value(script.log)},
                                          {"jobDirects", json::Value(script.job_directs)},
                                          {"keepRequests", json::Value(script.keep_requests)},
                                          {"announce", json::Value(script.announce)},
                                          {"holdAnswers", json::Value(script.hold_answers)}};
  return "import fs from 'node:fs';\nimport path from 'node:path';\n\nconst config = " +
         json::write_compact(config) + ";\n" + R"JS(
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const items = (job) => (job.job && Array.isArray(job.job.items) ? job.job.items : []);
const matches = (rule, job) =>
  (!rule.prompt || String(job.prompt ?? '').includes(rule.prompt)) &&
  (!rule.file || items(job).some((i) => i.fileName.startsWith(rule.file)));
const replyTo = (job) => {
  if (config.jobDirects) return job;
  const rule = config.rules.find((r) => matches(r, job));
  return rule ? rule.reply : config.otherwise;
};
const answerStream = (reply, job) => {
  if (reply.rows && reply.rows.length) {
    const rows = items(job).map((i) => {
      const row = reply.rows.find((r) => i.fileName.startsWith(r.prefix));
      return { filename: i.identityToken, title: row.title, description: row.description, keywords: row.keywords };
    });
    return JSON.stringify({ type: 'gemini_response', response: JSON.stringify({ rows }) }) + '\n';
  }
  return (reply.padding ? ' '.repeat(reply.padding) + '\n' : '') + (reply.result ?? '');
};

export async function run({ mode, jobPath, profileDir, signal, emit }) {
  if (mode !== 'browser_session') {
    if (config.jobDirects) fs.writeFileSync(jobPath + '.mode', mode);
    const reply = config.jobDirects ? JSON.parse(fs.readFileSync(jobPath, 'utf8')) : config.otherwise;
    if (reply.crash) throw new Error(reply.crash);
    if (reply.hang && !signal.aborted) await new Promise((resolve) => signal.addEventListener('abort', resolve));
    return;
  }
  const stubborn = fs.existsSync(path.join(profileDir, 'stubborn'));
  const requests = path.join(jobPath, 'requests');
  const responses = path.join(jobPath, 'responses');
  const seen = new Set();
  if (config.announce) emit({ type: 'working' });
  for (;;) {
    for (const name of fs.readdirSync(requests).sort()) {
      if (name.startsWith('.') || seen.has(name)) continue;
      seen.add(name);
      if (config.holdAnswers) {
        emit({ type: 'progress', message: 'answer held' });
        while (!fs.existsSync(path.join(profileDir, 'go'))) {
          if (signal.aborted) return;
          await pause(20);
        }
      }
      const text = fs.readFileSync(path.join(requests, name), 'utf8');
      let answer;
      try {
        const request = JSON.parse(text);
        const job = JSON.parse(fs.readFileSync(request.jobPath, 'utf8'));
        if (config.log) {
          fs.appendFileSync(path.resolve(profileDir, config.log), JSON.stringify({
            folder: path.basename(path.dirname(request.jobPath)),
            session: path.basename(path.dirname(jobPath)),
            job,
          }) + '\n');
        }
        if (config.keepRequests) fs.writeFileSync(path.join(request.diagnosticsDir, 'request.json'), text);
        const reply = replyTo(job);
        if (reply.quota) emit({ type: 'account_quota_exhausted' });
        if (reply.crash) throw new Error(reply.crash);
        if (reply.hang) continue;
        if (reply.linkTo) {
          fs.symlinkSync(reply.linkTo, path.join(responses, name));
          continue;
        }
        const stream = answerStream(reply, job);
        if (stream) fs.writeFileSync(job.resultPath, stream);
        answer = reply.response ?? JSON.stringify({ ok: true });
        if (reply.awaits) {
          const until = Date.now() + 10000;
          while (!fs.existsSync(reply.awaits) && Date.now() < until) await pause(20);
          if (!fs.existsSync(reply.awaits)) answer = JSON.stringify({ ok: false, message: 'alone' });
        }
      } catch (error) {
        if (error instanceof SyntaxError) answer = JSON.stringify({ ok: false, message: 'unreadable ' + name });
        else throw error;
      }
      const temporary = path.join(jobPath, 'answer-' + name);
      fs.writeFileSync(temporary, answer);
      fs.renameSync(temporary, path.join(responses, name));
    }
    if (!stubborn && (signal.aborted || fs.existsSync(path.join(jobPath, 'finish')))) return;
    await pause(20);
  }
}
)JS";
}

// The connector as a bare package in `package` (its entry module index.mjs), as the
// runner resolves it.
inline models::ResolvedConnector web_connector_package(const std::filesystem::path& package, const WebScript& script,
                                                       std::string id = "gemini-web",
                                                       std::vector<std::string> capabilities = {
                                                           "browser-session-v1", "conversation-prompt-v1"}) {
  std::filesystem::create_directories(package);
  std::ofstream(package / "index.mjs") << web_connector_source(script);
  models::ResolvedConnector c;
  c.id = std::move(id);
  c.version = "1.0.0";
  c.kind = "metadata";
  c.capabilities = std::move(capabilities);
  c.protocol_version = 1;
  c.package_dir = package;
  c.entrypoint = package / "index.mjs";
  return c;
}

// The connector installed in the profile as installation leaves it (version
// 1.0.0, active), resolved.
inline models::ResolvedConnector install_web_connector(Services& services, const WebScript& script,
                                                       std::vector<std::string> capabilities,
                                                       const std::string& id = "gemini-web") {
  const std::map<std::string, std::string> files{{"main.mjs", web_connector_source(script)}};
  AutomationConnectorManifest manifest = metadata_manifest(id, "1.0.0", files);
  manifest.capabilities = std::move(capabilities);
  place_active_connector(services, manifest, files);
  auto loaded = load_installed_connector(services, id, "1.0.0");
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  return loaded.ok() ? *loaded : models::ResolvedConnector{};
}

// The jobs the session logged (WebScript::log); a line still being written is
// not read yet.
inline std::vector<json::Value> web_log(const std::filesystem::path& log) {
  std::vector<json::Value> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    Result<json::Value> entry = json::parse_json_value(line);
    if (entry.ok()) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace quillet::connectors::test
