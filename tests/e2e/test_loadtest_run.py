"""The load test driver's own rules, without a lab: the accounts it makes (the
addresses a node derives), the plan of a step's generators, what it reads from the
node logs and reports, the raw verification cost it takes from the benchmark program,
and its restart of the nodes at another log level."""

from __future__ import annotations

import json
import re
import subprocess
from pathlib import Path

import pytest

import lab as labmod
import loadtest_accounts as acc
import loadtest_run as run


def test_addresses_are_the_ones_the_node_derives_for_every_development_account():
    d = labmod.dev_accounts()
    accounts = [d["genesis"], *d["nodes"], *d["investors"]]
    assert [acc.address_of_seed(a["seed"]) for a in accounts] == [a["address"] for a in accounts]
    # Keccak-256 (not SHA3-256) of nothing, a well-known value.
    assert acc.keccak256(b"").hex() == "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"
    # A message longer than one 136-byte block.
    assert acc.keccak256(b"a" * 200).hex() != acc.keccak256(b"a" * 199).hex()


def test_extra_accounts_sort_after_the_nodes_own_and_are_written_as_key_files(tmp_path):
    own = "f76" + "0" * 37  # near the top of the order: few addresses sort after it
    extra = acc.extra_seeds(7, 5, own)
    assert len(extra) == 5 and all(a.encode() > own.encode() for a in extra)
    assert extra == acc.extra_seeds(7, 5, own)  # the same on every run
    assert all(acc.address_of_seed(s) == a for a, s in extra.items())
    acc.write_key_files(tmp_path, extra)
    assert {p.name: p.read_bytes().hex() for p in (tmp_path / "cert").iterdir()} == extra
    with pytest.raises(ValueError):
        acc.extra_seeds(7, 1, "f" * 40)


@pytest.mark.parametrize("rate, nodes, accounts, pause", [
    (0.4, 30, 1, 35),     # the short mode: one transfer per generator
    (0.8, 30, 1, 35),
    (10, 30, 35, 1),
    (200, 30, 245, 1),    # the top of the ramp with accounts_for(200, 30) accounts
    (5, 30, 10, 4),       # too few accounts for a batch a second: a longer pause
    (7, 1, 300, 1),
])
def test_a_step_plan_offers_the_rate_and_keeps_every_account_s_transfers_apart(rate, nodes, accounts, pause):
    got_pause, plan = run.plan_step(rate, list(range(1, nodes + 1)), accounts)
    assert got_pause == pause
    assert abs(sum(plan.values()) / pause - rate) <= 0.5 / pause
    assert max(plan.values()) - min(plan.values()) <= 1 and all(0 < t <= run.MAX_TX_NUM for t in plan.values())
    # The ring sends from each account every accounts * pause / txNum seconds.
    assert all(accounts * pause / t >= run.ACCOUNT_GAP_S for t in plan.values())
    assert set(plan) <= set(range(1, nodes + 1))


def test_accounts_for_the_ramp_top_allow_its_shortest_pause():
    per_node = run.accounts_for(max(run.RAMP), 30)
    assert run.plan_step(max(run.RAMP), list(range(1, 31)), per_node)[0] == run.PAUSE_S
    assert run.plan_step(max(run.RAMP), list(range(1, 31)), per_node - 1)[0] > run.PAUSE_S


@pytest.mark.parametrize("rate, nodes, accounts", [(0, 30, 10), (-1, 30, 10), (10, 0, 10), (10, 30, 0),
                                                   (200, 30, 1), (200, 30, 100)])
def test_a_step_without_a_plan_is_refused(rate, nodes, accounts):
    with pytest.raises(ValueError):
        run.plan_step(rate, list(range(1, nodes + 1)), accounts)


HASH_A, HASH_B = "a" * 64, "b" * 64
LOG = (
    "[2026-12-16 20:58:01.123][-00:00:00.000041][4242][console_tx_generator.cpp:262:TestCreateTx_2][debug]:"
    f"Transaction result,ret:0  txHash:{HASH_A}, TxNumber:1, refused:0\n"
    "[2026-12-16 20:58:01.500][-00:00:00.000041][4243][console_tx_generator.cpp:262:TestCreateTx_2][debug]:"
    f"Transaction result,ret:-3  txHash:{HASH_B}, TxNumber:1, refused:1\n"
    "[2026-12-16 20:58:04.250][-00:00:00.000100][4250][block_helper_save.cpp:120:Process][info]:"
    "save block ret:0:12:abc123\n"
    "[2026-12-16 20:58:04.300][-00:00:00.000100][4250][block_helper_save.cpp:91:Process][error]:"
    "save block ret:-2:13:def456\n"
    "a continued line: Transaction result,ret:0  txHash:" + "c" * 64 + "\n"
)


def test_hand_overs_and_stores_are_read_from_the_node_s_log_lines():
    handed = [(m.group(2), m.group(3), run.log_time(m.group(1))) for m in run.HANDED_LINE.finditer(LOG)]
    assert [(r, h) for r, h, _ in handed] == [("0", HASH_A), ("-3", HASH_B)]
    saved = [(int(m.group(2)), m.group(3), run.log_time(m.group(1))) for m in run.SAVED_LINE.finditer(LOG)]
    assert [(h, p) for h, p, _ in saved] == [(12, "abc123")]
    assert saved[0][2] - handed[0][2] == pytest.approx(3.127)


class _Node:
    def __init__(self, index):
        self.index, self.name = index, f"n{index}"


class _Net:
    def __init__(self, n):
        self.nodes = [_Node(i) for i in range(1, n + 1)]
        self.node_acct = {i: {"address": f"own{i}"} for i in range(1, n + 1)}
        self.keys = {}


def test_the_wallet_sends_round_robin_over_every_account_and_never_to_its_sender(tmp_path):
    net = _Net(3)
    ramp = run.Ramp(net, tmp_path, 3, say=lambda _: None, wallet=True)
    extra = {i: {f"x{i}a": "s", f"x{i}b": "s"} for i in (1, 2, 3)}
    ramp.wallet_accounts(extra)
    assert net.keys == {a: "s" for accounts in extra.values() for a in accounts}
    picks = [ramp._wallet_pick(g, net.nodes) for g in range(9)]
    # Builders in turn; each node's accounts in turn; paid to the next node's same slot.
    assert [b.index for b, _, _ in picks] == [1, 2, 3] * 3
    assert [s for _, s, _ in picks] == ["own1", "own2", "own3", "x1a", "x2a", "x3a", "x1b", "x2b", "x3b"]
    assert [d for _, _, d in picks[:3]] == ["own2", "own3", "own1"]
    assert len({s for _, s, _ in picks}) == 9 and all(s != d for _, s, d in picks)
    # 9 accounts: at 1/s each sends every 9 s, closer than the builder's hold allows.
    with pytest.raises(ValueError):
        ramp._offer_as_wallet(1, 10, net.nodes, 0)


def test_the_client_s_times_and_the_pool_loads_are_summarised():
    records = [{"due": 0, "began": 0.5, "built": 1.5, "signed": 1.6, "answered": 4.6, "builds": 2},
               {"due": 1, "began": 1, "built": 1.2, "signed": 1.25, "answered": 1.45, "builds": 1},
               {"due": 2, "began": 2.1, "refused": "x"}]
    t = run.client_times(records)
    assert t["late"] == [pytest.approx(0.1), pytest.approx(0.5)]
    assert t["build"] == [pytest.approx(0.2), pytest.approx(1.0)] and t["submit"][1] == pytest.approx(3.0)
    assert t["builds"] == 2
    text = ("file_name:zor\n====\nca_active_task:3\nca_pending_task:0\n====\n"
            "tx_active_task:50\ntx_pending_task:12\ng_queueRead:4\n")
    assert run.pool_loads(text) == {"ca_active": 3, "ca_pending": 0, "tx_active": 50, "tx_pending": 12,
                                    "g_queueRead": 4}


def test_the_ed25519_check_count_is_read_from_the_process_report():
    text = ("file_name:zor\n====\nca_active_task:3\n====\ned25519_verifications:123456\n"
            "g_queueRead:4\n------\nCount: 9   Total: 0.1 MB\n")
    assert run.verification_count(text) == 123456
    assert run.pool_loads(text)["ca_active"] == 3
    # A node without the count, or a line that only resembles it.
    assert run.verification_count(text.replace("ed25519_verifications:123456", "")) is None
    assert run.verification_count("x ed25519_verifications:5\ned25519_verifications:-1\n") is None


PUB = ("file_name:zor\n====\nca_active_task:3\n====\ned25519_verifications:123456\n"
       "generator_sent:40\ngenerator_refused:2\ngenerator_skipped:0\ntx_dropped:7\ntx_intake_refused:3\n"
       "tx_intake_parked:5\ng_queueRead:4\n------\nCount: 9   Total: 0.1 MB\n")


@pytest.mark.parametrize("change, counts", [
    ({}, {"verifications": 123456, "sent": 40, "refused": 2, "skipped": 0, "dropped": 7, "intake_refused": 3, "intake_parked": 5}),
    # A node that does not report a count (an older one): that count alone is unknown.
    ({"tx_dropped:7\n": ""}, {"verifications": 123456, "sent": 40, "refused": 2, "skipped": 0, "dropped": None, "intake_refused": 3, "intake_parked": 5}),
    ({"generator_sent:40\ngenerator_refused:2\ngenerator_skipped:0\n": ""},
     {"verifications": 123456, "sent": None, "refused": None, "skipped": None, "dropped": 7, "intake_refused": 3, "intake_parked": 5}),
    # No plain number, or one only resembling the line: not a count.
    ({"generator_sent:40": "generator_sent:-1", "tx_dropped:7": "tx_dropped:7x",
      "generator_refused:2": "generator_refused:", "generator_skipped:0": "x generator_skipped:0"},
     {"verifications": 123456, "sent": None, "refused": None, "skipped": None, "dropped": None, "intake_refused": 3, "intake_parked": 5}),
    # The same line twice: the same number is that count, two numbers are none.
    ({"tx_dropped:7\n": "tx_dropped:7\ntx_dropped:7\n", "generator_sent:40\n": "generator_sent:40\ngenerator_sent:41\n"},
     {"verifications": 123456, "sent": None, "refused": 2, "skipped": 0, "dropped": 7, "intake_refused": 3, "intake_parked": 5}),
])
def test_the_counts_are_read_from_one_process_report(change, counts):
    text = PUB
    for old, new in change.items():
        assert old in text
        text = text.replace(old, new)
    assert run.pub_counters(text) == counts
    assert run.verification_count(text) == counts["verifications"]


def test_a_node_that_does_not_answer_has_no_count_and_a_busy_one_is_asked_again(monkeypatch):
    asked: dict[str, int] = {}
    busy = "refused: too many diagnostics answers are being built"

    def pub(node):
        asked[node.name] = asked.get(node.name, 0) + 1
        if node.name == "n2":
            raise ConnectionRefusedError("no answer")
        if node.name == "n3" and asked["n3"] == 1:
            return busy
        return busy if node.name == "n4" else PUB
    monkeypatch.setattr(run, "pub_text", pub)
    monkeypatch.setattr(run, "PUB_RETRY_S", 0)
    counts = run.node_counters([_Node(i) for i in (1, 2, 3, 4)])
    none = {name: None for name in run.PUB_COUNTERS}
    assert counts["n1"]["sent"] == counts["n3"]["sent"] == 40
    assert counts["n2"] == counts["n4"] == none
    assert asked == {"n1": 1, "n2": run.PUB_TRIES, "n3": 2, "n4": run.PUB_TRIES}


def test_drops_are_read_from_the_node_s_drop_lines():
    text = (
        "[2026-12-16 20:58:05.000][-00:00:00.000041][4242][tx_drop_record.cpp:22:Add][error]:"
        f"transaction dropped: hash {HASH_A} code -105\n"
        "[2026-12-16 20:58:05.100][-00:00:00.000041][4242][tx_drop_record.cpp:22:Add][error]:"
        f"transaction dropped: hash {HASH_B} code -8\n"
        "[2026-12-16 20:58:06.000][-00:00:00.000041][4242][tx_drop_record.cpp:22:Add][error]:"
        f"transaction dropped: hash {HASH_A} code -11\n"
        "a continued line: transaction dropped: hash " + "c" * 64 + " code -1\n"
        "[2026-12-16 20:58:06.000][-00:00:00.000041][4242][x.cpp:1:F][error]:transaction dropped: hash abc code -1\n"
    )
    # The last code of a hash dropped twice; no continued or short-hash line.
    assert run.drop_lines(text) == {HASH_A: -11, HASH_B: -8}
    assert run.drop_lines(LOG) == {}
    # The issuing node's refusals of hand-overs from peers, read the same way.
    refusals = (
        "[2026-12-16 20:58:05.000][-00:00:00.000041][4242][tx_intake.cpp:120:HandleTx][error]:"
        f"trasaction {HASH_A} turnover fail -10016\n"
        "a continued line: trasaction " + "c" * 64 + " turnover fail -1\n"
        "[2026-12-16 20:58:05.000][-00:00:00.000041][4242][tx_intake.cpp:120:HandleTx][error]:"
        "trasaction  turnover fail -18\n"
    )
    assert run.intake_refused_lines(refusals) == {HASH_A: -10016}
    assert run.drop_lines(refusals) == {} and run.intake_refused_lines(text) == {}
    # Their codes tallied, the most frequent first.
    assert run.code_tally({"a": -8, "b": -105, "c": -8, "d": -7}) == {"-8": 2, "-105": 1, "-7": 1}
    assert list(run.code_tally({"a": -8, "b": -105, "c": -8})) == ["-8", "-105"]
    assert run.code_tally({}) == {}


STAMP = "[2026-12-16 20:58:05.000][-0][4242][x.cpp:1:F][error]:"
# One line of each form, its fixed text twice in it.
FORM_LINES = {
    "HANDED_LINE": f"Transaction result,ret:0  txHash:{HASH_A}, then Transaction result,ret:",
    "SAVED_LINE": "save block ret:0:save block ret:0:14:abc123",
    "DROP_LINE": f"transaction dropped: hash transaction dropped: hash {HASH_B} code -105",
    "INTAKE_REFUSED_LINE": f"trasaction  turnover fail trasaction {HASH_B} turnover fail -7",
}


@pytest.mark.parametrize("form", sorted(FORM_LINES))
def test_a_line_form_finds_what_its_pattern_finds_over_the_whole_text(form):
    line = getattr(run, form)
    # Every form's line, every fixed text on a line no pattern takes, and the form's
    # own line last without its end.
    noise = STAMP + " ".join(getattr(run, f).fixed for f in FORM_LINES) + "\n"
    text = noise + LOG + "".join(STAMP + t + "\n" for t in FORM_LINES.values()) + noise + STAMP + FORM_LINES[form]
    plain = re.compile(line.pattern.pattern, re.M)
    expected = [m.groups() for m in plain.finditer(text)]
    assert [m.groups() for m in line.finditer(text)] == expected
    assert len(expected) >= 2
    assert list(line.finditer("")) == []


def test_a_line_form_whose_pattern_lacks_its_text_is_refused():
    with pytest.raises(ValueError):
        run.LogLine("save block", r".*?saved (\d+)")


class _Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_a_drain_that_ends_at_its_deadline_reads_the_nodes_once_more():
    """Two nodes read in turn, the first poll taking past the deadline: the drop the
    node read first logs meanwhile is read by the last poll."""
    clock = _Clock()
    logs = {"n1": "", "n2": ""}
    offsets = {"n1": 0, "n2": 0}
    dropped = {}
    drop = ("[2026-12-16 20:58:05.000][-0][4242][tx_drop_record.cpp:22:Add][error]:"
            f"transaction dropped: hash {HASH_A} code -15\n")
    polls = []

    def poll():
        polls.append(clock.now)
        for name in ("n1", "n2"):
            dropped.update(run.drop_lines(logs[name][offsets[name]:]))
            offsets[name] = len(logs[name])
            if name == "n1" and len(polls) == 1:
                logs["n1"] += drop
            clock.now += 30.0

    late = run.drain(poll, lambda late: late or HASH_A in dropped, 45.0, clock=clock, sleep=lambda s: None)
    assert late and dropped == {HASH_A: -15}
    assert len(polls) == 2


@pytest.mark.parametrize("done_after, polls", [(1, 1), (2, 2)])
def test_a_drain_that_ends_before_its_deadline_polls_no_more(done_after, polls):
    clock = _Clock()
    count = []
    sleeps = []

    def poll():
        count.append(1)
        clock.now += 1.0

    assert run.drain(poll, lambda late: late or len(count) >= done_after, 45.0, clock=clock,
                     sleep=sleeps.append) is False
    assert len(count) == polls and sleeps == [run.DRAIN_POLL_S] * (polls - 1)


@pytest.mark.parametrize("seen, settled, quiet, handed, stored, dropped, late, done", [
    (5, True, True, 5, 5, 0, False, True),       # all handed over seen stored
    (5, True, True, 8, 5, 3, False, True),       # the rest dropped
    (5, True, True, 8, 5, 2, False, False),      # one handed over neither seen nor dropped: wait
    (5, True, True, 8, 5, 2, True, True),        # ... until the deadline
    (5, True, True, None, 5, 2, False, True),    # a generator count not read: as the transfers seen say
    (5, True, True, 8, 5, None, False, True),
    (5, False, True, 5, 5, 0, False, False),     # one seen not yet stored everywhere
    (5, True, False, 5, 5, 0, False, False),     # new ones still appearing
    (0, True, True, 0, 0, 0, False, False),      # nothing seen yet
    (0, True, True, 0, 0, 0, True, True),
])
def test_a_drain_ends_once_every_hand_over_is_seen_stored_or_dropped(seen, settled, quiet, handed, stored,
                                                                   dropped, late, done):
    assert run.drain_done(seen, settled, quiet, handed, stored, dropped, late) is done


def _bench_answer(figures, returncode=0, write=True):
    """A stand-in for the benchmark program: its JSON results with one iteration run
    per figure (and their mean, which is no run)."""
    calls = []

    def fake(args, **kw):
        calls.append(args)
        out = next(a.split("=", 1)[1] for a in args if a.startswith("--benchmark_out="))
        runs = [{"name": "verify/bound/real_time/threads:1", "run_type": "iteration", "threads": 1, "figure": f}
                for f in figures]
        runs.append({"name": "verify/bound/real_time/threads:1_mean", "run_type": "aggregate", "threads": 1,
                     "figure": 1e12})
        if write:
            Path(out).write_text(json.dumps({"context": {}, "benchmarks": runs}))
        return subprocess.CompletedProcess(args, returncode, "", "flag refused" if returncode else "")
    return fake, calls


def test_the_raw_verification_cost_is_the_best_one_thread_figure_of_the_program(tmp_path):
    program = tmp_path / "bench" / run.VERIFY_BENCH
    missing = run.raw_verify_cost(tmp_path)
    assert (missing["verify_s"], missing["sig_per_s"]) == (None, None) and "is not built" in missing["source"]
    program.parent.mkdir()
    program.write_text("")
    fake, calls = _bench_answer([4000.0, 5000.0, 4500.0])
    cost = run.raw_verify_cost(tmp_path, run=fake)
    assert cost["sig_per_s"] == 5000.0 and cost["verify_s"] == pytest.approx(200e-6)
    assert calls[0][0] == str(program)
    assert f"--benchmark_filter={run.VERIFY_BENCH_FILTER}" in calls[0] and "--benchmark_out_format=json" in calls[0]
    for fake, why in ((_bench_answer([5000.0], returncode=1)[0], "failed (1): flag refused"),
                      (_bench_answer([5000.0], write=False)[0], "wrote no JSON results"),
                      (_bench_answer([])[0], "no verify/bound figure")):
        cost = run.raw_verify_cost(tmp_path, run=fake)
        assert cost["verify_s"] is None and why in cost["source"], cost


BUILT_BENCH = labmod.zor_binary().parent.parent / "bench" / run.VERIFY_BENCH


@pytest.mark.skipif(not BUILT_BENCH.is_file(), reason=f"{BUILT_BENCH} is not built")
def test_the_built_benchmark_program_gives_a_raw_verification_cost():
    # Its table helper lets Google Benchmark's own flags through, JSON output among them.
    cost = run.raw_verify_cost(BUILT_BENCH.parent.parent, extra_args=["--benchmark_min_time=0.05"])
    assert cost["verify_s"] is not None, cost["source"]
    assert 1e-7 < cost["verify_s"] < 1e-2


def test_a_step_read_from_the_pushes_needs_them(tmp_path):
    with pytest.raises(ValueError, match="block pushes"):
        run.Ramp(_Net(1), tmp_path, 1, say=lambda _: None, level="OFF")
    assert run.Ramp(_Net(1), tmp_path, 1, say=lambda _: None, level="debug").log_road


class _Running(_Node):
    """A node that records what is done to it, in one log shared by all."""

    def __init__(self, index, log):
        super().__init__(index)
        self.log, self.level, self.running = log, "debug", True

    def stop(self, timeout=15):
        self.log.append(("stop", self.index))
        self.running = False
        return 0

    def update_config(self, changes):
        self.level = changes["log"]["level"]

    def start(self, args=()):
        self.log.append(("start", self.index, self.level, tuple(args)))
        self.running = True

    def send(self, text):
        self.log.append(("send", self.index, text))


def test_a_restart_for_another_level_stops_every_node_before_starting_any_at_it(monkeypatch):
    log = []
    net = _Net(4)
    net.nodes = [_Running(i, log) for i in range(1, 5)]
    net.lab = {n.index: n for n in net.nodes}
    net.probes = True
    net.each = lambda what, wait, on=None: [wait(n) for n in on]
    net.wait_every = lambda what, pred, timeout, on=None: log.append(("known", [pred(n) for n in net.nodes]))
    net.settle = lambda: log.append(("settle",))
    net.say = lambda text: None
    monkeypatch.setattr(run, "wait_listening", lambda n, timeout: log.append(("listening", n.index)))
    monkeypatch.setattr(run.time, "sleep", lambda s: log.append(("sleep", s)))
    monkeypatch.setattr(run.cl, "top_of", lambda n: 12)
    # Every node's map holds the three others, but node 4's misses node 1.
    peers = {i: [{"addr": f"0xown{j}"} for j in range(1, 5) if j != i and (i, j) != (4, 1)] for i in range(1, 5)}
    monkeypatch.setattr(run.cl, "result", lambda n, path: {"peers": peers[n.index]})
    run.relevel(net, "OFF")
    stops = [k for k, e in enumerate(log) if e[0] == "stop"]
    starts = [e for e in log if e[0] == "start"]
    assert len(stops) == 4 and stops[-1] < log.index(starts[0])
    assert [(e[1], e[2]) for e in starts] == [(1, "OFF"), (2, "OFF"), (3, "OFF"), (4, "OFF")]
    # The seeds listen before the others start; the callback node keeps its stage records.
    assert log.index(("listening", 2)) < log.index(starts[2])
    assert starts[2][3] == run.cl.STAGE_ARGS and starts[0][3] == ()
    assert ("send", 3, run.cl.STAGE_MENU_WORDS) in log
    assert ("known", [True, True, True, False]) in log
    # The agreement pass is waited for by time alone, after the maps hold the others.
    wait = log.index(("sleep", run.cl.AGREEMENT_S + run.AGREEMENT_MARGIN_S))
    assert log.index(("known", [True, True, True, False])) < wait < log.index(("settle",))
