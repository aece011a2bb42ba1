"""The tools beside the strategy's modules: three front ends over one model of a session.

- `play`: the main job, a live session on the stand-in table, then the analysis
  (`python -m tarvolen_tools.play`);
- `report`: the risk report of one setting (`python -m tarvolen_tools.report`);
- `explorer`: the risk explorer page on loopback (`python -m tarvolen_tools.explorer`).

Below them, shared by all three: `session` (the one session value, its parsers and its
refusals), `figures` (what a player reads of a session), `strategy` (driving the
strategy module), `contract` (what the tools share with the host: the settings file,
its keys, its save, cents) and `standin` (the stand-in host). Nothing below imports
a front end.
"""
