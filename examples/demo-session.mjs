// A short MCP session over stdio with qivo-mcp, printed for people to read:
//   [QIVO_DEMO_STEPS=tools,status,meetings] node demo-session.mjs QIVO_MCP_BINARY [qivo-mcp arguments...]
// The steps run in the order given; by default tools and status.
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

async function callTool(name, args) {
  const answer = await request("tools/call", { name, arguments: args });
  return JSON.parse(answer.result.content[0].text);
}

const steps = {
  async tools() {
    const list = await request("tools/list", {});
    const tools = list.result.tools;
    console.log(`tools/list: ${tools.length} tools`);
    for (const tool of tools) {
      const hints = tool.annotations.readOnlyHint ? "read" : "change";
      console.log(`  ${tool.name.padEnd(28)} ${hints}`);
    }
  },
  async status() {
    const status = await callTool("qivo_get_status", {});
    console.log("tools/call qivo_get_status:");
    console.log(JSON.stringify(status, null, 2));
  },
  // Read from the library files alone: the meetings, then the first page of the newest one's summary.
  async meetings() {
    const page = await callTool("qivo_list_meetings", {});
    console.log(`tools/call qivo_list_meetings: ${page.total} meetings, newest first`);
    for (const meeting of page.items) {
      console.log(`  ${meeting.createdAt}  ${meeting.title}  (${meeting.id})`);
    }
    const newest = page.items[0];
    const summary = await callTool("qivo_get_summary", { meeting_id: newest.id, limit: 1 });
    console.log(`tools/call qivo_get_summary "${newest.title}", part 0 of ${summary.total}:`);
    for (const line of summary.items[0].text.split("\n")) console.log(`  | ${line}`);
  },
  // The newest meeting's accepted transcript in the compact text form: the page's facts, then its lines.
  async transcript() {
    const newest = (await callTool("qivo_list_meetings", { limit: 1 })).items[0];
    const answer = await request("tools/call", {
      name: "qivo_get_transcript",
      arguments: { meeting_id: newest.id, format: "text" },
    });
    const [facts, text] = answer.result.content.map((item) => item.text);
    const page = JSON.parse(facts);
    const names = page.participants.map((p) => p.name).join(", ");
    console.log(
      `tools/call qivo_get_transcript "${newest.title}" format=text: ${page.total_chars} characters, ` +
        `complete: ${page.complete}, speakers: ${names}`,
    );
    for (const line of text.split("\n")) console.log(`  | ${line}`);
  },
  // A phrase found across the meetings' titles, transcripts and summaries and the tasks, read afresh.
  async search() {
    const page = await callTool("qivo_search", { query: "notes", limit: 5 });
    console.log(`tools/call qivo_search "notes": ${page.total} hit(s), ${page.search_mode}`);
    for (const hit of page.items) {
      const who = hit.speaker_name ? `${hit.speaker_name}: ` : "";
      console.log(`  ${hit.kind.padEnd(10)} ${hit.title}  | ${who}${hit.snippet.replaceAll("\n", " ")}`);
    }
  },
  // A meeting followed while it is recorded: the app's sessions, the draft so far, then new lines as
  // the journal grows, until the app reports the recording stopped.
  async live() {
    const sessions = await callTool("qivo_list_live_sessions", {});
    console.log(`tools/call qivo_list_live_sessions: ${sessions.items.length} session(s)`);
    for (const item of sessions.items) console.log(`  ${item.meeting_id}  ${item.state}`);
    if (sessions.items.length === 0) return;
    const session_id = sessions.items[0].meeting_id;
    const show = (event) => {
      const line = event.type === "gap" ? "(pause)" : `${event.segment.speaker_name}: ${event.segment.text}`;
      console.log(`  #${event.sequence}  ${line}`);
    };
    let page = await callTool("qivo_get_live_snapshot", { session_id, limit: 2 });
    console.log(`tools/call qivo_get_live_snapshot: ${page.events.length} line(s) so far`);
    page.events.forEach(show);
    let stopped = false;
    for (let round = 0; round < 100; round++) {
      page = await callTool("qivo_read_live_events", {
        session_id,
        after_cursor: page.next_cursor,
        wait_ms: stopped ? 0 : 2000,
      });
      if (page.events.length > 0) console.log(`tools/call qivo_read_live_events: ${page.events.length} new`);
      page.events.forEach(show);
      if (stopped && page.events.length === 0 && !page.has_more) break;
      stopped ||= page.live_state?.state === "stopped";
    }
    console.log(`live state: ${page.live_state?.state}, authoritative: ${page.state_authoritative}`);
  },
  // The task manager, read from tasks.json: its projects, then one project as a paged snapshot.
  async tasks() {
    const projects = (await callTool("qivo_list_task_projects", {})).items;
    console.log(`tools/call qivo_list_task_projects: ${projects.length} project(s)`);
    for (const row of projects) {
      console.log(`  ${row.id}  ${row.name}  groups: ${row.groups.map((g) => g.name).join(", ") || "none"}`);
    }
    if (projects.length === 0) return;
    const page = await callTool("qivo_get_task_project", { project_id: projects[0].id });
    console.log(
      `tools/call qivo_get_task_project: ${page.total} task(s), ${page.open_count} open, ` +
        `${page.completed_count} done, complete: ${page.complete}`,
    );
    for (const task of page.items) {
      console.log(`  [${task.isDone ? "x" : " "}] ${task.title}  (revision ${task.revision.slice(0, 12)}…)`);
    }
  },
};
for (const name of (process.env.QIVO_DEMO_STEPS ?? "tools,status").split(",")) await steps[name]();

clearTimeout(timeout);
server.stdin.end();
