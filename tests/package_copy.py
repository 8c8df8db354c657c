"""A copy of the installed package for child processes that alter it."""

import importlib.util
import os
import shutil

NATIVE_MODULES = ("lumra_sdk.visualize.viz_object", "lumra_sdk.visualize._text")

# First statement of a child script (after `import sys`): an editable install's
# finder would otherwise import the working tree instead of the copy.
DROP_EDITABLE_FINDERS = (
    'sys.meta_path[:] = [f for f in sys.meta_path if "editable" not in type(f).__module__]'
)


def copy_package(root):
    """Copies lumra_sdk below `root`, native modules included (an editable
    install keeps them outside the source tree); returns `root`."""
    import lumra_sdk

    shutil.copytree(
        os.path.dirname(lumra_sdk.__file__), root / "lumra_sdk", ignore=shutil.ignore_patterns("__pycache__")
    )
    for name in NATIVE_MODULES:
        native = importlib.util.find_spec(name).origin
        target = root / "lumra_sdk" / "visualize" / os.path.basename(native)
        if not target.exists():
            shutil.copy2(native, target)
    return root
