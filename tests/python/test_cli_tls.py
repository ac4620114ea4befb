"""quorvane serve with a TLS certificate and quorvane connect over wss://,
with certificates made for the run."""

from cli_helpers import assert_one_error, keygen, run_cli, serving
from conftest import free_port
from tls_certificates import TestCertificates


def test_connect_over_tls_trusts_only_the_given_root(tmp_path, tls_certificates: TestCertificates) -> None:
    server_key = str(tmp_path / "server.key")
    keygen(server_key)
    files = tls_certificates.files("server")
    port = free_port()
    with serving(port, server_key, "--tls-cert", files.cert_file, "--tls-key", files.key_file) as served:
        base = ["connect", "--port", str(port), "--server-key", served.public_key]
        result = run_cli(*base, "--ca-file", tls_certificates.ca_file, stdin="echo over tls\nquit\n")
        assert result.returncode == 0, result.stderr
        assert any(line.startswith("over tls  (") for line in result.stdout.splitlines())
        # The system's trust store does not know the test root.
        assert_one_error(run_cli(*base, "--tls", stdin="quit\n"), "is not trusted")


def test_serve_needs_certificate_and_key_together(tmp_path, tls_certificates: TestCertificates) -> None:
    server_key = str(tmp_path / "server.key")
    keygen(server_key)
    files = tls_certificates.files("server")
    result = run_cli("serve", "--port", str(free_port()), "--key", server_key, "--tls-cert", files.cert_file)
    assert_one_error(result, "--tls-cert and --tls-key go together")
    result = run_cli("serve", "--port", str(free_port()), "--key", server_key,
                     "--tls-cert", files.cert_file, "--tls-key", tls_certificates.files("expired").key_file)
    assert_one_error(result, "Could not load the TLS certificate and key")
