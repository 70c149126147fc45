"""`python -m zorbelkit`: the `zorbel` command."""

import sys

from .cli import main

sys.exit(main())
