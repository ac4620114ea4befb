// A chat page on the bundled client (quorvane.js, made by `npm run build` in
// js/), for `quorvane serve --web examples/web`.
import * as q from "./quorvane.js";

// PIN THE SERVER KEY HERE: the hex key `quorvane keygen` printed for the
// server. The page trusts only this key; a key taken from the URL or the
// network would let whoever supplies it read everything.
const SERVER_KEY = "";

// Operation codes of `quorvane serve` (python/quorvane/cli/protocol.py).
const ECHO = 1, BROADCAST = 3, NOTICE = 4;

const log = document.getElementById("log");
const input = document.getElementById("text");
const buttons = [document.getElementById("broadcast"), document.getElementById("echo")];

function say(text, kind = "") {
  const line = document.createElement("p");
  line.className = kind;
  line.textContent = text;
  log.append(line);
  log.scrollTop = log.scrollHeight;
}

function enable(on) {
  input.disabled = !on;
  for (const b of buttons) b.disabled = !on;
}

async function main() {
  if (!/^[0-9a-f]{64}$/i.test(SERVER_KEY)) {
    say("Set SERVER_KEY in examples/web/app.js to the server's public key (64 hex digits).", "err");
    return;
  }
  document.getElementById("key").textContent = SERVER_KEY;
  const identity = await q.generateIdentity();
  const me = q.toHex(identity.publicKey);
  let connected = false;
  const client = new q.Client({ serverKey: SERVER_KEY, identity, reconnect: true });
  client.onOp(NOTICE, (payload) => {
    const r = new q.PayloadReader(payload);
    const sender = r.readString();
    const text = r.readString();
    say(`${sender === me ? "me" : sender.slice(0, 8)}: ${text}`, sender === me ? "me" : "");
  });
  client.onState((state) => {
    if (state.kind === "ready") enable(true), connected && say("connected again", "note");
    else if (state.kind === "disconnected") enable(false), say(state.reason, "note");
    else if (state.kind === "reconnecting") say(`reconnecting in ${Math.round(state.delayMs)} ms`, "note");
    else if (state.kind === "gave_up") say(`gave up: ${state.reason}`, "err");
  });
  const url = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}`;
  try {
    await client.connect(url);
  } catch (e) {
    say(`${e.name}: ${e.message}`, "err");
    return;
  }
  connected = true;
  say(`connected as ${me.slice(0, 8)}, version ${client.selectedVersion.toString(16)}`, "note");
  enable(true);

  document.getElementById("send").addEventListener("submit", async (event) => {
    event.preventDefault();
    const text = input.value;
    input.value = "";
    try {
      await client.request(new q.PayloadBuilder(BROADCAST).addString(text).build(), { timeoutMs: 5000 });
    } catch (e) {
      say(`${e.name}: ${e.message}`, "err");
    }
  });
  document.getElementById("echo").addEventListener("click", async () => {
    try {
      const answer = await client.request(new q.PayloadBuilder(ECHO).addString(input.value).build(), { timeoutMs: 5000 });
      say(`echo: ${new q.PayloadReader(answer).readString()}`, "note");
    } catch (e) {
      say(`${e.name}: ${e.message}`, "err");
    }
  });
}

main().catch((e) => say(`${e.name}: ${e.message}`, "err"));
