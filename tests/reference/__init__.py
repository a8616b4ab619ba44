"""Plain NumPy references of the kernels' defining formulas.

Each module here evaluates a kernel's mathematics directly (explicit sums,
brute-force quadrature, closed forms), written independently of the native
code, so that tests compare against what the formulas say.
"""
