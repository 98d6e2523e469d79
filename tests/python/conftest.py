"""LUMO_TEST_SHARD=K/N keeps the K-th of N shares of the tests selected, so that the suite can run
as N processes side by side: `make test` runs two. A test's share follows from a hash of its id,
which spreads the cases of one parametrized test, often of like cost, over the shares."""

import hashlib
import os

import pytest


@pytest.hookimpl(trylast=True)  # after -m and -k have deselected theirs
def pytest_collection_modifyitems(config, items):
    shard = os.environ.get("LUMO_TEST_SHARD")
    if not shard:
        return
    try:
        k, n = (int(v) for v in shard.split("/"))
    except ValueError:
        raise pytest.UsageError(f"LUMO_TEST_SHARD must be K/N, got {shard!r}") from None
    if not 1 <= k <= n:
        raise pytest.UsageError(f"LUMO_TEST_SHARD must have 1 <= K <= N, got {shard!r}")
    mine = [hashlib.blake2b(item.nodeid.encode()).digest()[0] % n == k - 1 for item in items]
    config.hook.pytest_deselected(items=[item for item, keep in zip(items, mine) if not keep])
    items[:] = [item for item, keep in zip(items, mine) if keep]
