"""Signing key files.

A key file holds the 32-byte Ed25519 seed as 64 hex digits on one line;
lines starting with "#" are comments (keygen writes one naming the public
key). The key pair is derived from the seed, so the file alone is the key.
The file is created readable by its owner only.
"""

import os
import stat
import sys

import quorvane as q

from quorvane.cli.errors import CliError

SEED_SIZE = 32


def public_hex(keys: q.KeyPair) -> str:
    return bytes(keys.public_key.data).hex()


def file_text(seed: bytes, public: str) -> bytes:
    return (f"# quorvane Ed25519 signing key seed; keep this file secret\n"
            f"# public key: {public}\n{seed.hex()}\n").encode("ascii")


def write_new(path: str, force: bool) -> q.KeyPair:
    """Creates a key file with mode 0600 and returns its key pair.

    The file is created exclusively, so an existing file (or a symlink placed
    there) is never written through; with force a fresh file replaces the
    old one in a single rename."""
    seed = os.urandom(SEED_SIZE)
    keys = q.Crypto.keypair_from_seed(seed)
    data = file_text(seed, public_hex(keys))
    target = path
    if force:
        directory = os.path.dirname(os.path.abspath(path))
        target = os.path.join(directory, f".{os.path.basename(path)}.{os.getpid()}.tmp")
    try:
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except FileExistsError:
        raise CliError(f"{path} already exists; use --force to replace it") from None
    except OSError as e:
        raise CliError(f"cannot create {path}: {e.strerror}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if force:
            os.replace(target, path)
    except OSError as e:
        if force:
            _remove_quietly(target)
        raise CliError(f"cannot write {path}: {e.strerror}") from None
    return keys


def _remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def load(path: str) -> q.KeyPair:
    """Reads a key file; warns if other users can read it."""
    try:
        with open(path, "rb") as f:
            mode = os.fstat(f.fileno()).st_mode
            raw = f.read(4096)
    except FileNotFoundError:
        raise CliError(f"key file {path} does not exist (create one with: quorvane keygen {path})") from None
    except IsADirectoryError:
        raise CliError(f"key file {path} is a directory") from None
    except OSError as e:
        raise CliError(f"cannot read key file {path}: {e.strerror}") from None
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        print(f"warning: key file {path} is accessible by other users "
              f"(mode {stat.S_IMODE(mode):04o}); run: chmod 600 {path}", file=sys.stderr)
    seed = parse(raw)
    if seed is None:
        raise CliError(f"key file {path} is malformed: expected one line of {2 * SEED_SIZE} hex digits")
    return q.Crypto.keypair_from_seed(seed)


def parse(raw: bytes) -> bytes | None:
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError:
        return None
    lines = [line.strip() for line in text.splitlines()]
    values = [line for line in lines if line and not line.startswith("#")]
    if len(values) != 1 or len(values[0]) != 2 * SEED_SIZE:
        return None
    try:
        return bytes.fromhex(values[0])
    except ValueError:
        return None


def public_key_from_hex(text: str) -> q.PublicKey:
    """A public key given on the command line as 64 hex digits."""
    try:
        data = bytes.fromhex(text.strip())
    except ValueError:
        data = b""
    if len(data) != 32:
        raise CliError(f"not a public key: {text!r} (expected {2 * SEED_SIZE} hex digits)")
    key = q.PublicKey()
    key.data = list(data)
    return key
