"""The lines of C++ in the tree: what the build's cost is measured against."""
import os


def source_lines(root):
    """Lines of the tree's C++ sources and headers (.cpp .hpp .h .cc), build
    folders and hidden folders left out."""
    lines = 0
    for top in os.listdir(root):
        if top.startswith(".") or top.startswith("build"):
            continue
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for d, dirs, files in os.walk(base):
            dirs[:] = [x for x in dirs if not x.startswith(".") and x != "node_modules"]
            for f in files:
                if f.endswith((".cpp", ".hpp", ".h", ".cc")):
                    with open(os.path.join(d, f), "rb") as fh:
                        lines += fh.read().count(b"\n")
    return lines
