// A short MCP session over stdio with qivo-mcp, printed for people to read: one short summary per
// step, raw JSON only where its shape is the point.
//   [QIVO_DEMO_STEPS=check,tools,status,meetings] node demo-session.mjs QIVO_MCP_BINARY [qivo-mcp arguments...]
// The steps run in the order given; by default tools and status. "check" runs `qivo-mcp --check`
// alone, the others share one session.
import { execFileSync, spawn } from "node:child_process";
import { createInterface } from "node:readline";

const [binary, ...args] = process.argv.slice(2);
const names = (process.env.QIVO_DEMO_STEPS ?? "tools,status").split(",");

// At most `width` characters on one line, so that a long snippet or message stays readable.
const clip = (text, width = 96) => {
  const flat = text.replaceAll("\n", " ");
  return flat.length <= width ? flat : flat.slice(0, width - 1) + "…";
};
const plural = (count, word) => `${count} ${word}${count === 1 ? "" : "s"}`;
const onOff = (value) => (value ? "on" : "off");

// What the app's half of the status says: running with its contract and switches, or why not.
function describeApp(app) {
  if (app.error || app.available === false) {
    const error = app.error ?? {};
    return `not running (${error.code}: "${error.message}"${error.retryable ? ", retryable" : ""})`;
  }
  return (
    `running, contract ${app.contract_version}; its settings: task writes ${onOff(app.task_writes_enabled)}, ` +
    `meeting writes ${onOff(app.meeting_writes_enabled)}`
  );
}

// Names in lines of at most 100 columns under a heading.
function printWrapped(heading, words) {
  let line = `  ${heading}:`;
  for (const word of words) {
    if (line.length + word.length + 1 > 100) {
      console.log(line);
      line = " ".repeat(heading.length + 3);
    }
    line += ` ${word}`;
  }
  console.log(line);
}

// The capabilities once: the app reports its own beside ours, shown apart only where they differ.
function printCapabilities(status) {
  const capabilities = status.capabilities ?? {};
  const entries = Object.entries(capabilities);
  const appCapabilities = status.app?.capabilities;
  const same = appCapabilities && JSON.stringify(appCapabilities) === JSON.stringify(capabilities);
  printWrapped(
    `capabilities${same ? " (the app's are the same)" : ""}`,
    entries.filter(([, value]) => value === true).map(([key]) => key),
  );
  printWrapped("limits", entries.filter(([, value]) => typeof value === "number").map(([k, v]) => `${k}=${v}`));
  const off = entries.filter(([, value]) => value === false).map(([key]) => key);
  if (off.length > 0) printWrapped("not offered", off);
  if (appCapabilities && !same) console.log(`  the app's capabilities: ${JSON.stringify(appCapabilities)}`);
}

// The check mode: one JSON line, which the demo reads back as a few facts.
function check() {
  const line = execFileSync(binary, [...args, "--check"], { encoding: "utf8" });
  const { status, tools_count: tools } = JSON.parse(line);
  console.log(`qivo-mcp --check: one JSON line of ${line.trim().length} characters; in short:`);
  console.log(`  app: ${describeApp(status.app)}`);
  console.log(
    `  ${tools} tools available, contract ${status.contract_version}, modules: ` +
      Object.entries(status.modules).map(([key, value]) => `${key} ${onOff(value)}`).join(", "),
  );
}

if (names[0] === "check") {
  check();
  names.shift();
  if (names.length === 0) process.exit(0);
}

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
    const tools = (await request("tools/list", {})).result.tools;
    const reads = tools.filter((tool) => tool.annotations.readOnlyHint).map((tool) => tool.name);
    const changes = tools.filter((tool) => !tool.annotations.readOnlyHint).map((tool) => tool.name);
    console.log(`tools/list: ${tools.length} tools, ${reads.length} that read, ${changes.length} that change`);
    printWrapped("read", reads);
    printWrapped("change", changes);
  },
  async status() {
    const status = await callTool("qivo_get_status", {});
    console.log(`tools/call qivo_get_status: helper ${status.mcp_version}, contract ${status.contract_version}`);
    console.log(`  app: ${describeApp(status.app)}`);
    console.log(
      `  this connection: task writes ${onOff(status.task_writes_available)}, meeting writes ` +
        `${onOff(status.meeting_writes_available)}`,
    );
    printCapabilities(status);
  },
  // Read from the library files alone: the meetings, then the first page of the newest one's summary.
  async meetings() {
    const page = await callTool("qivo_list_meetings", {});
    console.log(`tools/call qivo_list_meetings: ${plural(page.total, "meeting")}, newest first`);
    for (const meeting of page.items) {
      console.log(`  ${meeting.createdAt}  ${meeting.title}  (${meeting.id})`);
    }
    const newest = page.items[0];
    const summary = await callTool("qivo_get_summary", { meeting_id: newest.id, limit: 1 });
    console.log(`tools/call qivo_get_summary "${newest.title}", part 1 of ${summary.total}:`);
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
  // A phrase found across the meetings' titles, transcripts and summaries and the tasks, read afresh;
  // "total" counts every hit, a page holds at most "limit", and next_cursor fetches the rest.
  async search() {
    const show = (hit) => {
      const who = hit.speaker_name ? `${hit.speaker_name}: ` : "";
      console.log(`  ${hit.kind.padEnd(10)} ${hit.title}  | ${clip(who + hit.snippet, 70)}`);
    };
    let page = await callTool("qivo_search", { query: "notes", limit: 4 });
    console.log(
      `tools/call qivo_search "notes" limit=4: ${plural(page.total, "hit")} in all (${page.search_mode}), ` +
        `${page.items.length} on this page`,
    );
    page.items.forEach(show);
    while (page.next_cursor) {
      page = await callTool("qivo_search", { query: "notes", limit: 4, cursor: page.next_cursor });
      console.log(`tools/call qivo_search with next_cursor: ${page.items.length} more`);
      page.items.forEach(show);
    }
  },
  // A meeting followed while it is recorded: the app's sessions, the draft so far, then new lines as
  // the journal grows, until the app reports the recording stopped.
  async live() {
    const sessions = await callTool("qivo_list_live_sessions", {});
    console.log(`tools/call qivo_list_live_sessions: ${plural(sessions.items.length, "session")}`);
    for (const item of sessions.items) console.log(`  ${item.meeting_id}  ${item.state}`);
    if (sessions.items.length === 0) return;
    const session_id = sessions.items[0].meeting_id;
    // The local microphone's voice is "me"; the library names it, or a fixed label stands in.
    const show = (event) => {
      const segment = event.segment;
      const local = segment?.speaker_identity === "local_participant" ? " (local voice)" : "";
      const line = event.type === "gap" ? "(pause)" : `${segment.speaker_name}${local}: ${segment.text}`;
      console.log(`  #${event.sequence}  ${line}`);
    };
    let page = await callTool("qivo_get_live_snapshot", { session_id, limit: 2 });
    console.log(`tools/call qivo_get_live_snapshot: ${plural(page.events.length, "line")} so far`);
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
    console.log(`tools/call qivo_list_task_projects: ${plural(projects.length, "project")}`);
    for (const row of projects) {
      console.log(`  ${row.id}  ${row.name}  groups: ${row.groups.map((g) => g.name).join(", ") || "none"}`);
    }
    if (projects.length === 0) return;
    const page = await callTool("qivo_get_task_project", { project_id: projects[0].id });
    console.log(
      `tools/call qivo_get_task_project: ${plural(page.total, "task")}, ${page.open_count} open, ` +
        `${page.completed_count} done, complete: ${page.complete}`,
    );
    for (const task of page.items) {
      console.log(`  [${task.isDone ? "x" : " "}] ${task.title}  (revision ${task.revision.slice(0, 12)}…)`);
    }
  },
};
for (const name of names) await steps[name]();

clearTimeout(timeout);
server.stdin.end();
