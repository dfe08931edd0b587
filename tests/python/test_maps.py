"""Register maps through the module, on the built-in simulated cards and the
maps shipped for them (data/maps/): names wherever offsets go, decoded reads,
field writes by read-modify-write with the maps' rules, and dump never
reading a register that a read acts on (the access log shows it)."""
import os

import pytest

import support

FOLDER, LOG = support.start()

import cardlnk  # noqa: E402  (after the library's environment is set)

DIO, RELAY, ADC = 0, 1, 2


@pytest.fixture
def nothing_sent():
    before = LOG.size()
    yield
    assert LOG.calls(before) == []


def test_the_shipped_maps_are_found_by_device_id():
    for index, name in [(DIO, "sim-dio24"), (RELAY, "sim-relay8"), (ADC, "sim-adc16")]:
        regs = cardlnk.open(index).regs
        assert os.path.basename(regs.path) == name + ".regs.toml"
        assert regs.name == cardlnk.cards()[index].name
    regs = cardlnk.open(RELAY).regs
    assert list(regs)[:3] == ["RELAYS", "FAULT", "COMMAND"] and len(regs) == 8
    assert "relays" in regs and "RELAYS:K8" in regs and "NOPE" not in regs and 5 not in regs
    fault = regs.describe()[1]
    assert (fault["name"], fault["offset"], fault["width"], fault["access"], fault["read_effect"]) == (
        "FAULT", 1, 8, "ro", "clear")


def test_a_read_by_name_decodes_its_fields_in_file_order():
    card = cardlnk.open(DIO)
    control = card.regs["CONTROL"]
    assert isinstance(control, int) and control == 0x9B
    assert (control.name, control.offset, control.width) == ("CONTROL", 3, 8)
    assert [(f.name, f.bits, int(f), f.enum) for f in control.fields.values()] == [
        ("MODE_SET", "7", 1, None), ("GROUP_A_MODE", "6:5", 0, "BASIC"), ("PORTA_DIR", "4", 1, "INPUT"),
        ("PORTC_UPPER_DIR", "3", 1, "INPUT"), ("GROUP_B_MODE", "2", 0, "BASIC"), ("PORTB_DIR", "1", 1, "INPUT"),
        ("PORTC_LOWER_DIR", "0", 1, "INPUT")]
    assert card.read("control") == control
    assert card.read("LINE_COUNT").fields["TENS"] == 2
    field = card.regs["control:group_a_mode"]
    assert (int(field), field.name, field.enum) == (0, "GROUP_A_MODE", "BASIC")
    assert card.read("CONTROL:PORTA_DIR").enum == "INPUT"
    assert card.read("DEBOUNCE") == 0 and card.read("DEBOUNCE").width == 16


def test_field_writes_keep_the_other_fields():
    card = cardlnk.open(DIO)
    card.regs["CONTROL:PORTA_DIR"] = "OUTPUT"
    assert card.read(3) == 0x8B
    card.regs["CONTROL"] = {"GROUP_A_MODE": "STROBED", "PORTB_DIR": 0}
    assert card.read(3) == 0xA9
    card.write("CONTROL:GROUP_B_MODE", 1)
    assert card.regs["CONTROL"].fields["GROUP_B_MODE"].enum == "STROBED"
    card.regs["CONTROL"] = 0x9B
    assert card.read(3) == 0x9B


def test_a_w1c_field_write_leaves_the_other_w1c_bits_alone():
    card = cardlnk.open(DIO)
    card.write("EDGE_STATUS", 0x80000003)
    card.regs["EDGE_STATUS:LINES"] = 0x5
    # OVERFLOW's 1 is not written back, which would clear it on a card.
    assert card.read(4, width=32) == 0x00000005


def test_a_field_write_to_a_wider_register_reads_back():
    card = cardlnk.open(DIO)
    before = LOG.size()
    card.regs["DEBOUNCE:TIME"] = 0x123
    # One masked write of the 16-bit register, then its read back.
    assert [(c["call"], c["width"]) for c in LOG.accesses(before)] == [("RelModifyPort", "2"),
                                                                        ("RelInPortRange", "2")]
    assert card.read("DEBOUNCE").fields["TIME"] == 0x123


# A readable register whose fields act when written keeps its plain fields
# (and the bits of no field) with one masked write, the acting fields at
# their neutral values, so that no pending flag is written back (or set) by
# the write of another field, and no other field is reset.
FIELD_WRITES_OF_ACTING_REGISTERS = [
    ("IRQ_STATUS:OVERRUN", 1, 0x06, "0x02", 0xFA),
    ("IRQ_STATUS", {"DONE": 1, "FIFO_HALF": 1}, 0x06, "0x05", 0xFD),
    ("CONTROL:GAIN", "X4", 0x00, "0x40", 0x5F),
]


@pytest.mark.parametrize("name,value,offset,written,after", FIELD_WRITES_OF_ACTING_REGISTERS)
def test_a_register_with_write_effects_keeps_its_plain_fields(name, value, offset, written, after):
    card = cardlnk.open(ADC)
    card.write(offset, 0xFF)
    before = LOG.size()
    card.regs[name] = value
    # Then read back where reading is harmless: CONTROL's written field.
    calls = LOG.accesses(before)
    assert (calls[0]["call"], int(calls[0]["offset"], 16), calls[0]["value"]) == ("RelModifyPort", offset, written)
    assert [c["call"] for c in calls[1:]] in ([], ["RelInPortB"])
    assert card.read(offset) == after


# A read by offset, and a dump of an explicit range, reads no register that
# the map keeps from a read, unless forced: the tool's rule.
RANGES_OVER_SIDE_EFFECTS = [
    ("read", dict(offset=0x0C, count=4), "read would read LATCH (reading clears it); force=True reads it"),
    ("read", dict(offset=0x0E), "read would read LATCH (reading clears it)"),
    ("read", dict(offset=0x0F, count=1), "read would read COMMAND (write-only)"),
    ("read", dict(offset=0x0C, count=2, width=16), "read would read LATCH"),
    ("read", dict(offset=0x00, count=4, width=32), "read would read LATCH"),
    ("dump", dict(offset=0x0C, count=4), "dump would read LATCH (reading clears it); force=True reads it"),
]


@pytest.mark.parametrize("verb,arguments,message", RANGES_OVER_SIDE_EFFECTS)
def test_a_range_over_a_register_a_read_acts_on_is_refused_unless_forced(verb, arguments, message):
    card = cardlnk.open(DIO)
    card.regs.name  # the map is found before the log is looked at
    before = LOG.size()
    with pytest.raises(ValueError) as raised:
        getattr(card, verb)(**arguments)
    assert message in str(raised.value)
    assert LOG.accesses(before) == []
    getattr(card, verb)(**arguments, force=True)
    assert {0x0E, 0x0F} & LOG.offsets_read(DIO, before)


def test_a_range_that_leaves_them_out_is_read():
    card = cardlnk.open(DIO)
    assert card.read(0x0C, count=2) == [card.read(0x0C), card.read(0x0D)]
    assert card.read(0x10, count=2) == [card.read(0x10), card.read(0x11)]


@pytest.mark.parametrize("width,skipped", [(16, [0x0E]), (32, [0x0C])])
def test_a_dump_at_a_width_reads_ranges_between_the_registers_it_skips(width, skipped):
    card = cardlnk.open(DIO)
    card.regs.name
    before = LOG.size()
    values = card.dump(width=width)
    assert (values.width, values.skipped) == (width, skipped)
    calls = LOG.accesses(before)
    assert {c["call"] for c in calls} == {"RelInPortRange"} and {c["width"] for c in calls} == {str(width // 8)}
    assert len(calls) == 2  # before the skipped register, and behind it to the card's end
    assert not LOG.offsets_read(DIO, before) & {0x0E, 0x0F}


def test_names_go_wherever_offsets_go():
    card = cardlnk.open(RELAY)
    card.write("RELAYS", 0x0F)
    assert card.read("relays").fields["K4"].enum == "ON"
    assert card.read(0, count=1) == [0x0F]
    card.wait("RELAYS", 0x0F)
    card.wait("RELAYS:K8", "OFF")
    with pytest.raises(cardlnk.WaitTimeout) as raised:
        card.wait("RELAYS:K1", "OFF", timeout=0.02)
    assert (raised.value.offset, raised.value.mask, raised.value.expected) == (0, 0x01, 0)
    assert card.read("SWITCH_COUNT") == card.read(6, width=16)
    card.write("WATCHDOG:TIMEOUT", 0x10)
    assert card.dump("WATCHDOG", count=1) == [0x10]


# Names and fields refused before anything is sent.
REFUSED = [
    (lambda c: c.read("CONTRL"), ValueError, "unknown register 'CONTRL'; did you mean 'CONTROL'?"),
    (lambda c: c.regs["CONTRL"], KeyError, "did you mean 'CONTROL'?"),
    (lambda c: c.read("CONTROL:MOD"), ValueError, "CONTROL"),
    (lambda c: c.read("CONTROL", width=16), ValueError, "register CONTROL is 8 bits wide, not 16"),
    (lambda c: c.regs[5], TypeError, "a register's name must be a str, not int"),
    (lambda c: c.regs.__setitem__(5, {"MODE": 1}), TypeError, "a register's name must be a str, not int"),
    (lambda c: c._set_fields(5, []), TypeError, "a register's name must be a str, not int"),
    (lambda c: c.regs.__setitem__("CONTROL", {"NOPE": 1}), KeyError, "NOPE"),
    (lambda c: c.regs.__setitem__("CONTROL", {3: 1}), TypeError, "a field's name must be a str, not int"),
    (lambda c: c.read("CONTROL:PORTA_DIR", count=2), ValueError, "count: a register read by name is one register"),
    (lambda c: c.read("CONTROL", count=2), ValueError, "count: a register read by name is one register"),
    (lambda c: c.write("REVISION", 1), ValueError, "register REVISION is read-only"),
    (lambda c: c.write("LINE_COUNT:TENS", 1), ValueError, "read-only"),
    (lambda c: c.write("CONTROL:GROUP_A_MODE", 4), ValueError, ""),
    (lambda c: c.write("CONTROL:GROUP_A_MODE", "FAST"), ValueError, ""),
    (lambda c: c.write("CONTROL:GROUP_A_MODE", 1, mask=3), ValueError, "without a mask"),
    (lambda c: c.write("CONTROL:GROUP_A_MODE", 1.0), TypeError, "value must be an int, not float"),
    (lambda c: c.write("EDGE_STATUS", 2**32), ValueError, "does not fit 32 bits"),
    (lambda c: c.read("COMMAND"), ValueError, "register COMMAND is write-only"),
    (lambda c: c.regs.__setitem__("CONTROL", {"NOPE": 1}), KeyError, "NOPE"),
    (lambda c: c.regs[3], TypeError, "a register's name must be a str, not int"),
]


@pytest.mark.parametrize("call,kind,message", REFUSED)
def test_refused_before_anything_is_sent(call, kind, message):
    card = cardlnk.open(DIO)
    card.regs.name  # the map is found before the log is looked at
    before = LOG.size()
    with pytest.raises(kind) as raised:
        call(card)
    assert message in str(raised.value)
    assert LOG.calls(before) == []


@pytest.mark.parametrize("index,skipped", [(DIO, [0x0E, 0x0F]), (RELAY, [0x01, 0x04]),
                                           (ADC, [0x01, 0x04, 0x05, 0x0E])])
def test_dump_never_reads_a_register_that_a_read_acts_on(index, skipped):
    card = cardlnk.open(index)
    before = LOG.size()
    values = card.dump()
    assert values.skipped == skipped
    assert [values[o] for o in skipped] == [None] * len(skipped)
    assert not LOG.offsets_read(index, before) & set(skipped)
    # Asked for, they are read.
    before = LOG.size()
    forced = card.dump(force=True)
    assert set(skipped) <= LOG.offsets_read(index, before)
    assert forced.skipped == []


def test_a_read_by_name_is_explicit_and_reads_a_side_effect_register():
    card = cardlnk.open(RELAY)
    before = LOG.size()
    assert card.read("FAULT") == 0
    assert 1 in LOG.offsets_read(RELAY, before)


def test_a_map_file_of_ones_own(tmp_path):
    path = tmp_path / "mine.regs.toml"
    path.write_text('name = "Mine"\ndevice_id = 1\n[[register]]\nname = "FIRST"\noffset = 0\n'
                    '  [[register.field]]\n  name = "LOW"\n  bits = "3:0"\n')
    card = cardlnk.open(DIO, map=path)
    assert card.regs.name == "Mine" and card.regs["FIRST:LOW"] == card.read(0) & 0xF
    broken = tmp_path / "broken.regs.toml"
    broken.write_text('name = "Broken"\n[[register]]\nname = "A"\noffset = 0\nwidth = 12\n')
    # It fails every use of it, as the tool's --map does; a write by offset needs none.
    card = cardlnk.open(DIO, map=broken)
    for call in (lambda: card.regs.name, lambda: card.read(0), lambda: card.dump()):
        with pytest.raises(ValueError, match="broken.regs.toml:"):
            call()
    card.write(6, 1)
