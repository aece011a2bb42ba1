"""Stand-in for the host's live statistics window (placeholder)."""
