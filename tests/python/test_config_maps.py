"""A card's map named by the library's configuration (map = FILE in its
section), found after open(map=...) and before the device ID search; masked
and field writes as one masked write of the library (the access log shows
RelModifyPort)."""
import os

import pytest

import support

with open(os.path.join(support.HERE, "..", "data", "maps", "bench-config.regs.toml"), encoding="utf-8") as bench:
    FOLDER, LOG = support.start("cards.ini", {
        "maps/bench.regs.toml": bench.read(),
        "cards.ini": "[card.bench]\nid = 0x0BADC0DE\nregisters = 8\nvalues = 00 00 00 00 85\n"
                     "map = maps/bench.regs.toml\n[card.missing]\nregisters = 8\nmap = nowhere.regs.toml\n"})
MAP = os.path.join(FOLDER, "maps", "bench.regs.toml")

import cardlnk  # noqa: E402  (after the library's environment is set)


def test_the_configured_map_is_found():
    card = cardlnk.open(0)
    assert card.regs.path == MAP
    assert card.read("CONTROL:MODE").enum == "RUN"


def test_a_map_given_to_open_wins(tmp_path):
    other = tmp_path / "other.regs.toml"
    other.write_text('name = "Other"\ndevice_id = 1\n[[register]]\nname = "OTHER"\noffset = 4\n')
    assert cardlnk.open(0, map=other).read("OTHER") == 0x85


# A configured map that does not load stops whatever would use it, forced or
# not: the tool's rule. Writes and waits by offset do not use it.
BROKEN_MAP = [
    lambda c: c.read("CONTROL"),
    lambda c: c.read(4),
    lambda c: c.read(0, count=2, force=True),
    lambda c: c.dump(),
    lambda c: c.dump(force=True),
    lambda c: c.regs["CONTROL"],
]


@pytest.mark.parametrize("call", BROKEN_MAP)
def test_a_configured_map_that_does_not_load_is_named(call):
    card = cardlnk.open(1)
    before = LOG.size()
    with pytest.raises((ValueError, KeyError), match="nowhere.regs.toml"):
        call(card)
    assert LOG.accesses(before) == []
    card.write(4, 0x11)
    card.wait(4, 0x11, timeout=0)


def test_masked_and_field_writes_are_one_call_of_the_library():
    card = cardlnk.open(0)
    before = LOG.size()
    card.write(4, 0x40, mask=0x40)
    card.write("CONTROL:MODE", "IDLE")
    calls = [call["call"] for call in LOG.calls(before)]
    assert calls[0] == "RelModifyPort" and calls.count("RelModifyPort") == 2
    assert "RelOutPortB" not in calls and "RelOutPortRange" not in calls
    assert card.read(4) == 0xC0
