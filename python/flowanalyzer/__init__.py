"""flowanalyzer's Python side: the analyst's front door (frontdoor), the training of the flow
model (training), the host model (hosts), and the pieces they share: the analyser's log
(analyserlog), its statistics CSV (flowcsv), the padding tool's flows table (flowtable), the
logistic model (logistic), the pcap reader (flowrules) and the search for an interpreter that
has the modules (interpreter)."""
