"""What a session does when the user does not say: one place, read by the
command line, the settings and the session's plan."""

# The build the ratios are taken against.
REFERENCE = "qt6-x86_64"
# The rounds are cut into this many blocks, each with placements of its own.
BLOCKS = 20
