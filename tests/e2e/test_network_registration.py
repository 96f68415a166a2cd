"""Registration of nodes with their seeds over encrypted links, and the time-out of the
connection key exchange, in the lab."""

import signal
import threading
import time

from test_network import PORT, account_of, prepare, wait_listening


def test_three_nodes_register_with_their_seeds_over_encrypted_links(make_lab):
    lab = make_lab(3)
    seeds = [lab[1].ip, lab[2].ip]
    names = {n.index: f"zorNodeName{n.index}x" for n in lab}
    for n in lab:
        prepare(n, servers=seeds, name=names[n.index])

    pcap = lab.dir / "bridge.pcap"
    dump = lab.hub_spawn(["tcpdump", "-i", lab.bridge, "-U", "-Z", "root", "-w", str(pcap),
                          "tcp", "port", str(PORT)],
                         stdout=open(lab.dir / "tcpdump.out", "wb"), stderr=open(lab.dir / "tcpdump.err", "wb"))
    time.sleep(1.5)
    try:
        for n in lab:
            n.start()
            n.wait_for(r"\*\*\* Program startup \*\*\* ", 90)
            wait_listening(n)
            if n.index > 1:
                # Its seed pass is over once it either admitted a seed or gave up.
                n.wait_for(r"HandleRegisterNodeAck node\.id|wait StartRegisterNode time out", 40)

        # Every node map ends up holding the two others with address, name and height.
        for n in lab:
            for other in lab:
                if other is n:
                    continue
                n.wait_for(rf"addr\(0x{account_of(other)}\).*height\( 0 \).*name\({names[other.index]}\)", 40)
        # Node 1 found no seed up yet; the later ones found every seed listening.
        for n in (lab[2], lab[3]):
            assert "KeyExchange fail" not in n.log()
    finally:
        dump.send_signal(signal.SIGINT)
        dump.wait(10)
        for n in lab:
            if n.running:
                assert n.stop() == 0

    captured = pcap.read_bytes()
    assert len(captured) > 1000, (lab.dir / "tcpdump.err").read_text()
    for name in names.values():
        assert name.encode() not in captured
    # The addresses do travel (inside the frames' own ciphertext they would not be
    # readable either): only a sign that the capture saw the registration traffic.
    assert b"KeyExchangeRequest" in captured and b"RegisterNodeReq" in captured


def test_a_silent_listener_fails_the_key_exchange_after_five_seconds(make_lab):
    lab = make_lab(1)
    node = lab[1]
    silent = lab.add_host("198.18.0.9")
    server = silent.socket()
    server.bind((silent.ip, PORT))
    server.listen(4)
    received = {}

    def hold():
        server.settimeout(60)
        conn, _ = server.accept()
        conn.settimeout(30)
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        received["data"] = data
        received["closed"] = True
        conn.close()

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    prepare(node, servers=[silent.ip])
    node.start()
    node.wait_for(r"wait StartRegisterNode time out send:1 recv:0", 60)
    node.wait_for(rf"KeyExchange fail !!! ip:{silent.ip}, fd:-1, ret:-6", 10)
    node.wait_for(r"StartRegisterNode error ret : -5", 10)
    holder.join(20)
    # The key-exchange request reached the listener, then the node let go of the link.
    assert received.get("closed"), "the failed exchange kept its connection"
    assert b"KeyExchangeRequest" in received["data"]
    server.close()
    assert node.stop() == 0
