// Two sessions, alice and bob, each a `vesk mcp` server driven by the
// official MCP client over standard input and output, hold a conversation:
// they list, send, read with a wait, ask and answer, hear of new messages
// through an inbox subscription, cancel a wait (which takes nothing), and
// talk with a plain vesk run from a shell. Then the errors a client can make,
// after each of which the server still answers a ping, and the end of a
// session, which takes its perch offline.
//
// node conversation.mjs VESK [EMULATOR]   (KELV_HOME: a fresh home)
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import {
  McpError,
  ResourceUpdatedNotificationSchema,
  EmptyResultSchema,
} from "@modelcontextprotocol/sdk/types.js";

const [vesk, emulator] = process.argv.slice(2);
if (!vesk || !process.env.KELV_HOME) {
  console.error("usage: KELV_HOME=DIR node conversation.mjs VESK [EMULATOR]");
  process.exit(2);
}
const run = promisify(execFile);
const program = emulator ? [emulator, vesk] : [vesk];
const patience = 60_000;

// vesk as a shell runs it; its JSON outcome.
async function shell(...args) {
  const { stdout } = await run(program[0], [...program.slice(1), ...args], {
    env: { ...process.env, VESK: "" },
  });
  return JSON.parse(stdout);
}

async function session(id) {
  const transport = new StdioClientTransport({
    command: program[0],
    args: [...program.slice(1), "mcp", "--id", id],
    env: { ...process.env, VESK: "" },
    stderr: "pipe",
  });
  const client = new Client({ name: `kelv-test-${id}`, version: "1.0.0" });
  await client.connect(transport);
  client.updated = [];
  client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => {
    client.updated.push(n.params.uri);
  });
  return client;
}

// Waits until check() holds, looking every 20 ms.
async function until(what, check) {
  const give_up = Date.now() + patience;
  for (;;) {
    if (await check()) return;
    if (Date.now() > give_up) throw new Error(`never: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function call(client, name, args = {}, options = {}) {
  return client.callTool({ name, arguments: args }, undefined, { timeout: patience, ...options });
}

const alice = await session("alice");
const bob = await session("bob");

// What the tools are, and who the session is.
const tools = (await alice.listTools()).tools.map((t) => t.name).sort();
assert.deepEqual(tools, ["ask", "list_perches", "read_messages", "send_message", "whoami"]);
let r = await call(alice, "whoami");
assert.deepEqual(r.structuredContent, { vesk_id: "alice", is_live: true });

// Both perches are hosted while their sessions last.
r = await call(alice, "list_perches", { online_only: true });
assert.deepEqual(r.structuredContent.online.map((p) => p.id).sort(), ["alice", "bob"]);

// A subscriber hears of a message as it is stored.
const inbox = "vesk://bob/inbox";
await bob.subscribeResource({ uri: inbox });
r = await call(alice, "send_message", { to: "bob", body: "hello bob" });
assert.deepEqual(r.structuredContent, { target: "bob", status: "sent", queued: false });
assert.equal(r.isError, false);
await until("bob hears of the message", () => bob.updated.includes(inbox));
const shown = JSON.parse((await bob.readResource({ uri: inbox })).contents[0].text);
assert.deepEqual(shown.messages.map((m) => m.body), ["hello bob"]);
r = await call(bob, "read_messages");
assert.equal(r.structuredContent.id, "bob");
assert.deepEqual(
  r.structuredContent.messages.map((m) => [m.from, m.body]),
  [["alice", "hello bob"]],
);

// A read that waits gets the message sent meanwhile.
const waiting = call(bob, "read_messages", { wait_seconds: 60 });
await new Promise((resolve) => setTimeout(resolve, 300));
await call(alice, "send_message", { to: "bob", body: "are you there?" });
r = await waiting;
assert.deepEqual(r.structuredContent.messages.map((m) => m.body), ["are you there?"]);

// A wait with nothing coming reports its progress and ends empty.
const progress = [];
r = await call(bob, "read_messages", { wait_seconds: 2.5 }, { onprogress: (p) => progress.push(p) });
assert.deepEqual(r.structuredContent.messages, []);
assert.ok(progress.length >= 1, "no progress was reported");

// A question and its answer.
const asked = call(alice, "ask", { to: "bob", body: "lunch at one?", timeout_seconds: 60 });
await until("the question arrives", async () => {
  const shown = JSON.parse((await bob.readResource({ uri: inbox })).contents[0].text);
  return shown.messages.length === 1;
});
r = await call(bob, "read_messages");
assert.deepEqual(r.structuredContent.messages.map((m) => m.body), ["lunch at one?"]);
await call(bob, "send_message", { to: "alice", body: "yes, at one" });
r = await asked;
assert.deepEqual(r.structuredContent, {
  target: "bob",
  status: "sent_and_replied",
  reply: "yes, at one",
});

// A cancelled wait takes nothing: the message sent after the cancellation
// is still there for the next read.
const abort = new AbortController();
const cancelled = call(bob, "read_messages", { wait_seconds: 60 }, { signal: abort.signal });
await new Promise((resolve) => setTimeout(resolve, 300));
abort.abort("changed my mind");
await assert.rejects(cancelled);
await call(alice, "send_message", { to: "bob", body: "after the cancel" });
await new Promise((resolve) => setTimeout(resolve, 2500)); // past the wait's slice
r = await call(bob, "read_messages");
assert.deepEqual(r.structuredContent.messages.map((m) => m.body), ["after the cancel"]);

// A cancelled ask lets go of what it reserved at once: its target's next
// message is for the session's reads again, not held for the ask.
const abortAsk = new AbortController();
const cancelledAsk = call(
  alice,
  "ask",
  { to: "bob", body: "a quick question", timeout_seconds: 600 },
  { signal: abortAsk.signal },
);
await until("the quick question arrives", async () => {
  const shown = JSON.parse((await bob.readResource({ uri: inbox })).contents[0].text);
  return shown.messages.length === 1;
});
abortAsk.abort("never mind");
await assert.rejects(cancelledAsk);
await call(bob, "read_messages");
await call(bob, "send_message", { to: "alice", body: "an answer nobody awaits" });
r = await call(alice, "read_messages", { wait_seconds: 30 });
assert.deepEqual(r.structuredContent.messages.map((m) => m.body), ["an answer nobody awaits"]);

// A shell talks to a session, and the session back.
const sent = await shell("send", "--from", "carol", "bob", "from a shell");
assert.equal(sent.status, "sent");
r = await call(bob, "read_messages");
assert.deepEqual(r.structuredContent.messages.map((m) => [m.from, m.body]), [["carol", "from a shell"]]);
await call(bob, "send_message", { to: "alice", body: "for the shell" });
const read = await shell("recv", "alice");
assert.deepEqual(read.messages.map((m) => [m.from, m.body]), [["bob", "for the shell"]]);

// The errors a client can make; the server goes on serving after each.
const ping = () => alice.request({ method: "ping" }, EmptyResultSchema);
r = await call(alice, "send_message", { to: 5, body: "x" });
assert.equal(r.isError, true);
assert.match(r.content[0].text, /to must be a string/);
await ping();
r = await call(alice, "send_message", { to: "nobody", body: "x" });
assert.equal(r.isError, true);
assert.equal(r.structuredContent.status, "no_perch");
await ping();
await assert.rejects(call(alice, "no_such_tool"), (e) => e instanceof McpError && e.code === -32602);
await ping();
await assert.rejects(
  alice.request({ method: "no/such/method" }, EmptyResultSchema),
  (e) => e instanceof McpError && e.code === -32601,
);
await ping();
await assert.rejects(
  alice.readResource({ uri: "vesk://somebody/inbox" }),
  (e) => e instanceof McpError && e.code === -32002,
);
await ping();

// A session that ends takes its perch offline.
await alice.close();
await until("alice is offline", async () => {
  const listed = await call(bob, "list_perches");
  return listed.structuredContent.offline.some((p) => p.id === "alice");
});
await bob.close();
console.log("conversation: every step as expected");
