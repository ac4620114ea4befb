// The client endpoint: one connection to one server at a time, with
// requests, handlers, streams and reconnecting after a loss.
import {
  ConnectTimeout,
  DisconnectedError,
  NotReadyError,
  QuorvaneError,
  ServerRefused,
  ServerUnreachable,
  ServerVerificationError,
  TimeoutError,
} from "./errors.js";
import { SUPPORTED_VERSIONS, V1_1, type SigningKeys } from "./handshake.js";
import { Payload, PayloadBuilder, PayloadReader } from "./payload.js";
import { ClientSession, PACKET_OVERHEAD } from "./session.js";
import { fromHex, ready, sodium } from "./sodium.js";
import { Stream, STREAM_CANCEL, STREAM_DATA, STREAM_END, type StreamLink } from "./streams.js";
import { socketConstructor, type SocketConstructor, type SocketLike } from "./transport.js";

export interface ReservedOpcodes {
  RESPONSE: number;
  STREAM_START: number;
  STREAM_DATA: number;
  STREAM_END: number;
  STREAM_CANCEL: number;
}

export const DEFAULT_OPCODES: Readonly<ReservedOpcodes> = {
  RESPONSE: 0xffff,
  STREAM_START: 0xfffd,
  STREAM_DATA: STREAM_DATA,
  STREAM_END: STREAM_END,
  STREAM_CANCEL: STREAM_CANCEL,
};

export interface ReconnectOptions {
  initialDelayMs?: number;
  maxDelayMs?: number;
  factor?: number;
  /** Retries after each loss; 0 = no end. */
  maxAttempts?: number;
  /** Each wait is shortened by a random fraction of up to this (0 to 1). */
  jitter?: number;
}

export interface ClientOptions {
  /** The server's long-term Ed25519 public key (32 bytes or 64 hex digits), pinned by the application. */
  serverKey: Uint8Array | string;
  /** An Ed25519 identity to prove; anonymous without one. */
  identity?: SigningKeys;
  /** Offered versions, in order of preference (default V1_1, V1_0). */
  versions?: readonly number[];
  /** Time limit of `connect`, in ms (default 10000). */
  connectTimeoutMs?: number;
  /** Default time limit of requests, in ms (default 30000; 0 = none). */
  requestTimeoutMs?: number;
  /** Largest payload parameter size sent or accepted (default 65535; 0 = no limit). */
  maxDecryptedPayload?: number;
  /** Stream writes wait while the socket buffers more than this many bytes (default 1 MiB). */
  highWaterMark?: number;
  /** Unread bytes one incoming stream may hold before it is cancelled (default 16 MiB). */
  maxStreamBuffer?: number;
  /** Reconnect after losing a ready connection; off unless given. */
  reconnect?: ReconnectOptions | boolean;
  opcodes?: Partial<ReservedOpcodes>;
  /** A WebSocket implementation; by default the global one, or the `ws` package. */
  WebSocket?: SocketConstructor;
}

export type ConnectionState =
  | { kind: "ready" }
  | { kind: "disconnected"; reason: string; code?: number }
  | { kind: "reconnecting"; attempt: number; delayMs: number }
  | { kind: "gave_up"; reason: string };

export type RequestHandler = (reader: PayloadReader, payload: Payload) => Payload | Promise<Payload>;
export type PayloadHandler = (payload: Payload) => void;
export type StreamHandler = (stream: Stream) => void;

interface Pending {
  resolve: (payload: Payload) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout> | undefined;
}

// Close reasons the server uses for load and time limits: worth a retry.
const RETRIED_REASONS = new Set([
  "Server shutdown",
  "Connection rate limit exceeded",
  "Max connections reached",
  "Handshake rate limit exceeded",
  "Message rate limit exceeded",
  "Payload too large",
  "Idle timeout",
  "Handshake timeout",
  "Keepalive timeout",
]);

/** Whether losing a connection this way leaves any point in trying again. */
function isFinal(error: Error): boolean {
  if (error instanceof ServerVerificationError) return true;
  if (error instanceof ServerRefused) return error.code === 1008 && !RETRIED_REASONS.has(error.reason);
  return false;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class Client {
  private readonly options: ClientOptions;
  private readonly serverKey: Uint8Array;
  private readonly opcodes: ReservedOpcodes;
  private socket: SocketLike | null = null;
  private session: ClientSession | null = null;
  private isReady = false;
  private nextRequestId = 0;
  private nextStreamSeq = 0;
  private readonly pending = new Map<number, Pending>();
  private readonly streams = new Map<number, Stream>();
  private readonly requestHandlers = new Map<number, RequestHandler>();
  private readonly opHandlers = new Map<number, PayloadHandler>();
  private readonly streamHandlers = new Map<number, StreamHandler>();
  private defaultHandler: PayloadHandler | null = null;
  private incomingStreamHandler: StreamHandler | null = null;
  private stateListeners: ((state: ConnectionState) => void)[] = [];
  private uri: string | null = null;
  private generation = 0;
  private lastClose: { code: number; reason: string } | null = null;
  /** Ends the connection attempt in progress, if any. */
  private abortConnect: ((error: Error) => void) | null = null;
  /** Diagnostic lines (message failures, send errors); console.warn by default. */
  onDiagnostic: (line: string) => void = (line) => console.warn(line);

  constructor(options: ClientOptions) {
    this.options = options;
    this.serverKey = typeof options.serverKey === "string" ? fromHex(options.serverKey) : options.serverKey;
    if (this.serverKey.length !== 32) throw new RangeError("The server key must be 32 bytes.");
    this.opcodes = { ...DEFAULT_OPCODES, ...options.opcodes };
  }

  /** Makes a client and connects it. */
  static async connect(uri: string, options: ClientOptions): Promise<Client> {
    const client = new Client(options);
    await client.connect(uri);
    return client;
  }

  get ready(): boolean { return this.isReady; }
  get selectedVersion(): number | null { return this.session?.selectedVersion ?? null; }
  /** The close code and reason of the last connection that ended. */
  get closeInfo(): { code: number; reason: string } | null { return this.lastClose; }
  /** Streams that can still receive: opened, and not both ended nor cancelled. */
  get openStreams(): number { return this.streams.size; }
  /** Bytes queued in the socket and not yet sent. */
  get bufferedAmount(): number { return this.socket?.bufferedAmount ?? 0; }

  onState(listener: (state: ConnectionState) => void): () => void {
    this.stateListeners.push(listener);
    return () => {
      this.stateListeners = this.stateListeners.filter((l) => l !== listener);
    };
  }

  /**
   * Connects and resolves once the handshake has completed. Rejects with
   * ServerUnreachable, ServerRefused, ServerVerificationError or ConnectTimeout.
   */
  async connect(uri: string): Promise<void> {
    this.close();
    this.uri = uri;
    const generation = ++this.generation;
    await this.connectOnce(uri, generation);
  }

  /** Ends the connection and any reconnecting; pending requests fail with "Client disconnected". */
  close(): void {
    this.generation++;
    this.abortConnect?.(new DisconnectedError("Client disconnected"));
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      detach(socket);
      try {
        socket.close(1000);
      } catch {
        // already closing
      }
    }
    if (this.isReady || socket) this.lost("Client disconnected", false);
  }

  // ---- handlers ----

  /** Answers server-initiated requests with this op code; the reader starts after the request id. */
  onRequest(opCode: number, handler: RequestHandler): void { this.requestHandlers.set(opCode, handler); }
  onOp(opCode: number, handler: PayloadHandler): void { this.opHandlers.set(opCode, handler); }
  onDefault(handler: PayloadHandler | null): void { this.defaultHandler = handler; }
  onStream(opCode: number, handler: StreamHandler): void { this.streamHandlers.set(opCode, handler); }
  onIncomingStream(handler: StreamHandler | null): void { this.incomingStreamHandler = handler; }

  // ---- sending ----

  send(payload: Payload): void {
    const socket = this.socket;
    if (!this.isReady || !socket || !this.session) throw new NotReadyError("Session not ready for sending data.");
    const limit = this.options.maxDecryptedPayload ?? 65535;
    if (limit !== 0 && payload.parameters.length > limit) {
      throw new RangeError("Payload exceeds max_decrypted_payload limit.");
    }
    this.corkUntilTick(socket);
    socket.send(this.session.seal(payload));
  }

  private corked = false;

  /**
   * Under Node's `ws` every message is its own socket write; holding them
   * until the current tick ends lets a burst leave in a few writes.
   * Browsers batch by themselves and have no such handle.
   */
  private corkUntilTick(socket: SocketLike): void {
    if (this.corked) return;
    const raw = (socket as { _socket?: { cork?: () => void; uncork?: () => void } })._socket;
    if (!raw?.cork || !raw.uncork) return;
    raw.cork();
    this.corked = true;
    queueMicrotask(() => {
      this.corked = false;
      raw.uncork!();
    });
  }

  /** Sends a request; resolves with the response, or rejects with TimeoutError after the limit. */
  request(payload: Payload, options: { timeoutMs?: number } = {}): Promise<Payload> {
    if (!this.isReady) return Promise.reject(new NotReadyError("Session not ready for sending requests."));
    const id = this.nextRequestId;
    this.nextRequestId = (this.nextRequestId + 1) >>> 0;
    const head = new PayloadBuilder(0).addUint32(id).build().parameters;
    const parameters = new Uint8Array(head.length + payload.parameters.length);
    parameters.set(head);
    parameters.set(payload.parameters, head.length);
    const timeoutMs = options.timeoutMs ?? this.options.requestTimeoutMs ?? 30000;
    return new Promise<Payload>((resolve, reject) => {
      const entry: Pending = { resolve, reject, timer: undefined };
      if (timeoutMs > 0) {
        entry.timer = setTimeout(() => {
          if (this.pending.delete(id)) reject(new TimeoutError("Request timed out"));
        }, timeoutMs);
      }
      this.pending.set(id, entry);
      try {
        this.send(new Payload(payload.opCode, parameters));
      } catch (e) {
        this.settle(id)?.reject(e as Error);
      }
    });
  }

  /** Opens a stream to the server; its op code travels only under V1_1 and later. */
  openStream(opCode?: number): Stream {
    const id = (2 * this.nextStreamSeq) >>> 0;
    this.nextStreamSeq = (this.nextStreamSeq + 1) >>> 0;
    const stream = new Stream(id, opCode, this.streamLink());
    const start = new PayloadBuilder(this.opcodes.STREAM_START).addUint32(id);
    if (opCode !== undefined && (this.selectedVersion ?? 0) >= V1_1) start.addUint16(opCode);
    this.send(start.build());
    this.streams.set(id, stream);
    return stream;
  }

  // ---- connection ----

  private async connectOnce(uri: string, generation: number): Promise<void> {
    await ready();
    const WS = await socketConstructor(this.options.WebSocket);
    if (generation !== this.generation) throw new DisconnectedError("Client disconnected");
    const session = new ClientSession({
      serverKey: this.serverKey,
      versions: this.options.versions ?? SUPPORTED_VERSIONS,
      ...(this.options.identity ? { identity: this.options.identity } : {}),
    });
    let socket: SocketLike;
    try {
      socket = new WS(uri);
    } catch (e) {
      throw new ServerUnreachable(`Server unreachable: ${(e as Error).message}`);
    }
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    this.session = session;
    this.lastClose = null;

    await new Promise<void>((resolve, reject) => {
      let opened = false;
      let settled = false;
      const fail = (error: Error) => {
        if (settled) return;
        settled = true;
        this.abortConnect = null;
        clearTimeout(timer);
        if (this.socket === socket) {
          this.socket = null;
          detach(socket);
          try {
            socket.close(1000);
          } catch {
            // already closed
          }
        }
        reject(error);
      };
      const timer = setTimeout(
        () => fail(new ConnectTimeout("Not ready in time")),
        this.options.connectTimeoutMs ?? 10000,
      );
      this.abortConnect = fail;
      socket.onopen = () => {
        opened = true;
        try {
          socket.send(session.initiate());
        } catch (e) {
          fail(new QuorvaneError(`Handshake initiation failed: ${(e as Error).message}`));
        }
      };
      socket.onerror = () => {
        // The close event follows with the details a browser is willing to give.
      };
      socket.onclose = (event) => {
        if (opened) fail(new ServerRefused(event.code, event.reason));
        else fail(new ServerUnreachable(`Server unreachable: closed with ${event.code}`));
      };
      socket.onmessage = (event) => {
        if (typeof event.data === "string") return;
        if (session.complete) return; // nothing may arrive before ready; the handlers below take over
        try {
          session.finalize(toBytes(event.data));
          const confirmation = session.confirmation();
          if (confirmation) socket.send(confirmation);
        } catch (e) {
          fail(e instanceof QuorvaneError ? e : new ServerVerificationError((e as Error).message));
          return;
        }
        settled = true;
        this.abortConnect = null;
        clearTimeout(timer);
        this.attach(socket, session);
        resolve();
      };
    });
  }

  /** Wires a ready connection to the dispatch and reports ready. */
  private attach(socket: SocketLike, session: ClientSession): void {
    this.isReady = true;
    socket.onmessage = (event) => {
      if (typeof event.data === "string" || this.socket !== socket) return;
      try {
        this.dispatch(session.open(this.checkedSize(toBytes(event.data))));
      } catch (e) {
        this.onDiagnostic(`Message processing failed: ${(e as Error).message}`);
        this.drop(socket, "Message processing failed");
      }
    };
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.lastClose = { code: event.code, reason: event.reason };
      const why =
        event.code === 1006 ? "Connection lost" : `Closed by the server (${event.code}${event.reason ? " " + event.reason : ""})`;
      this.lost(why, true, new ServerRefused(event.code, event.reason), event.code);
    };
    this.emit({ kind: "ready" });
  }

  private checkedSize(packet: Uint8Array): Uint8Array {
    const limit = this.options.maxDecryptedPayload ?? 65535;
    if (limit !== 0 && packet.length > limit + 2 + PACKET_OVERHEAD) {
      throw new RangeError("Received payload exceeds max_decrypted_payload limit.");
    }
    return packet;
  }

  /** Ends a connection this side refuses to go on with. */
  private drop(socket: SocketLike, why: string): void {
    if (this.socket !== socket) return;
    this.socket = null;
    detach(socket);
    try {
      socket.close(1000);
    } catch {
      // already closing
    }
    this.lost(why, false);
  }

  /** Fails what waited on the connection, and reconnects when enabled. */
  private lost(reason: string, byPeer: boolean, cause?: Error, code?: number): void {
    const wasReady = this.isReady;
    this.isReady = false;
    this.session?.wipe();
    const error = new DisconnectedError(reason);
    for (const [id] of this.pending) this.settle(id)?.reject(error);
    for (const stream of this.streams.values()) stream.disconnected(reason);
    this.streams.clear();
    if (!wasReady) return;
    this.emit(code === undefined ? { kind: "disconnected", reason } : { kind: "disconnected", reason, code });
    if (byPeer && this.options.reconnect && this.uri) {
      if (cause && isFinal(cause)) this.emit({ kind: "gave_up", reason });
      else void this.reconnect(this.uri, this.generation);
    }
  }

  private async reconnect(uri: string, generation: number): Promise<void> {
    const o = typeof this.options.reconnect === "object" ? this.options.reconnect : {};
    const initial = o.initialDelayMs ?? 500;
    const max = o.maxDelayMs ?? 30000;
    const factor = Math.max(1, o.factor ?? 2);
    const jitter = Math.min(1, Math.max(0, o.jitter ?? 0.5));
    const budget = o.maxAttempts ?? 0;
    let last = "";
    for (let attempt = 1; budget === 0 || attempt <= budget; attempt++) {
      const base = Math.min(initial * factor ** (attempt - 1), max);
      const delayMs = Math.max(100, base * (1 - Math.random() * jitter));
      this.emit({ kind: "reconnecting", attempt, delayMs });
      await sleep(delayMs);
      if (generation !== this.generation) return;
      try {
        await this.connectOnce(uri, generation);
        return;
      } catch (e) {
        if (generation !== this.generation) return;
        last = (e as Error).message;
        if (isFinal(e as Error)) {
          this.emit({ kind: "gave_up", reason: last });
          return;
        }
      }
    }
    this.emit({ kind: "gave_up", reason: `No connection after ${budget} attempts; last: ${last}` });
  }

  private emit(state: ConnectionState): void {
    for (const listener of this.stateListeners) {
      try {
        listener(state);
      } catch (e) {
        this.onDiagnostic(`State listener failed: ${(e as Error).message}`);
      }
    }
  }

  // ---- dispatch ----

  private dispatch(payload: Payload): void {
    const limit = this.options.maxDecryptedPayload ?? 65535;
    if (limit !== 0 && payload.parameters.length > limit) {
      throw new RangeError("Received payload exceeds max_decrypted_payload limit.");
    }
    const op = payload.opCode;
    const codes = this.opcodes;
    if (op === codes.RESPONSE) {
      const reader = new PayloadReader(payload);
      const id = reader.readUint32();
      const response = Payload.deserialize(reader.readBytes());
      const entry = this.settle(id);
      if (entry) entry.resolve(response);
      else this.onDiagnostic(`Received response for unknown or already handled request ID: ${id}`);
      return;
    }
    if (op === codes.STREAM_START || op === codes.STREAM_DATA || op === codes.STREAM_END || op === codes.STREAM_CANCEL) {
      this.routeStream(op, new PayloadReader(payload));
      return;
    }
    const requestHandler = this.requestHandlers.get(op);
    if (requestHandler) {
      const reader = new PayloadReader(payload);
      const id = reader.readUint32();
      const socket = this.socket;
      void Promise.resolve()
        .then(() => requestHandler(reader, payload))
        .then(
          (response) => {
            if (this.socket === socket) this.sendResponse(id, response);
          },
          (e: Error) => {
            this.onDiagnostic(`Message processing failed: ${e.message}`);
            if (socket) this.drop(socket, "Message processing failed");
          },
        );
      return;
    }
    const handler = this.opHandlers.get(op) ?? this.defaultHandler;
    if (handler) handler(payload);
  }

  private sendResponse(id: number, response: Payload): void {
    this.send(new PayloadBuilder(this.opcodes.RESPONSE).addUint32(id).addBytes(response.serialize()).build());
  }

  private routeStream(op: number, reader: PayloadReader): void {
    const id = reader.readUint32();
    const codes = this.opcodes;
    if (op === codes.STREAM_START) {
      const opCode = reader.hasMore() ? reader.readUint16() : undefined;
      const stream = new Stream(id, opCode, this.streamLink());
      this.streams.get(id)?.disconnected("Stream replaced");
      this.streams.set(id, stream);
      const specific = opCode === undefined ? undefined : this.streamHandlers.get(opCode);
      const handler = specific ?? this.incomingStreamHandler;
      if (handler) handler(stream);
      return;
    }
    if (op === codes.STREAM_DATA) {
      const data = reader.readBytes();
      this.streams.get(id)?.deliver(data);
    } else if (op === codes.STREAM_END) {
      this.streams.get(id)?.finish();
    } else {
      const stream = this.streams.get(id);
      this.streams.delete(id);
      stream?.fail(new DisconnectedError("Stream cancelled by the server"));
    }
  }

  private streamLink(): StreamLink {
    return {
      // Only the stream's own entry: a later stream may have taken the id.
      forget: (stream) => {
        if (this.streams.get(stream.id) === stream) this.streams.delete(stream.id);
      },
      send: (payload) => this.send(payload),
      bufferedAmount: () => this.socket?.bufferedAmount ?? 0,
      highWaterMark: this.options.highWaterMark ?? 1 << 20,
      maxBufferedBytes: this.options.maxStreamBuffer ?? 16 << 20,
      pause: () => sleep(2),
    };
  }

  private settle(id: number): Pending | undefined {
    const entry = this.pending.get(id);
    if (!entry) return undefined;
    this.pending.delete(id);
    clearTimeout(entry.timer);
    return entry;
  }
}

function detach(socket: SocketLike): void {
  socket.onopen = null;
  socket.onmessage = null;
  // Closing a socket still connecting reports an error; nobody listens any more.
  socket.onerror = () => {};
  socket.onclose = null;
}

function toBytes(data: unknown): Uint8Array {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("Unexpected message data");
}

/** An Ed25519 identity from a 32-byte seed (the same seed always gives the same keys). */
export async function identityFromSeed(seed: Uint8Array): Promise<SigningKeys> {
  await ready();
  const k = sodium().crypto_sign_seed_keypair(seed);
  return { publicKey: k.publicKey, privateKey: k.privateKey };
}

/** A fresh Ed25519 identity. */
export async function generateIdentity(): Promise<SigningKeys> {
  await ready();
  const k = sodium().crypto_sign_keypair();
  return { publicKey: k.publicKey, privateKey: k.privateKey };
}
