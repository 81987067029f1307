// Every client configuration in examples/clients, read as its client reads it and started as its client
// starts it: each file parsed, its variables expanded by its format's rule (a placeholder of another
// format's form is left as it is, as such a client would send it), each stdio server spawned by the
// command it names and each HTTP server asked over HTTP with the headers it names.
//   node client-configs.mjs CLIENTS_DIR README QIVO_MCP QIVO_MCP_TOKEN DEMO_LIBRARY
// The HTTP servers get the helper under systemd-socket-activate on a free port in place of the
// configured one (skipped where that tool is missing). Exits 0 when every server answers.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, delimiter, dirname, join } from "node:path";
import { createInterface } from "node:readline";

const [clientsDir, readme, binary, tokenTool, demoLibrary] = process.argv.slice(2);
const token = "QIVO_MCP_TOKEN";

// The formats: where the servers sit and how a variable is written. The form of the other one is the
// mistake to catch: a client sends it literally and gets 401.
const formats = [
  { pattern: /^mcpServers\.[a-z-]+\.json$/, servers: "mcpServers", variable: /\$\{([A-Z_]+)\}/g },
  { pattern: /^mcpServers\.[a-z-]+-env\.json$/, servers: "mcpServers", variable: /\$\{env:([A-Z_]+)\}/g },
  { pattern: /^vscode\.mcp\.json$/, servers: "servers", variable: /\$\{env:([A-Z_]+)\}/g },
];
// The most specific pattern wins: "-env" files are also "mcpServers.*.json".
const formatOf = (name) => formats.filter((f) => f.pattern.test(name)).at(-1);

const scratch = mkdtempSync(join(tmpdir(), "qivo-clients-"));
const children = new Set();
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
  rmSync(scratch, { recursive: true, force: true });
});

// The demo library in the default application-support folder of a scratch home, with private modes.
const home = join(scratch, "home");
const support = join(home, "Library/Application Support/Qivo Recorder");
mkdirSync(dirname(support), { recursive: true });
cpSync(join(demoLibrary, "Qivo Recorder"), support, { recursive: true });
chmodSync(join(support, "MCP"), 0o700);
chmodSync(join(support, "MCP/access.json"), 0o600);
const environment = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config") };
// "qivo-mcp" as the configurations name it, found on PATH as a client finds it.
environment.PATH = dirname(binary) + delimiter + environment.PATH;
const tokenFile = execFileSync(tokenTool, ["local"], { env: environment, encoding: "utf8" }).trim();
const variables = { [token]: readFileSync(tokenFile, "utf8") };

function expand(value, format) {
  if (typeof value === "string") return value.replace(format.variable, (whole, name) => variables[name] ?? whole);
  if (Array.isArray(value)) return value.map((item) => expand(item, format));
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, expand(item, format)]));
  }
  return value;
}

function withDeadline(promise, ms, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

const initialize = {
  jsonrpc: "2.0",
  id: 1,
  method: "initialize",
  params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "client-configs", version: "1" } },
};

async function startStdio(server) {
  assert.equal(server.command, "qivo-mcp", "the command is the installed helper's name");
  const child = spawn(server.command, server.args ?? [], {
    env: { ...environment, ...(server.env ?? {}) },
    stdio: ["pipe", "pipe", "inherit"],
  });
  children.add(child);
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const send = (message) => child.stdin.write(JSON.stringify(message) + "\n");
  send(initialize);
  const first = JSON.parse((await withDeadline(lines.next(), 10000, "initialize over stdio")).value);
  assert.equal(first.result?.serverInfo?.name, "qivo", JSON.stringify(first));
  send({ jsonrpc: "2.0", method: "notifications/initialized" });
  send({ jsonrpc: "2.0", id: 2, method: "tools/list" });
  const list = JSON.parse((await withDeadline(lines.next(), 10000, "tools/list over stdio")).value);
  assert.equal(list.result?.tools?.length, 37, JSON.stringify(list).slice(0, 300));
  child.stdin.end();
  const status = await withDeadline(new Promise((resolve) => child.on("exit", resolve)), 10000, "exit");
  children.delete(child);
  assert.equal(status, 0, "the helper exits 0 when its input ends");
  return "initialize, 37 tools";
}

// The helper behind a socket of systemd's making on a free port; resolves with that port.
async function startHelperOverHTTP() {
  for (let attempt = 0; attempt < 10; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 30000);
    const child = spawn(
      "systemd-socket-activate",
      ["-l", `127.0.0.1:${port}`, "--fdname=qivo-mcp", "-E", `HOME=${home}`, "--", binary,
       "--launchd-socket", "qivo-mcp", "--http-token-file", tokenFile],
      { env: environment, stdio: ["ignore", "ignore", "pipe"] },
    );
    children.add(child);
    const listening = await new Promise((resolve) => {
      let text = "";
      child.stderr.on("data", (chunk) => {
        text += chunk;
        if (text.includes("Listening")) resolve(true);
      });
      child.on("exit", () => resolve(false));
    });
    if (listening) return port;
    children.delete(child);
  }
  throw new Error("systemd-socket-activate found no free port");
}

let httpPort;
async function startHTTP(server) {
  const url = new URL(server.url);
  assert.equal(url.protocol, "http:");
  assert.equal(url.hostname, "127.0.0.1", "only 127.0.0.1 passes the Host check");
  assert.equal(url.pathname, "/mcp");
  httpPort ??= await startHelperOverHTTP();
  url.port = String(httpPort);
  const response = await withDeadline(
    fetch(url, {
      method: "POST",
      headers: { ...server.headers, "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
      body: JSON.stringify(initialize),
    }),
    10000,
    "initialize over HTTP",
  );
  const body = await response.text();
  assert.equal(response.status, 200, `HTTP ${response.status}: ${body}`);
  assert.match(body, /"serverInfo":\{"name":"qivo"/);
  return `initialize over HTTP, ${response.status}`;
}

const hasSocketActivate = (() => {
  try {
    execFileSync("systemd-socket-activate", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

const readmeText = readFileSync(readme, "utf8");
const files = readdirSync(clientsDir).filter((name) => name.endsWith(".json")).sort();
assert.ok(files.length > 0, `no configurations in ${clientsDir}`);
let failures = 0;
for (const name of files) {
  try {
    const format = formatOf(name);
    assert.ok(format, "the name names no known format");
    assert.ok(readmeText.includes(name), "the README does not say where this file goes");
    const parsed = JSON.parse(readFileSync(join(clientsDir, name), "utf8"));
    const servers = Object.entries(parsed[format.servers] ?? {});
    assert.ok(servers.length > 0, `no "${format.servers}" entries`);
    for (const [key, raw] of servers) {
      const server = expand(raw, format);
      assert.ok(!JSON.stringify(server).includes("${"), `${key}: a variable not of this format's form stays literal`);
      const kind = server.type ?? (server.command ? "stdio" : "http");
      if (kind === "http" && !hasSocketActivate) {
        console.log(`${name} ${key}: systemd-socket-activate not found, not started`);
        continue;
      }
      const what = kind === "stdio" ? await startStdio(server) : await startHTTP(server);
      console.log(`${name} ${key} (${kind}): ${what}`);
    }
  } catch (error) {
    failures++;
    console.error(`FAIL: ${basename(name)}: ${error.message}`);
  }
}
process.exit(failures === 0 ? 0 : 1);
