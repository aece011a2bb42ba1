"""The strategy in a player's words: written once, and the README shows that text."""

from pathlib import Path

from tarvolen_tools import words as strategy_words

ROOT = Path(__file__).resolve().parent.parent


def test_the_readme_shows_the_text_as_written():
    title, paragraphs = strategy_words.title_and_paragraphs()
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]
    shown = [" ".join(block.split()) for block in section.split("\n\n") if block.strip()]
    assert shown[: len(paragraphs)] == paragraphs
