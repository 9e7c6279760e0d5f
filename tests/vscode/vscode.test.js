// The editor's debugging, as .vscode/ sets it up: the board started as the task "ev40: run --gdb"
// starts it, and the launch configurations' attach, LLDB's through its debug adapter (Debian's
// lldb-vscode, the one .vscode/settings.json names) spoken to as the editor speaks to it, gdb's
// with gdb-multiarch. Run by ctest, which sets EV40_SOURCE and EV40_BUILD (the build folder, for
// ${workspaceFolder}/build). Each session's messages are written to dap-*.log in the current
// folder.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { DapClient } = require('./dap_client.js');

const source = process.env.EV40_SOURCE;
const build = process.env.EV40_BUILD;
const purchase = path.join(__dirname, 'purchase.yaml');
const tasks = JSON.parse(fs.readFileSync(path.join(source, '.vscode/tasks.json'), 'utf8')).tasks;
const launch = JSON.parse(fs.readFileSync(path.join(source, '.vscode/launch.json'), 'utf8')).configurations;
const settings = JSON.parse(fs.readFileSync(path.join(source, '.vscode/settings.json'), 'utf8'));
const runTask = tasks.find((t) => t.label === 'ev40: run --gdb');
const kPort = '1234';  // the port the task and the configurations agree on

// The editor's variables in a value of the .vscode files, the build folder being this one.
function expand(value) {
  if (typeof value === 'string')
    return value.replaceAll('${workspaceFolder}/build', build).replaceAll('${workspaceFolder}', source);
  if (Array.isArray(value)) return value.map(expand);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, expand(v)]));
  return value;
}

// The board as the task starts it, on a port of the system's choice, `extra` arguments after
// the task's: its process, the port, its exit and its standard error so far.
async function startBoard(extra = []) {
  const args = expand(runTask.args).map((a) => (a === kPort ? '0' : a)).concat(extra);
  const child = spawn(expand(runTask.command), args, { cwd: source, stdio: ['ignore', 'pipe', 'pipe'] });
  const board = { child, stderr: '', stdout: '' };
  board.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.stdout.on('data', (chunk) => { board.stdout += chunk; });
  board.port = await new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      board.stderr += chunk;
      const m = /gdb: listening on 127\.0\.0\.1:(\d+)/.exec(board.stderr);
      if (m) resolve(m[1]);
    });
    child.on('exit', () => reject(new Error(`ev40 ended before it listened: ${board.stderr}`)));
  });
  return board;
}

function configuration(type, port) {
  const config = launch.find((c) => c.type === type);
  assert.ok(config, `a launch configuration of type ${type}`);
  assert.equal(config.preLaunchTask, runTask.label);
  return JSON.parse(JSON.stringify(expand(config)).replaceAll(`:${kPort}`, `:${port}`));
}

// initialize, attach with the LLDB configuration, the function breakpoints once the adapter
// says it is initialized, configurationDone: what the editor sends when the session starts.
// The stop at entry.
async function attachLldb(dap, port, functionBreakpoints) {
  const config = configuration('lldb-dap', port);
  const capabilities = await dap.request('initialize', {
    clientID: 'vscode', clientName: 'Visual Studio Code', adapterID: config.type, pathFormat: 'path',
    linesStartAt1: true, columnsStartAt1: true, supportsVariableType: true, supportsVariablePaging: true,
    supportsRunInTerminalRequest: false, locale: 'en',
  });
  const attached = dap.request('attach', config);
  await dap.event('initialized');
  const set = await dap.request('setFunctionBreakpoints', { breakpoints: functionBreakpoints.map((name) => ({ name })) });
  await dap.request('configurationDone', {});
  await attached;
  return { capabilities, breakpoints: set.breakpoints, entry: await dap.event('stopped') };
}

async function session(name, body) {
  const dap = new DapClient(settings['lldb-dap.executable-path']);
  try {
    await body(dap);
  } catch (error) {
    error.message += `\nadapter's stderr: ${dap.stderr}\nsession in dap-${name}.log`;
    throw error;
  } finally {
    fs.writeFileSync(`dap-${name}.log`, dap.transcript() + '\n');
    dap.close();
  }
}

test('LLDB through its debug adapter: held at main, a breakpoint at calculoTotal, its stack and variables, continue, disconnect', async () => {
  const board = await startBoard(['--script', purchase]);
  try {
    await session('breakpoint', async (dap) => {
      const { breakpoints, entry } = await attachLldb(dap, board.port, ['calculoTotal']);
      assert.equal(breakpoints.length, 1);
      assert.equal(breakpoints[0].verified, true, JSON.stringify(breakpoints));

      const stack = async (threadId) => (await dap.request('stackTrace', { threadId, startFrame: 0, levels: 20 })).stackFrames;
      const { threadId } = entry;
      let frames = await stack(threadId);
      assert.match(frames[0].name, /^main\b/);
      assert.equal(path.basename(frames[0].source.path), 'proyecto.cpp');

      await dap.request('continue', { threadId });
      const hit = await dap.event('stopped', (b) => b.reason === 'breakpoint');
      frames = await stack(hit.threadId);
      assert.match(frames[0].name, /^calculoTotal\b/);
      assert.equal(path.basename(frames[0].source.path), 'proyecto.cpp');
      assert.ok(frames.slice(1).some((f) => /^main\b/.test(f.name)), frames.map((f) => f.name).join(', '));

      // FRESAS at 2160 a kilo, 3350 weighed: the order's first purchase, of 7066. (Not `total`
      // nor `precio`: at -O2 the compiler places main's spilled variables 8 bytes from where its
      // code keeps them, for every debugger.)
      const locals = async (frame) => {
        const { scopes } = await dap.request('scopes', { frameId: frame.id });
        const scope = scopes.find((s) => s.name === 'Locals');
        const { variables } = await dap.request('variables', { variablesReference: scope.variablesReference });
        return Object.fromEntries(variables.map((v) => [v.name, v.value]));
      };
      const inCalculo = await locals(frames[0]);
      assert.equal(inCalculo.coste, '7066', JSON.stringify(inCalculo));
      const inMain = await locals(frames.find((f) => /^main\b/.test(f.name)));
      assert.equal(inMain.weight, '3350', JSON.stringify(inMain));
      assert.equal(inMain.numProd, '1', JSON.stringify(inMain));

      await dap.request('continue', { threadId });
      await dap.request('disconnect', { terminateDebuggee: false });
      assert.equal((await dap.exited).code, 0);
    });
    // Detached, the board finished the purchase on its own.
    const end = await board.exited;
    assert.equal(end.code, 0, board.stderr);
    assert.match(board.stderr, /purchase\.yaml passed/);
    assert.match(board.stdout, /1 FRESAS\t+3\.27\t+6\.90/);
  } finally {
    board.child.kill('SIGKILL');
  }
});

test('stopping the debuggee from the editor, the board running, kills it: LLDB told it exited by signal 9, ev40 ended', async () => {
  const board = await startBoard();
  try {
    await session('kill', async (dap) => {
      const { capabilities, entry } = await attachLldb(dap, board.port, []);
      assert.equal(capabilities.supportTerminateDebuggee, true);
      await dap.request('continue', { threadId: entry.threadId });  // stopped while it runs
      await dap.request('disconnect', { terminateDebuggee: true });
      assert.equal((await dap.event('exited', () => true, 10000)).exitCode, 9);
    });
    assert.equal((await board.exited).code, 0, board.stderr);
  } finally {
    board.child.kill('SIGKILL');
  }
});

test('the gdb configuration: gdb-multiarch with its setup commands attached at its address, held at main', async () => {
  const board = await startBoard();
  try {
    const config = configuration('cppdbg', board.port);
    assert.equal(config.stopAtConnect, true);
    const commands = config.setupCommands.filter((c) => !c.text.startsWith('-')).map((c) => c.text);
    commands.push(`target remote ${config.miDebuggerServerAddress}`, 'bt', 'ev40 history', 'kill');
    const gdb = spawnSync(config.miDebuggerPath, ['-nx', '-batch', ...commands.flatMap((c) => ['-ex', c]), config.program],
      { cwd: config.cwd, encoding: 'utf8', timeout: 60000 });
    const out = gdb.stdout + gdb.stderr;
    assert.match(out, /#0 +main \(\) at .*proyecto\.cpp:\d+/, out);
    assert.match(out, /history: /, out);  // ev40.py's commands are there
    assert.equal((await board.exited).code, 0, board.stderr);
  } finally {
    board.child.kill('SIGKILL');
  }
});
