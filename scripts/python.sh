# Sourced by the other scripts: the Python the project's scripts use.
#   QEL_VENV    the active virtual environment ($VIRTUAL_ENV), else .venv at
#               the top of the work tree (scripts/setup.sh creates it)
#   QEL_PYTHON  its interpreter
QEL_VENV=${VIRTUAL_ENV:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv}
QEL_PYTHON=$QEL_VENV/bin/python
