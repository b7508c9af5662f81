"""The analyst's front door, flowanalyzer-analyse: any capture in, every flow judged, the
verdicts as tables and a page (cli: the command; verdicts: the analyser's verdicts as a table;
report: the page; progress: the progress bar; mirror: live capture on another interface)."""
