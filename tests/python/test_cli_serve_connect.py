"""quorvane serve and quorvane connect, each in its own process, scripted
through standard input."""

import hashlib
import os
import signal
import subprocess
import sys

import pytest

from cli_helpers import Served, assert_one_error, keygen, run_cli, serving
from conftest import free_port


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Key files: the server's, an admitted identity's and a stranger's."""
    d = tmp_path_factory.mktemp("keys")
    paths = {name: str(d / f"{name}.key") for name in ("server", "alice", "mallory")}
    publics = {name: keygen(path) for name, path in paths.items()}
    return paths, publics


@pytest.fixture(scope="module")
def server(keys, tmp_path_factory):
    """One server admitting only Alice's identity (and anonymous clients),
    storing uploads in its own directory, allowed to overwrite on request."""
    paths, publics = keys
    uploads = tmp_path_factory.mktemp("uploads")
    # The default limits allow 10 handshakes a minute per address; these
    # tests make more, all from 127.0.0.1.
    config = tmp_path_factory.mktemp("config") / "server.yaml"
    config.write_text("rate_limiting:\n  enabled: false\n")
    with serving(free_port(), paths["server"], "--config", str(config), "--upload-dir", str(uploads),
                 "--allow-overwrite", "--allow-identity", publics["alice"]) as served:
        served.upload_dir = str(uploads)
        yield served


def connect(server: Served, script: str, *extra: str, port: int | None = None):
    port = server.proc.args[server.proc.args.index("--port") + 1] if port is None else port
    return run_cli("connect", "--port", str(port), "--server-key", server.public_key, *extra,
                   stdin=script)


def test_scripted_session_echo_send_and_broadcast(server, keys):
    paths, publics = keys
    result = connect(server, "echo hello there\nsend a note\nbroadcast to all\nquit\n",
                     "--key", paths["alice"])
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    assert out[0].startswith(f"connected to 127.0.0.1:") and publics["alice"] in out[0]
    assert any(line.startswith("hello there  (") and line.endswith(" ms)") for line in out)
    # Alice is the one identity connected, so her own broadcast reaches her.
    assert f"[broadcast from {publics['alice']}] to all" in out
    assert "delivered to 1 identities" in out
    server.wait_for(f"authenticated as {publics['alice']}")
    server.wait_for(f"message from {publics['alice']}: 'a note'")
    server.wait_for(f"connection closed \\(authenticated {publics['alice']}\\)")


def test_anonymous_client_is_logged_as_anonymous(server):
    result = connect(server, "send anonymous note\n")
    assert result.returncode == 0, result.stderr
    assert "as anonymous" in result.stdout
    server.wait_for("message from anonymous: 'anonymous note'")
    server.wait_for(r"connection closed \(anonymous\)")


def test_upload_stores_the_file_and_keeps_existing_ones_unless_asked(server, tmp_path):
    data = os.urandom(300_000)
    source = tmp_path / "payload.bin"
    source.write_bytes(data)
    target = os.path.join(server.upload_dir, "stored.bin")
    result = connect(server, f"upload {source} stored.bin\n")
    assert result.returncode == 0, result.stderr
    assert hashlib.sha256(data).hexdigest() in result.stdout
    assert open(target, "rb").read() == data

    source.write_bytes(b"second version")
    again = connect(server, f"upload {source} stored.bin\n")
    assert again.returncode == 1
    assert "a file with that name exists" in again.stderr and "Traceback" not in again.stderr
    assert open(target, "rb").read() == data
    replaced = connect(server, f"upload {source} stored.bin --overwrite\n")
    assert replaced.returncode == 0, replaced.stderr
    assert open(target, "rb").read() == b"second version"


@pytest.mark.parametrize("name", ["../escaped", "../../escaped", "/tmp/escaped-abs", "sub/escaped",
                                  "..", ".", "sub\\\\escaped"])
def test_upload_names_that_leave_the_directory_are_refused(server, tmp_path, name):
    source = tmp_path / "x.bin"
    source.write_bytes(b"must not land anywhere")
    before = set(os.listdir(os.path.dirname(server.upload_dir)))
    result = connect(server, f"upload {source} '{name}'\n")
    assert result.returncode == 1
    assert "upload refused" in result.stderr and "Traceback" not in result.stderr
    assert set(os.listdir(os.path.dirname(server.upload_dir))) == before
    assert not os.path.exists("/tmp/escaped-abs")
    assert not any(n.startswith("escaped") or n == "sub" for n in os.listdir(server.upload_dir))


def test_upload_through_a_symlink_in_the_directory_is_refused(server, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("untouched")
    link = os.path.join(server.upload_dir, "link.txt")
    os.symlink(outside, link)
    source = tmp_path / "x.bin"
    source.write_bytes(b"attack")
    result = connect(server, f"upload {source} link.txt --overwrite\n")
    assert result.returncode == 1
    assert "symbolic link" in result.stderr
    assert outside.read_text() == "untouched"
    assert os.path.islink(link)


def test_user_errors_in_connect_give_one_clear_line(server, keys, tmp_path):
    paths, _ = keys
    assert_one_error(connect(server, "", port=free_port()), "cannot reach a server")
    assert_one_error(connect(server, "", "--key", paths["mallory"]),
                     "refused this client")
    wrong = run_cli("connect", "--port", server.proc.args[server.proc.args.index("--port") + 1],
                    "--server-key", "ab" * 32, "--timeout", "1", stdin="")
    assert_one_error(wrong, "server key does not match")
    assert_one_error(run_cli("connect", "--port", "1", "--server-key", "xyz"), "not a public key")
    missing = connect(server, f"upload {tmp_path / 'nope.bin'}\necho still here\n")
    assert missing.returncode == 1
    assert "no such file" in missing.stderr and "Traceback" not in missing.stderr
    assert "still here  (" in missing.stdout  # the session goes on after the error


def test_serve_refuses_a_port_in_use(server, keys):
    paths, _ = keys
    port = server.proc.args[server.proc.args.index("--port") + 1]
    assert_one_error(run_cli("serve", "--port", port, "--key", paths["server"]), "already in use")


def test_serve_stops_cleanly_on_sigterm(keys, tmp_path):
    paths, _ = keys
    with serving(free_port(), paths["server"]) as served:
        assert served.stop(signal.SIGTERM) == 0
        served.wait_for("stopped")


def test_serve_with_a_config_file_applies_its_limits(keys, tmp_path):
    """max_total 1: a second simultaneous client is refused. The file names
    no versions, which would stop every handshake; serve fills them in."""
    paths, _ = keys
    config = tmp_path / "server.yaml"
    config.write_text("connection_limits:\n  max_total: 1\n")
    port = free_port()
    with serving(port, paths["server"], "--config", str(config)) as served:
        first = subprocess.Popen([sys.executable, "-m", "quorvane", "connect", "--port", str(port),
                                  "--server-key", served.public_key], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert first.stdout is not None
            assert first.stdout.readline().startswith("connected to")
            second = run_cli("connect", "--port", str(port), "--server-key", served.public_key,
                             "--key", paths["alice"], "--timeout", "3")
            assert_one_error(second, "refused this client")
        finally:
            out, err = first.communicate("quit\n", timeout=60)
        assert first.returncode == 0, err


@pytest.mark.parametrize("extra, fragment", [
    (["--config", "{tmp}/missing.yaml"], "cannot read configuration"),
    # A missing directory is made; one that cannot be (below a file) is an error.
    (["--upload-dir", "/dev/null/uploads"], "cannot use upload directory"),
    (["--allow-identity", "1234"], "not a public key"),
], ids=["missing-config", "missing-upload-dir", "bad-identity"])
def test_serve_start_up_errors(keys, tmp_path, extra, fragment):
    paths, _ = keys
    args = [a.format(tmp=tmp_path) for a in extra]
    result = run_cli("serve", "--port", str(free_port()), "--key", paths["server"], *args)
    assert_one_error(result, fragment)
    assert "listening" not in result.stdout


def test_serve_shows_configuration_warnings(keys, tmp_path):
    paths, _ = keys
    config = tmp_path / "server.yaml"
    config.write_text("# limits\ntimeouts:\n  idle_ms: soon\n")
    with serving(free_port(), paths["server"], "--config", str(config)) as served:
        served.stop()
        assert served.proc.stderr is not None
        err = served.proc.stderr.read()
    assert "[Quorvane] Warning: invalid value at line 3 ('soon')" in err
