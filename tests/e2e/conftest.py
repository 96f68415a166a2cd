"""Fixtures of the zor lab (see lab.py).

    def test_x(lab):              # one node, Lab(1)
        lab[1].start(["--help"])
    def test_y(make_lab):         # any lab; all are closed at the end of the test
        lab = make_lab(2, cpu_online="0-6")
"""

import os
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
        _failed_reasons.append((report.nodeid, report.when, _reason_of(report)))


# Each failed phase's reason, repeated in one short line at the very end of the run: a
# failure text carries the node logs and would bury it.
_failed_reasons: list[tuple[str, str, str]] = []
REASON_CHARS = 400


def _reason_of(report) -> str:
    crash = getattr(report.longrepr, "reprcrash", None)
    text = crash.message if crash is not None else str(report.longrepr)
    first = text.strip().splitlines()[0] if text.strip() else "(no message)"
    return first[:REASON_CHARS]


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


# The shared chains of this run, for the summary of their counts and timings.
_chain_nets: list = []


# ZOR_LAB_PART splits a run in two that may run side by side (scripts/test does):
# "chain" keeps only the shared chain's scenarios, "rest" every other one; unset keeps
# all.
LAB_PARTS = ("chain", "rest")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "crowd: a lab of lab.CROWD_NODES nodes or more, which waits for the "
        "machine-wide crowd lock (lab.py); it runs after the light labs")


def pytest_collection_modifyitems(session, config, items):
    """Light labs first, then the crowds, then the shared chain's scenarios in their
    file order: the chain's 30 nodes stay up from its bootstrap to the end of the run,
    and while they do, a crowd of the same run or of one beside it waits for the lock
    (lab.py), so the light labs are the ones that share the machine with the chain."""
    part = os.environ.get("ZOR_LAB_PART", "")
    if part and part not in LAB_PARTS:
        raise pytest.UsageError(f"ZOR_LAB_PART={part!r}: one of {', '.join(LAB_PARTS)} or unset")
    on_chain = [i for i in items if "chain" in getattr(i, "fixturenames", ())]
    others = [i for i in items if "chain" not in getattr(i, "fixturenames", ())]
    light = [i for i in others if i.get_closest_marker("crowd") is None]
    crowds = [i for i in others if i.get_closest_marker("crowd") is not None]
    kept = {"chain": on_chain, "rest": light + crowds}.get(part, light + crowds + on_chain)
    kept_ids = {id(i) for i in kept}
    dropped = [i for i in items if id(i) not in kept_ids]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
    items[:] = kept


@pytest.fixture(scope="session")
def chain(lab_ready, request):
    """The shared 30-node chain (chain_lab.py), bootstrapped once per run: every node
    registered, every stake and investment stored on every node. Scenarios on it run
    in file order and leave it running for the next. At the end of the run every node
    must stop with status 0; then the lab is removed (also when a test or the
    bootstrap failed, after keeping the node logs)."""
    import chain_lab
    reason = chain_lab.skip_reason()
    if reason:
        pytest.skip(reason)
    signer = pytest.importorskip("zor_sign", reason="tests/e2e/zor_sign.py is not on this branch")
    failed_before = request.session.testsfailed
    lab = labmod.Lab(chain_lab.N_NODES, node_cpus=chain_lab.NODE_CPUS or None)
    try:
        net = chain_lab.Net(lab, signer)
        _chain_nets.append(net)
        net.build()
    except BaseException:
        try:
            lab.keep_logs("chain-bootstrap")
        finally:
            lab.close()
        raise
    yield net
    try:
        if request.session.testsfailed > failed_before:
            lab.keep_logs("chain")
        running = [n for n in net.nodes if n.running]
        stopped = chain_lab.parallel(lambda n: n.stop(), running, workers=len(running))
        assert stopped == [0] * len(running), list(zip([n.name for n in running], stopped))
    except BaseException:
        lab.keep_logs("chain-stop")
        raise
    finally:
        lab.close()


@pytest.hookimpl(trylast=True)
def pytest_terminal_summary(terminalreporter):
    """The shared chain's counts and timings, whatever the output capture; then the
    first line of every failure, last."""
    for net in _chain_nets:
        terminalreporter.section("30-node chain")
        for line in net.report:
            terminalreporter.write_line(line)
    if _failed_reasons:
        terminalreporter.section("failures in short")
        seen = set()
        for nodeid, when, reason in _failed_reasons:
            # A failed session fixture fails every test that uses it with one reason.
            if (when, reason) in seen:
                terminalreporter.write_line(f"{nodeid} ({when}): the same")
                continue
            seen.add((when, reason))
            terminalreporter.write_line(f"{nodeid} ({when}): {reason}")
