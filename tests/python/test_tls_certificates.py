"""The test certificate maker, checked by TLS handshakes over loopback with Python's own ssl module."""

import socket
import ssl
import stat
import threading
from pathlib import Path

import pytest

from tls_certificates import CertificateFiles, TestCertificates

WAIT = 10.0  # seconds, for any one socket operation


def handshake(server_files: CertificateFiles, ca_file: str, host: str, chain_file: str | None = None) -> int:
    """Runs one TLS handshake on 127.0.0.1; returns the client's verify code (0 when it verified)."""
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if chain_file is None:
        server_context.load_cert_chain(server_files.cert_file, server_files.key_file)
    else:
        # The certificate followed by its intermediate, as a server sends them.
        combined = Path(chain_file).with_name("combined.pem")
        combined.write_text(Path(server_files.cert_file).read_text() + Path(chain_file).read_text())
        server_context.load_cert_chain(str(combined), server_files.key_file)
    client_context = ssl.create_default_context(cafile=ca_file)

    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(WAIT)

        def serve() -> None:
            try:
                connection, _ = listener.accept()
                connection.settimeout(WAIT)
                with server_context.wrap_socket(connection, server_side=True):
                    pass
            except (OSError, ssl.SSLError):
                pass  # the client refused the certificate

        server = threading.Thread(target=serve)
        server.start()
        try:
            with socket.create_connection(listener.getsockname(), timeout=WAIT) as raw:
                with client_context.wrap_socket(raw, server_hostname=host):
                    return 0
        except ssl.SSLCertVerificationError as refused:
            return refused.verify_code
        finally:
            server.join(WAIT)
            assert not server.is_alive()


X509_V_ERR_CERT_HAS_EXPIRED = 10
X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY = 20
X509_V_ERR_HOSTNAME_MISMATCH = 62
X509_V_ERR_IP_ADDRESS_MISMATCH = 64


@pytest.mark.parametrize(
    "name, host, with_chain, expected",
    [
        ("server", "127.0.0.1", False, 0),
        ("server", "localhost", False, 0),
        ("wrong_host", "127.0.0.1", False, X509_V_ERR_IP_ADDRESS_MISMATCH),
        ("wrong_host", "localhost", False, X509_V_ERR_HOSTNAME_MISMATCH),
        ("expired", "127.0.0.1", False, X509_V_ERR_CERT_HAS_EXPIRED),
        ("unknown_ca", "127.0.0.1", False, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
        ("chained", "127.0.0.1", True, 0),
        ("chained", "127.0.0.1", False, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
    ],
)
def test_each_certificate_verifies_as_its_name_says(tls_certificates: TestCertificates, name: str,
                                                      host: str, with_chain: bool, expected: int) -> None:
    chain = tls_certificates.intermediate_file if with_chain else None
    assert handshake(tls_certificates.files(name), tls_certificates.ca_file, host, chain) == expected


def test_keys_are_readable_by_their_owner_only(tls_certificates: TestCertificates) -> None:
    for name in ("server", "wrong_host", "expired", "unknown_ca", "chained"):
        mode = Path(tls_certificates.files(name).key_file).stat().st_mode
        assert mode & (stat.S_IRWXG | stat.S_IRWXO) == 0, name
