"""bench/python_bench.py reads the C++ client's figures from net_bench's JSON
report: the benchmark names it looks for are the ones net_bench registers."""

import importlib.util
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench" / "python_bench.py"


@pytest.fixture(scope="module")
def bench():
    found = importlib.util.spec_from_file_location("python_bench", BENCH)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    sys.modules["python_bench"] = module
    found.loader.exec_module(module)
    yield module
    del sys.modules["python_bench"]


def run(name: str, aggregate: str | None = None, **counters: float) -> dict:
    entry: dict = {"name": name + (f"_{aggregate}" if aggregate else ""), "run_name": name, **counters}
    if aggregate:
        entry["aggregate_name"] = aggregate
    return entry


# The names net_bench reports today: the pipelined and stream benchmarks end
# in their wire argument (0 plain, 1 TLS), the stream ones after the chunk size.
REPORT = {"benchmarks": [
    run("BM_Request_Sync_Library/real_time", items_per_second=1000.0),
    run("BM_Request_Pipelined_Library/0/real_time", items_per_second=50000.0),
    run("BM_Request_Pipelined_Library/1/real_time", items_per_second=1.0),
    run("BM_Stream_Library/16384/0/real_time", bytes_per_second=300.0 * (1 << 20)),
    run("BM_Stream_Library/16384/1/real_time", bytes_per_second=1.0),
    run("BM_Stream_Library/1048576/0/real_time", bytes_per_second=2.0),
]}

MEDIANS = {"benchmarks": [
    *(run(r["run_name"], aggregate, **{k: v * factor for k, v in r.items() if k.endswith("_per_second")})
      for r in REPORT["benchmarks"] for aggregate, factor in (("mean", 3.0), ("median", 1.0), ("stddev", 0.1)))
]}


@pytest.mark.parametrize("report, repetitions", [(REPORT, 1), (MEDIANS, 3)], ids=["single", "medians"])
def test_every_row_comes_from_the_plain_wire_runs(bench, report, repetitions):
    assert bench.net_bench_rows(report, repetitions) == {"sync": 1000.0, "pipelined": 50000.0, "stream": 300.0}


def test_the_names_match_what_net_bench_registers(bench):
    bench.check_net_bench_source()  # raises SystemExit when they drifted apart
    source = BENCH.with_name("net_bench.cpp").read_text()
    for name in bench.NET_BENCH_ROWS:
        assert f"BENCHMARK({name.split('/')[0]})" in source
