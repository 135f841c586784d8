"""The VM road of the stand-in package: `executor.VMExecutor`."""
