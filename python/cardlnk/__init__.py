"""cardlnk: the registers of I/O cards from Python, through libcardlnk.

The same operations as the cardlnk tool, on the cards that the driver
library's configuration gives (cardlnk.conf(5); simulated cards without one):

    import cardlnk

    for card in cardlnk.cards():
        print(card)                      # [0] DID:5EED0024 Simulated digital I/O card, 24 lines

    with cardlnk.open(0) as card:
        card.write(0x04, 0xA5)           # one byte register
        card.read(0x10, count=2)         # [0x24, 0x01], one range call
        card.write(0x04, 0x08, mask=0x08)              # set bit 3, keep the others
        card.write(0x08, 0x00FF_FFFF, width=32)      # one 32-bit access
        card.wait(0x10, 0x24, timeout=0.5)
        card.regs["CONTROL"]             # a RegisterValue: an int with .fields
        card.regs["CONTROL:PORTA_DIR"] = "OUTPUT"      # one field, read-modify-write
        card.dump()                      # as cardlnk dump: side-effect registers are None

Offsets are ints or register names of the card's map ("CONTROL", and
"CONTROL:MODE" for a field); widths are bits, 8, 16 or 32. Driver failures
raise CardError (an OSError with errno, card, offset and the tool's message);
a value that does not fit raises ValueError, a wrong type TypeError, before
anything reaches the card; a closed card raises ValueError.

The library reads its configuration once per process, at its first call:
CARDLNK_CONFIG, CARDLNK_REMOTE (another machine's cards over ssh) and
CARDLNK_LOG must be set before the first call of this module (or in the
environment that starts Python). Another machine's cards in the same program
come from [remote.LABEL] sections of the configuration; there is no
cardlnk.connect(HOST), because the library fixes its cards at its first call.
"""
from ._types import CardError, CardInfo, Dump, FieldValue, MismatchError, RegisterValue, WaitTimeout
from ._cardlnk import __version__, cards
from ._card import Card, Registers, open  # pylint: disable=redefined-builtin

__all__ = ["cards", "open", "Card", "Registers", "CardInfo", "RegisterValue", "FieldValue", "Dump", "CardError",
           "MismatchError", "WaitTimeout", "__version__"]

cards.__module__ = "cardlnk"
open.__module__ = "cardlnk"
