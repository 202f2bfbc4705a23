"""``python -m velmar.cli``: the velmar command."""

from velmar.cli.main import main_exit

main_exit()
