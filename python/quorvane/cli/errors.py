"""The one exception type the subcommands raise for problems a user can fix."""


class CliError(Exception):
    """Printed as one line on standard error; the tool then exits with status 1."""
