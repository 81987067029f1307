// The official MCP TypeScript client against qivo-mcp over stdio, with qivo-bridge-peer playing the
// running app:
//   node stdio-session.mjs QIVO_MCP QIVO_BRIDGE_PEER
// Exits 0 when every step holds; otherwise names the step that broke and exits 1.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmod, mkdir, mkdtemp, rename, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

const [binary, peerBinary] = process.argv.slice(2);
if (!binary || !peerBinary) {
  console.error("usage: node stdio-session.mjs QIVO_MCP QIVO_BRIDGE_PEER");
  process.exit(2);
}

const everything = { version: 1, enabled: true, allowTaskWrites: true, allowMeetingWrites: true };
const hintNames = ["destructiveHint", "idempotentHint", "openWorldHint", "readOnlyHint"];

function withDeadline(promise, ms, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// The application-support folder as the app lays it out: a private MCP folder and settings file.
async function makeSupport() {
  const support = await mkdtemp(join(tmpdir(), "qivo-interop-"));
  await mkdir(join(support, "MCP"), { mode: 0o700 });
  await chmod(join(support, "MCP"), 0o700);
  return support;
}

// Replaces the settings file in one rename, as the app does, so the helper never reads half a file.
async function writeAccess(support, settings) {
  const temporary = join(support, "MCP", ".access.json.new");
  await writeFile(temporary, JSON.stringify(settings), { mode: 0o600 });
  await chmod(temporary, 0o600);
  await rename(temporary, join(support, "MCP", "access.json"));
}

function startPeer(support) {
  const peer = spawn(peerBinary, ["--app-support", support], { stdio: ["ignore", "pipe", "inherit"] });
  const ready = new Promise((resolve, reject) => {
    peer.once("error", reject);
    peer.once("exit", (code) => reject(new Error(`qivo-bridge-peer exited with ${code}`)));
    createInterface({ input: peer.stdout }).on("line", (line) => {
      if (line.trim() === "ready") resolve();
    });
  });
  return { peer, ready: withDeadline(ready, 10000, "qivo-bridge-peer ready") };
}

// Resolves at the next tools/list_changed notification.
function listChanges(client) {
  let waiting = [];
  let count = 0;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    count += 1;
    const resolvers = waiting;
    waiting = [];
    for (const resolve of resolvers) resolve();
  });
  return {
    next: (what) => withDeadline(new Promise((resolve) => waiting.push(resolve)), 5000, what),
    count: () => count,
  };
}

async function step(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (error) {
    console.log(`FAIL ${name}`);
    throw error;
  }
}

const support = await makeSupport();
await writeAccess(support, everything);
const { peer, ready } = startPeer(support);
let client;
let failed = false;
try {
  await ready;
  const transport = new StdioClientTransport({
    command: binary,
    args: ["--app-support", support],
    stderr: "inherit",
  });
  client = new Client({ name: "qivo-interop", version: "1.0.0" });
  const changes = listChanges(client);

  await step("initialize: identity and capabilities", async () => {
    await withDeadline(client.connect(transport), 10000, "connect");
    assert.deepEqual(client.getServerVersion(), { name: "qivo", version: "1.3.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true } });
  });

  await step("ping", async () => {
    assert.deepEqual(await client.ping(), {});
  });

  await step("tools/list: 37 tools with hints and object schemas", async () => {
    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    assert.equal(tools.length, 37);
    assert.equal(new Set(tools.map((tool) => tool.name)).size, 37);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, "object", tool.name);
      assert.equal(typeof tool.description, "string", tool.name);
      assert.deepEqual(Object.keys(tool.annotations).sort(), hintNames, tool.name);
      for (const hint of hintNames) assert.equal(typeof tool.annotations[hint], "boolean", tool.name);
    }
    const status = tools.find((tool) => tool.name === "qivo_get_status");
    assert.deepEqual(status.annotations, {
      readOnlyHint: true,
      destructiveHint: true,
      idempotentHint: true,
      openWorldHint: false,
    });
  });

  await step("tools/call qivo_get_status", async () => {
    const result = await client.callTool({ name: "qivo_get_status", arguments: {} });
    assert.equal(result.isError, false);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    assert.equal(typeof result.structuredContent, "object");
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  });

  await step("tools/call of an unknown tool is an error result", async () => {
    const result = await client.callTool({ name: "qivo_no_such_tool", arguments: {} });
    assert.equal(result.isError, true);
    assert.equal(result.structuredContent.error.code, "unknown_tool");
    assert.equal(result.structuredContent.error.message, "qivo_no_such_tool");
    assert.equal(result.structuredContent.error.retryable, false);
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  });

  await step("tools/call of a forwarded tool reaches the app", async () => {
    const result = await client.callTool({ name: "qivo_list_summary_models", arguments: {} });
    assert.equal(result.isError, false, JSON.stringify(result));
    assert.equal(result.structuredContent.tool, "qivo_list_summary_models");
  });

  await step("tools/list_changed when the tasks module is switched off, and back on", async () => {
    const off = changes.next("list_changed after switching tasks off");
    await writeAccess(support, { ...everything, modules: { meetings: true, tasks: false } });
    await off;
    const { tools } = await client.listTools();
    assert.ok(tools.length > 0 && tools.length < 37, `${tools.length} tools`);
    assert.ok(tools.every((tool) => !tool.name.includes("_task")));

    const on = changes.next("list_changed after switching tasks on");
    await writeAccess(support, everything);
    await on;
    assert.equal((await client.listTools()).tools.length, 37);
    assert.equal(changes.count(), 2);
  });
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  await client?.close().catch(() => {});
  peer.kill("SIGTERM");
  await rm(support, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
