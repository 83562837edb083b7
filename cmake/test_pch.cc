// Anchor for the precompiled header of test binaries.
