"""Payload, the add_param conversion table, and PayloadReader."""

import gc

import pytest

import _quorvane as q
from conftest import record


def written(value) -> list[int]:
    return q.PayloadBuilder(1).add_param(value).build().parameters


class Truthy:
    """Has a numeric truth value and nothing else a parameter could use."""

    def __bool__(self) -> bool:
        return True


class Index:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, record(1)),
        (False, record(0)),
        (-1, record(0xFF)),
        (127, record(0x7F)),
        (200, record(0xC8)),
        (-129, record(0xFF, 0x7F)),
        (258, record(0x01, 0x02)),
        (40000, record(0x9C, 0x40)),
        (-(2**31), record(0x80, 0, 0, 0)),
        (70000, record(0, 1, 0x11, 0x70)),
        (2**31, record(0x80, 0, 0, 0)),
        (2**32, record(0, 0, 0, 1, 0, 0, 0, 0)),
        (-(2**63), record(0x80, 0, 0, 0, 0, 0, 0, 0)),
        (2**63, record(0x80, 0, 0, 0, 0, 0, 0, 0)),
        (2**64 - 1, record(*[0xFF] * 8)),
        (2**64, record(1)),
        (-(2**63) - 1, record(1)),
        (Index(300), record(0x01, 0x2C)),
        (1.5, record(0, 0, 0xC0, 0x3F)),
        ("é", record(0xC3, 0xA9)),
        (b"\xff", record(0xFF)),
        ([1, 2], record(1, 2)),
        ((3,), record(3)),
        (bytearray(b"ab"), record(0x61, 0x62)),
        ("", record()),
        (Truthy(), record(1)),
    ],
)
def test_add_param_conversion_table(value, expected):
    assert written(value) == expected


@pytest.mark.parametrize("bad", [None, [256], [-1], object(), {"a": 1}])
def test_add_param_rejects(bad):
    with pytest.raises(TypeError):
        q.PayloadBuilder(1).add_param(bad)


def test_add_param_too_long_leaves_builder_unchanged():
    b = q.PayloadBuilder(1)
    with pytest.raises(RuntimeError, match=r"^Parameter size exceeds maximum of 65535 bytes\.$"):
        b.add_param(b"x" * 65536)
    b.add_param(b"x" * 65535)
    assert b.build().parameters[:2] == [0xFF, 0xFF]


def test_builder_example_and_chaining():
    b = q.PayloadBuilder(7)
    b.add_param(True)
    chained = b.add_param(258)
    assert chained is b
    p = b.build()
    assert (p.op_code, p.parameters) == (7, [0, 1, 1, 0, 2, 1, 2])
    b.add_param(1).add_param(2)
    assert b.build().parameters == record(1) + record(2)
    assert b.build().parameters == []  # build() hands the records over


@pytest.mark.parametrize("op", [-1, 65536, 1.0, None])
def test_builder_op_code_range(op):
    with pytest.raises(TypeError):
        q.PayloadBuilder(op)


def test_payload_properties_and_serialization():
    p = q.Payload()
    assert (p.op_code, p.parameters) == (0, [])
    p.op_code = 0x1234
    p.parameters = q.PayloadBuilder(0).add_param(5).build().parameters
    assert p.serialize() == [0x12, 0x34, 0, 1, 5]
    back = q.Payload.deserialize([0x12, 0x34, 9])
    assert (back.op_code, back.parameters) == (0x1234, [9])
    with pytest.raises(TypeError):
        p.op_code = 70000


def reader_over(params: list[int]) -> q.PayloadReader:
    p = q.Payload()
    p.parameters = params
    return q.PayloadReader(p)


class TestSizedReads:
    def test_float_and_double(self):
        r = q.PayloadReader(q.PayloadBuilder(0).add_param(1.5).add_param(0.1).build())
        assert r.read_float() == 1.5
        assert r.read_float() == 0.10000000149011612
        assert reader_over(record(*[0] * 7 + [0x40])).read_float() == 2.0

    def test_record_ffff_signed_and_unsigned(self):
        assert reader_over(record(0xFF, 0xFF)).read_uint() == 65535
        assert reader_over(record(0xFF, 0xFF)).read_int() == -1

    @pytest.mark.parametrize(
        "method, message",
        [
            ("read_int", "Invalid size for a signed integer parameter: 3"),
            ("read_uint", "Invalid size for an unsigned integer parameter: 3"),
            ("read_float", "Invalid size for a float/double parameter: 3"),
        ],
    )
    def test_unsupported_size_leaves_cursor(self, method, message):
        r = reader_over(record(1, 2, 3))
        with pytest.raises(RuntimeError) as caught:
            getattr(r, method)()
        assert type(caught.value) is RuntimeError and str(caught.value) == message
        assert r.has_more() and r.peek_next_param_size() == 3
        assert r.read_bytes() == [1, 2, 3]


def test_read_bool():
    assert reader_over(record(2)).read_bool() is False
    r = reader_over(record(0, 1) + record(9))
    with pytest.raises(RuntimeError, match="parameter size mismatch for the requested type"):
        r.read_bool()
    assert r.read_uint() == 9


def test_read_string_bad_utf8_consumes_record():
    r = reader_over(record(0xFF) + record(0x61))
    with pytest.raises(UnicodeDecodeError):
        r.read_string()
    assert r.read_string() == "a"


def test_truncated_data_errors():
    r = reader_over([0, 5, 0x41, 0x42])
    assert r.has_more() and r.peek_next_param_size() == 5
    with pytest.raises(RuntimeError, match=r"^Invalid payload data: not enough data for parameter content\.$"):
        r.read_bytes()
    assert not r.has_more()
    r = reader_over([0])
    with pytest.raises(RuntimeError, match=r"^Invalid payload data: not enough data to read parameter length\.$"):
        r.peek_next_param_size()
    with pytest.raises(RuntimeError, match=r"^Invalid payload data: not enough data for parameter length\.$"):
        r.read_bytes()
    assert r.has_more()


def test_reader_outlives_its_payload():
    r = q.PayloadReader(q.PayloadBuilder(3).add_param("hello").add_param(-5).build())
    gc.collect()
    _churn = [q.PayloadBuilder(3).add_param("x" * 100).build() for _ in range(100)]
    assert r.read_string() == "hello" and r.read_int() == -5 and not r.has_more()


def test_reader_is_unaffected_by_later_payload_changes():
    p = q.PayloadBuilder(3).add_param(7).build()
    r = q.PayloadReader(p)
    p.parameters = []
    assert r.read_int() == 7
