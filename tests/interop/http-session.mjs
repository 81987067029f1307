// The official MCP TypeScript client against qivo-mcp in HTTP mode over streamable HTTP, started by
// systemd-socket-activate as a socket-activated service would be, with qivo-bridge-peer playing the
// running app and the token made by qivo-mcp-token:
//   node http-session.mjs QIVO_MCP QIVO_BRIDGE_PEER QIVO_MCP_TOKEN
// Exits 0 when every step holds; otherwise names the step that broke and exits 1.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [binary, peerBinary, tokenBinary] = process.argv.slice(2);
if (!binary || !peerBinary || !tokenBinary) {
  console.error("usage: node http-session.mjs QIVO_MCP QIVO_BRIDGE_PEER QIVO_MCP_TOKEN");
  process.exit(2);
}

function withDeadline(promise, ms, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Resolves when the child prints a line that passes the test on the given stream.
function lineFrom(stream, test, what) {
  return withDeadline(
    new Promise((resolve) => {
      createInterface({ input: stream }).on("line", (line) => {
        if (test(line)) resolve();
      });
    }),
    10000,
    what,
  );
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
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

const support = await mkdtemp(join(tmpdir(), "qivo-interop-http-"));
await mkdir(join(support, "MCP"), { mode: 0o700 });
await chmod(join(support, "MCP"), 0o700);
await writeFile(
  join(support, "MCP", "access.json"),
  JSON.stringify({ version: 1, enabled: true, allowTaskWrites: true, allowMeetingWrites: true }),
  { mode: 0o600 },
);

const tokenFile = execFileSync(tokenBinary, ["--app-support", support, "interop"], { encoding: "utf8" }).trim();
const token = await readFile(tokenFile, "utf8");
const port = await freePort();

const peer = spawn(peerBinary, ["--app-support", support], { stdio: ["ignore", "pipe", "inherit"] });
const helper = spawn(
  "systemd-socket-activate",
  [
    "-l",
    `127.0.0.1:${port}`,
    "--fdname=qivo-mcp",
    binary,
    "--app-support",
    support,
    "--launchd-socket",
    "qivo-mcp",
    "--http-token-identity",
    "interop",
  ],
  { stdio: ["ignore", "pipe", "pipe"] },
);
let helperOutput = "";
helper.stdout.on("data", (chunk) => (helperOutput += chunk));
const listening = lineFrom(helper.stderr, (line) => line.startsWith("Listening on"), "systemd-socket-activate");
helper.stderr.on("data", (chunk) => (helperOutput += chunk));

const url = new URL(`http://127.0.0.1:${port}/mcp`);
const connectWith = async (bearer) => {
  const client = new Client({ name: "qivo-interop-http", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  await withDeadline(client.connect(transport), 10000, "connect");
  return client;
};

let client;
let failed = false;
try {
  await lineFrom(peer.stdout, (line) => line.trim() === "ready", "qivo-bridge-peer ready");
  await listening;

  await step("initialize over HTTP: identity, listChanged false", async () => {
    client = await connectWith(token);
    assert.deepEqual(client.getServerVersion(), { name: "qivo", version: "1.3.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  });

  await step("ping", async () => {
    assert.deepEqual(await client.ping(), {});
  });

  await step("tools/list: 37 tools", async () => {
    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    assert.equal(tools.length, 37);
    for (const tool of tools) assert.equal(tool.inputSchema.type, "object", tool.name);
  });

  await step("tools/call of a local read", async () => {
    const result = await client.callTool({ name: "qivo_list_projects", arguments: {} });
    assert.equal(result.isError, false, JSON.stringify(result));
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  });

  await step("tools/call of a forwarded tool reaches the app", async () => {
    const result = await client.callTool({ name: "qivo_list_summary_models", arguments: {} });
    assert.equal(result.isError, false, JSON.stringify(result));
    assert.equal(result.structuredContent.tool, "qivo_list_summary_models");
  });

  await step("a wrong token is refused with 401", async () => {
    await assert.rejects(connectWith("0".repeat(64)), (error) => error.code === 401);
  });

  await step("the token appears in no output of the helper", async () => {
    assert.equal(helperOutput.includes(token), false);
  });
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  await client?.close().catch(() => {});
  helper.kill("SIGTERM");
  peer.kill("SIGTERM");
  await rm(support, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
