"""The version of the velmar package, where its writers can read it without importing the whole
package."""

__version__ = "0.1.0"
