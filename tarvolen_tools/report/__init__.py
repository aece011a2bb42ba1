"""The risk report of one setting: computed once (`compute`), then rendered as text and
a page (`render`) and as pictures (`pictures`); `cli` is its command line."""
