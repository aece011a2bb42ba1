"""Stand-in for the host's table automation (placeholder; grows with live play)."""
