"""What a card is in Python's own terms, over the extension's Card, which
binds the operations core: open(), the context manager, repr, and card.regs,
the card's map as a mapping of register names to what they read."""
from __future__ import annotations

import os
from typing import Iterator, Mapping, Union

from . import _cardlnk
from ._types import FieldValue, RegisterValue

__all__ = ["Card", "Registers", "open"]

FieldInput = Union[int, str]


class Card(_cardlnk.Card):
    __doc__ = _cardlnk.Card.__doc__
    __module__ = "cardlnk"

    def __enter__(self) -> "Card":
        return self

    def __exit__(self, *exception: object) -> bool:
        self.close()
        return False

    def __repr__(self) -> str:
        text = f"<cardlnk.Card {self.index}"
        if self.device_id is not None:
            text += f" DID:{self.device_id:04X} {self.name!r}"
        if self.closed:
            text += " closed"
        return text + ">"

    @property
    def regs(self) -> "Registers":
        """The card's register map: card.regs["CONTROL"] reads a register (a
        RegisterValue), card.regs["CONTROL:MODE"] a field;
        card.regs["CONTROL:MODE"] = "RUN" writes a field as the map's rules
        say, card.regs["CONTROL"] = {"MODE": "RUN", "GAIN": 2} several in
        one write."""
        return Registers(self)


def _name(name: object) -> str:
    if not isinstance(name, str):
        raise TypeError(f"a register's name must be a str, not {type(name).__name__}")
    return name


class Registers:
    """A card's register map as a mapping of register names to their values.

    Reading an item reads the card; names match whatever their letters' case.
    KeyError for a name the map does not have (with a did-you-mean), or for a
    card without a map. Only items are read: there is no values() or items(),
    which would read registers whose reads act on the card."""

    __slots__ = ("_card",)
    __module__ = "cardlnk"

    def __init__(self, card: Card) -> None:
        self._card = card

    def __getitem__(self, name: str) -> Union[RegisterValue, FieldValue]:
        return self._card._get(_name(name))

    def __setitem__(self, name: str, value: Union[FieldInput, Mapping[str, FieldInput]]) -> None:
        if isinstance(value, Mapping):
            self._card._set_fields(_name(name), list(value.items()))
        else:
            self._card._set(_name(name), value)

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._card._has(name)

    def __len__(self) -> int:
        return len(self._card._names())

    def __iter__(self) -> Iterator[str]:
        return iter(self._card._names())

    def keys(self) -> "list[str]":
        """The registers' names in the map file's order."""
        return self._card._names()

    def describe(self) -> "list[dict[str, object]]":
        """The registers as cardlnk regs --json lists them: dicts of name,
        offset, width, access, read_effect, description and fields."""
        return self._card._describe()

    @property
    def name(self) -> str:
        """The map's name."""
        return self._card._map_name()

    @property
    def path(self) -> str:
        """The map file."""
        return self._card._map_path()

    @property
    def card(self) -> Card:
        """The card."""
        return self._card


def open(index: int, map: Union[str, "os.PathLike[str]", None] = None) -> Card:  # pylint: disable=redefined-builtin
    """open(index, map=None) -> Card

    The card of that number. map: a register map file (*.regs.toml) to use
    instead of the one that the card's section of the driver's configuration
    names (map =) or, without one, the one found by the card's device ID.
    Raises CardError (ENODEV) when there is no such card."""
    return Card(index, None if map is None else os.fspath(map))
