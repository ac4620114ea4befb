"""Certificates for TLS tests, made at run time with the openssl command-line tool.

The same script makes them for the C++ tests (tests/support/make_test_certificates.sh);
see it for what each file is.
"""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent / "support" / "make_test_certificates.sh"
TIME_LIMIT = 60.0  # seconds; a full set takes well under one


@dataclass(frozen=True)
class CertificateFiles:
    cert_file: str
    key_file: str


@dataclass(frozen=True)
class TestCertificates:
    __test__ = False  # a helper, not a class of tests
    directory: Path

    @property
    def ca_file(self) -> str:
        """The root that clients are told to trust."""
        return str(self.directory / "ca.crt")

    @property
    def intermediate_file(self) -> str:
        return str(self.directory / "intermediate.crt")

    def files(self, name: str) -> CertificateFiles:
        """One of: server, wrong_host, expired, unknown_ca, chained."""
        return CertificateFiles(str(self.directory / f"{name}.crt"), str(self.directory / f"{name}.key"))


def make_test_certificates(directory: Path) -> TestCertificates:
    """Fills the existing `directory`; raises CalledProcessError or TimeoutExpired on failure."""
    # The sanitizer runs preload their runtime into this interpreter; the tool
    # is not built for it, so it gets a clean environment.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_"))}
    subprocess.run(["bash", str(SCRIPT), str(directory)], check=True, timeout=TIME_LIMIT,
                   capture_output=True, env=env)
    return TestCertificates(directory)
