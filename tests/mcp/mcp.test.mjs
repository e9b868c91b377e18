// marnowctl mcp driven by the official MCP TypeScript SDK client, as a coding
// agent would: the SDK spawns `marnowctl --support-dir <support> mcp` over
// stdio and speaks to it, against a real marnowd where the case needs one.
//
// run.py starts this file inside a private mount namespace with a temporary
// home and hands over the paths in MARNOW_* variables. The cases run in
// order and share that home: the daemon is started by the health case.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import Ajv from 'ajv';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { InitializeResultSchema, LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

const programs = process.env.MARNOW_PROGRAMS;
const home = process.env.MARNOW_HOME;
const support = process.env.MARNOW_SUPPORT;
const scratch = process.env.MARNOW_SCRATCH;
const resticPlist = process.env.MARNOW_RESTIC_PLIST;
for (const [name, value] of Object.entries({ programs, home, support, scratch, resticPlist })) {
    assert.ok(value, `run.py sets the path of ${name}`);
}
const program = (name) => path.join(programs, name);
const serverEnv = { HOME: home, PATH: '/usr/bin:/bin' };

const READ_ONLY_TOOLS = ['health', 'list_jobs', 'job_status', 'tail_logs', 'notices', 'list_pending_approvals'];
const ALL_TOOLS = [
    ...READ_ONLY_TOOLS, 'kickstart_job', 'run_now', 'stop_job', 'enable_job', 'disable_job', 'propose_job',
    'import_plist', 'edit_schedule', 'request_owner_approval',
];

const clients = [];
let daemon = null;

after(async () => {
    for (const client of clients) {
        await client.close();
    }
    if (daemon && daemon.exitCode === null) {
        daemon.kill('SIGKILL');
    }
});

// Records every message the server sends to the client, the answer to the
// SDK's own initialize included.
function recordIncoming(transport) {
    const seen = [];
    let handler;
    Object.defineProperty(transport, 'onmessage', {
        configurable: true,
        get: () => handler,
        set: (h) => {
            handler = h && ((message, extra) => {
                seen.push(message);
                h(message, extra);
            });
        },
    });
    return seen;
}

async function connect({ readOnly = false } = {}) {
    const transport = new StdioClientTransport({
        command: program('marnowctl'),
        args: ['--support-dir', support, 'mcp', ...(readOnly ? ['--read-only'] : [])],
        env: serverEnv,
        stderr: 'pipe',
    });
    const seen = recordIncoming(transport);
    const client = new Client({ name: 'marnow-tests', version: '1.0.0' });
    await client.connect(transport);
    clients.push(client);
    return { client, seen };
}

let shared;
async function server() {
    shared ??= await connect();
    return shared.client;
}

// A tool call; its text read as JSON.
async function call(name, args = {}, client = null) {
    const result = await (client ?? (await server())).callTool({ name, arguments: args });
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    return { isError: result.isError, text: result.content[0].text, json: JSON.parse(result.content[0].text) };
}

const jobPath = (label) => path.join(support, 'jobs', `${label}.json`);
const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const readOrNull = (file) => (fs.existsSync(file) ? fs.readFileSync(file) : null);
const listing = (folder) => (fs.existsSync(folder) ? fs.readdirSync(folder).sort() : []);

async function pending() {
    const list = await call('list_pending_approvals');
    assert.equal(list.isError, false, list.text);
    return new Map(list.json.unapproved.map((entry) => [entry.label, entry.sha256]));
}

function owner(...args) {
    const done = spawnSync(program('Marnow'), args, { env: serverEnv, stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
    assert.equal(done.status, 0, `owner ${args.join(' ')}: ${done.stdout}${done.stderr}`);
}

async function startDaemon() {
    const log = path.join(scratch, 'marnowd.log');
    const fd = fs.openSync(log, 'w');
    daemon = spawn(program('marnowd'), [], { env: serverEnv, stdio: ['ignore', fd, fd] });
    fs.closeSync(fd);
    const deadline = Date.now() + 20000;
    while (!fs.readFileSync(log, 'utf8').includes('daemon.started')) {
        assert.equal(daemon.exitCode, null, `marnowd exited:\n${fs.readFileSync(log, 'utf8')}`);
        assert.ok(Date.now() < deadline, `marnowd did not start:\n${fs.readFileSync(log, 'utf8')}`);
        await sleep(50);
    }
}

test('initialize answers the requested version, and the initialized notification gets no answer', async () => {
    const { client, seen } = await connect();
    assert.deepEqual(client.getServerVersion(), { name: 'marnow', title: 'Marnow', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(client.getInstructions(), /^Manage scheduled and background jobs through Marnow /);
    assert.equal(seen.length, 1);
    assert.equal(seen[0].result.protocolVersion, LATEST_PROTOCOL_VERSION);

    await client.ping();
    assert.equal(seen.length, 2, `only the ping was answered: ${JSON.stringify(seen)}`);
    assert.deepEqual(seen[1].result, {});

    const ask = (protocolVersion) => client.request({
        method: 'initialize',
        params: { protocolVersion, capabilities: {}, clientInfo: { name: 'marnow-tests', version: '1.0.0' } },
    }, InitializeResultSchema);
    assert.equal((await ask('2025-06-18')).protocolVersion, '2025-06-18');
    assert.equal((await ask('1999-01-01')).protocolVersion, '2024-11-05');
});

test('tools/list offers 15 tools whose schemas compile, six in read-only mode', async () => {
    const { tools } = await (await server()).listTools();
    assert.deepEqual(tools.map((tool) => tool.name), ALL_TOOLS);
    const ajv = new Ajv({ strict: true });
    for (const tool of tools) {
        const validate = ajv.compile(tool.inputSchema);
        assert.equal(validate({ unknownArgument: 1 }), false, `${tool.name} refuses unknown arguments`);
        assert.equal(tool.annotations.openWorldHint, false);
        assert.equal(tool.annotations.destructiveHint, false);
    }
    const propose = ajv.compile(tools.find((tool) => tool.name === 'propose_job').inputSchema);
    assert.ok(propose({ label: 'com.example.a', program: '/bin/echo', args: ['-h'], env: { A: '1' } }));
    assert.ok(!propose({ label: 'com.example.a' }));

    const { client } = await connect({ readOnly: true });
    assert.deepEqual((await client.listTools()).tools.map((tool) => tool.name), READ_ONLY_TOOLS);
});

test('the read-only server refuses stop_job', async () => {
    const { client } = await connect({ readOnly: true });
    const stop = await call('stop_job', { label: 'com.example.a' }, client);
    assert.equal(stop.isError, true);
    assert.equal(stop.text,
        '{"ok":false,"error":{"code":"readOnly","message":"tool \'stop_job\' is disabled in --read-only MCP mode"}}');
});

test('agent text never acts as an option', async () => {
    for (const [tool, args] of [
        ['tail_logs', { label: 'com.example.a', stream: '--support-dir=/x' }],
        ['tail_logs', { label: 'com.example.a', stream: 'stdin' }],
        ['job_status', { label: '--json' }],
        ['propose_job', { label: 'com.example.a', program: '/bin/echo', manual: true, notes: '-x' }],
    ]) {
        const result = await call(tool, args);
        assert.equal(result.isError, true);
        assert.equal(result.json.error.code, 'invalidArguments', result.text);
    }
    assert.deepEqual(listing(path.join(support, 'jobs')), []);
});

test('health fails with exit code 69 without a daemon and succeeds with marnowd running', async () => {
    const down = await call('health');
    assert.equal(down.isError, true);
    assert.equal(down.json.exitCode, 69, down.text);
    assert.equal(down.json.error.code, 'daemonUnreachable');

    await startDaemon();
    const up = await call('health');
    assert.equal(up.isError, false, up.text);
});

const proposed = 'com.example.agent-proposal';
const marker = () => path.join(scratch, 'proposal-ran');

test('propose_job writes a disabled, unapproved job file into the server\'s support directory', async () => {
    const result = await call('propose_job', {
        label: proposed, program: '/bin/sh', args: ['-c', `echo ran > ${marker()}`, '-h'], manual: true,
    });
    assert.equal(result.isError, false, result.text);
    assert.equal(result.json.file, jobPath(proposed));
    const job = JSON.parse(fs.readFileSync(jobPath(proposed), 'utf8'));
    assert.equal(job.enabled, false);
    assert.deepEqual(job.argv, ['/bin/sh', '-c', `echo ran > ${marker()}`, '-h']);
    assert.equal((await pending()).get(proposed), sha256(jobPath(proposed)));
});

test('request_owner_approval approves nothing, and the daemon never runs the job', async () => {
    const hash = (await pending()).get(proposed);
    const ledger = path.join(support, 'ledger.json');
    const before = readOrNull(ledger);
    const result = await call('request_owner_approval', { label: proposed, sha256: hash });
    assert.equal(result.isError, true);
    assert.equal(result.json.error.code, 'unapproved', result.text);
    assert.deepEqual(readOrNull(ledger), before);
    assert.equal((await pending()).get(proposed), hash);

    for (const tool of ['run_now', 'kickstart_job']) {
        const start = await call(tool, { label: proposed });
        assert.equal(start.isError, true, `${tool}: ${start.text}`);
    }
    assert.equal(fs.existsSync(marker()), false);
    const runs = fs.existsSync(path.join(support, 'runs.jsonl'))
        ? fs.readFileSync(path.join(support, 'runs.jsonl'), 'utf8') : '';
    assert.ok(!runs.includes(proposed), runs);
});

test('edit_schedule of an approved job leaves it unapproved', async () => {
    const label = 'com.example.owner-approved';
    const proposal = await call('propose_job', { label, program: '/bin/echo', every: '1h' });
    assert.equal(proposal.isError, false, proposal.text);
    owner('ledger', 'resign');
    owner('approve', label, '--sha256', sha256(jobPath(label)));
    assert.equal((await pending()).has(label), false);

    const edit = await call('edit_schedule', { label, every: '2h' });
    assert.equal(edit.isError, false, edit.text);
    assert.equal(JSON.parse(fs.readFileSync(jobPath(label), 'utf8')).triggers.interval, 7200);
    assert.equal((await pending()).get(label), sha256(jobPath(label)));
});

test('import_plist with dryRun previews the restic job and writes nothing', async () => {
    const jobs = listing(path.join(support, 'jobs'));
    const ledger = readOrNull(path.join(support, 'ledger.json'));
    const result = await call('import_plist', { path: resticPlist, dryRun: true });
    assert.equal(result.isError, false, result.text);
    assert.equal(result.json.action, 'dryRun', result.text);
    assert.deepEqual(listing(path.join(support, 'jobs')), jobs);
    assert.deepEqual(readOrNull(path.join(support, 'ledger.json')), ledger);
});
