"""The ``quorvane`` command-line tool: keygen, serve, connect and demo."""

from quorvane.cli.main import main as main

__all__ = ["main"]
