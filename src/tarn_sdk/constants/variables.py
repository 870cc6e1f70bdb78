"""Paths a node reads its settings from; values come from the environment."""

import os

# File holding this device's access token (the token itself is never in code).
TOKEN_FILE = os.environ.get("TOKEN_FILE") or "/etc/tarn/device_token"
