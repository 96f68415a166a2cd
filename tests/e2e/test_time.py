"""The start-up clock check against the lab's time server: the node prints its own and
the NTP time, reports a difference of more than a second, and starts either way."""

import datetime
import time

import pytest

from lab import SntpServer

FORMAT = "%Y/%m/%d %H:%M:%S"


def _times(node):
    m = node.wait_for(r"^UTC Time: (.+)\nNtp Time: (.+)\n", 30, source="stdout")
    return [datetime.datetime.strptime(t, FORMAT) for t in m.groups()]


@pytest.mark.parametrize("offset,silent,fails", [
    (0.0, False, False),
    (1.5, False, True),
    (3600.0, False, True),
    (0.0, True, True),   # no answer: NTP time 0
])
def test_clock_check(make_lab, offset, silent, fails):
    lab = make_lab(1)
    server = SntpServer(lab.hub, offset=offset, silent=silent)
    node = lab[1]
    node.update_config({"ip": node.ip})
    node.start()
    utc, ntp = _times(node)
    if silent:
        assert ntp == datetime.datetime(1970, 1, 1)
        assert 1 <= server.requests <= 3
    else:
        assert abs((ntp - utc).total_seconds() - offset) <= 2
        assert server.peers and server.peers[0][0] == node.ip
    if fails:
        node.wait_for(r"^Ntp Time: .+\ntime check fail$", 10, source="stdout")
    else:
        time.sleep(1)
        assert "time check fail" not in node.stdout()
    # Start-up goes on: the node is still there a moment later.
    time.sleep(1)
    assert node.running, node.tails()
    assert node.stop() == 0
