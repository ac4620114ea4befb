// The platform's WebSocket: browsers and Node 22+ have a global one; older
// Node uses the `ws` package, loaded only when needed so bundles stay free of it.

/** The part of the WebSocket interface the client uses. */
export interface SocketLike {
  binaryType: string;
  readonly bufferedAmount: number;
  readonly readyState: number;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  send(data: Uint8Array): void;
  close(code?: number, reason?: string): void;
}

export type SocketConstructor = new (url: string) => SocketLike;

let loaded: SocketConstructor | null = null;

export async function socketConstructor(given?: SocketConstructor): Promise<SocketConstructor> {
  if (given) return given;
  const global = (globalThis as { WebSocket?: SocketConstructor }).WebSocket;
  if (global) return global;
  if (!loaded) {
    const name = "ws";
    try {
      const module = (await import(/* @vite-ignore */ name)) as { WebSocket?: SocketConstructor; default?: SocketConstructor };
      loaded = module.WebSocket ?? module.default ?? null;
    } catch {
      loaded = null;
    }
    if (!loaded) throw new Error("No WebSocket here: install the `ws` package (Node before 22).");
  }
  return loaded;
}
