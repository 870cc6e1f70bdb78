"""Settings the package reads from the environment."""

import os


def positive_whole_number(name, default, logger):
    """The value of the environment variable ``name`` as a positive whole
    number; ``default`` when it is unset or blank, and, with a warning on
    ``logger``, when it is anything else."""
    text = os.environ.get(name, "")
    if not text.strip():
        return default
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        logger.warning("%s=%r is not a positive whole number; using %d" % (name, text, default))
        return default
    return value
