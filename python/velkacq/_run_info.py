"""The run record the server keeps beside an acquisition's metadata."""

import json
import os

RUN_RECORD_FILE = "run.json"


def run_info(self):
    """The record of the run that recorded this acquisition, as a dict: `run_number`, `name`,
    `started_at` and `stopped_at` (UTC, ISO 8601; `stopped_at` None while recording or after a crash),
    `updated_at`, `operator`, `comment`, `data_format`, `link`, `server_version`, `events`, `bytes`,
    `lost` (by cause, during the run), `ended_by` ("stopped", "limit", "shutdown", or "unknown" while it
    records and after a crash, its counts then as of the last refresh) and `limits`; None when the
    acquisition was never the output of a server that keeps records."""
    try:
        with open(os.path.join(self.path, RUN_RECORD_FILE), encoding="utf-8") as file:
            record = json.load(file)
    except FileNotFoundError:
        return None
    return record if isinstance(record, dict) else None
