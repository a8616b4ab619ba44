"""brelkon: thin-wire method-of-moments modelling.

Only the native kernel module ``brelkon._accelerators`` ships here.
"""
