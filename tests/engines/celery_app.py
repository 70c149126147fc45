"""The Celery app of the engine tests: its broker and result backend are the test's Redis, its
serializer "zorbel" (found through the kombu entry point) or "json", Celery's default. The
worker runs `app`, set by the environment; a test makes its own with `make_app`."""

import os

from celery import Celery


def make_app(broker: str, serializer: str) -> Celery:
    app = Celery("celery_app", broker=f"{broker}/0", backend=f"{broker}/1", set_as_current=False)
    app.conf.update(
        task_serializer=serializer,
        result_serializer=serializer,
        accept_content=[serializer],
        result_accept_content=[serializer],
        task_default_queue=f"q-{serializer}",
        broker_connection_retry_on_startup=True,
        # Failing fast when Redis is gone, instead of Celery's patient defaults.
        broker_transport_options={"socket_timeout": 5, "socket_connect_timeout": 5},
        redis_socket_timeout=5,
        redis_socket_connect_timeout=5,
    )

    @app.task(name="echo")
    def echo(value):
        return value

    @app.task(name="kinds")
    def kinds(value):
        """The type names of what the worker received, to show what the message kept."""
        if isinstance(value, (list, tuple, set)):
            return [type(value).__name__] + [type(item).__name__ for item in value]
        return [type(value).__name__]

    @app.task(name="fail")
    def fail(value):
        """Raises with arguments that the serializer takes, and one it does not."""
        raise LookupError("missing", value, object())

    @app.task(name="opaque")
    def opaque():
        """Returns what the serializer cannot take."""
        return object()

    return app


app = make_app(os.environ.get("ZORBEL_TEST_BROKER", "redis://127.0.0.1:6379"),
               os.environ.get("ZORBEL_TEST_SERIALIZER", "zorbel"))
