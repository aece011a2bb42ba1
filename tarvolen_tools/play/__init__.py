"""The main job: a live session of the strategy on the stand-in table, then the analysis."""
