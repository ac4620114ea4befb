// A byte stream multiplexed over the session, readable as an async iterable.
// Writes wait while the socket's send buffer is above the high-water mark,
// which is the only backpressure a browser WebSocket exposes.
import { DisconnectedError, QuorvaneError } from "./errors.js";
import { Payload, PayloadBuilder } from "./payload.js";
import { concatAll } from "./sodium.js";

export const STREAM_DATA = 0xfffc;
export const STREAM_END = 0xfffb;
export const STREAM_CANCEL = 0xfffa;
/** The largest chunk one data message carries: 65535 less the id record and its length. */
export const MAX_CHUNK = 65535 - 6 - 2;

export class StreamCancelled extends QuorvaneError {}

/** What a stream needs from its client. */
export interface StreamLink {
  send(payload: Payload): void;
  bufferedAmount(): number;
  highWaterMark: number;
  maxBufferedBytes: number;
  /** Resolves after a short wait (the buffer drains without an event). */
  pause(): Promise<void>;
  /** Drops the stream from the client's table: nothing more can arrive for it. */
  forget(stream: Stream): void;
}

type Waiter = { resolve: (r: IteratorResult<Uint8Array>) => void; reject: (e: Error) => void };

export class Stream implements AsyncIterable<Uint8Array> {
  private queue: Uint8Array[] = [];
  private queued = 0;
  private waiter: Waiter | null = null;
  private finished = false;
  private failure: Error | null = null;
  private endedLocally = false;

  constructor(
    readonly id: number,
    readonly opCode: number | undefined,
    private readonly link: StreamLink,
  ) {}

  /** Sends one chunk (split when larger than a message holds); waits for room first. */
  async write(data: Uint8Array): Promise<void> {
    for (let at = 0; at === 0 || at < data.length; at += MAX_CHUNK) {
      await this.drain();
      if (this.failure) throw this.failure;
      const chunk = data.subarray(at, at + MAX_CHUNK);
      this.link.send(new PayloadBuilder(STREAM_DATA).addUint32(this.id).addBytes(chunk).build());
      if (data.length === 0) break;
    }
  }

  /** Resolves once the socket's send buffer is at or below the high-water mark. */
  async drain(): Promise<void> {
    while (this.link.bufferedAmount() > this.link.highWaterMark && !this.failure) {
      await this.link.pause();
    }
  }

  /** Half-closes: the peer reads to its end; this side may still read. */
  end(): void {
    this.link.send(new PayloadBuilder(STREAM_END).addUint32(this.id).build());
    this.endedLocally = true;
    if (this.finished) this.link.forget(this);
  }

  /** Aborts the stream in both directions. */
  cancel(): void {
    this.link.send(new PayloadBuilder(STREAM_CANCEL).addUint32(this.id).build());
    this.link.forget(this);
    this.fail(new StreamCancelled("Stream cancelled"));
  }

  /** Reads everything to the peer's end. */
  async readAll(): Promise<Uint8Array> {
    const parts: Uint8Array[] = [];
    for await (const chunk of this) parts.push(chunk);
    return concatAll(parts);
  }

  [Symbol.asyncIterator](): AsyncIterator<Uint8Array> {
    return {
      next: () => {
        const chunk = this.queue.shift();
        if (chunk) {
          this.queued -= chunk.length;
          return Promise.resolve({ value: chunk, done: false });
        }
        if (this.failure) return Promise.reject(this.failure);
        if (this.finished) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve, reject) => {
          this.waiter = { resolve, reject };
        });
      },
      return: () => Promise.resolve({ value: undefined, done: true }),
    };
  }

  // ---- called by the client ----

  /** @internal */
  deliver(chunk: Uint8Array): void {
    if (this.finished || this.failure) return;
    const waiter = this.take();
    if (waiter) {
      waiter.resolve({ value: chunk, done: false });
      return;
    }
    // The peer cannot be paused from here, so a reader that does not keep up
    // ends the stream rather than letting the queue grow without bound.
    if (this.queued + chunk.length > this.link.maxBufferedBytes) {
      this.cancel();
      this.failure = new StreamCancelled("Stream receive buffer exceeded");
      return;
    }
    this.queue.push(chunk);
    this.queued += chunk.length;
  }

  /** @internal */
  finish(): void {
    if (this.finished) return;
    this.finished = true;
    if (this.endedLocally) this.link.forget(this);
    this.take()?.resolve({ value: undefined, done: true });
  }

  /** @internal */
  fail(error: Error): void {
    if (this.failure || this.finished) return;
    this.failure = error;
    this.take()?.reject(error);
  }

  /** @internal */
  disconnected(reason: string): void {
    this.fail(new DisconnectedError(reason));
  }

  private take(): Waiter | null {
    const waiter = this.waiter;
    this.waiter = null;
    return waiter;
  }
}
