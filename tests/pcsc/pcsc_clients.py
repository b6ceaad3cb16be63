#!/usr/bin/python3
"""PC/SC clients for the reader driver's tests, written with pyscard against
the private pcscd that scripts/pcscd-private.sh started (PCSCLITE_CSOCK_NAME), its
readers "Brevoxa SM COMn" backed by the phone simulator (SDSC_SIM_CONTROL).

    pcsc_clients.py CASE...

Each case prints what it checked; the exit code is the number of failed
cases."""

import os
import socket
import sys
import threading
import time

from smartcard import scard

SELECT_ECHO = [0x00, 0xA4, 0x04, 0x00, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x01]
SELECT_FILE = [0x00, 0xA4, 0x04, 0x00, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x02]
OK = [0x90, 0x00]
# Long enough for any step here; a step that takes it has failed.
EVENT_WAIT_MS = 5000


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


class Simulator:
    """The phone simulator's control channel: one line out, one reply in."""

    def __init__(self):
        host, port = os.environ["SDSC_SIM_CONTROL"].rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        self.file = self.sock.makefile("rw", newline="\n")

    def do(self, line):
        self.file.write(line + "\n")
        self.file.flush()
        reply = self.file.readline().rstrip("\r\n")
        if reply.startswith("ok lines="):
            return [self.file.readline().rstrip("\r\n") for _ in range(int(reply[len("ok lines="):]))]
        if reply == "ok" or reply.startswith("ok "):
            return reply[3:]
        raise Failure(f'simulator: "{line}": {reply}')


def context():
    rv, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    check(rv == scard.SCARD_S_SUCCESS, f"SCardEstablishContext: {scard.SCardGetErrorMessage(rv)}")
    return ctx


def reader_name(ctx, port):
    rv, readers = scard.SCardListReaders(ctx, [])
    check(rv == scard.SCARD_S_SUCCESS, f"SCardListReaders: {scard.SCardGetErrorMessage(rv)}")
    for name in readers:
        if name.startswith(f"Brevoxa SM {port} "):
            return name
    raise Failure(f"no reader for {port} in {readers}")


def connect(ctx, port, share=scard.SCARD_SHARE_SHARED):
    name = reader_name(ctx, port)
    rv, card, protocol = scard.SCardConnect(ctx, name, share, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
    check(rv == scard.SCARD_S_SUCCESS, f"SCardConnect {name}: {scard.SCardGetErrorMessage(rv)}")
    return card, protocol


def transmit(card, protocol, apdu):
    rv, response = scard.SCardTransmit(card, protocol, apdu)
    check(rv == scard.SCARD_S_SUCCESS, f"SCardTransmit: {scard.SCardGetErrorMessage(rv)}")
    return response


def echo(card, protocol, data):
    """The echo application's INS 10 with `data`, extended Lc when needed."""
    if len(data) <= 255:
        apdu = [0x80, 0x10, 0x00, 0x00, len(data)] + data
    else:
        apdu = [0x80, 0x10, 0x00, 0x00, 0x00, len(data) >> 8, len(data) & 0xFF] + data
    return transmit(card, protocol, apdu)


def wait_for_state(ctx, name, wanted, current=scard.SCARD_STATE_UNAWARE, usable=False, wait_ms=EVENT_WAIT_MS):
    """Waits for the reader to reach `wanted` (SCARD_STATE_PRESENT or
    SCARD_STATE_EMPTY; with `usable`, a card that is not mute) with
    SCardGetStatusChange; the states seen on the way."""
    seen = []
    deadline = time.monotonic() + wait_ms / 1000
    state = current
    while time.monotonic() < deadline:
        rv, states = scard.SCardGetStatusChange(ctx, EVENT_WAIT_MS, [(name, state)])
        check(rv == scard.SCARD_S_SUCCESS, f"SCardGetStatusChange: {scard.SCardGetErrorMessage(rv)}")
        _, event, _ = states[0]
        state = event & ~scard.SCARD_STATE_CHANGED
        seen.append(state)
        if state & wanted and not (usable and state & scard.SCARD_STATE_MUTE):
            return seen
    raise Failure(f"{name} did not reach state 0x{wanted:x}; seen {[hex(s) for s in seen]}")


def case_large(sim):
    """A 4092-byte command and a 4096-byte response through SCardTransmit."""
    ctx = context()
    card, protocol = connect(ctx, "COM5")
    check(transmit(card, protocol, SELECT_ECHO) == OK, "SELECT of the echo application")
    data = [i & 0xFF for i in range(4092 - 7)]
    response = echo(card, protocol, data)
    check(response == data + OK, f"echo of a 4092-byte command: {len(response)} bytes back")
    print("4092-byte command echoed")
    # INS 12 with P1P2 4094: 4094 bytes and the status word, extended Le.
    response = transmit(card, protocol, [0x80, 0x12, 0x0F, 0xFE, 0x00, 0x00, 0x00])
    check(len(response) == 4096 and response[-2:] == OK, f"4096-byte response: {len(response)} bytes")
    check(response[:-2] == [i & 0xFF for i in range(4094)], "4096-byte response: wrong data")
    print("4096-byte response received")
    # One byte more than the library carries is refused by the driver.
    rv, _ = scard.SCardTransmit(card, protocol, [0x80, 0x10, 0x00, 0x00, 0x00, 0x0F, 0xF6] + [0] * 4086)
    check(rv != scard.SCARD_S_SUCCESS, "a 4093-byte command was not refused")
    print(f"4093-byte command refused: {scard.SCardGetErrorMessage(rv)}")
    check(transmit(card, protocol, SELECT_ECHO) == OK, "the card after the refused command")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(ctx)


def case_threads(sim):
    """Two phones used from two threads at once."""
    results = {}

    def work(port):
        try:
            ctx = context()
            card, protocol = connect(ctx, port)
            check(transmit(card, protocol, SELECT_ECHO) == OK, f"{port}: SELECT")
            for i in range(40):
                data = [port[-1:].encode()[0], i] + [i] * (i * 50)
                check(echo(card, protocol, data) == data + OK, f"{port}: echo {i}")
            scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
            scard.SCardReleaseContext(ctx)
            results[port] = "ok"
        except Failure as failure:
            results[port] = str(failure)

    threads = [threading.Thread(target=work, args=(port,)) for port in ("COM5", "COM6")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    check(results == {"COM5": "ok", "COM6": "ok"}, f"two threads: {results}")
    # Both phones' wire logs show the exchanges of their own thread.
    for port in ("COM5", "COM6"):
        bodies = [line for line in sim.do(f"decode {port}") if "<- TRANSMIT body" in line]
        check(len(bodies) >= 41, f"{port}: {len(bodies)} APDUs in the wire log")
    print("COM5 and COM6: 40 echoes each from two threads at once")


def case_transaction(sim):
    """SCardBeginTransaction keeps a second client out until the first ends."""
    events = []
    ctx_a, ctx_b = context(), context()
    card_a, protocol_a = connect(ctx_a, "COM5")
    card_b, protocol_b = connect(ctx_b, "COM5")
    check(scard.SCardBeginTransaction(card_a) == scard.SCARD_S_SUCCESS, "A: SCardBeginTransaction")
    events.append("A begins")

    def client_b():
        rv = scard.SCardBeginTransaction(card_b)
        events.append("B begins" if rv == scard.SCARD_S_SUCCESS else f"B failed {rv:x}")
        transmit(card_b, protocol_b, SELECT_FILE)
        scard.SCardEndTransaction(card_b, scard.SCARD_LEAVE_CARD)

    thread = threading.Thread(target=client_b)
    thread.start()
    # B stays out while A selects the echo application and uses it.
    check(transmit(card_a, protocol_a, SELECT_ECHO) == OK, "A: SELECT")
    time.sleep(0.5)
    check(echo(card_a, protocol_a, [1, 2, 3]) == [1, 2, 3] + OK, "A: echo inside its transaction")
    events.append("A ends")
    check(scard.SCardEndTransaction(card_a, scard.SCARD_LEAVE_CARD) == scard.SCARD_S_SUCCESS, "A: end")
    thread.join(10)
    check(not thread.is_alive(), "B never got its transaction")
    check(events == ["A begins", "A ends", "B begins"], f"order: {events}")
    print("transactions: " + ", ".join(events))
    for card, ctx in ((card_a, ctx_a), (card_b, ctx_b)):
        scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
        scard.SCardReleaseContext(ctx)


def case_replug(sim):
    """Unplug and replug: removal and insertion seen by SCardGetStatusChange,
    the card usable again."""
    ctx = context()
    name = reader_name(ctx, "COM5")
    wait_for_state(ctx, name, scard.SCARD_STATE_PRESENT)
    sim.do("unplug COM5")
    started = time.monotonic()
    wait_for_state(ctx, name, scard.SCARD_STATE_EMPTY, scard.SCARD_STATE_PRESENT)
    print(f"unplugged: card removed after {time.monotonic() - started:.1f} s")
    sim.do("replug COM5")
    started = time.monotonic()
    wait_for_state(ctx, name, scard.SCARD_STATE_PRESENT, scard.SCARD_STATE_EMPTY)
    print(f"replugged: card inserted after {time.monotonic() - started:.1f} s")
    card, protocol = connect(ctx, "COM5")
    check(transmit(card, protocol, SELECT_FILE) == OK, "SELECT after the replug")
    check(transmit(card, protocol, [0x00, 0xB0, 0x00, 0x00, 0x07]) == list(b"BREVOXA") + OK, "READ BINARY")
    print("the card answers again after the replug")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(ctx)


def others_work(ctx):
    card, protocol = connect(ctx, "COM5")
    check(transmit(card, protocol, SELECT_ECHO) == OK, "COM5 beside the failing phone")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)


def case_faults(sim):
    """A phone whose agent answers with an error, or not at all: the client
    gets an error; pcscd and the other readers keep working."""
    ctx = context()
    card, protocol = connect(ctx, "COM7")
    check(transmit(card, protocol, SELECT_ECHO) == OK, "COM7 before its faults")

    sim.do("fault COM7 transmit status=0x00FD0199 times=1 phase=2")
    rv, _ = scard.SCardTransmit(card, protocol, [0x80, 0x10, 0x00, 0x00, 0x01, 0x55])
    check(rv != scard.SCARD_S_SUCCESS, "an agent's error status reached the client as success")
    print(f"agent error status: SCardTransmit answers {scard.SCardGetErrorMessage(rv)}")
    others_work(ctx)
    check(echo(card, protocol, [7]) == [7] + OK, "COM7 after the agent's error")

    # Silent: the agent does not answer; the phone is unplugged a moment
    # later, which ends the library's wait for the answer.
    sim.do("fault COM7 transmit silent times=1 phase=1")
    timer = threading.Timer(0.7, lambda: Simulator().do("unplug COM7"))
    timer.start()
    started = time.monotonic()
    rv, _ = scard.SCardTransmit(card, protocol, [0x80, 0x10, 0x00, 0x00, 0x01, 0x55])
    timer.join()
    check(rv != scard.SCARD_S_SUCCESS, "a silent phone's transmit succeeded")
    print(f"silent agent, then unplugged: SCardTransmit answers {scard.SCardGetErrorMessage(rv)} "
          f"after {time.monotonic() - started:.1f} s")
    others_work(ctx)
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    name = reader_name(ctx, "COM7")
    wait_for_state(ctx, name, scard.SCARD_STATE_EMPTY)

    # Power-ups that fail (the agent refuses the reset twice): each time the
    # card is reported removed and, after a pause that grows, inserted
    # again, so pcscd tries afresh (it would refuse every connect after one
    # failed power-up otherwise); the third power-up gives the card.
    sim.do("clear-log COM7")
    sim.do("fault COM7 reset-card status=0x00FD0199 times=2 phase=1")
    sim.do("replug COM7")
    seen = wait_for_state(ctx, name, scard.SCARD_STATE_PRESENT, scard.SCARD_STATE_EMPTY, usable=True)
    resets = [line for line in sim.do("decode COM7") if "-> RESET_CARD" in line]
    print(f"two failing power-ups, then the card: {len(resets)} answers to RESET_CARD, "
          f"states {[hex(state) for state in seen]}")
    check(len([line for line in resets if "status=0x00FD0199" in line]) == 2, f"RESET_CARD answers: {resets}")
    card, protocol = connect(ctx, "COM7")
    check(transmit(card, protocol, SELECT_ECHO) == OK, "COM7 after the failed power-ups")
    print("after the failed power-ups the card connects")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    others_work(ctx)
    scard.SCardReleaseContext(ctx)


MODEL_ATR = "3B9C138131FE45805A425245564F584120534D35"


def wait_for_log(sim, port, text, count=1, wait_s=15):
    """Waits until the port's decoded wire log has `count` lines with `text`."""
    deadline = time.monotonic() + wait_s
    while True:
        lines = [line for line in sim.do(f"decode {port}") if text in line]
        if len(lines) >= count:
            return lines
        check(time.monotonic() < deadline, f"{port}: fewer than {count} \"{text}\" in the wire log: {lines}")
        time.sleep(0.05)


def case_bad_atr(sim):
    """Power-ups whose card answers a malformed ATR (one byte; a TD chain
    that runs past its end) fail like any failed power-up: the reader shows
    the card removed, and tries again; once the card answers a good ATR the
    reader gives it to its clients."""
    ctx = context()
    name = reader_name(ctx, "COM7")
    for atr in ("3B", "3B8081"):
        sim.do("clear-log COM7")
        sim.do(f"phone COM7 name=SEVEN drive=E: atr={atr}")
        # Two power-ups: the reader has shown the removal and tried again.
        wait_for_log(sim, "COM7", f"-> RESET_CARD fetch status=0x00000000 data-length={len(atr) // 2} data={atr}", 2)
        sim.do(f"phone COM7 name=SEVEN drive=E: atr={MODEL_ATR}")
        wait_for_state(ctx, name, scard.SCARD_STATE_PRESENT, usable=True, wait_ms=30000)
        card, protocol = connect(ctx, "COM7")
        check(transmit(card, protocol, SELECT_ECHO) == OK, f"COM7 after the ATR {atr}")
        scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
        print(f"ATR {atr}: failed power-ups tried again, the card usable once its ATR is good")
    scard.SCardReleaseContext(ctx)


def case_silent_neighbour(sim):
    """COM8's phone answers the probe but never the card's open, and its
    reader waits for it: COM5's session goes on, COM5's unplug is
    reported, and so is its replug, after which it serves a new session."""
    ctx = context()
    card, protocol = connect(ctx, "COM5")
    check(transmit(card, protocol, SELECT_ECHO) == OK, "COM5: SELECT")
    sim.do("clear-log COM8")
    sim.do("fault COM8 open silent")
    sim.do("unplug COM8")
    sim.do("replug COM8")
    wait_for_log(sim, "COM8", "<- OPEN_CARD")
    for i in range(10):
        check(echo(card, protocol, [i]) == [i, 0x90, 0x00], f"COM5: echo {i} while COM8 is silent")
    print("COM5's session goes on while COM8's reader waits for its phone")
    sim.do("unplug COM5")
    rv, _ = scard.SCardTransmit(card, protocol, SELECT_ECHO)
    check(rv != scard.SCARD_S_SUCCESS, "a transmit to the unplugged COM5 succeeded")
    wait_for_state(ctx, reader_name(ctx, "COM5"), scard.SCARD_STATE_EMPTY)
    print("COM5's unplug is reported while COM8 is silent")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    # The replugged phone connects while COM8's card open still waits: no
    # process holds the list mutex over a phone's answer.
    sim.do("replug COM5")
    wait_for_state(ctx, reader_name(ctx, "COM5"), scard.SCARD_STATE_PRESENT, usable=True)
    card, protocol = connect(ctx, "COM5")
    check(transmit(card, protocol, SELECT_ECHO) == OK, "COM5: SELECT after its replug while COM8 is silent")
    check(echo(card, protocol, [5]) == [5, 0x90, 0x00], "COM5: echo after its replug while COM8 is silent")
    print("COM5's replug is reported and served while COM8 is silent")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(ctx)


def case_silent_ports(sim):
    """Readers next to ports where nothing answers (phones whose agent is not
    running), which their readers keep retrying: COM5's replug shows
    promptly, three times, and give-back sessions on COM6 all get their
    card."""
    ctx = context()
    name = reader_name(ctx, "COM5")
    wait_for_state(ctx, name, scard.SCARD_STATE_PRESENT, usable=True)
    for _ in range(3):
        sim.do("unplug COM5")
        wait_for_state(ctx, name, scard.SCARD_STATE_EMPTY, scard.SCARD_STATE_PRESENT)
        sim.do("replug COM5")
        started = time.monotonic()
        wait_for_state(ctx, name, scard.SCARD_STATE_PRESENT, scard.SCARD_STATE_EMPTY, usable=True)
        print(f"COM5 replugged: card inserted after {time.monotonic() - started:.2f} s")
        card, protocol = connect(ctx, "COM5")
        check(transmit(card, protocol, SELECT_ECHO) == OK, "COM5: SELECT after its replug")
        scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    for i in range(5):
        # pcscd powers a card down a moment after its last client: each
        # session powers COM6's card up again, connecting the phone.
        card, protocol = connect(ctx, "COM6")
        check(transmit(card, protocol, SELECT_ECHO) == OK, f"COM6: SELECT in give-back session {i}")
        check(echo(card, protocol, [i]) == [i] + OK, f"COM6: echo in give-back session {i}")
        scard.SCardDisconnect(card, scard.SCARD_UNPOWER_CARD)
    print("five give-back sessions on COM6 got their card")
    scard.SCardReleaseContext(ctx)


def case_session(sim):
    """Holds a session on COM6 until standard input ends (the give-back
    sharing test looks at the port meanwhile)."""
    ctx = context()
    card, protocol = connect(ctx, "COM6")
    check(transmit(card, protocol, SELECT_ECHO) == OK, "COM6: SELECT")
    print("session on", flush=True)
    sys.stdin.read()
    check(echo(card, protocol, [6]) == [6] + OK, "COM6 at the end of the session")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(ctx)
    print("session off")


CASES = {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")}


def main():
    sim = Simulator()
    failures = 0
    for name in sys.argv[1:]:
        print(f"--- {name}", flush=True)
        try:
            CASES[name](sim)
        except Failure as failure:
            print(f"FAIL [{name}]: {failure}", flush=True)
            failures += 1
        sys.stdout.flush()
    return failures


if __name__ == "__main__":
    sys.exit(main())
