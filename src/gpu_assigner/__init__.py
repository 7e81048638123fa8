"""The GPU assigner: its protocol, client, devices, scheduling policies and server."""

from .client import new_client

__all__ = ["new_client"]
