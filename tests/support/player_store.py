"""What the Python player clients in the tests share: where a suite lives, and strict equality."""

import os


def suite_path(root, group):
    """The suite's database inside the container root, as the store lays it out."""
    return os.path.join(root, group, "Library", "Preferences", group + ".sqlite")


def same(a, b):
    """Equal, and of the same types all the way down: 6 is not 6.0 and True is not 1, as in a
    property list."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
