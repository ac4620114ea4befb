"""Pipelined requests of the JavaScript client (Node) against the Python threaded face, one run each.

    python bench/js_bench.py [--seconds 3]

(Not run by CI; build the client first: `npm run build` in js/.) Both clients talk to
the same server, python_bench.py's threaded `_quorvane` WsServer with its Python request
handler, running in a child process of its own; each client runs in its own process
too (the Node one in `node`, the threaded `_quorvane` WsClient in this one), one after
the other. The exchange is python_bench.py's pipelined row: bursts of 256 requests of
64 bytes, each burst's responses awaited in order.
"""

import argparse
import json
import subprocess
import sys
from pathlib import Path

import quorvane as q

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import python_bench as pb  # noqa: E402


def threaded_rate(target: pb.Target, seconds: float) -> float:
    pinned, request, _ = pb.ThreadedFace.client_inputs(target)
    with q.WsClient(pinned, pb.bench_config()) as client:
        client.connect(target.uri, pb.WAIT)

        def one_burst() -> int:
            futures = [client.async_request(request) for _ in range(pb.PIPELINE_DEPTH)]
            for future in futures:
                future.get()
            return pb.PIPELINE_DEPTH
        return pb.timed_rounds(seconds, one_burst)


def node_rate(target: pb.Target, seconds: float) -> float:
    out = subprocess.run(["node", str(HERE / "js_pipelined_client.mjs"), target.uri, target.server_public.hex(),
                          str(seconds)], check=True, capture_output=True, text=True, timeout=pb.WAIT + seconds)
    return float(json.loads(out.stdout.strip().splitlines()[-1])["pipelined"])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    q.Crypto.init()
    with pb.server_in_child("threaded") as target:
        node = node_rate(target, args.seconds)
        threaded = threaded_rate(target, args.seconds)
    print(f"pipelined requests/s (bursts of {pb.PIPELINE_DEPTH}, {pb.REQUEST_BYTES}-byte requests), one run each:")
    print(f"| JavaScript client (Node {subprocess.run(['node', '--version'], capture_output=True, text=True).stdout.strip()}) "
          f"| threaded `_quorvane` client | JS / threaded |")
    print("|---|---|---|")
    print(f"| {node / 1000:.2f} k | {threaded / 1000:.2f} k | **{node / threaded:.2f}** |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
