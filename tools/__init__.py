"""The tools beside the modules: the risk report, the risk explorer and the figures they
share. Run them as modules from the work tree, e.g. `python -m tools.risk_report`
(scripts/report.sh and scripts/explore.sh do so, with the stand-in host on the path)."""
