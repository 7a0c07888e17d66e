"""Checks that go on after a failure, so that one run of a test script names every fault it finds."""

import sys

failures = []


def check(condition, what):
    """Records `what` as failed unless `condition` holds; gives back `condition`."""
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return condition
