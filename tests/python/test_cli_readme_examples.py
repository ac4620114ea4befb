"""The command-line examples of the README, run as a new user would type
them: a fresh directory for uploads, the TLS server with its own key files,
and a plain connect to a TLS port."""

import re
import shutil
from pathlib import Path

from cli_helpers import assert_one_error, keygen, run_cli, serving
from conftest import free_port
from tls_certificates import TestCertificates

README = (Path(__file__).resolve().parents[2] / "README.md").read_text()


def readme_command(*fragments: str) -> list[str]:
    """The one README command line holding every fragment, split into words."""
    lines = [line.strip() for line in README.splitlines()
             if line.strip().startswith("quorvane ") and all(f in line for f in fragments)]
    assert len(lines) == 1, lines
    return lines[0].split()[1:]


def as_run(words: list[str], port: int) -> list[str]:
    """The README's words with the example port replaced by a free one."""
    at = words.index("--port")
    return [*words[:at + 1], str(port), *words[at + 2:]]


def test_serve_with_upload_dir_in_a_fresh_directory(tmp_path):
    words = [w.strip("`") for w in
             re.search(r"`quorvane (serve [^`]*--upload-dir [^`]*)`", README)[1].split()]
    keygen(str(tmp_path / words[words.index("--key") + 1]))
    upload_dir = tmp_path / words[words.index("--upload-dir") + 1]
    assert not upload_dir.exists()
    port = free_port()
    with serving(port, words[words.index("--key") + 1], *as_run(words, port)[5:], cwd=str(tmp_path)):
        assert upload_dir.is_dir()


def test_tls_example_serves_with_the_files_it_names(tmp_path, tls_certificates: TestCertificates):
    words = readme_command("serve", "--tls-key")
    names = {flag: words[words.index(flag) + 1] for flag in ("--key", "--tls-cert", "--tls-key")}
    assert len(set(names.values())) == 3, names  # the signing key is not the TLS key
    keygen(str(tmp_path / names["--key"]))
    files = tls_certificates.files("server")
    shutil.copy(files.cert_file, tmp_path / names["--tls-cert"])
    shutil.copy(files.key_file, tmp_path / names["--tls-key"])
    port = free_port()
    args = as_run(words, port)
    with serving(port, names["--key"], *args[5:], cwd=str(tmp_path)) as served:
        result = run_cli("connect", "--port", str(port), "--server-key", served.public_key,
                         "--ca-file", tls_certificates.ca_file, stdin="echo over tls\nquit\n")
        assert result.returncode == 0, result.stderr


def test_plain_connect_to_a_tls_port_hints_at_tls(tmp_path, tls_certificates: TestCertificates):
    key = str(tmp_path / "server.key")
    keygen(key)
    files = tls_certificates.files("server")
    port = free_port()
    with serving(port, key, "--tls-cert", files.cert_file, "--tls-key", files.key_file) as served:
        result = run_cli("connect", "--port", str(port), "--server-key", served.public_key, stdin="quit\n")
    assert_one_error(result, "the server may speak TLS: try --tls")
