"""``python -m velmar``: the velmar command."""

from .cli import main_exit

main_exit()
