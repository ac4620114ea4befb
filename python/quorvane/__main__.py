"""Lets ``python -m quorvane`` run the command-line tool."""

import sys

from quorvane.cli.main import main

sys.exit(main())
