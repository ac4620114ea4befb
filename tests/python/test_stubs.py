"""The type stubs say what the module accepts: checked with mypy against the
stub file of this tree, and each call they refuse shown to fail at run time.
The package's own Python code type-checks strictly against the same stub."""

import pathlib
import shutil
import textwrap

import pytest
from mypy import api as mypy_api

import _quorvane as q

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python" / "quorvane"
STUB = PACKAGE / "_quorvane.pyi"

# Calls the module refuses at run time with TypeError; the stubs refuse them too.
REFUSED = [
    "q.Crypto()",
    "q.VersionNegotiator()",
    "q.CppPayloadFuture()",
    "q.Responder()",
    'q.VersionNegotiator.negotiate(b"\\x01\\x01", [257])',
    # Byte lists take bytes and sequences of ints, never text.
    'q.ClientHello.deserialize("hello")',
    'q.Payload.deserialize("\\x00\\x01")',
    'q.Crypto.sign("data", q.PrivateKey())',
]

ACCEPTED = """
    import _quorvane as q

    q.VersionNegotiator.negotiate([257, 256], (256,))
    q.Payload.deserialize(bytearray(b"\\x00\\x00\\x00"))
    q.PayloadBuilder(1).add_param(b"text as bytes").add_param([1, 2]).add_param(7).build()
    q.Crypto.sign(b"data", q.Crypto.generate_sign_keypair().private_key)
    with q.WsServer(q.Crypto.generate_sign_keypair()) as server:
        server.stop()
    with q.WsClient(q.KeyPair()) as client:
        client.begin_connect("ws://127.0.0.1:1", lambda error: None)
        try:
            client.connect("ws://127.0.0.1:1", timeout=1.5)
        except q.ServerRefused as refused:
            print(refused.code + 1, refused.reason.upper())
        except (q.ServerUnreachable, q.ServerVerificationError, q.ConnectTimeout):
            pass
    major, minor, patch = q.__version__.split(".")
"""


@pytest.fixture
def mypy_run(tmp_path, monkeypatch):
    """Runs mypy with the given arguments against this tree's stub only;
    returns what it printed."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    shutil.copy(STUB, stubs / "_quorvane.pyi")
    monkeypatch.setenv("MYPYPATH", str(stubs))

    def run(*arguments: str) -> str:
        out, err, _ = mypy_api.run(["--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                                    "--no-site-packages", "--python-version", "3.13", *arguments])
        assert not err, err
        return out

    return run


@pytest.fixture
def type_check(mypy_run, tmp_path):
    """Type-checks a program; returns the line numbers mypy reports errors on."""
    def check(source: str) -> list[int]:
        program = tmp_path / "program.py"
        program.write_text(textwrap.dedent(source))
        out = mypy_run(str(program))
        return [int(line.split(":")[1]) for line in out.splitlines() if ": error:" in line]

    return check


def test_stubs_refuse_what_the_module_refuses(type_check):
    lines = ["import _quorvane as q", *REFUSED]
    assert type_check("\n".join(lines) + "\n") == list(range(2, len(lines) + 1))


@pytest.mark.parametrize("call", REFUSED)
def test_refused_calls_fail_at_run_time(call):
    with pytest.raises(TypeError):
        eval(call, {"q": q})


def test_stubs_accept_what_the_module_accepts(type_check):
    assert type_check(ACCEPTED) == []


def test_the_package_type_checks_strictly(mypy_run):
    out = mypy_run("--strict", str(PACKAGE))
    assert out.startswith("Success"), out
