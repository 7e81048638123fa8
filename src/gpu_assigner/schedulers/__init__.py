"""The scheduling policies: simple, backfill, ostrel and caldry."""
