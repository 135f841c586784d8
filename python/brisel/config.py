"""The configuration as the settings program reads it: the native
ConfigManager and the path of the configuration file."""

from brisel._kiln import ConfigManager, get_config_path

__all__ = ["ConfigManager", "get_config_path"]
