"""quorvane serve --web: plain HTTP GETs on the WebSocket port get the files
under the directory, nothing else, while the port still speaks the protocol."""

import http.client
import os

from cli_helpers import assert_one_error, keygen, run_cli, serving
from conftest import free_port


def get(port: int, target: str) -> tuple[int, str, bytes]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.request("GET", target)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type", ""), response.read()
    finally:
        conn.close()


def test_serve_web_answers_files_inside_only(tmp_path) -> None:
    server_key = str(tmp_path / "server.key")
    keygen(server_key)
    web = tmp_path / "web"
    web.mkdir()
    (web / "index.html").write_text("<p>hello</p>")
    (web / "app.js").write_text("export {}")
    (tmp_path / "secret.txt").write_text("secret")
    os.symlink(tmp_path / "secret.txt", web / "out.txt")
    port = free_port()
    with serving(port, server_key, "--web", str(web)) as served:
        assert get(port, "/") == (200, "text/html; charset=utf-8", b"<p>hello</p>")
        assert get(port, "/app.js")[::2] == (200, b"export {}")
        for target in ("/../secret.txt", "/%2e%2e/secret.txt", "/out.txt", "/missing", "/index.html/"):
            assert get(port, target)[0] == 404, target
        # The same port still serves clients.
        result = run_cli("connect", "--port", str(port), "--server-key", served.public_key,
                         stdin="echo still here\nquit\n")
        assert result.returncode == 0, result.stderr
        assert any(line.startswith("still here") for line in result.stdout.splitlines())


def test_serve_web_needs_a_directory(tmp_path) -> None:
    server_key = str(tmp_path / "server.key")
    keygen(server_key)
    result = run_cli("serve", "--port", str(free_port()), "--key", server_key, "--web", str(tmp_path / "none"))
    assert_one_error(result, "--web: not a directory")
