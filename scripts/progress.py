#!/usr/bin/env python3
"""Keeps a long build or test run readable: reads ninja's or ctest's output on standard input,
writes all of it to LOG, and shows on standard output only a progress line now and then (each
tenth of the work, or a minute after the last line), what went wrong, and for tests a summary.

  progress.py build LABEL LOG   ninja with NINJA_STATUS="[%f/%t] " (without --quiet): compiler
                                output (warnings, failed commands) is shown as it comes
  progress.py tests LABEL LOG   ctest: a failed test's line is shown as it comes; at the end the
                                lines of each failed test's output that say why (assertions,
                                errors, its last lines) and one line "LABEL: N tests run, P
                                passed, S skipped, F failed", also appended to the file
                                $ZXTEST_SUMMARY names, when set

Exits 0: the status is the build's or the test run's own (the caller's pipefail).
"""
import os
import re
import sys
import time

BUILD_STATUS = re.compile(r"^\[(\d+)/(\d+)\] ")
TEST_RESULT = re.compile(r"^\s*(\d+)/(\d+) Test\s+#\d+: (\S+) \.*\s*(.*?)\s+[\d.]+ sec\s*$")
# ctest --output-on-failure prints a failed test's output after its result line, up to the next
# test's line. What of it says why: gtest's failure records and what follows them, errors, reports.
NEXT_TEST = re.compile(r"^\s*(\d+/\d+ Test\s+#\d+:|Start\s+\d+:)")
WHY = re.compile(r"Failure|error|Error|ERROR|Expected|Which is|Value of|Actual|timeout|Timeout|"
                 r"Sanitizer|SUMMARY|terminate|Aborted|Segmentation")
STEP = 10  # percent between progress lines
WHY_LINES = 40  # per failed test
TAIL_LINES = 8
QUIET_SECONDS = 60


def main():
    kind, label, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
    shown_pct, shown_at = -STEP, time.monotonic()
    counts = {"run": 0, "passed": 0, "skipped": 0, "failed": 0}
    failed_output = []  # (name, lines of its output)
    collecting = None

    def progress(done, total, what):
        nonlocal shown_pct, shown_at
        pct = done * 100 // total if total else 100
        now = time.monotonic()
        if pct >= shown_pct + STEP or now - shown_at >= QUIET_SECONDS or done == total:
            if done == total and shown_pct == 100:
                return
            print(f"{label}: {done}/{total} {what} ({pct}%)", flush=True)
            shown_pct, shown_at = (100 if done == total else pct - pct % STEP), now

    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        for line in sys.stdin:
            log.write(line)
            if kind == "build":
                m = BUILD_STATUS.match(line)
                if m:
                    progress(int(m.group(1)), int(m.group(2)), "built")
                elif line.strip() and not line.startswith("ninja: Entering directory"):
                    print(line, end="", flush=True)
                continue
            if collecting is not None and NEXT_TEST.match(line):
                collecting = None
            m = TEST_RESULT.match(line)
            if not m:
                if collecting is not None:
                    collecting.append(line.rstrip("\n"))
                continue
            counts["run"] += 1
            # A parameterised test's name is followed by "# GetParam() = …" and the dots.
            result = re.sub(r"^.*\.{3,}\s*", "", m.group(4))
            if result == "Passed":
                counts["passed"] += 1
            elif "Skipped" in result or "Not Run" in result or "Disabled" in result:
                counts["skipped"] += 1
            else:
                counts["failed"] += 1
                print(f"{label}: FAILED {m.group(3)} ({result.lstrip('*')})", flush=True)
                collecting = []
                failed_output.append((m.group(3), collecting))
            progress(int(m.group(1)), int(m.group(2)), "tests done")
    if kind == "tests":
        for name, lines in failed_output:
            print(f"{label}: why {name} failed:", flush=True)
            why = [i for i, l in enumerate(lines) if WHY.search(l)]
            keep = set()
            for i in why:
                keep.update(range(i, min(i + 3, len(lines))))
            keep.update(range(max(0, len(lines) - TAIL_LINES), len(lines)))
            shown = [lines[i] for i in sorted(keep)][:WHY_LINES]
            for l in shown:
                print(f"  {l[:300]}", flush=True)
        summary = (f"{label}: {counts['run']} tests run, {counts['passed']} passed, "
                   f"{counts['skipped']} skipped, {counts['failed']} failed (output in {log_path})")
        print(summary, flush=True)
        if os.environ.get("ZXTEST_SUMMARY"):
            with open(os.environ["ZXTEST_SUMMARY"], "a", encoding="utf-8") as f:
                f.write(summary + "\n")


if __name__ == "__main__":
    main()
