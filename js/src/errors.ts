// The errors a caller can tell apart, named like the Python package's so that
// code and documentation read the same in both languages.

export class QuorvaneError extends Error {
  constructor(message: string) {
    super(message);
    this.name = new.target.name;
  }
}

/** Nothing answered as a WebSocket server (refused, unknown name, failed opening handshake). */
export class ServerUnreachable extends QuorvaneError {}

/** The server closed the connection before the handshake completed. */
export class ServerRefused extends QuorvaneError {
  constructor(readonly code: number, readonly reason: string) {
    super(`Server refused the connection (${code}${reason ? " " + reason : ""})`);
  }
}

/** The server's hello did not verify against the pinned key (or chose a version not offered). */
export class ServerVerificationError extends QuorvaneError {}

/** The client was not ready within the connect time limit. */
export class ConnectTimeout extends QuorvaneError {}

/** A request got no response within its time limit. */
export class TimeoutError extends QuorvaneError {}

/** An operation that needs a ready session was called without one. */
export class NotReadyError extends QuorvaneError {}

/** A payload or handshake message could not be read. */
export class ProtocolError extends QuorvaneError {}

/** The connection ended (or was never made) while the operation waited. */
export class DisconnectedError extends QuorvaneError {}
