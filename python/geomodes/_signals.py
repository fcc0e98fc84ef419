"""Interruption of command-line runs: SIGINT and SIGTERM end them cleanly."""
