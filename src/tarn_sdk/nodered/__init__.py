"""Node-RED flow access."""

from .flow import FlowAPIWrapper
from .flow import FlowAPIWrapper as TarnFlow

__all__ = ["FlowAPIWrapper", "TarnFlow"]
