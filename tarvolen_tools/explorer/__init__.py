"""The risk explorer: a page on loopback where the player types the session's settings
and the exact odds answer as they type."""
