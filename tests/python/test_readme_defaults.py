"""The README's table of configuration keys: it lists every key the loader
reads, and a file written from its defaults loads as Config.with_defaults()."""

import re
from pathlib import Path

import _quorvane as q

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
RECORDS = ("rate_limit", "connection_limits", "message_limits", "timeouts", "opcodes", "reconnect",
           "keepalive", "tls", "cluster")


def table() -> list[tuple[str, str, str]]:
    """(section, key, default) for every key of the table; section '' for
    the keys that count anywhere, default None where it is empty."""
    lines = README[README.index("### Defaults and limits"):].splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith("|"))
    rows = []
    for line in lines[first:]:
        if not line.startswith("|"):
            break
        rows.append(line)
    entries = []
    section = ""
    for row in rows[2:]:  # after the header and its rule
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        if cells[0]:
            section = "" if cells[0] == "(any)" else cells[0].strip("`")
        keys = re.findall(r"`([^`]+)`", cells[1])
        defaults = re.findall(r"`([^`]*)`", cells[2])
        if len(defaults) == 1:
            defaults *= len(keys)
        assert len(defaults) == len(keys), row
        for key, default in zip(keys, defaults):
            entries.append((section, key, None if default == '""' else default))
    return entries


def loader_keys() -> set[str]:
    source = (ROOT / "core" / "config.cpp").read_text()
    return set(re.findall(r'key == "(\w+)"', source))


def record_values(config: q.Config) -> dict[str, object]:
    values: dict[str, object] = {"supported_versions": config.supported_versions}
    for name in RECORDS:
        record = getattr(config, name)
        for field in dir(record):
            value = getattr(record, field)
            if not field.startswith("_") and not callable(value):
                values[f"{name}.{field}"] = value
    return values


def test_the_table_lists_every_key_the_loader_reads():
    listed = {key for _section, key, _default in table()}
    assert loader_keys() - listed == set()
    assert {section for section, _key, _default in table()} >= {
        "rate_limiting", "connection_limits", "message_limits", "timeouts", "reconnect", "keepalive", "tls",
        "cluster"}


def test_a_file_of_the_table_defaults_loads_as_the_defaults(tmp_path):
    lines: list[str] = []
    by_section: dict[str, list[str]] = {}
    for section, key, default in table():
        if default is not None:
            by_section.setdefault(section, []).append(f"{key}: {default}")
    lines += by_section.pop("", [])
    for section, entries in by_section.items():
        lines.append(f"{section}:")
        lines += [f"  {entry}" for entry in entries]
    path = tmp_path / "defaults.yaml"
    path.write_text("\n".join(lines) + "\n")
    assert record_values(q.Config.from_yaml(str(path))) == record_values(q.Config.with_defaults())
