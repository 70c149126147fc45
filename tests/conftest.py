"""Puts the freshly built extension first on the import path."""
import os
import pathlib
import sys

_root = pathlib.Path(__file__).resolve().parent.parent
_build = pathlib.Path(os.environ.get("ZORBEL_BUILD_DIR", _root / "build"))
sys.path.insert(0, str(_build))
