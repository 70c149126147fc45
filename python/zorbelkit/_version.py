"""The version of zorbel: the one place it is written. The wheel's metadata, `zorbelkit.__version__`
and `zorbel --version` all read it."""

__version__ = "0.2.0"
