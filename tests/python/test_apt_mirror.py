"""The clean-root check's mirror lookup (scripts/apt_mirror.sh): the first
Debian 12 mirror in a machine's apt sources, in either of apt's formats, run
against a scratch apt directory."""

import pathlib
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "apt_mirror.sh"

DEB822_MAIN = """Types: deb
# a comment line inside the stanza
URIs: http://mirror.test/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""
DEB822_SECURITY = """Types: deb
URIs: http://security.test/debian-security
Suites: bookworm-security
Components: main
"""

CASES = [
    ("one-line", {"sources.list": "deb http://one.test/debian bookworm main\n"}, "http://one.test/debian"),
    ("one-line with options",
     {"sources.list": "# deb http://commented.test/debian bookworm main\n"
                      "deb [ arch=amd64 signed-by=/k.gpg ] http://opts.test/debian bookworm main\n"},
     "http://opts.test/debian"),
    ("one-line, security and sources first",
     {"sources.list": "deb http://sec.test/debian-security bookworm-security main\n"
                      "deb-src http://src.test/debian bookworm main\n"
                      "deb [arch=amd64] http://main.test/debian bookworm main\n"},
     "http://main.test/debian"),
    ("deb822", {"sources.list.d/debian.sources": DEB822_SECURITY + "\n" + DEB822_MAIN}, "http://mirror.test/debian"),
    ("deb822, disabled stanza and deb-src",
     {"sources.list.d/debian.sources":
          "Types: deb\nURIs: http://off.test/debian\nSuites: bookworm\nEnabled: no\n\n"
          "Types: deb-src\nURIs: http://src.test/debian\nSuites: bookworm\n\n" + DEB822_MAIN},
     "http://mirror.test/debian"),
    ("disabled files are not read",
     {"sources.list.d/other.list.disabled": "deb http://disabled.test/debian bookworm main\n",
      "sources.list.d/debian.sources": DEB822_MAIN},
     "http://mirror.test/debian"),
    ("another release only", {"sources.list": "deb http://old.test/debian bullseye main\n"}, None),
    ("no sources at all", {}, None),
]


@pytest.mark.parametrize("files,want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_first_bookworm_mirror(tmp_path: pathlib.Path, files: dict[str, str], want: str | None) -> None:
    (tmp_path / "sources.list.d").mkdir()
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    result = subprocess.run(["bash", "-c", 'source "$1" && apt_mirror "$2"', "test", str(SCRIPT), str(tmp_path)],
                            capture_output=True, text=True, timeout=30)
    if want is None:
        assert result.returncode != 0 and result.stdout == ""
    else:
        assert result.returncode == 0, result.stderr
        assert result.stdout == want + "\n"
