"""The functions the engine tests' RQ worker runs."""


def echo(value):
    return value
