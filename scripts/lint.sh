#!/usr/bin/env bash
# Lint and format checks, as CI runs them: ruff (lint + format) for Python,
# clang-format for the C++ sources, shellcheck for the shell scripts, mypy for
# the package's types (its settings are [tool.mypy] in pyproject.toml).
# Tools: pip install -r scripts/lint-requirements.txt
set -euo pipefail
cd "$(dirname "$0")/.."
ruff check .
ruff format --check .
clang-format --dry-run --Werror src/native/*.cpp src/native/*.hpp src/native/text/*.cpp src/native/text/*.hpp src/native/shapes/*.cpp src/native/shapes/*.hpp
shellcheck .ci/run scripts/*.sh
mypy
echo "lint: clean"
