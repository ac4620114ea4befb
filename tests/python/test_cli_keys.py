"""quorvane keygen and key file loading, driven through the command line."""

import os
import stat

import pytest

import _quorvane as q
from cli_helpers import assert_one_error, keygen, run_cli
from conftest import free_port


def seed_of(path: str) -> bytes:
    with open(path, encoding="ascii") as f:
        lines = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    assert len(lines) == 1
    return bytes.fromhex(lines[0])


def test_keygen_writes_owner_only_seed_and_prints_its_public_key(tmp_path):
    path = str(tmp_path / "server.key")
    printed = keygen(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    seed = seed_of(path)
    assert bytes(q.Crypto.keypair_from_seed(seed).public_key.data).hex() == printed
    assert seed.hex() not in printed


def test_keygen_keeps_an_existing_file_unless_forced(tmp_path):
    path = str(tmp_path / "server.key")
    first = keygen(path)
    before = open(path).read()
    assert_one_error(run_cli("keygen", path), "already exists")
    assert open(path).read() == before
    os.chmod(path, 0o644)
    forced = run_cli("keygen", "--force", path)
    assert forced.returncode == 0, forced.stderr
    assert forced.stdout.strip() != first
    assert bytes(q.Crypto.keypair_from_seed(seed_of(path)).public_key.data).hex() == forced.stdout.strip()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert os.listdir(tmp_path) == ["server.key"]  # no temporary file left behind


def test_keygen_does_not_write_through_a_symlink(tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious")
    os.symlink(victim, tmp_path / "link.key")
    assert_one_error(run_cli("keygen", str(tmp_path / "link.key")), "already exists")
    assert victim.read_text() == "precious"


SEED = "11" * 32


@pytest.mark.parametrize("content, fragment", [
    (None, "does not exist"),
    ("not a key\n", "malformed"),
    (SEED[:-2] + "\n", "malformed"),
    (SEED + "\n" + SEED + "\n", "malformed"),
    ("zz" * 32 + "\n", "malformed"),
    ("# only a comment\n", "malformed"),
    ("directory", "is a directory"),
], ids=["missing", "garbage", "short", "two-seeds", "not-hex", "comment-only", "directory"])
def test_bad_key_files_give_one_clear_error(tmp_path, content, fragment):
    path = tmp_path / "k"
    if content == "directory":
        path.mkdir()
    elif content is not None:
        path.write_text(content)
        path.chmod(0o600)
    result = run_cli("serve", "--port", str(free_port()), "--key", str(path))
    assert_one_error(result, fragment)
    assert "listening" not in result.stdout


def test_key_file_readable_by_others_warns_but_loads(tmp_path):
    path = tmp_path / "k"
    path.write_text("# a comment\n" + SEED + "\n")
    path.chmod(0o640)
    # Nothing listens on the port, so the command ends right after loading.
    result = run_cli("connect", "--port", str(free_port()), "--server-key", "00" * 32,
                     "--key", str(path))
    assert "warning: key file" in result.stderr and "0640" in result.stderr
    assert_one_error(result, "cannot reach a server")
    path.chmod(0o600)
    quiet = run_cli("connect", "--port", str(free_port()), "--server-key", "00" * 32,
                    "--key", str(path))
    assert "warning" not in quiet.stderr


@pytest.mark.parametrize("args", [[], ["keygen"], ["serve"], ["connect"], ["demo"]])
def test_help_describes_each_command(args):
    result = run_cli(*args, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith("usage: quorvane")
