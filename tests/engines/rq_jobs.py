"""The functions the engine tests' RQ worker runs."""


def echo(value):
    return value


def opaque():
    """Returns what the serializer cannot take."""
    return object()
