"""One cc_library per runner layer, in the layer order of runner/CMakeLists.txt."""

# Bottom to top. A layer may depend only on layers before it in this list, and
# only the layers after it (and the root package, which bundles the runner)
# may see it: the same order that CMake's links and tests/check-layer-includes
# keep.
RUNNER_LAYERS = ["text", "capture", "failure", "execution", "report", "cli", "main"]

def runner_layer(name, deps = [], linkopts = [], **kwargs):
    """The layer of runner/NAME: every source and header of its folder.

    Args:
      name: the layer, also the folder's name under runner/.
      deps: the layers it uses (labels of lower layers).
      linkopts: libraries of the system or the compiler that it needs.
      **kwargs: passed on to cc_library.
    """
    if name not in RUNNER_LAYERS:
        fail("runner_layer: %s is not in RUNNER_LAYERS" % name)
    above = RUNNER_LAYERS[RUNNER_LAYERS.index(name) + 1:]
    native.cc_library(
        name = name,
        srcs = native.glob(["*.cpp"]),
        hdrs = native.glob(["*.hpp"]),
        deps = deps,
        linkopts = linkopts,
        # Archives only, also in tests' dynamic links: checks are collected
        # from the program's own sections, and output capture defines C
        # library functions that must be the program's own.
        linkstatic = True,
        visibility = ["//runner/%s:__pkg__" % layer for layer in above] + ["//:__pkg__"],
        **kwargs
    )
