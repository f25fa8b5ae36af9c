// The browser device bridge. Qova Desktop starts it with Node, the script
// path as the only argument, and this environment:
//   QOVA_AGENT_ID, QOVA_API_KEY, QOVA_BROWSER_DEVICE_ID, QOVA_CLIENT_VERSION,
//   QOVA_SERVER_URL, QOVA_BROWSER_HEADLESS ("1"/"0"), QOVA_BROWSER_PROFILE,
//   AGENT_BROWSER_BIN, QOVA_AGENT_BROWSER_OWNER, QOVA_AGENT_BROWSER_SOCKET_DIR,
//   NODE_PATH (the private prefix's node_modules with the device client and
//   cross-spawn).
// It hands the work to the device client and reports what it does as one
// line per status on stdout (problems on stderr). It ends on SIGTERM. The
// API key never appears in its output, and it leaves the environment as soon
// as it is read, so that no process the device client starts inherits it.
import { createRequire } from 'node:module';

// require() honours NODE_PATH; ES module imports do not.
const require = createRequire(import.meta.url);
const env = process.env;
const apiKey = env.QOVA_API_KEY ?? '';
delete env.QOVA_API_KEY;

function scrub(text) {
  let t = String(text);
  if (apiKey) t = t.split(apiKey).join('[redacted]');
  return t.replace(/[\r\n]+/g, ' ');
}
function status(text) {
  process.stdout.write(`[bridge] ${scrub(text)}\n`);
}
function problem(text) {
  process.stderr.write(`[bridge] ${scrub(text)}\n`);
}

let session = null;
let stopping = false;
async function stop(code) {
  if (stopping) return;
  stopping = true;
  status('stopping');
  try {
    if (session && typeof session.stop === 'function') await session.stop();
  } catch (e) {
    problem(`stop failed: ${e?.message ?? e}`);
  }
  process.exit(code);
}
process.on('SIGTERM', () => stop(0));
process.on('SIGINT', () => stop(0));

const required = {
  QOVA_AGENT_ID: env.QOVA_AGENT_ID,
  QOVA_API_KEY: apiKey,
  QOVA_BROWSER_DEVICE_ID: env.QOVA_BROWSER_DEVICE_ID,
  QOVA_SERVER_URL: env.QOVA_SERVER_URL,
};
const missing = Object.keys(required).filter((name) => !required[name]);
if (missing.length > 0) {
  problem(`missing environment: ${missing.join(', ')}`);
  process.exit(2);
}

let client;
try {
  client = require('@qova-ai-global/device-client');
} catch (e) {
  problem(`the device client is not installed (${e?.code ?? e?.message ?? e})`);
  process.exit(3);
}
const start = client.startDeviceBridge ?? client.start ?? client.default?.startDeviceBridge ?? client.default?.start;
if (typeof start !== 'function') {
  problem('the device client offers no start function');
  process.exit(3);
}

let spawn;
try {
  spawn = require('cross-spawn');
} catch {
  spawn = undefined;  // the client falls back to its own
}

status(`starting for agent ${env.QOVA_AGENT_ID} on ${env.QOVA_SERVER_URL}`);
try {
  session = await start({
    agentId: env.QOVA_AGENT_ID,
    apiKey,
    deviceId: env.QOVA_BROWSER_DEVICE_ID,
    clientVersion: env.QOVA_CLIENT_VERSION ?? '',
    serverUrl: env.QOVA_SERVER_URL,
    headless: env.QOVA_BROWSER_HEADLESS === '1',
    profile: env.QOVA_BROWSER_PROFILE ?? '',
    agentBrowserBin: env.AGENT_BROWSER_BIN ?? 'agent-browser',
    agentBrowserEnv: {
      QOVA_BROWSER_OWNER: env.QOVA_AGENT_BROWSER_OWNER ?? '',
      AGENT_BROWSER_SOCKET_DIR: env.QOVA_AGENT_BROWSER_SOCKET_DIR ?? '',
    },
    spawn,
    onStatus: status,
    onError: (e) => problem(e?.message ?? e),
  });
} catch (e) {
  problem(`start failed: ${e?.message ?? e}`);
  process.exit(1);
}
status('running');

// Runs until the client's session ends or the app sends SIGTERM.
const keepAlive = setInterval(() => {}, 1 << 30);
if (session && typeof session.closed?.then === 'function') {
  session.closed.then(
    () => {
      clearInterval(keepAlive);
      if (!stopping) {
        status('session ended');
        process.exit(0);
      }
    },
    (e) => {
      clearInterval(keepAlive);
      if (!stopping) {
        problem(`session failed: ${e?.message ?? e}`);
        process.exit(1);
      }
    },
  );
}
