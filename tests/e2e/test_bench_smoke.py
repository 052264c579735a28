"""The benchmark's quick mode (bench/run.py --quick), so that the benchmark cannot rot unnoticed.

Its figures mean nothing at these sizes and are not checked; what is checked is that every row of
the table is there, with its floor and ratio, and that the run's own checks (each program did its
job, each download arrived intact, the memory figure is the program's) passed.
"""
import re
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, REPO, wine_env

NUMBER = r"[0-9]+\.[0-9]+"
TIME_ROW = r"\| {id} \| [^|]+ \| {n} \| {n} \| {n} \| ≤ [0-9.]+ \| (met|MISSED) \| {n} \|"
DELTA_ROW = (r"\| {id} \| [^|]+ \| [^|]+ \| {n} \| ≤ {n} \| {n} \| \d+ \| (met|MISSED) \| {n} \| \d+ "
             r"\| {n} \| {n} \| {n} \| {n} \|")
PUBLISH_ROW = r"\| {id} \| [^|]+ \| [^|]+ \| {n} \| {n} \| ({n}|—) \| ({n}|—) \| ({n}|none) \|"
ROWS = {
    "1a": TIME_ROW, "1b": TIME_ROW, "1c": TIME_ROW,  # then sha256sum and openssl dgst
    "2a": TIME_ROW, "2c": TIME_ROW,  # then curl
    "3 verify": r"\| {id} \| [^|]+ \| {n} \| {n} \| {n} \| ≤ [0-9.]+ \| (met|MISSED) \| {n} \| {n} \| {n} \|",
    "3 download": r"\| {id} \| [^|]+ \| {n} \| {n} \| {n} \| ≤ [0-9.]+ \| (met|MISSED) \| {n} \| {n} \| {n} \|",
    "4": r"\| {id} \| [^|]+ \| {n} \| {n} \| [+-]{n} \| ≤ \+50 \| (met|MISSED) \| {n} \|",
    "5a": TIME_ROW, "5b": TIME_ROW, "5c": TIME_ROW, "5d": TIME_ROW,  # the publisher, natively
    # Row 5d again on sites of 2 and 3 kept releases (quick), and status on each
    "5d 2 kept": TIME_ROW, "5d 3 kept": TIME_ROW,
    "5s 2 kept": r"\| {id} \| 2 \| {n} \| {n} \| {n} \|", "5s 3 kept": r"\| {id} \| 3 \| {n} \| {n} \| {n} \|",
    "5e": r"\| {id} \| [^|]+ \| {n} \| {n} \| {n} \| ≤ [0-9.]+ \| (met|MISSED) \|",
    # Updates of a changed pack: ours and zsync's bytes and requests from nginx's log, the whole file
    "6b": DELTA_ROW, "6c": DELTA_ROW,
    "6 fallback": r"\| {id} \| [^|]+ \| [^|]+ \| — \| ≤ {n} \| {n} \| \d+ \| (met|MISSED) \| — \| — "
                  r"\| {n} \| {n} \| {n} \| {n} \|",
    "6b publish": PUBLISH_ROW, "6c publish": PUBLISH_ROW,
}


def test_the_quick_benchmark_prints_every_row(tmp_path):
    try:
        result = subprocess.run(
            [sys.executable, str(REPO / "bench" / "run.py"), "--quick", "--build", str(BUILD_DIR),
             "--data", str(tmp_path / "bench")],
            capture_output=True, env={**wine_env(), "PYTHONUNBUFFERED": "1"}, timeout=600)
    except subprocess.TimeoutExpired as hung:
        # What the benchmark printed up to the hang names the section it was in.
        pytest.fail(f"the quick benchmark did not end in 600 s; its output so far:\n"
                    f"{(hung.stdout or b'').decode(errors='replace')}{(hung.stderr or b'').decode(errors='replace')}")
    output = result.stdout.decode(errors="replace")
    assert result.returncode == 0, output + result.stderr.decode(errors="replace")
    for row_id, pattern in ROWS.items():
        assert re.search(pattern.format(id=re.escape(row_id), n=NUMBER), output), f"row {row_id} missing:\n{output}"
    assert output.startswith("Machine: ")
    assert "Load: load average" in output
