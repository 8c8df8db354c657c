"""``python -m lumra_sdk.visualize``: the lumra-viz command."""

import sys

from lumra_sdk.visualize.cli import main

if __name__ == "__main__":
    sys.exit(main())
