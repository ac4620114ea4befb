// The client against a real server on loopback: each handshake kind,
// requests both ways, streams with backpressure, refusals, close codes and
// reconnecting after the server restarts.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer } from "node:net";
import { after, before, describe, test } from "node:test";
import {
  Client, ConnectTimeout, DisconnectedError, generateIdentity, identityFromSeed, PayloadBuilder, PayloadReader,
  ServerRefused, ServerUnreachable, ServerVerificationError, TimeoutError, toHex, V1_0, V1_1, V1_2,
} from "../dist/index.js";
import { freePort, startServer } from "./server_fixture.mjs";

const ECHO = 1, WHOAMI = 2, ASK = 3, DOWNLOAD = 4, PING = 5, ECHO_STREAM = 20, DOWNLOAD_STREAM = 21, HOLD_STREAM = 22;
const text = (op, value) => new PayloadBuilder(op).addString(value).build();
const readText = (payload) => new PayloadReader(payload).readString();

/** Resolves with the first state of `kind` the client reports, within `ms`. */
function nextState(client, kind, ms = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      off();
      reject(new Error(`no ${kind} state in ${ms} ms`));
    }, ms);
    const off = client.onState((state) => {
      if (state.kind !== kind) return;
      clearTimeout(timer);
      off();
      resolve(state);
    });
  });
}

const KINDS = [
  { name: "V1_0", server: "0100", client: [V1_0], selected: V1_0 },
  { name: "V1_1 (the defaults)", server: "0101,0100", client: undefined, selected: V1_1 },
  { name: "V1_2 alone, with key confirmation", server: "0102", client: [V1_2], selected: V1_2 },
  { name: "V1_2 beside V1_1", server: "0102,0101", client: [V1_2, V1_1], selected: V1_2 },
];

for (const kind of KINDS) {
  describe(`handshake ${kind.name}`, () => {
    let server;
    before(async () => {
      server = await startServer({ versions: kind.server });
    });
    after(() => server.stop());

    for (const withIdentity of [false, true]) {
      test(withIdentity ? "with an identity" : "anonymous", async () => {
        const identity = withIdentity ? await generateIdentity() : undefined;
        const client = await Client.connect(server.url, { serverKey: server.publicKey, versions: kind.client, identity });
        try {
          assert.equal(client.selectedVersion, kind.selected);
          assert.equal(readText(await client.request(text(ECHO, "hello"))), "hello");
          const who = readText(await client.request(text(WHOAMI, "")));
          assert.equal(who, withIdentity ? toHex(identity.publicKey) : "anonymous");
        } finally {
          client.close();
        }
      });
    }
  });
}

describe("traffic", () => {
  let server;
  let client;
  before(async () => {
    server = await startServer();
    client = new Client({ serverKey: server.publicKey, highWaterMark: 64 * 1024, requestTimeoutMs: 10000 });
    client.onRequest(PING, (reader) => text(PING, `pong ${reader.readString()}`));
    await client.connect(server.url);
  });
  after(async () => {
    client.close();
    await server.stop();
  });

  test("many requests in flight resolve each with its own answer", async () => {
    const answers = await Promise.all(Array.from({ length: 200 }, (_, i) => client.request(text(ECHO, `n${i}`))));
    answers.forEach((a, i) => assert.equal(readText(a), `n${i}`));
  });

  test("the server's requests reach the client's handler and its answer goes back", async () => {
    assert.equal(readText(await client.request(text(ASK, "ready?"))), "client said: pong ready?");
  });

  test("a request nobody answers fails with TimeoutError after its limit", async () => {
    const started = Date.now();
    await assert.rejects(client.request(text(99, "x"), { timeoutMs: 200 }), (e) => e instanceof TimeoutError && e.message === "Request timed out");
    assert.ok(Date.now() - started >= 190);
  });

  test("a stream to the server comes back whole", async () => {
    const stream = client.openStream(ECHO_STREAM);
    const size = 1 << 20;
    const data = new Uint8Array(size).map((_, i) => (i * 7) % 256);
    const received = stream.readAll();
    await stream.write(data); // split into messages that fit
    stream.end();
    const back = await received;
    assert.equal(client.openStreams, 0, "a stream ended both ways leaves the table");
    assert.equal(back.length, size);
    assert.equal(createHash("sha256").update(back).digest("hex"), createHash("sha256").update(data).digest("hex"));
  });

  test("writes wait while a server that stopped reading lets the socket buffer fill", async () => {
    const stream = client.openStream(HOLD_STREAM);
    const reply = stream.readAll();
    const chunk = new Uint8Array(60000);
    const mark = 64 * 1024;
    let fullest = 0;
    const sampler = setInterval(() => {
      fullest = Math.max(fullest, client.bufferedAmount);
    }, 5);
    let sent = 0;
    try {
      for (let i = 0; i < 400; i++) {
        await stream.write(chunk);
        sent += chunk.length;
        // A write returns only once the buffer was at the mark, so at most one chunk is above it.
        assert.ok(client.bufferedAmount <= mark + chunk.length + 100, `buffered ${client.bufferedAmount}`);
      }
    } finally {
      clearInterval(sampler);
    }
    stream.end();
    assert.equal(new TextDecoder().decode(await reply), String(sent));
    assert.ok(fullest > mark, `the buffer never filled past the mark (fullest ${fullest})`);
  });

  test("a stream the server opens arrives through the stream handler as an async iterable", async () => {
    const got = new Promise((resolve) => client.onStream(DOWNLOAD_STREAM, (stream) => resolve(stream.readAll())));
    const size = 300000;
    const answer = await client.request(new PayloadBuilder(DOWNLOAD).addUint32(size).build());
    assert.equal(new PayloadReader(answer).readUint32(), size);
    const data = await got;
    assert.equal(data.length, size);
    assert.ok(data.every((b, i) => b === i % 251));
  });
});

describe("refusals and close codes", () => {
  test("a wrong pinned key is refused with ServerVerificationError", async () => {
    const server = await startServer();
    try {
      const wrong = (await generateIdentity()).publicKey;
      await assert.rejects(Client.connect(server.url, { serverKey: wrong }), (e) => e instanceof ServerVerificationError && e.message === "Server's signature for its ephemeral key is invalid.");
    } finally {
      await server.stop();
    }
  });

  test("a server with no common version refuses with 1008 Handshake error", async () => {
    const server = await startServer({ versions: "0102" });
    try {
      await assert.rejects(Client.connect(server.url, { serverKey: server.publicKey, versions: [V1_1] }), (e) => e instanceof ServerRefused && e.code === 1008 && e.reason === "Handshake error");
    } finally {
      await server.stop();
    }
  });

  test("an identity the server rejects: closed with 1008 Identity rejected, and no retry", async () => {
    const identity = await identityFromSeed(new Uint8Array(32).fill(3));
    const server = await startServer({ reject: toHex(identity.publicKey) });
    try {
      const client = new Client({ serverKey: server.publicKey, identity, reconnect: { initialDelayMs: 100 } });
      const gaveUp = nextState(client, "gave_up");
      const lost = nextState(client, "disconnected");
      await client.connect(server.url).catch(() => undefined);
      const state = await lost;
      assert.equal(state.code, 1008);
      assert.equal(state.reason, "Closed by the server (1008 Identity rejected)");
      assert.deepEqual(client.closeInfo, { code: 1008, reason: "Identity rejected" });
      await gaveUp;
      client.close();
    } finally {
      await server.stop();
    }
  });

  test("nothing listening: ServerUnreachable", async () => {
    const port = await freePort();
    await assert.rejects(Client.connect(`ws://127.0.0.1:${port}`, { serverKey: new Uint8Array(32) }), ServerUnreachable);
  });

  test("a peer that never answers the opening handshake: ConnectTimeout", async () => {
    const silent = createServer(() => {});
    await new Promise((r) => silent.listen(0, "127.0.0.1", r));
    try {
      const url = `ws://127.0.0.1:${silent.address().port}`;
      await assert.rejects(Client.connect(url, { serverKey: new Uint8Array(32), connectTimeoutMs: 300 }), ConnectTimeout);
      // close() ends an attempt in progress at once, long before its time limit.
      const client = new Client({ serverKey: new Uint8Array(32), connectTimeoutMs: 60000 });
      const attempt = client.connect(url);
      setImmediate(() => client.close());
      await assert.rejects(attempt, (e) => e instanceof DisconnectedError && e.message === "Client disconnected");
    } finally {
      silent.close();
    }
  });
});

describe("reconnect", () => {
  test("after the server restarts the client is ready again; requests pending at the loss fail", async () => {
    let server = await startServer();
    const port = server.port;
    const client = new Client({ serverKey: server.publicKey, reconnect: { initialDelayMs: 100, maxDelayMs: 400 } });
    try {
      await client.connect(server.url);
      const lost = nextState(client, "disconnected");
      const pending = assert.rejects(client.request(text(99, "never answered"), { timeoutMs: 20000 }), DisconnectedError);
      await server.stop();
      const state = await lost;
      assert.match(state.reason, /^Closed by the server \(1001 Server shutdown\)$|^Connection lost$/);
      await pending;
      await assert.rejects(client.request(text(ECHO, "x")), { message: "Session not ready for sending requests." });
      const back = nextState(client, "ready", 20000);
      server = await startServer({ port });
      await back;
      assert.equal(readText(await client.request(text(ECHO, "again"))), "again");
    } finally {
      client.close();
      await server.stop();
    }
  });
});
