"""The upload store behind `quorvane serve --upload-dir`: name checks and
what ends up on disk, exercised directly on the server-side object."""

import hashlib
import os

import pytest

from quorvane.cli.protocol import UploadRequest
from quorvane.cli.uploads import Refused, UploadStore, check_name


@pytest.mark.parametrize("name", ["", "..", ".", "../x", "a/b", "/etc/passwd", "a\\b",
                                  "nul\0byte", "line\nbreak", "x" * 256,
                                  ".quorvane-upload-0011"])
def test_names_that_could_escape_or_clash_are_refused(name):
    with pytest.raises(Refused):
        check_name(name)


@pytest.mark.parametrize("name", ["report.pdf", "..hidden", "a..b", "ünïcode.txt", "x" * 255])
def test_plain_names_are_accepted(name):
    check_name(name)


@pytest.fixture
def area(tmp_path):
    inside = tmp_path / "uploads"
    inside.mkdir()
    return tmp_path, inside


def store_in(directory, overwrite=False, max_size=0) -> UploadStore:
    return UploadStore(str(directory), overwrite, max_size)


def upload(store: UploadStore, name: str, data: bytes, overwrite=False, token=b"t" * 16,
           announced: int | None = None):
    store.begin(UploadRequest(token, name, len(data) if announced is None else announced, overwrite))
    handle = store.attach(token)
    assert handle is not None
    store.write(handle, data)
    return store.finish(handle)


def test_complete_upload_is_renamed_into_place_with_its_digest(area):
    _, inside = area
    store = store_in(inside)
    result = upload(store, "a.bin", b"hello" * 1000)
    assert result.ok and result.size == 5000
    assert result.sha256 == hashlib.sha256(b"hello" * 1000).hexdigest()
    assert sorted(os.listdir(inside)) == ["a.bin"]
    assert store.status(b"t" * 16) == result
    store.close()


def test_short_or_overlong_uploads_fail_and_leave_nothing(area):
    _, inside = area
    store = store_in(inside)
    short = upload(store, "short.bin", b"abc", announced=10, token=b"a" * 16)
    assert not short.ok and "received 3 of 10" in short.message
    long = upload(store, "long.bin", b"abcdef", announced=3, token=b"b" * 16)
    assert not long.ok and "more data than announced" in long.message
    assert os.listdir(inside) == []
    store.close()


def test_existing_file_is_replaced_only_when_both_sides_allow_it(area):
    _, inside = area
    (inside / "f.txt").write_bytes(b"old")
    with pytest.raises(Refused, match="exists"):
        store_in(inside, overwrite=False).begin(UploadRequest(b"x" * 16, "f.txt", 3, True))
    store = store_in(inside, overwrite=True)
    with pytest.raises(Refused, match="exists"):
        store.begin(UploadRequest(b"y" * 16, "f.txt", 3, False))
    assert upload(store, "f.txt", b"new", overwrite=True).ok
    assert (inside / "f.txt").read_bytes() == b"new"
    assert sorted(os.listdir(inside)) == ["f.txt"]
    store.close()


def test_a_file_appearing_during_the_upload_is_not_overwritten(area):
    _, inside = area
    store = store_in(inside)
    store.begin(UploadRequest(b"r" * 16, "race.txt", 3, False))
    (inside / "race.txt").write_bytes(b"first")
    handle = store.attach(b"r" * 16)
    store.write(handle, b"abc")
    result = store.finish(handle)
    assert not result.ok and "exists" in result.message
    assert (inside / "race.txt").read_bytes() == b"first"
    assert os.listdir(inside) == ["race.txt"]
    store.close()


def test_symlinks_in_the_directory_are_never_followed(area):
    outside, inside = area
    secret = outside / "secret.txt"
    secret.write_bytes(b"keep")
    os.symlink(secret, inside / "link.txt")
    store = store_in(inside, overwrite=True)
    with pytest.raises(Refused, match="symbolic link"):
        store.begin(UploadRequest(b"s" * 16, "link.txt", 4, True))
    assert secret.read_bytes() == b"keep"
    store.close()


def test_cancelled_and_unfinished_uploads_remove_their_temporary_files(area):
    _, inside = area
    store = store_in(inside)
    store.begin(UploadRequest(b"c" * 16, "c.bin", 100, False))
    handle = store.attach(b"c" * 16)
    store.write(handle, b"x" * 10)
    assert not store.cancel(handle, "cancelled").ok
    store.begin(UploadRequest(b"d" * 16, "d.bin", 100, False))
    assert len(os.listdir(inside)) == 1  # the temporary file of d.bin
    store.close()
    assert os.listdir(inside) == []


def test_unknown_tokens_and_oversized_uploads_are_refused(area):
    _, inside = area
    store = store_in(inside, max_size=10)
    assert store.attach(b"z" * 16) is None
    assert not store.status(b"z" * 16).ok
    with pytest.raises(Refused, match="too large"):
        store.begin(UploadRequest(b"e" * 16, "big", 11, False))
    with pytest.raises(Refused, match="token"):
        store.begin(UploadRequest(b"short", "ok", 1, False))
    store.close()


def test_stream_with_an_unannounced_token_is_cancelled_and_writes_nothing(area):
    """In-process server: a client that skips the announcement (or guesses
    another client's token) gets its stream cancelled."""
    import threading

    import _quorvane as q
    from quorvane.cli import protocol as p
    from quorvane.cli.netutil import Connection, free_port
    from quorvane.cli.server_app import ServerApp

    _, inside = area
    keys = q.Crypto.generate_sign_keypair()
    app = ServerApp(keys, q.Config.with_defaults(), log=lambda line: None,
                    uploads=store_in(inside))
    port = free_port()
    app.run(port)
    try:
        client = Connection(keys.public_key).open("127.0.0.1", port, 10)
        try:
            cancelled = threading.Event()
            stream = client.ws.start_stream(p.UPLOAD)
            stream.set_cancel_handler(cancelled.set)
            stream.write(b"g" * 16)
            stream.write(b"data that has nowhere to go")
            assert cancelled.wait(10)
            status = p.read_status(client.ws.sync_request(p.upload_status(b"g" * 16), 5000))
            assert not status.ok and status.message == "unknown upload"
        finally:
            client.close()
    finally:
        app.stop()
    assert os.listdir(inside) == []
