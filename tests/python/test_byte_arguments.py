"""Byte-list arguments take bytes as well as lists of ints, with the same
result, and still come back as lists of ints."""

import pytest

import _quorvane as q


def signing_keys() -> q.KeyPair:
    return q.Crypto.keypair_from_seed(b"\x07" * 32)


def set_field(make, field):
    def apply(value):
        record = make()
        setattr(record, field, value)
        return getattr(record, field)
    return apply


def payload_from(parameters):
    p = q.Payload()
    p.op_code = 9
    p.parameters = parameters
    return p


def hello_bytes() -> list[int]:
    hello = q.ClientHello()
    hello.ephemeral_pk = q.Crypto.generate_kx_keypair().public_key
    hello.supported_versions = [q.V1_1]
    return hello.serialize()


KEY = bytes(range(32))
MESSAGE = b"signed text"


def packet() -> bytes:
    return bytes(q.Crypto.encrypt(payload_from([0, 1, 65]), 5, list(KEY)))


CASES = {
    "PublicKey.data": (set_field(q.PublicKey, "data"), b"\x01\x02\xff"),
    "Signature.data": (set_field(q.Signature, "data"), b"\x00" * 64),
    "SessionKeys.rx": (set_field(q.SessionKeys, "rx"), KEY),
    "SessionKeys.tx": (set_field(q.SessionKeys, "tx"), KEY),
    "Payload.parameters": (set_field(q.Payload, "parameters"), b"\x00\x01A"),
    "Crypto.sign": (lambda m: q.Crypto.sign(m, signing_keys().private_key).data, MESSAGE),
    "Crypto.verify": (lambda m: q.Crypto.verify(q.Crypto.sign(MESSAGE, signing_keys().private_key), m,
                                                signing_keys().public_key), MESSAGE),
    # The nonce is random: what counts is that the packet opens under the key.
    "Crypto.encrypt": (lambda k: q.Crypto.decrypt(q.Crypto.encrypt(payload_from([0, 1, 65]), 5, k),
                                                  list(KEY)).payload.parameters, KEY),
    "Crypto.decrypt": (lambda sealed: (q.Crypto.decrypt(sealed, KEY).counter,
                                       q.Crypto.decrypt(sealed, KEY).payload.parameters), packet),
    "Payload.deserialize": (lambda b: q.Payload.deserialize(b).parameters,
                            bytes(payload_from([0, 1, 65]).serialize())),
    "ClientHello.deserialize": (lambda b: q.ClientHello.deserialize(b).serialize(),
                                lambda: bytes(hello_bytes())),
    "PayloadBuilder.add_param": (lambda b: q.PayloadBuilder(1).add_param(b).build().parameters, b"abc"),
}


@pytest.mark.parametrize("name", CASES)
def test_bytes_and_lists_of_ints_give_the_same_result(name):
    call, value = CASES[name]
    if callable(value):  # made once libsodium is initialised
        value = value()
    from_bytes = call(value)
    assert from_bytes == call(list(value)) == call(bytearray(value))
    assert from_bytes is not None


def test_values_still_come_back_as_lists():
    key = q.PublicKey()
    key.data = b"\x01\x02"
    assert key.data == [1, 2] and type(key.data) is list


def test_lists_of_other_integers_still_refuse_bytes():
    with pytest.raises(TypeError):
        q.VersionNegotiator.negotiate(b"\x01\x01", [q.V1_1])
    config = q.Config.with_defaults()
    with pytest.raises(TypeError):
        config.supported_versions = b"\x01"  # type: ignore[assignment]
