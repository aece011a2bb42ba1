"""The strategy in a player's words: one short text, kept in strategy_in_words.txt
beside this module, which the README shows and the risk report and the explorer read
from here. The text's first line is its title; its paragraphs are separated by blank
lines, each written on one line."""

from pathlib import Path

TEXT_FILE = Path(__file__).with_name("strategy_in_words.txt")


def title_and_paragraphs() -> tuple[str, list[str]]:
    """The title and the paragraphs, in order."""
    blocks = [" ".join(block.split()) for block in TEXT_FILE.read_text(encoding="utf-8").split("\n\n")]
    blocks = [block for block in blocks if block]
    return blocks[0], blocks[1:]
