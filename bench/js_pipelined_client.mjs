// The JavaScript client's pipelined requests, as python_bench.py's threaded
// face makes them: bursts of 256 requests of 64 bytes, each burst's responses
// awaited in order. Prints {"pipelined": requests per second}.
//
//     node bench/js_pipelined_client.mjs URI SERVER_KEY_HEX SECONDS
import { Client, PayloadBuilder } from "../js/dist/index.js";

const [uri, serverKey, seconds] = process.argv.slice(2);
const ECHO_OP = 0x0100, REQUEST_BYTES = 64, PIPELINE_DEPTH = 256;

const client = await Client.connect(uri, { serverKey, connectTimeoutMs: 60000, requestTimeoutMs: 60000 });
const request = new PayloadBuilder(ECHO_OP).addBytes(new Uint8Array(REQUEST_BYTES).fill(0x5a)).build();
let done = 0;
const t0 = performance.now();
for (;;) {
  const burst = Array.from({ length: PIPELINE_DEPTH }, () => client.request(request));
  for (const response of burst) await response;
  done += PIPELINE_DEPTH;
  const elapsed = (performance.now() - t0) / 1000;
  if (elapsed >= Number(seconds)) {
    console.log(JSON.stringify({ pipelined: done / elapsed }));
    break;
  }
}
client.close();
