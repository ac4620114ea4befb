export * from "./errors.js";
export * from "./payload.js";
export * from "./handshake.js";
export * from "./session.js";
export * from "./streams.js";
export * from "./client.js";
export type { SocketConstructor, SocketLike } from "./transport.js";
export { ready, fromHex, toHex } from "./sodium.js";
