// A short MCP session over stdio with qivo-mcp, printed for people to read:
//   node demo-session.mjs QIVO_MCP_BINARY [qivo-mcp arguments...]
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const [binary, ...args] = process.argv.slice(2);
const server = spawn(binary, args, { stdio: ["pipe", "pipe", "inherit"] });
const pending = new Map();
createInterface({ input: server.stdout }).on("line", (line) => {
  const message = JSON.parse(line);
  const resolve = pending.get(message.id);
  if (resolve) {
    pending.delete(message.id);
    resolve(message);
  }
});

let nextId = 0;
function request(method, params) {
  const id = nextId++;
  server.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
  return new Promise((resolve) => pending.set(id, resolve));
}

const timeout = setTimeout(() => {
  console.error("no answer from qivo-mcp within 10 s");
  server.kill();
  process.exit(1);
}, 10000);

const init = await request("initialize", {
  protocolVersion: "2025-11-25",
  capabilities: {},
  clientInfo: { name: "demo", version: "1" },
});
const info = init.result.serverInfo;
console.log(`initialize: server ${info.name} ${info.version}, protocol ${init.result.protocolVersion}`);
server.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");

const list = await request("tools/list", {});
const tools = list.result.tools;
console.log(`tools/list: ${tools.length} tools`);
for (const tool of tools) {
  const hints = tool.annotations.readOnlyHint ? "read" : "change";
  console.log(`  ${tool.name.padEnd(28)} ${hints}`);
}

const status = await request("tools/call", { name: "qivo_get_status", arguments: {} });
console.log("tools/call qivo_get_status:");
console.log(JSON.stringify(JSON.parse(status.result.content[0].text), null, 2));

// The task manager, read from tasks.json: its projects, then one project as a paged snapshot.
const taskProjects = await request("tools/call", { name: "qivo_list_task_projects", arguments: {} });
const projectRows = JSON.parse(taskProjects.result.content[0].text).items;
console.log(`tools/call qivo_list_task_projects: ${projectRows.length} project(s)`);
for (const row of projectRows) {
  console.log(`  ${row.id}  ${row.name}  groups: ${row.groups.map((g) => g.name).join(", ") || "none"}`);
}
if (projectRows.length > 0) {
  const snapshot = await request("tools/call", {
    name: "qivo_get_task_project",
    arguments: { project_id: projectRows[0].id },
  });
  const page = JSON.parse(snapshot.result.content[0].text);
  console.log(
    `tools/call qivo_get_task_project: ${page.total} task(s), ${page.open_count} open, ` +
      `${page.completed_count} done, complete: ${page.complete}`,
  );
  for (const task of page.items) {
    console.log(`  [${task.isDone ? "x" : " "}] ${task.title}  (revision ${task.revision.slice(0, 12)}…)`);
  }
}

clearTimeout(timeout);
server.stdin.end();
