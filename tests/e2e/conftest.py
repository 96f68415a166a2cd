"""Fixtures of the zor lab (see lab.py).

    def test_x(lab):              # one node, Lab(1)
        lab[1].start(["--help"])
    def test_y(make_lab):         # any lab; all are closed at the end of the test
        lab = make_lab(2, cpu_online="0-6")
"""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import lab as labmod  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Records each phase's report on the test item (item.lab_failed), so that the lab
    fixtures can keep the node logs of a failed test."""
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item.lab_failed = True


@pytest.fixture(scope="session")
def lab_ready():
    """Skips when this machine cannot run the lab; fails when zor is not built."""
    reason = labmod.lab_unavailable_reason()
    if reason:
        pytest.skip(reason)
    binary = labmod.zor_binary()
    if not binary.is_file():
        pytest.fail(f"zor is not built: {binary} (set ZOR_BUILD_DIR)")
    return binary


@pytest.fixture
def make_lab(lab_ready, request):
    """make_lab(n, **options) -> an open Lab, closed when the test ends. When the test
    failed, each lab first keeps its nodes' logs (Lab.keep_logs prints where)."""
    labs = []

    def make(n=1, **kw):
        lab = labmod.Lab(n, **kw)
        labs.append(lab)
        return lab

    yield make
    errors = []
    failed = getattr(request.node, "lab_failed", False)
    for lab in reversed(labs):
        try:
            if failed:
                lab.keep_logs(request.node.name)
            lab.close()
        except Exception as e:
            errors.append(e)
    if errors:
        raise errors[0]


@pytest.fixture
def lab(make_lab):
    """A lab with one node."""
    return make_lab(1)


@pytest.fixture
def node(lab):
    """Node 1 of a one-node lab."""
    return lab[1]


@pytest.fixture
def bare_node(make_lab):
    """Node 1 of a one-node lab that has no config.json."""
    return make_lab(1, config=False)[1]
