"""flowanalyzer's Python side: the analyst's front door (frontdoor), the training of the flow
model (training), and the pieces both use: the analyser's log (analyserlog), its statistics
CSV (flowcsv), the logistic model (logistic), the flow rules (flowrules) and the search for an
interpreter that has the modules (interpreter)."""
