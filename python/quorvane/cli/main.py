"""Entry point of the `quorvane` command: argument parsing and error reporting."""

import argparse
import sys

import quorvane as q

from quorvane.cli import connect, demo, keygen, serve
from quorvane.cli.errors import CliError
from quorvane.cli.netutil import route_library_messages

DESCRIPTION = """\
Quorvane: end-to-end-encrypted messaging between clients and a server.

Start with `quorvane demo` to see everything in one process, or:
  quorvane keygen server.key                          # prints the public key
  quorvane serve --port 9000 --key server.key
  quorvane connect --port 9000 --server-key PUBLIC_KEY_HEX
Run `quorvane COMMAND --help` for the options of each command.
"""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quorvane", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="also show the network library's own diagnostics")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)
    for module in (keygen, serve, connect, demo):
        module.add_parser(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    route_library_messages(args.verbose)
    try:
        if q.Crypto.init() < 0:
            raise CliError("the cryptography library failed to initialise")
        return int(args.run(args))
    except CliError as e:
        print(f"quorvane: error: {e}", file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        print("quorvane: interrupted", file=sys.stderr, flush=True)
        return 130
