"""The wire protocol between jobs and the assigner."""
