#!/usr/bin/env node
// A stand-in for the checker program `vorlix` in tests, in the script form that the app runs
// through Node. It does what FakeVorlix.cpp does (keep the two in step): record how it was
// started in "<data home>/fake-checker-log.jsonl", then write the files the real checker would.
// FAKE_CHECKER_MODE: "fail" exits 1 (after FAKE_CHECKER_ERROR on standard error, as the
// checker's sentence, when set), "hang" sleeps until killed, "stop" stops itself with
// SIGSTOP (as a debugger or a terminal's Ctrl-Z would), "spam" writes about 5 MB to each output
// stream first, "slow" waits 0.3 s (or FAKE_CHECKER_SLOW_MS) first. FAKE_CHECKER_PORT moves the dashboard off 8280.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// Must equal AgentLabel in src/VorlixCore/system/AgentLabel.hpp; the checker contract test checks it.
const AGENT_LABEL = 'app.vorlix.checker';
const IDLE_EXIT_AFTER_MS = 30_000;

const args = process.argv.slice(2);
const env = process.env;

// An XDG base directory: the variable when it is an absolute path, else the fallback in the
// home; empty when neither is known.
function xdgDirectory(variable, fallbackInHome) {
  const value = env[variable];
  if (value && path.isAbsolute(value)) {
    return value;
  }
  return env.HOME ? path.join(env.HOME, fallbackInHome) : '';
}

function dataHome() {
  if (env.VORLIX_HOME) {
    return env.VORLIX_HOME;
  }
  const base = xdgDirectory('XDG_DATA_HOME', path.join('.local', 'share'));
  return base ? path.join(base, 'vorlix') : '';
}

const stateDir = () => path.join(dataHome(), 'state');
const serverPidFile = () => path.join(dataHome(), 'fake-checker-serve.pid');
const isoNow = () => new Date().toISOString();

// Readers of the files never see half a file: write a temporary file beside it, then rename.
function writeAtomically(file, content) {
  const temporary = `${file}.tmp-${process.pid}`;
  try {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(temporary, content);
    fs.renameSync(temporary, file);
    return true;
  } catch {
    fs.rmSync(temporary, { force: true });
    return false;
  }
}

function readFile(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

function readJsonObject(file) {
  const text = readFile(file);
  if (text === null) {
    return null;
  }
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// One line per run, written with a single append so that concurrent runs do not interleave.
function record() {
  const line = {
    args,
    VORLIX_HOME: env.VORLIX_HOME ?? null,
    PATH: env.PATH ?? null,
    pid: process.pid,
  };
  fs.mkdirSync(dataHome(), { recursive: true });
  fs.appendFileSync(path.join(dataHome(), 'fake-checker-log.jsonl'), `${JSON.stringify(line)}\n`);
}

function sleepMs(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function spam() {
  const block = Buffer.alloc(64 * 1024, 'x');
  for (const fd of [1, 2]) {
    for (let i = 0; i < 80; i++) {
      try {
        fs.writeSync(fd, block);
      } catch {
        break;
      }
    }
  }
}

function setManaged(disabled) {
  const file = path.join(stateDir(), 'managed.json');
  const managed = readJsonObject(file) ?? {};
  if (disabled) {
    managed.disabledAt = isoNow();
  } else {
    delete managed.disabledAt;
  }
  return writeAtomically(file, `${JSON.stringify(managed, null, 2)}\n`) ? 0 : 1;
}

// The systemd user unit directory; empty when there is no home to put it in.
function unitDirectory() {
  const base = xdgDirectory('XDG_CONFIG_HOME', '.config');
  return base ? path.join(base, 'systemd', 'user') : '';
}

const unitFile = (suffix) => path.join(unitDirectory(), `${AGENT_LABEL}${suffix}`);

// One word of a unit file's command line or assignment, quoted so that spaces, quotes and
// backslashes survive, and "%" and "$" are not expanded by the service manager.
const unitQuoted = (text) =>
  `"${text
    .replaceAll('\\', '\\\\')
    .replaceAll('"', '\\"')
    .replaceAll('%', '%%')
    .replaceAll('$', '$$$$')}"`;

function installAgent() {
  if (!unitDirectory()) {
    return 1;
  }
  const command = [process.execPath, path.resolve(process.argv[1])].map(unitQuoted);
  command.push('check');
  if (args.includes('--dry-run')) {
    command.push('--dry-run');
  }
  const service = [
    '[Unit]',
    'Description=Vorlix checker',
    '',
    '[Service]',
    'Type=oneshot',
    `Environment=${unitQuoted(`VORLIX_HOME=${dataHome()}`)}`,
    `ExecStart=${command.join(' ')}`,
    '',
  ].join('\n');
  const timer = [
    '[Unit]',
    'Description=Run the Vorlix checker every minute',
    '',
    '[Timer]',
    'OnActiveSec=0',
    'OnUnitActiveSec=60s',
    `Unit=${AGENT_LABEL}.service`,
    '',
    '[Install]',
    'WantedBy=timers.target',
    '',
  ].join('\n');
  // The service first: a timer is only ever written beside the unit it starts.
  return writeAtomically(unitFile('.service'), service) &&
    writeAtomically(unitFile('.timer'), timer)
    ? 0
    : 1;
}

function removeAgent() {
  if (!unitDirectory()) {
    return 0;
  }
  try {
    fs.rmSync(unitFile('.timer'), { force: true });
    fs.rmSync(unitFile('.service'), { force: true });
    return 0;
  } catch {
    return 1;
  }
}

function acknowledge(id) {
  const file = path.join(stateDir(), 'heat-state.json');
  const state = readJsonObject(file);
  if (state === null || !Array.isArray(state.quarantined)) {
    return 1;
  }
  let found = false;
  for (const entry of state.quarantined) {
    if (entry !== null && typeof entry === 'object' && entry.id === id) {
      entry.acknowledged = true;
      found = true;
    }
  }
  if (!found) {
    return 1;
  }
  return writeAtomically(file, `${JSON.stringify(state, null, 2)}\n`) ? 0 : 1;
}

function uninstall() {
  const state = stateDir();
  if (!fs.existsSync(state)) {
    return 0;
  }
  const stamp = isoNow().replaceAll(':', '-');
  let archive = path.join(dataHome(), 'archive', `state-${stamp}`);
  for (let n = 2; fs.existsSync(archive); n++) {
    archive = path.join(dataHome(), 'archive', `state-${stamp}-${n}`);
  }
  try {
    fs.mkdirSync(path.dirname(archive), { recursive: true });
    // One rename archives the state and removes the live copy at once.
    fs.renameSync(state, archive);
    // As the real checker, it names what it leaves in the data home that is not its own (its
    // log of runs is its own).
    const own = ['archive', 'fake-checker-log.jsonl'];
    const left = fs.readdirSync(dataHome()).filter((name) => !own.includes(name)).sort();
    let line = `Archived the checker's files to ${archive} and removed them`;
    line +=
      left.length === 0
        ? `; the data home ${dataHome()} is kept.`
        : `. Left in ${dataHome()}, as they are not the checker's: ${left.join(', ')}; the folder is kept.`;
    process.stdout.write(`${line}\n`);
    return 0;
  } catch {
    return 1;
  }
}

function statusBody() {
  const file = path.join(stateDir(), 'heat-state.json');
  let heatState = null;
  const text = readFile(file);
  if (text !== null) {
    try {
      heatState = JSON.parse(text);
    } catch {
      heatState = null;
    }
  }
  return JSON.stringify({ ok: true, stateFile: file, heatState });
}

function serve() {
  const port = env.FAKE_CHECKER_PORT ? Number.parseInt(env.FAKE_CHECKER_PORT, 10) : 8280;
  let lastActivity = Date.now();
  const stop = () => {
    if (readFile(serverPidFile()) === `${process.pid}\n`) {
      fs.rmSync(serverPidFile(), { force: true });
    }
    process.exit(0);
  };
  const server = http.createServer((request, response) => {
    lastActivity = Date.now();
    const { pathname } = new URL(request.url ?? '/', 'http://127.0.0.1');
    if (request.method === 'GET' && pathname === '/api/status') {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(statusBody());
    } else if (request.method === 'GET' && pathname === '/') {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(
        '<!doctype html><title>Vorlix live data</title>' +
          '<p>Vorlix live dashboard (test double).</p>\n',
      );
    } else {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found\n');
    }
  });
  server.on('error', () => process.exit(1));
  server.listen(port, '127.0.0.1', () => {
    writeAtomically(serverPidFile(), `${process.pid}\n`);
  });
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  setInterval(() => {
    if (Date.now() - lastActivity > IDLE_EXIT_AFTER_MS) {
      stop();
    }
  }, 500);
}

function main() {
  record();

  const mode = env.FAKE_CHECKER_MODE ?? '';
  if (mode === 'fail') {
    if (env.FAKE_CHECKER_ERROR) {
      fs.writeSync(2, `vorlix: ${env.FAKE_CHECKER_ERROR}\n`);
    }
    process.exit(1);
  }
  if (mode === 'hang') {
    setInterval(() => {}, 1 << 30);
    return;
  }
  if (mode === 'stop') {
    process.kill(process.pid, 'SIGSTOP');
  }
  if (mode === 'spam') {
    spam();
  }
  if (mode === 'slow') {
    sleepMs(Number(env.FAKE_CHECKER_SLOW_MS ?? 300));
  }

  const [command = ''] = args;
  let status = 2;
  if (command === 'enable' && args.length === 1) {
    status = setManaged(false);
  } else if (command === 'disable' && args.length === 1) {
    status = setManaged(true);
  } else if (command === 'install-agent') {
    status = installAgent();
  } else if (command === 'remove-agent' && args.length === 1) {
    status = removeAgent();
  } else if (command === 'unload-listed' && args.length === 1) {
    status = 0;
  } else if (command === 'quarantine' && args.length === 3 && args[1] === 'ack') {
    status = acknowledge(args[2]);
  } else if (command === 'serve' && args.length === 1) {
    serve();
    return;
  } else if (command === 'uninstall') {
    status = args.length === 2 && args[1] === '--yes' ? uninstall() : 2;
  } else {
    process.stderr.write('vorlix (test double): unknown command\n');
  }
  process.exit(status);
}

main();
