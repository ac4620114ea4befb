"""Inside the clean root: the installed wheel's server and client make a
request round trip over ws:// or, with --tls CERT KEY, over wss:// with the
client given no CA file, so that it must find the trust store by itself.

  round_trip.py                       plain round trip; prints "round trip: ok"
  round_trip.py --tls CERT KEY        wss:// round trip; prints "wss round trip: ok"
  round_trip.py --tls CERT KEY --expect-no-bundle
                                      the connect must fail, saying that no CA
                                      bundle was found; prints "no bundle: ok"
"""

import argparse
import socket
import sys

import quorvane as q

ECHO = 1
TIMEOUT_MS = 10000


def free_port() -> int:
    """A port free on every address: the server listens on the IPv6 wildcard,
    dual-stack, which a port free only on 127.0.0.1 may not be."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::", 0))
            return int(s.getsockname()[1])
    except OSError:  # no IPv6: the server listens on IPv4 only
        with socket.socket() as s:
            s.bind(("0.0.0.0", 0))
            return int(s.getsockname()[1])


def echo(_hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
    return q.PayloadBuilder(ECHO).add_param("echo " + reader.read_string()).build()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--expect-no-bundle", action="store_true")
    args = parser.parse_args()

    server_config = q.Config.with_defaults()
    scheme = "ws"
    if args.tls:
        server_config.tls.cert_file, server_config.tls.key_file = args.tls
        scheme = "wss"
    keys = q.Crypto.generate_sign_keypair()
    port = free_port()
    with q.WsServer(keys, server_config) as server:
        server.register_anon_request_handler(ECHO, echo)
        server.run(port)
        trusted = q.KeyPair()
        trusted.public_key = keys.public_key
        with q.WsClient(trusted, q.Config.with_defaults()) as client:
            try:
                client.connect(f"{scheme}://127.0.0.1:{port}", timeout=10)
            except q.CertificateRejected as error:
                if args.expect_no_bundle and "no CA bundle found" in str(error):
                    print(f"no bundle: ok ({error})")
                    return 0
                raise
            if args.expect_no_bundle:
                print("connected although no CA bundle should be found", file=sys.stderr)
                return 1
            request = q.PayloadBuilder(ECHO).add_param("round trip").build()
            answer = q.PayloadReader(client.sync_request(request, TIMEOUT_MS)).read_string()
    if answer != "echo round trip":
        print(f"unexpected answer: {answer!r}", file=sys.stderr)
        return 1
    print(f"{scheme} round trip: ok" if args.tls else "round trip: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
