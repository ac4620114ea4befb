"""quorvane keygen: create a signing key file."""

import argparse

from quorvane.cli import keyfile

HELP = "create a new Ed25519 signing key file and print its public key"
DESCRIPTION = """\
Creates a new Ed25519 signing key and stores its 32-byte seed, as 64 hex
digits, in FILE (created readable by you only, mode 0600). Prints the public
key in hex: give it to the clients of a server using this key, or to a
server that admits only known identities. The private key is never printed.
"""


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = commands.add_parser("keygen", help=HELP, description=DESCRIPTION)
    parser.add_argument("file", metavar="FILE", help="where to write the key")
    parser.add_argument("--force", action="store_true", help="replace FILE if it exists")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    keys = keyfile.write_new(args.file, args.force)
    print(keyfile.public_hex(keys))
    return 0
