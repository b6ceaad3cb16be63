#!/usr/bin/python3
"""Card events through SCardGetStatusChange, for the reader driver's event
thread: pyscard clients of the private pcscd that pcscd_events_test.sh
started, its reader "Brevoxa SM COM12" backed by the phone simulator.

    pcsc_events.py CASE...

Each case prints what it checked; the exit code is the number of failed
cases. A step that takes EVENT_WAIT_MS has failed (the figures of how fast
are the benchmark's, sdsc-bench-pcsc)."""

import sys
import time

from smartcard import scard

import pcsc_clients
from pcsc_clients import OK, SELECT_ECHO, check, connect, context, reader_name, transmit, wait_for_state

PORT = "COM12"


def unplug_and_replug(sim, ctx, name):
    sim.do(f"unplug {PORT}")
    started = time.monotonic()
    wait_for_state(ctx, name, scard.SCARD_STATE_EMPTY, scard.SCARD_STATE_PRESENT)
    print(f"unplugged: card removed after {time.monotonic() - started:.2f} s")
    sim.do(f"replug {PORT}")
    started = time.monotonic()
    wait_for_state(ctx, name, scard.SCARD_STATE_PRESENT, scard.SCARD_STATE_EMPTY, usable=True)
    print(f"replugged: card inserted after {time.monotonic() - started:.2f} s")


def case_removal_insertion(sim):
    """Unplug and replug with no client on the card, three times; the card
    answers afterwards."""
    ctx = context()
    name = reader_name(ctx, PORT)
    wait_for_state(ctx, name, scard.SCARD_STATE_PRESENT, usable=True)
    for _ in range(3):
        unplug_and_replug(sim, ctx, name)
    card, protocol = connect(ctx, PORT)
    check(transmit(card, protocol, SELECT_ECHO) == OK, "SELECT after the replugs")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(ctx)


def case_idle_session(sim):
    """A client holds the card and sends nothing, as applications that wait
    for the card's removal do: the unplug is reported all the same, the
    client's handle reports the removed card, and after the replug the card
    answers a new connection."""
    ctx = context()
    name = reader_name(ctx, PORT)
    wait_for_state(ctx, name, scard.SCARD_STATE_PRESENT, usable=True)
    card, protocol = connect(ctx, PORT)
    check(transmit(card, protocol, SELECT_ECHO) == OK, "SELECT before the unplug")
    time.sleep(1.5)  # idle: longer than the driver's look at an idle phone
    unplug_and_replug(sim, ctx, name)
    rv, _, _, _, _ = scard.SCardStatus(card)
    check(rv in (scard.SCARD_W_REMOVED_CARD, scard.SCARD_W_RESET_CARD, scard.SCARD_E_NO_SMARTCARD),
          f"the idle client's handle after the unplug: {scard.SCardGetErrorMessage(rv)}")
    print(f"the idle client's handle: {scard.SCardGetErrorMessage(rv)}")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    card, protocol = connect(ctx, PORT)
    check(transmit(card, protocol, SELECT_ECHO) == OK, "SELECT on a new connection after the replug")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(ctx)


if __name__ == "__main__":
    # pcsc_clients.py runs the cases named on the command line: these too.
    pcsc_clients.CASES.update(
        {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")})
    sys.exit(pcsc_clients.main())
