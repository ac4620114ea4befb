"""Module contents, exception classes, constants and the value classes."""

import gc

import pytest

import _quorvane as q


def test_module_docstring_and_versions():
    assert q.__doc__
    assert (q.V1_0, q.V1_1) == (256, 257)
    assert q.SUPPORTED_VERSIONS == [257, 256]


def test_supported_versions_list_is_a_copy():
    original = list(q.SUPPORTED_VERSIONS)
    try:
        q.SUPPORTED_VERSIONS.clear()
        assert q.Config.with_defaults().supported_versions == [257, 256]
    finally:
        q.SUPPORTED_VERSIONS[:] = original


@pytest.mark.parametrize(
    "name, builtin_base",
    [("TimeoutError", TimeoutError), ("LogicError", RuntimeError), ("InvalidArgument", ValueError)],
)
def test_exception_classes(name, builtin_base):
    cls = getattr(q, name)
    assert cls.__module__ == "_quorvane"
    assert cls.__bases__ == (builtin_base,)


def test_invalid_argument_is_not_a_logic_error():
    assert not issubclass(q.InvalidArgument, q.LogicError)
    with pytest.raises(ValueError) as caught:
        try:
            q.Crypto.keypair_from_seed(b"\x00" * 31)
        except q.LogicError:  # must not catch it
            pytest.fail("InvalidArgument was caught as LogicError")
    assert type(caught.value) is q.InvalidArgument
    assert str(caught.value) == "Seed must be exactly 32 bytes."


def test_library_runtime_error_becomes_builtin_runtime_error():
    with pytest.raises(RuntimeError) as caught:
        q.Payload.deserialize([1])
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "Data too small to be a valid payload."


@pytest.mark.parametrize(
    "a, b, expected",
    [([257, 256], [256, 257], 257), ([256, 257], [257, 256], 256), ([], [257], None), ([1], [2], None)],
)
def test_negotiate(a, b, expected):
    assert q.VersionNegotiator.negotiate(a, b) == expected


def test_version_negotiator_cannot_be_instantiated():
    with pytest.raises(TypeError):
        q.VersionNegotiator()


def test_role_enumeration():
    assert q.CLIENT is q.Role.CLIENT
    assert int(q.SERVER) == 1 and q.Role(0) == q.Role.CLIENT
    assert set(q.Role.__members__) == {"CLIENT", "SERVER"}


class TestSecureBuffer:
    def test_sizes(self):
        assert q.SecureBuffer(0).empty() and q.SecureBuffer().size() == 0
        buf = q.SecureBuffer(4)
        assert len(buf) == 4 and buf.to_bytes() == b"\x00" * 4

    def test_from_bytes_takes_utf8_or_raw_bytes(self):
        buf = q.SecureBuffer()
        buf.from_bytes("é")
        assert bytes(buf) == b"\xc3\xa9"
        buf.from_bytes(bytearray(b"\x01\xff"))
        assert buf.to_bytes() == b"\x01\xff"
        buf.from_bytes(b"")
        assert buf.empty() and bytes(buf) == b""

    def test_resize_keeps_prefix_and_zero_fills(self):
        buf = q.SecureBuffer()
        buf.from_bytes(b"\x01\x02\x03")
        buf.resize(2)
        assert buf.to_bytes() == b"\x01\x02"
        buf.resize(4)
        assert buf.to_bytes() == b"\x01\x02\x00\x00"
        buf.clear()
        assert buf.empty()

    def test_no_buffer_protocol_and_no_contents_in_repr(self):
        buf = q.SecureBuffer()
        buf.from_bytes(b"secret")
        with pytest.raises(TypeError):
            memoryview(buf)
        assert "secret" not in repr(buf)

    @pytest.mark.parametrize("bad", [-1, 1.5, "3", None])
    def test_bad_sizes(self, bad):
        with pytest.raises(TypeError):
            q.SecureBuffer(bad)


class TestPublicKey:
    def test_hash_eq_repr(self):
        a, b = q.PublicKey(), q.PublicKey()
        a.data = [1, 2, 3]
        b.data = bytearray(b"\x01\x02\x03")
        assert hash(a) == hash(b"\x01\x02\x03")
        assert a == b and len({a, b}) == 1
        assert repr(a) == "<quorvane.PublicKey>"

    def test_comparing_with_other_type_raises(self):
        with pytest.raises(TypeError):
            q.PublicKey() == 5  # noqa: B015

    # bytes are a byte list too (see test_byte_arguments.py); text is not.
    @pytest.mark.parametrize("bad", [[256], [-1], "ab", 1])
    def test_data_rejects_non_byte_lists(self, bad):
        with pytest.raises(TypeError):
            q.PublicKey().data = bad

    def test_list_property_is_a_copy(self):
        key = q.PublicKey()
        key.data = [1]
        key.data.append(2)
        assert key.data == [1]

    def test_class_property_is_a_view(self):
        kp = q.KeyPair()
        kp.public_key.data = [7]
        assert kp.public_key.data == [7]
        other = q.PublicKey()
        other.data = [9]
        kp.public_key = other
        other.data = [10]
        assert kp.public_key.data == [9]


def test_private_key_view_keeps_key_pair_alive():
    kp = q.KeyPair()
    assert kp.private_key.data.to_bytes() == b""
    kp.private_key.data.from_bytes(b"abc")
    view = kp.private_key.data
    del kp
    gc.collect()
    _churn = [q.KeyPair() for _ in range(100)]
    assert view.to_bytes() == b"abc"


def test_client_hello_round_trip():
    ident = q.Crypto.generate_sign_keypair()
    hello = q.ClientHello()
    hello.supported_versions = [257, 256]
    hello.ephemeral_pk = q.Crypto.generate_kx_keypair().public_key
    hello.has_client_identity = True
    hello.identity_pk = ident.public_key
    hello.identity_sig = q.Crypto.sign(hello.ephemeral_pk.data, ident.private_key)
    back = q.ClientHello.deserialize(hello.serialize())
    assert back.supported_versions == [257, 256]
    assert back.ephemeral_pk == hello.ephemeral_pk and back.identity_pk == ident.public_key
    assert back.has_client_identity and back.identity_sig.data == hello.identity_sig.data


def test_server_hello_round_trip_and_malformed_input():
    hello = q.ServerHello()
    hello.selected_version = q.V1_1
    hello.ephemeral_pk.data = [3] * 32
    hello.signature.data = [4] * 64
    back = q.ServerHello.deserialize(hello.serialize())
    assert (back.selected_version, back.ephemeral_pk.data, back.signature.data) == (257, [3] * 32, [4] * 64)
    with pytest.raises(RuntimeError):
        q.ServerHello.deserialize([1, 2, 3])
    with pytest.raises(RuntimeError):
        q.ServerHello.deserialize(b"\x01\x02")
    with pytest.raises(TypeError):
        q.ServerHello.deserialize("\x01\x02")


def test_empty_constructors():
    assert q.DecryptedResult().counter == 0 and q.DecryptedResult().payload.op_code == 0
    assert q.ServerHello().selected_version == 0 and not q.ClientHello().has_client_identity
    assert q.SessionKeys().rx == [] and q.Signature().data == []



def test_package_reexports_the_module():
    import quorvane

    # The package's own additions, written in Python.
    own = {"route_diagnostics_to_logging"}
    reexported = set(quorvane.__all__) - own
    assert reexported and all(getattr(quorvane, name) is getattr(q, name) for name in reexported)
    public = {name for name in dir(q) if not name.startswith("_")}
    assert public == reexported
    assert all(hasattr(quorvane, name) for name in own)
