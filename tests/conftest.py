"""Shared test set-up: the helper module (tests/helpers.py) sits beside this file, which
pytest puts on sys.path for every test below it."""

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)
