"""The module behind the `import` builtin's alias "io". The import loader
hands a program a namespace of its public names; the package defines none
yet."""
