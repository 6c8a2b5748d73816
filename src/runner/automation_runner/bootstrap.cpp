#include "runner/automation_runner/bootstrap.h"

namespace quillet::runner::automation_runner {

namespace {

constexpr std::string_view kBootstrap = R"JS('use strict';
const { randomUUID } = require('node:crypto');
const { createInterface } = require('node:readline');
const { pathToFileURL } = require('node:url');
const path = require('node:path');

const env = process.env;
const controller = new AbortController();
const pendingTransfers = new Map();
const pendingIdentity = new Map();
const pendingCommits = new Map();
let commitError = null;
const RECEIPT_LIMIT = 61440;

function emit(event) {
  if (event === null || typeof event !== 'object' || Array.isArray(event) || typeof event.type !== 'string') {
    throw new TypeError('Connector events must be objects with a string type.');
  }
  process.stdout.write(JSON.stringify(event) + '\n');
}

function rememberCommitError(error) {
  if (commitError === null) commitError = error;
  controller.abort(error);
}

function settle(table, command, defaultText, onFailure) {
  const pending = table.get(command.requestId);
  if (!pending) return;
  table.delete(command.requestId);
  if (command.ok) {
    pending.resolve(command.result);
    return;
  }
  const error = new Error(command.error ? String(command.error) : defaultText);
  if (onFailure) onFailure(error);
  pending.reject(error);
}

function request(table, message) {
  const requestId = randomUUID();
  return new Promise((resolve, reject) => {
    table.set(requestId, { resolve, reject });
    emit({ type: message.type, requestId, ...message.fields });
  });
}

const commands = createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
commands.on('line', (line) => {
  try {
    const command = JSON.parse(line);
    if (command === null || typeof command !== 'object') return;
    switch (command.type) {
      case 'cancel':
        controller.abort(new Error('Cancelled by Quillet'));
        emit({ type: 'cancel_acknowledged' });
        break;
      case 'host_transfer_result':
        settle(pendingTransfers, command, 'host_transfer_failed');
        break;
      case 'destination_commit_result':
        settle(pendingCommits, command, 'destination_receipt_not_saved', rememberCommitError);
        break;
      case 'identity_verify_result':
        settle(pendingIdentity, command, 'identity_verify_failed');
        break;
      default:
        break;
    }
  } catch (error) {
    emit({ type: 'runner_protocol_error', level: 'warning',
           message: error && error.message !== undefined ? error.message : String(error) });
  }
});

function receiptOf(item) {
  const source = item || {};
  return {
    assetId: source.assetId,
    state: source.state,
    remote: source.remote,
    errors: source.errors || [],
    warnings: source.warnings || [],
  };
}

function commit(item) {
  const receipt = receiptOf(item);
  if (Buffer.byteLength(JSON.stringify(receipt), 'utf8') > RECEIPT_LIMIT) {
    const error = new Error('destination_receipt_too_large');
    rememberCommitError(error);
    return Promise.reject(error);
  }
  return request(pendingCommits, { type: 'destination_commit_request', fields: { item: receipt } });
}

async function commitBatch(items) {
  const outcomes = await Promise.allSettled(Array.from(items, (item) => commit(item)));
  const failed = outcomes.find((outcome) => outcome.status === 'rejected');
  if (failed) throw failed.reason;
}

function upload(req) {
  if (req === null || typeof req !== 'object') {
    return Promise.reject(new TypeError('Host transfer request must be an object'));
  }
  return request(pendingTransfers, { type: 'host_transfer_request', fields: {
    profileId: req.profileId, assetId: req.assetId, localPath: req.localPath,
    remotePath: req.remotePath, purpose: req.purpose, accountRoot: req.accountRoot } });
}

function verify(req) {
  if (req === null || typeof req !== 'object') {
    return Promise.reject(new TypeError('Identity verify request must be an object'));
  }
  return request(pendingIdentity, { type: 'identity_verify_request', fields: {
    remoteAccountKey: req.remoteAccountKey, remoteAccountLabel: req.remoteAccountLabel } });
}

function buildRuntime() {
  const runtime = {};
  if (env.QUILLET_RUN_MODE === 'destination_run') {
    runtime.destination = Object.freeze({ commit, commitBatch });
  }
  if (env.QUILLET_PLAYWRIGHT_CORE_PATH) {
    const playwright = require(path.resolve(env.QUILLET_PLAYWRIGHT_CORE_PATH));
    const chromium = playwright && playwright.chromium;
    if (!chromium || (typeof chromium.launchPersistentContext !== 'function' &&
                      typeof chromium.connectOverCDP !== 'function')) {
      throw new TypeError('Quillet shared Playwright runtime is invalid');
    }
    runtime.playwright = playwright;
  }
  if (env.QUILLET_MEDIA_FFMPEG || env.QUILLET_MEDIA_FFPROBE) {
    const media = {};
    if (env.QUILLET_MEDIA_FFMPEG) media.ffmpegPath = env.QUILLET_MEDIA_FFMPEG;
    if (env.QUILLET_MEDIA_FFPROBE) media.ffprobePath = env.QUILLET_MEDIA_FFPROBE;
    runtime.media = Object.freeze(media);
  }
  if (env.QUILLET_HOST_TRANSFER === '1') {
    runtime.transfer = Object.freeze({
      generatedCsv: env.QUILLET_HOST_TRANSFER_CSV === '1',
      parallelUploads: Number(env.QUILLET_HOST_TRANSFER_PARALLELISM),
      upload,
    });
  }
  if (env.QUILLET_HOST_IDENTITY === '1') {
    runtime.identity = Object.freeze({ verify });
  }
  return Object.freeze(runtime);
}

(async () => {
  try {
    const runtime = buildRuntime();
    const entrypoint = env.QUILLET_CONNECTOR_ENTRYPOINT;
    if (!entrypoint) throw new Error('QUILLET_CONNECTOR_ENTRYPOINT is missing');
    const connector = await import(pathToFileURL(entrypoint).href);
    if (typeof connector.run !== 'function') {
      throw new Error('Connector must export async function run(context)');
    }
    const jobPath = env.QUILLET_JOB_PATH || null;
    const context = {
      mode: env.QUILLET_RUN_MODE,
      protocolVersion: env.QUILLET_PROTOCOL_VERSION ? Number(env.QUILLET_PROTOCOL_VERSION) : 0,
      connectorId: env.QUILLET_CONNECTOR_ID,
      connectorVersion: env.QUILLET_CONNECTOR_VERSION,
      jobPath,
      runPath: jobPath,
      profileDir: env.QUILLET_PROFILE_DIR,
      diagnosticsDir: env.QUILLET_DIAGNOSTICS_DIR,
      transferProfileId: env.QUILLET_TRANSFER_PROFILE_ID || null,
      runtime,
      signal: controller.signal,
      emit,
    };
    emit({ type: 'runner_ready' });
    await connector.run(context);
    if (commitError !== null) throw commitError;
    emit({ type: controller.signal.aborted ? 'cancelled' : 'connector_done' });
  } catch (error) {
    const message = error && error.stack ? String(error.stack) : String(error);
    if (controller.signal.aborted && commitError === null) {
      emit({ type: 'cancelled', level: 'error', message });
      process.exitCode = 0;
    } else {
      emit({ type: 'connector_error', level: 'error', message });
      process.exitCode = 1;
    }
  } finally {
    commands.close();
  }
})();
)JS";

constexpr std::string_view kRuntimeCheck = R"JS(export async function run({ runtime, emit }) {
  emit({ type: 'runtime_checked', version: process.version, browser: runtime.playwright.chromium.name() });
}
)JS";

}  // namespace

std::string_view connector_bootstrap_script() { return kBootstrap; }
std::string_view runtime_check_module() { return kRuntimeCheck; }

}  // namespace quillet::runner::automation_runner
