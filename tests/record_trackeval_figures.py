"""Records TrackEval's figures for the cases of test_errors_reference.py in trackeval_figures.json.

Run it, with TrackEval and motmetrics installed, whenever a case's files change:

    python tests/record_trackeval_figures.py
"""

from __future__ import annotations

import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

import test_errors_reference as cases  # noqa: E402


def main() -> None:
    if cases._trackeval() is None:
        sys.exit("TrackEval is not installed: pip install --no-deps trackeval==1.3.0")
    named = {"TUD": ("MOT15", cases.tud_sequences())}
    for benchmark in cases.BENCHMARKS:
        for seed in cases.SEEDS:
            case, sequences = cases.synthetic_case(benchmark, seed)
            named[case] = (benchmark, sequences)
    recorded = {}
    for case, (benchmark, sequences) in named.items():
        with tempfile.TemporaryDirectory() as folder:
            recorded[case] = {
                "benchmark": benchmark,
                "inputs": cases.inputs_digest(sequences, benchmark),
                "figures": cases.trackeval_figures(Path(folder), sequences, benchmark),
            }
    cases.RECORDED.write_text(json.dumps(recorded, indent=1, sort_keys=True) + "\n")
    print(f"{cases.RECORDED}: {len(recorded)} cases")


if __name__ == "__main__":
    main()
