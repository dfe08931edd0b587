"""The values and errors of the cardlnk module, apart from the extension that
makes them, so that they are plain Python classes to subclass and pickle."""
from __future__ import annotations

import errno as _errno
from typing import Optional

__all__ = ["CardError", "MismatchError", "WaitTimeout", "CardInfo", "RegisterValue", "FieldValue", "Dump"]


class CardError(OSError):
    """A driver call failed, or a register did not hold what it should.

    ``errno`` is the driver's errno (None where no call failed: a value read
    back that differs), ``card`` and ``offset`` the register it concerns
    (``offset`` is None for a card's query), ``width`` its access width in
    bits; ``str()`` gives the message as the ``cardlnk`` tool words it, e.g.
    ``read card 0 offset 0x14: Invalid argument (EINVAL, 22)``.
    """

    def __init__(self, errno: Optional[int], message: str, card: int, offset: Optional[int] = None,
                 width: int = 8, expected: Optional[int] = None, mask: Optional[int] = None,
                 read: Optional[int] = None) -> None:
        super().__init__(errno, message)
        self.message = message
        self.card = card
        self.offset = offset
        self.width = width
        self.expected = expected
        self.mask = mask
        self.read = read

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):
        return (type(self), (self.errno, self.message, self.card, self.offset, self.width, self.expected,
                             self.mask, self.read))


class MismatchError(CardError):
    """``write(..., verify=True)`` read back other bits than it wrote:
    ``expected`` (what was written), ``mask`` (the bits compared) and
    ``read`` (what came back); ``errno`` is None."""


class WaitTimeout(CardError, TimeoutError):
    """``wait()`` ran out of time: ``read`` is the last value read,
    ``expected`` and ``mask`` what it waited for; ``errno`` is ETIMEDOUT."""


for _error in (CardError, MismatchError, WaitTimeout):
    _error.__module__ = "cardlnk"
del _error

ETIMEDOUT = _errno.ETIMEDOUT


class CardInfo:
    """One entry of ``cards()``: ``index``, ``device_id`` and ``name``, or, for
    a card whose query failed, ``errno`` (then ``device_id`` and ``name`` are
    None). ``str()`` gives the entry as ``cardlnk list`` and the window show
    it."""

    __slots__ = ("index", "device_id", "name", "errno", "_text")
    __module__ = "cardlnk"

    def __init__(self, index: int, device_id: Optional[int], name: Optional[str], errno: Optional[int],
                 text: str) -> None:
        self.index = index
        self.device_id = device_id
        self.name = name
        self.errno = errno
        self._text = text

    def __str__(self) -> str:
        return self._text

    def __repr__(self) -> str:
        if self.errno is not None:
            return f"CardInfo(index={self.index}, errno={self.errno})"
        return f"CardInfo(index={self.index}, device_id=0x{self.device_id:08X}, name={self.name!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, CardInfo):
            return NotImplemented
        return (self.index, self.device_id, self.name, self.errno) == (
            other.index, other.device_id, other.name, other.errno)

    def __hash__(self) -> int:
        return hash((self.index, self.device_id, self.name, self.errno))


class FieldValue(int):
    """A bit field's value, an int that also carries the field's ``name``, its
    ``bits`` ("7:4", or "3" for one bit) and ``enum``, the name of the map's
    enum value it equals (None where none does)."""

    __module__ = "cardlnk"

    def __new__(cls, value: int, name: str, bits: str, enum: Optional[str]) -> "FieldValue":
        self = super().__new__(cls, value)
        self.name = name
        self.bits = bits
        self.enum = enum
        return self

    def __repr__(self) -> str:
        shown = self.enum if self.enum is not None else hex(self)
        return f"<{self.name} [{self.bits}] = {shown}>"

    def __reduce__(self):
        return (FieldValue, (int(self), self.name, self.bits, self.enum))


class RegisterValue(int):
    """A register's value read by name: an int that also carries the
    register's ``name``, ``offset`` and ``width`` (bits), and ``fields``, a
    dict of its bit fields in the map file's order, each a FieldValue."""

    __module__ = "cardlnk"

    def __new__(cls, value: int, name: str, offset: int, width: int, fields: "dict[str, FieldValue]"
                ) -> "RegisterValue":
        self = super().__new__(cls, value)
        self.name = name
        self.offset = offset
        self.width = width
        self.fields = fields
        return self

    def __repr__(self) -> str:
        digits = self.width // 4
        decoded = "".join(f", {f.name}={f.enum if f.enum is not None else hex(f)}" for f in self.fields.values())
        return f"<{self.name} @0x{self.offset:02X} = 0x{int(self):0{digits}X}{decoded}>"

    def __reduce__(self):
        return (RegisterValue, (int(self), self.name, self.offset, self.width, self.fields))


class Dump(list):
    """What ``Card.dump()`` read: the registers' values from ``offset``, each
    ``width`` bits, in a list, as ``cardlnk dump`` shows them. None stands for
    a register not read: one that the card's map says reading acts on, or that
    is write-only (its offset is in ``skipped``), or one whose read failed
    (``failed`` maps its offset to the CardError)."""

    __module__ = "cardlnk"

    def __init__(self, values: "list[Optional[int]]", offset: int, width: int, skipped: "list[int]",
                 failed: "dict[int, CardError]") -> None:
        super().__init__(values)
        self.offset = offset
        self.width = width
        self.skipped = skipped
        self.failed = failed

    def offsets(self) -> range:
        """The offsets of the values, in order."""
        return range(self.offset, self.offset + len(self) * (self.width // 8), self.width // 8)
