"""quorvane demo runs every step and ends with its table of measurements."""

from cli_helpers import run_cli


def test_demo_passes_every_step_and_prints_the_summary():
    result = run_cli("demo", "--size", "1", timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    for step in range(1, 8):
        assert f"\n{step}. " in "\n" + out
    for measured in ("handshake, with identity", "request RTT client->server (median)",
                     "request RTT server->client (median)", "time-out of a 200 ms request",
                     "stream throughput", "refusal of an unknown identity"):
        assert measured in out
    assert "All steps passed" in out
    assert "Traceback" not in result.stderr
