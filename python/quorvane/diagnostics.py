"""The library's diagnostic lines in Python's ``logging``.

By default the library writes each diagnostic line (a failed handler, an
undecryptable packet, a refused handshake, the transport's own errors) to
standard error. ``route_diagnostics_to_logging()`` sends them to the
``quorvane`` logger instead, where the application's logging configuration
decides what is shown and where.
"""

import logging

import _quorvane

LOGGER_NAME = "quorvane"

# The transport's lines carry their level in brackets after a time stamp,
# "[2026-01-01 10:00:00] [error] ..."; the library's own lines are warnings.
_BRACKETED_LEVELS = {
    "] [info] ": logging.INFO,
    "] [error] ": logging.ERROR,
    "] [fatal] ": logging.CRITICAL,
}


def _level_of(line: str) -> int:
    for marker, level in _BRACKETED_LEVELS.items():
        if marker in line:
            return level
    return logging.WARNING


def route_diagnostics_to_logging(enabled: bool = True) -> logging.Logger:
    """Sends every later diagnostic line of the library to the ``quorvane``
    logger (``enabled=False`` restores standard error) and returns the logger.

    Lines are logged at WARNING, except the transport's own lines, which keep
    their level (INFO, ERROR, CRITICAL). They are logged on the thread that
    wrote them, often an endpoint's own thread, so a logging handler should
    not block for long. Lines written while the interpreter shuts down go to
    standard error."""
    logger = logging.getLogger(LOGGER_NAME)
    if not enabled:
        _quorvane.set_diagnostic_handler(None)
        return logger

    def emit(line: str) -> None:
        logger.log(_level_of(line), "%s", line)

    _quorvane.set_diagnostic_handler(emit)
    return logger
