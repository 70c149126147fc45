#!/usr/bin/env bash
# Unpacks the engines that the engine tests run zorbel through (Celery with kombu, RQ, Django
# with django-redis, Dask with distributed, redis-py), and the Python libraries they need that
# python3.14 lacks, into .engines/, from Debian's unstable suite (built for python3.14), without
# installing them: their packages depend on unstable's python3, which must not replace the
# machine's. Tests put .engines/root/usr/lib/python3/dist-packages on sys.path (and on the
# PYTHONPATH of the workers they start). A no-op once they are there.
set -euo pipefail
cd "$(dirname "$0")/.."
engines=(python3-celery python3-kombu python3-redis python3-rq python3-django python3-django-redis
    python3-dask python3-distributed)
# What they import: the closure of their required dependencies. python3.14 itself has none of
# them; dateutil, packaging, six and yaml may be on the machine through its own python3's
# packages, but nothing installs those for this, so they are unpacked too. Optional imports
# (numpy, lz4, cryptography) are left out: the engines run without them.
deps=(python3-billiard python3-vine python3-amqp python3-click python3-click-didyoumean
    python3-click-repl python3-prompt-toolkit python3-wcwidth python3-tzlocal python3-croniter
    python3-dateutil python3-six python3-packaging python3-yaml
    python3-asgiref python3-sqlparse python3-fsspec python3-toolz python3-cloudpickle python3-partd
    python3-locket python3-jinja2 python3-markupsafe python3-msgpack python3-psutil
    python3-sortedcontainers python3-tblib python3-tornado python3-urllib3 python3-zict)
bash scripts/unpack_unstable.sh .engines "${engines[@]}" "${deps[@]}"
