"""A Pipeline whose programs can make Python objects that note, by name,
when they are dropped: `noted('a')` in a program makes one, and the log
lists the names in the order their objects went."""


def noting_pipeline(kiln):
    p = kiln.Pipeline()
    log = []

    class Noted:
        def __init__(self, name):
            self.name = name

        def __del__(self):
            log.append(self.name)

    p.set_global("noted", Noted)
    return p, log
