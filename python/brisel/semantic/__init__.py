"""Stand-in for the package's semantic layer: only the opcode enumeration."""
